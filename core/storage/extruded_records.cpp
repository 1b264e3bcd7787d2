// Stream and JSON records of extruded solids.

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/properties.h"
#include "geometry/structure.h"
#include "solid/extruded.h"
#include "storage/json_records.h"
#include "storage/lmx_stream.h"
#include "storage/object_records.h"
#include "storage/record_functions.h"

namespace lumo {

namespace {

// Shared by the two truncation checks in read_lmx: one after the object offsets, one after the
// fixed fields.
constexpr const char* TRUNCATED = "Unable to read Extruded record: truncated or corrupt stream.";

}  // namespace

// The medium and face are stored as the numbers write_object and write_structure_object return,
// which read_lmx takes as offsets; limits, dilations and axis sit in the record itself. The
// missing medium is tested before the type tag, so in that case nothing is appended to the buffer.
void Extruded::write_lmx(LmxStream& stream, std::string& buffer, const std::shared_ptr<Extruded>& extruded,
                         ErrorHandler& error) {
    if (!extruded->medium) {
        error.set_error("Missing base model.");
        return;
    }
    stream.write_type_tag(buffer, *extruded, 0, error);
    write_varint64(buffer, stream.write_object(extruded->medium, false, error));
    write_varint64(buffer, write_structure_object(stream, extruded->face, error));
    // Each pair travels as a point, the first element in x and the second in y: limits of 0 and
    // 500 are written as the point (0, 500), and read_lmx unpacks them the same way.
    write_point(buffer, {extruded->limits[0], extruded->limits[1]});
    write_point(buffer, {extruded->dilations[0], extruded->dilations[1]});
    write_byte(buffer, uint8_t(extruded->axis));
}

std::shared_ptr<Extruded> Extruded::read_lmx(LmxStream& stream, ErrorHandler& error) {
    std::shared_ptr<Properties> properties;
    if (!stream.read_type_tag(ExtrudedType, 0, properties, error)) return nullptr;
    const uint64_t medium_offset = stream.read_varint64();
    const uint64_t face_offset = stream.read_varint64();
    // Both offsets are checked before either is followed, so a truncated record does not send
    // read_object to a meaningless place.
    if (!stream.input_ok()) {
        error.set_error(TRUNCATED);
        return nullptr;
    }
    auto medium = stream.read_object<Medium>(medium_offset, true, "Medium", error);
    if (!medium) return nullptr;
    auto face = stream.read_object<Structure>(face_offset, true, "Structure", error);
    if (!face) return nullptr;
    // The fixed fields are read after the nested objects, which relies on read_object leaving the
    // stream positioned within this record.
    const IntPoint limits = stream.read_point();
    const IntPoint dilations = stream.read_point();
    const uint8_t axis = stream.read_byte();
    if (!stream.input_ok()) {
        error.set_error(TRUNCATED);
        return nullptr;
    }
    // The byte is tested before the cast to ExtrusionAxis: 0, 1 and 2 pass, 3 and above fail the
    // record.
    if (axis > 2) {
        error.set_error("Unable to read Extruded record: invalid axis.");
        return nullptr;
    }
    auto extruded = std::make_shared<Extruded>(std::move(face), std::array<int64_t, 2>{limits.x, limits.y},
                                               std::array<int64_t, 2>{dilations.x, dilations.y},
                                               static_cast<ExtrusionAxis>(axis), std::move(medium));
    extruded->properties = std::move(properties);
    return extruded;
}

// Without a medium the result is a JSON null and the handler holds the error, so callers have to
// look at the handler.
nlohmann::json Extruded::to_json(const std::shared_ptr<Extruded>& extruded, ErrorHandler& error) {
    if (!extruded->medium) {
        error.set_error("Missing base model.");
        return nullptr;
    }
    // An axis without a name is written as "x", the same axis from_json falls back to.
    const std::string axis = axis_to_string(extruded->axis);
    return {
        {"type", static_cast<int>(ExtrudedType)},
        {"type_version", "0.0"},
        {"face", Structure::to_json(extruded->face)},
        {"limits", {extruded->limits[0], extruded->limits[1]}},
        {"dilations", {extruded->dilations[0], extruded->dilations[1]}},
        {"axis", axis.empty() ? std::string("x") : axis},
        {"medium", Medium::to_json_record(extruded->medium, error)},
        {"properties", properties_json(extruded->properties)},
    };
}

// Stops at the first part that cannot be read, the face before the medium. Missing keys and short
// arrays raise the library's exceptions instead of returning null.
std::shared_ptr<Extruded> Extruded::from_json(const nlohmann::json& json, const GeometryContext& context,
                                              ErrorHandler& error) {
    if (!expect_json_type(json, ExtrudedType, error)) return nullptr;
    auto face = Structure::from_json(json.at("face"), context, error);
    if (!face) return nullptr;
    auto medium = Medium::from_json_record(json.at("medium"), error);
    if (!medium) return nullptr;
    const nlohmann::json& axis_value = json.at("axis");
    ExtrusionAxis axis = ExtrusionAxis::X;
    // Any value other than "y" or "z" keeps X, even one that is not a string, since comparing
    // different JSON kinds is simply false.
    if (axis_value == "y") axis = ExtrusionAxis::Y;
    else if (axis_value == "z") axis = ExtrusionAxis::Z;
    const nlohmann::json& limits = json.at("limits");
    const nlohmann::json& dilations = json.at("dilations");
    // json_int64 accepts fractions and large numbers here: a limit of 2.9 becomes 2, and one
    // beyond the 64-bit range is clamped.
    auto extruded = std::make_shared<Extruded>(std::move(face),
                                               std::array<int64_t, 2>{json_int64(limits.at(0)), json_int64(limits.at(1))},
                                               std::array<int64_t, 2>{json_int64(dilations.at(0)), json_int64(dilations.at(1))},
                                               axis, std::move(medium));
    read_json_properties(json, *extruded, error);
    return extruded;
}

}  // namespace lumo

LUMORA_RECORD_FUNCTIONS(Extruded)
