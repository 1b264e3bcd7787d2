// Stream and JSON records of extrusion specifications.

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/json_numbers.h"
#include "storage/json_records.h"
#include "base/properties.h"
#include "storage/lmx_stream.h"
#include "storage/record_functions.h"
#include "technology/extrusion_spec.h"

namespace lumo {

// A flags byte leads the record and tells the reader which optional fields follow. Its low two
// bits hold the reference kind, and 4 marks a stored sidewall angle: kind 2 with an angle gives 2
// | 4 = 6. The kind therefore has to stay within 0 to 3.
void ExtrusionSpec::write_lmx(LmxStream& stream, std::string& buffer, const std::shared_ptr<ExtrusionSpec>& spec,
                              ErrorHandler& error) {
    stream.write_type_tag(buffer, *spec, 0, error);
    const ReferenceKind kind = spec->reference_kind();
    // NaN angles are stored; zero of either sign is not.
    const bool angle = spec->sidewall_angle != 0.0;
    write_byte(buffer, uint8_t(uint8_t(kind) | (angle ? 4 : 0)));
    spec->media.write_lmx(stream, buffer, error);
    write_svarint64(buffer, spec->limits[0]);
    write_svarint64(buffer, spec->limits[1]);
    if (angle) write_double(buffer, spec->sidewall_angle);
    // Other kinds need no number, because read_lmx derives the reference again with
    // reference_for(kind).
    if (kind == ReferenceKind::Explicit) write_svarint64(buffer, spec->reference);
    write_varint64(buffer, stream.write_object(spec->mask_spec, false, error));
}

std::shared_ptr<ExtrusionSpec> ExtrusionSpec::read_lmx(LmxStream& stream, ErrorHandler& error) {
    auto spec = std::make_shared<ExtrusionSpec>();
    if (!stream.read_type_tag(ExtrusionSpecType, 0, spec->properties, error)) return nullptr;
    const uint8_t flags = stream.read_byte();
    // The flags byte is checked first, so the media are not read from a stream that has already
    // ended.
    if (!stream.input_ok() || !spec->media.read_lmx(stream, error)) {
        error.set_error("Unable to read ExtrusionSpec record: truncated or corrupt stream.");
        return nullptr;
    }
    spec->limits[0] = stream.read_svarint64();
    spec->limits[1] = stream.read_svarint64();
    // With the bit clear the angle keeps the value of a new ExtrusionSpec, which has to be zero to
    // match what the writer left out.
    if (flags & 4) spec->sidewall_angle = stream.read_double();
    const auto kind = static_cast<ReferenceKind>(flags & 3);
    // Limits and media are already in place here, so reference_for works on a spec that has them.
    // Moving this above the limits could change a derived reference.
    if (kind == ReferenceKind::Explicit) spec->reference = stream.read_svarint64();
    else spec->reference = spec->reference_for(kind);
    const uint64_t mask_offset = stream.read_varint64();
    if (!stream.input_ok()) {
        error.set_error("Unable to read ExtrusionSpec record: truncated or corrupt stream.");
        return nullptr;
    }
    // The mask is required: a spec whose mask cannot be read is dropped as a whole.
    spec->mask_spec = stream.read_object<MaskSpec>(mask_offset, true, "MaskSpec", error);
    if (!spec->mask_spec) return nullptr;
    return spec;
}

// Unlike the stream record, this one holds the reference as a plain number whatever its kind, and
// the angle even when it is zero. A spec without a mask gets a null there.
nlohmann::json ExtrusionSpec::to_json(const std::shared_ptr<ExtrusionSpec>& spec, ErrorHandler& error) {
    return {
        {"type", static_cast<int>(ExtrusionSpecType)},
        {"type_version", "0.0"},
        {"limits", {spec->limits[0], spec->limits[1]}},
        {"sidewall_angle", spec->sidewall_angle},
        {"reference", spec->reference},
        {"media", spec->media.to_json(error)},
        {"mask_spec", spec->mask_spec ? MaskSpec::to_json(spec->mask_spec) : nlohmann::json()},
        {"properties", properties_json(spec->properties)},
    };
}

std::shared_ptr<ExtrusionSpec> ExtrusionSpec::from_json(const nlohmann::json& json, ErrorHandler& error) {
    if (!expect_json_type(json, ExtrusionSpecType, error)) return nullptr;
    auto spec = std::make_shared<ExtrusionSpec>();
    const nlohmann::json& limits = json.at("limits");
    spec->limits = {json_int64(limits.at(0)), json_int64(limits.at(1))};
    spec->sidewall_angle = json_double(json.at("sidewall_angle"));
    spec->reference = json_int64(json.at("reference"));
    spec->media = Media::from_json(json.at("media"), error);
    // Media::from_json returns a value that cannot signal failure here, so the handler is asked
    // instead. An error already set by the caller would also end the read at this point.
    if (!error.ok()) return nullptr;
    spec->mask_spec = MaskSpec::from_json(json.at("mask_spec"), error);
    if (!spec->mask_spec) return nullptr;
    read_json_properties(json, *spec, error);
    return spec;
}

}  // namespace lumo

LUMORA_RECORD_FUNCTIONS(ExtrusionSpec)
