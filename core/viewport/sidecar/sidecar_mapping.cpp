// Read-only file mappings of scene files.

#include "viewport/sidecar/sidecar_mapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumo {

// Opens, checks and maps a whole file; the mapping object owns descriptor and bytes from the
// start, so that each early return releases through this destructor what was acquired.
ViewportSidecarMapping::~ViewportSidecarMapping() {
    if (data) ::munmap(const_cast<uint8_t*>(data), std::size_t(size));
    if (file >= 0) ::close(file);
}

std::shared_ptr<ViewportSidecarMapping> map_viewport_sidecar(const std::string& path, bool private_only) {
    auto mapping = std::make_shared<ViewportSidecarMapping>();
    mapping->file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (mapping->file < 0) return nullptr;
    struct stat status;
    // Asked of the open descriptor, not the path, so the checks concern the very file that is
    // mapped; mmap would also refuse a length of 0.
    if (::fstat(mapping->file, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0) return nullptr;
    if (private_only && (status.st_uid != ::geteuid() || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0)) return nullptr;
    void* data = ::mmap(nullptr, std::size_t(status.st_size), PROT_READ, MAP_SHARED, mapping->file, 0);
    if (data == MAP_FAILED) return nullptr;
    mapping->data = static_cast<const uint8_t*>(data);
    mapping->size = uint64_t(status.st_size);
    return mapping;
}

}  // namespace lumo
