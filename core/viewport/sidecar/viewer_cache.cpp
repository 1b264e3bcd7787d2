// Opening a layout file as a viewport scene: from the viewer cache when an unchanged scene file is there,
// else read through the scene builder and published to the cache (in memory without a usable cache).
// Problems of the cache are never errors: the scene is rebuilt or kept in memory.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "layout/gds_reader.h"
#include "layout/oas_reader.h"
#include "layout/streams.h"
#include "technology/layer_spec.h"
#include "technology/technology.h"
#include "viewport/builder/scene_builder.h"
#include "viewport/scene/direct_field.h"
#include "viewport/sidecar/scene_sidecar.h"
#include "viewport/sidecar/sidecar_format.h"
#include "viewport/sidecar/sidecar_writer.h"

namespace lumo {

namespace {

// FNV-1a 64 over the fields of a cache key or fingerprint.
class KeyHash {
public:
    void u64(uint64_t value) {
        uint8_t bytes[8];
        store_le64(bytes, value);
        state_ = fnv1a64(bytes, 8, state_);
    }
    void text(const std::string& value) { state_ = fnv1a64(value.data(), value.size(), state_); }
    void separator() {
        const uint8_t byte = 0xFF;
        state_ = fnv1a64(&byte, 1, state_);
    }
    uint64_t value() const { return state_; }

private:
    uint64_t state_ = FNV_OFFSET_BASIS;
};

// A directory of the effective user that nobody else may write.
bool private_directory(const std::string& path) {
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() &&
           (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Creates the directory and its missing parents (mode 0700 for new ones); false when that fails. Whether
// the path is a directory the caller checks.
bool make_directories(const std::string& path) {
    if (path.empty()) return false;
    // Usually there or only the last one missing: the parents are walked only when one of them is missing.
    if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return true;
    if (errno != ENOENT) return false;
    std::string partial;
    std::size_t position = 0;
    while (position != std::string::npos) {
        position = path.find('/', position + 1);
        partial = path.substr(0, position);
        if (partial.empty()) continue;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// A variable's value when it is set and not empty.
const char* environment_text(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

std::string join(const std::string& a, const std::string& b) {
    if (a.empty() || a.back() == '/') return a + b;
    return a + "/" + b;
}

// The cache directory: the given text itself, none for an empty text; else XDG_CACHE_HOME or HOME/.cache
// below which "lumora/live-viewer", else a directory of the effective user in the temporary directory.
std::optional<std::string> viewer_cache_directory(const std::string* cache_dir) {
    if (cache_dir) {
        if (cache_dir->empty()) return std::nullopt;
        return *cache_dir;
    }
    if (const char* xdg = environment_text("XDG_CACHE_HOME")) return join(join(xdg, "lumora"), "live-viewer");
    if (const char* home = environment_text("HOME")) return join(join(join(home, ".cache"), "lumora"), "live-viewer");
    const char* tmp = environment_text("TMPDIR");
    const std::string base = tmp ? tmp : "/tmp";
    // Shared by all users: one directory per user, checked before use.
    return join(join(base, "lumora-" + std::to_string(::geteuid())), "live-viewer");
}

bool read_layout(const std::string& path, ViewportSceneBuilder& builder, const GeometryContext& context,
                 ErrorHandler& error) {
    layout::FileInputStream stream(path, error);
    if (!stream.is_open()) return false;
    layout::LayoutFormat format;
    if (!stream.detect_format(format, error)) return false;
    std::shared_ptr<Properties> library_properties;
    const bool ok = format == layout::LayoutFormat::Gds
                        ? layout::read_gds_library(stream, path, library_properties, builder, context.grid, error)
                        : layout::read_oas_library(stream, path, library_properties, builder, error);
    return ok && error.ok();
}

// The scene of a mapped scene file (published as `path`); empty when there is none or it is refused.
std::shared_ptr<ViewportScene> mapped_scene(std::shared_ptr<ViewportSidecarMapping> mapping, const std::string& path,
                                            const ViewportSourceIdentity& identity, const std::string* top_cell,
                                            uint64_t fingerprint) {
    if (!mapping) return nullptr;
    std::shared_ptr<ViewportScene> scene = open_viewport_scene_sidecar(mapping, identity, top_cell, fingerprint);
    if (!scene) return nullptr;
    scene->file_backed = true;
    scene->sidecar_path = path;
    return scene;
}

void build_field_in_memory(ViewportScene& scene) {
    try {
        scene.build_direct_field();
    } catch (...) {
        scene.direct_field.reset();
    }
}

void attach_field_file(ViewportScene& scene, bool written_now = false) {
    scene.attach_direct_field(scene.sidecar_path, load_le64(scene.sidecar->data + 32), written_now);
}

// Temporary files of a process that has not run for this long are removed from the cache directory.
constexpr uint64_t STALE_TEMPORARY_SECONDS = 3600;

}  // namespace

uint64_t technology_fingerprint(const std::shared_ptr<Technology>& technology) {
    KeyHash hash;
    if (!technology) {
        hash.u64(0);
        return hash.value();
    }
    hash.u64(1);
    for (const auto& [name, spec] : technology->layers) {
        hash.text(name);
        hash.separator();
        if (!spec) {
            hash.u64(0);
            continue;
        }
        hash.u64(1);
        hash.u64(spec->layer.layer);
        hash.u64(spec->layer.datatype);
        hash.text(spec->description);
        hash.separator();
        for (const uint8_t component : spec->color) hash.u64(component);
        hash.u64(uint64_t(int64_t(spec->pattern)));
    }
    return hash.value();
}

bool viewport_source_identity(const std::string& path, ViewportSourceIdentity& identity) {
    std::string absolute = path;
    if (path.empty() || path[0] != '/') {
        char buffer[PATH_MAX];
        if (!::getcwd(buffer, sizeof(buffer))) return false;
        absolute = join(buffer, path);
    }
    struct stat status;
    if (::stat(absolute.c_str(), &status) != 0) return false;
    identity.path = absolute;
    identity.size = uint64_t(status.st_size);
    // Nanoseconds since 1601; only equality matters.
    identity.modified = (uint64_t(status.st_mtim.tv_sec) + 11644473600ull) * 1000000000ull + uint64_t(status.st_mtim.tv_nsec);
    return true;
}

std::string sidecar_file_path(const std::string& directory, const ViewportSourceIdentity& identity,
                              const std::string* top_cell, uint64_t fingerprint) {
    KeyHash hash;
    hash.text(identity.path);
    hash.separator();
    hash.u64(top_cell ? 1 : 0);
    if (top_cell) {
        hash.text(*top_cell);
        hash.separator();
    }
    hash.u64(fingerprint);
    char name[32];
    std::snprintf(name, sizeof(name), "%llx.lmvs", static_cast<unsigned long long>(hash.value()));
    return join(directory, name);
}

std::shared_ptr<ViewportScene> ViewportScene::open(const std::string& path, const std::shared_ptr<Technology>& technology,
                                                   const std::string* top_cell, const std::string* cache_dir,
                                                   const GeometryContext& context, ErrorHandler& error) {
    const uint64_t fingerprint = technology_fingerprint(technology);
    ViewportSourceIdentity identity;
    std::string sidecar, cache;
    if (const std::optional<std::string> directory = viewer_cache_directory(cache_dir)) {
        // The directory and, in the shared temporary directory, its parent must be the user's own.
        const std::string parent = directory->substr(0, directory->rfind('/'));
        const bool shared = !cache_dir && !environment_text("XDG_CACHE_HOME") && !environment_text("HOME");
        if (viewport_source_identity(path, identity) && make_directories(*directory) &&
            private_directory(*directory) && (!shared || private_directory(parent))) {
            sidecar = sidecar_file_path(*directory, identity, top_cell, fingerprint);
            cache = *directory;
        }
    }
    if (!sidecar.empty()) {
        try {
            if (std::shared_ptr<ViewportScene> scene =
                    mapped_scene(map_viewport_sidecar(sidecar, true), sidecar, identity, top_cell, fingerprint)) {
                ViewportSourceIdentity again;
                if (viewport_source_identity(path, again) && again == identity) {
                    scene->cache_hit = true;
                    attach_field_file(*scene);
                    return scene;
                }
            }
        } catch (...) {
            // A lookup that fails in any way ends without a result: the scene is built again.
        }
    }
    std::optional<std::string> request;
    if (top_cell) request = *top_cell;
    ViewportSceneBuilder builder(technology, request, context, &error);
    if (!read_layout(path, builder, context, error)) return nullptr;
    std::shared_ptr<ViewportScene> scene = builder.build_scene(sidecar.empty());
    if (!scene && error.ok()) {
        if (top_cell)
            error.set_error("Viewport top cell '" + *top_cell + "' was not found in the layout.");
        else
            error.set_error("Viewport layout contains no cells.");
    }
    builder.report_warnings(error);
    if (!scene || !error.ok()) return nullptr;
    if (sidecar.empty()) {
        build_field_in_memory(*scene);
        return scene;
    }
    ViewportSourceIdentity again;
    if (!viewport_source_identity(path, again) || !(again == identity)) {
        error.set_error("Viewport source changed while the sidecar was being built.");
        return nullptr;
    }
    // Both files are published (synced, renamed onto their names, the directory synced) before the scene is
    // mapped from its name; the field file's failure only leaves the field to be built on attaching.
    const std::string field_path = direct_field_file_path(sidecar);
    if (!write_viewport_scene_sidecar(builder, sidecar, *scene, identity, top_cell, fingerprint, &field_path)) {
        error.set_error("Unable to publish the viewport sidecar.");
        return nullptr;
    }
    try {
        sweep_stale_temporaries(cache, STALE_TEMPORARY_SECONDS);
    } catch (...) {
        // No room for a name: the directory is swept another time.
    }
    try {
        std::shared_ptr<ViewportScene> reopened =
            mapped_scene(map_viewport_sidecar(sidecar, true), sidecar, identity, top_cell, fingerprint);
        if (!reopened) {
            error.set_error("Published viewport sidecar failed validation.");
            return nullptr;
        }
        attach_field_file(*reopened, true);
        return reopened;
    } catch (...) {
        error.set_error("Unable to reopen the published viewport sidecar.");
        return nullptr;
    }
}

}  // namespace lumo
