#pragma once

// Scene files of layouts: writing one from the builder's staged geometry, and opening one (the small
// sections read and checked, the bulk sections left to their first-use chunk checks).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "viewport/sidecar/sidecar_mapping.h"

namespace lumo {

struct ViewportSceneBuilder;
struct ViewportDirectField;
class ViewportSidecarWriter;
class Technology;

// A layout file at one moment: absolute path (UTF-8), size and modification time (nanoseconds since 1601).
struct ViewportSourceIdentity {
    std::string path;
    uint64_t size = 0;
    uint64_t modified = 0;

    bool operator==(const ViewportSourceIdentity&) const = default;
};

// Writes and publishes the scene file of a finished builder (its staged geometry in `cell_order`). With
// `field_path`, the direct field of the top cell, when it has one, is built from the records as they are
// written and published there after the scene file (a failure there leaves the field to be built on open).
// Each file is synced to the disk, renamed onto its name and its directory synced before this returns; false
// when the scene file was not published.
bool write_viewport_scene_sidecar(ViewportSceneBuilder& builder, const std::string& path, const ViewportScene& scene,
                                  const ViewportSourceIdentity& identity, const std::string* top_cell,
                                  uint64_t fingerprint, const std::string* field_path = nullptr);

// The scene of a mapped scene file made for this source, top cell request and fingerprint; empty when the
// file is refused (nothing is reported).
std::shared_ptr<ViewportScene> open_viewport_scene_sidecar(const std::shared_ptr<ViewportSidecarMapping>& mapping,
                                                           const ViewportSourceIdentity& identity,
                                                           const std::string* top_cell, uint64_t fingerprint);

// The direct field file beside a scene file.
std::string direct_field_file_path(const std::string& scene_path);
// Writes and publishes the direct field file of a scene file with this header checksum.
bool write_direct_field(const std::string& path, uint64_t scene_checksum, const ViewportDirectField& field);
// The size of that file for a planned field (planes, width and height set).
uint64_t direct_field_file_size(const ViewportDirectField& field);
// Writes it to a temporary file of `writer` only (publish() ends it; a writer whose temporary file is open
// already writes into that), the values on up to `threads` threads (0: every core); the scene checksum may be
// patched in at byte 24 before that.
bool write_direct_field_unpublished(ViewportSidecarWriter& writer, const std::string& path, uint64_t scene_checksum,
                                    const ViewportDirectField& field, unsigned threads = 1);

// The direct field of a mapped direct field file that belongs to the scene file of this header checksum and
// matches the scene's plan; empty when refused. With `defer`, the checks over every byte wait for
// `checked_direct_field`.
std::shared_ptr<ViewportDirectField> load_direct_field(const std::shared_ptr<ViewportSidecarMapping>& mapping,
                                                       uint64_t scene_checksum, const ViewportScene& scene,
                                                       bool defer);

// Digest of the display data of the technology's layers (0 bytes of a missing technology).
uint64_t technology_fingerprint(const std::shared_ptr<Technology>& technology);

// The identity of a layout file; false when it cannot be examined.
bool viewport_source_identity(const std::string& path, ViewportSourceIdentity& identity);

// The scene file's path in `directory` for this request.
std::string sidecar_file_path(const std::string& directory, const ViewportSourceIdentity& identity,
                              const std::string* top_cell, uint64_t fingerprint);

}  // namespace lumo
