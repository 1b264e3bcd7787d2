// Stream and JSON records of port specifications.

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/interpolator.h"
#include "base/json_numbers.h"
#include "base/properties.h"
#include "storage/json_records.h"
#include "storage/lmx_stream.h"
#include "storage/record_functions.h"
#include "storage/record_helpers.h"
#include "technology/port_spec.h"

namespace lumo {

namespace {

// Converts port specifications, with their path profiles and optional electrical part, to and from
// stream records and JSON. The stream form starts with a byte of these flags, which tells the
// reader which optional fields follow, so the bit values and the field order are part of the
// stored format. JSON writes every field and uses null for an absent electrical part or impedance.
// Path profiles are kept by name; automatically named ones are written to JSON without a name, and
// their position in the list restores it.
enum PortSpecFlags : uint8_t {
    HasRadius = 1,
    HasAddedModes = 2,
    HasPolarization = 4,
    IsElectrical = 8,
    HasImpedance = 16,
};

const char* const TRUNCATED = "Unable to read PortSpec record: truncated or corrupt stream.";

// Gives nested pairs such as [[0,0],[10,0]], not a flat coordinate list; pairs_from_json accepts
// only the nested form.
nlohmann::json pairs_to_json(const std::vector<IntPoint>& points) {
    nlohmann::json result = nlohmann::json::array();
    for (const IntPoint& p : points) result.push_back({p.x, p.y});
    return result;
}

std::vector<IntPoint> pairs_from_json(const nlohmann::json& value) {
    std::vector<IntPoint> points;
    // get_ref throws a type error when the value is not an array, so a wrong type is not mistaken
    // for an empty path.
    for (const auto& item : value.get_ref<const nlohmann::json::array_t&>()) points.push_back({json_int64(item.at(0)), json_int64(item.at(1))});
    return points;
}

PathProfile path_profile_from_json(const nlohmann::json& value) {
    const nlohmann::json& layer = value.at("layer");
    return {json_int64(value.at("width")), json_int64(value.at("offset")),
            Layer{json_uint32(layer.at(0)), json_uint32(layer.at(1))}};
}

}  // namespace

// Counterpart of path_profile_from_json, with the layer as the pair [layer, datatype]. The name is
// not part of the result; PortSpec::to_json adds it where needed.
nlohmann::json path_profile_to_json(const PathProfile& profile) {
    return {{"width", profile.width},
            {"offset", profile.offset},
            {"layer", {profile.layer.layer, profile.layer.datatype}}};
}

void PortSpec::write_lmx(LmxStream& stream, std::string& buffer, const std::shared_ptr<PortSpec>& spec,
                         ErrorHandler& error) {
    stream.write_type_tag(buffer, *spec, 0, error);
    const ElectricalSpec* electrical = spec->electrical_spec.get();
    uint8_t flags = 0;
    // Optional fields are left out when they hold their neutral value. A radius of 2000 with no
    // added modes, TE polarization and no electrical part gives 1 | 4 = 5. A radius of zero or
    // below sets no bit.
    if (spec->default_radius > 0) flags |= HasRadius;
    if (spec->added_solver_modes != 0) flags |= HasAddedModes;
    if (spec->polarization != Polarization::None) flags |= HasPolarization;
    if (electrical) flags |= IsElectrical;
    // Set only together with IsElectrical, since the impedance belongs to the electrical part.
    if (electrical && electrical->impedance) flags |= HasImpedance;
    write_byte(buffer, flags);
    write_string(buffer, spec->description);
    write_svarint64(buffer, spec->width);
    // The two limits travel as the x and y of a point, and read_lmx unpacks them the same way.
    write_point(buffer, {spec->limits[0], spec->limits[1]});
    if (flags & HasRadius) write_svarint64(buffer, spec->default_radius);
    write_varint32(buffer, spec->num_modes);
    if (flags & HasAddedModes) write_varint32(buffer, spec->added_solver_modes);
    if (flags & HasPolarization) write_byte(buffer, static_cast<uint8_t>(spec->polarization));
    write_double(buffer, spec->target_neff);
    // The count goes first because the reader has no other way to tell where the profiles end.
    write_varint64(buffer, spec->path_profiles.size());
    for (const auto& [name, profile] : spec->path_profiles) {
        write_string(buffer, name);
        write_svarint64(buffer, profile.width);
        write_svarint64(buffer, profile.offset);
        write_varint32(buffer, profile.layer.layer);
        write_varint32(buffer, profile.layer.datatype);
    }
    // The electrical part closes the record, so a specification without one simply ends here.
    if (!electrical) return;
    write_points(buffer, electrical->voltage_path);
    write_points(buffer, electrical->current_path);
    if (flags & HasImpedance) write_varint64(buffer, stream.write_object(electrical->impedance, false, error));
}

// The flag byte belongs to the PortSpec record, so the caller passes in whether an impedance
// offset follows the two paths.
std::shared_ptr<ElectricalSpec> ElectricalSpec::read_lmx(LmxStream& stream, bool with_impedance,
                                                         ErrorHandler& error) {
    auto electrical = make_electrical_spec();
    electrical->voltage_path = stream.read_points();
    electrical->current_path = stream.read_points();
    if (with_impedance) {
        const uint64_t offset = stream.read_varint64();
        // The offset is followed only if it was read completely. Truncation is not reported here;
        // PortSpec::read_lmx tests the stream afterwards and sets the error.
        if (stream.input_ok())
            electrical->impedance = stream.read_object<Interpolator>(offset, true, "Interpolator", error);
    }
    return electrical;
}

std::shared_ptr<PortSpec> PortSpec::read_lmx(LmxStream& stream, ErrorHandler& error) {
    // Width and limits are placeholders that get overwritten below. Creating the object first lets
    // read_type_tag store the properties directly in it.
    auto spec = std::make_shared<PortSpec>(0, std::array<int64_t, 2>{0, 0});
    if (!stream.read_type_tag(PortSpecType, 0, spec->properties, error)) return nullptr;
    const uint8_t flags = stream.read_byte();
    spec->description = stream.read_string();
    spec->width = stream.read_svarint64();
    const IntPoint limits = stream.read_point();
    spec->limits = {limits.x, limits.y};
    // A field whose flag is clear takes no bytes and must not be read; the member then keeps the
    // value from construction.
    if (flags & HasRadius) spec->default_radius = stream.read_svarint64();
    spec->num_modes = stream.read_varint32();
    if (flags & HasAddedModes) spec->added_solver_modes = stream.read_varint32();
    if (flags & HasPolarization) spec->polarization = static_cast<Polarization>(stream.read_byte());
    spec->target_neff = stream.read_double();
    const uint64_t count = stream.read_varint64();
    // Also stops on a failed stream, so a corrupt count cannot keep the loop running past the end
    // of the input.
    for (uint64_t i = 0; i < count && stream.input_ok(); i++) {
        std::string name = stream.read_string();
        PathProfile profile;
        profile.width = stream.read_svarint64();
        profile.offset = stream.read_svarint64();
        profile.layer.layer = stream.read_varint32();
        profile.layer.datatype = stream.read_varint32();
        // A profile cut off by the end of the input is dropped. For a repeated name emplace keeps
        // the first profile.
        if (stream.input_ok()) spec->path_profiles.emplace(std::move(name), profile);
    }
    if (stream.input_ok() && (flags & IsElectrical))
        spec->electrical_spec = ElectricalSpec::read_lmx(stream, (flags & HasImpedance) != 0, error);
    // Final check for the whole record: a failure in the fields, the profiles or the electrical
    // paths ends up here.
    if (!stream.input_ok()) {
        error.set_error(TRUNCATED);
        return nullptr;
    }
    return spec;
}

nlohmann::json PortSpec::to_json(const std::shared_ptr<PortSpec>& spec) {
    nlohmann::json profiles = nlohmann::json::array();
    // Names are written only when the specification has named profiles. Otherwise order alone
    // carries the identity: the item at position 2 is stored under unnamed_profile_name(2) when
    // read back.
    if (spec->has_named_profiles()) {
        for (const auto& [name, profile] : spec->path_profiles) {
            nlohmann::json item = path_profile_to_json(profile);
            item["name"] = name;
            profiles.push_back(std::move(item));
        }
    } else {
        // Index order: automatic names sort as text (0, 1, 10, 2, ...).
        for (std::size_t i = 0; i < spec->path_profiles.size(); i++) {
            // An index without a matching profile is skipped, so the list holds only profiles that
            // exist.
            auto it = spec->path_profiles.find(unnamed_profile_name(i));
            if (it != spec->path_profiles.end()) profiles.push_back(path_profile_to_json(it->second));
        }
    }
    // Stays null when there is no electrical part, which from_json treats the same as a missing
    // key.
    nlohmann::json electrical;
    if (const ElectricalSpec* e = spec->electrical_spec.get()) {
        electrical = {{"voltage_path", pairs_to_json(e->voltage_path)},
                      {"current_path", pairs_to_json(e->current_path)},
                      {"impedance", e->impedance ? Interpolator::to_json(e->impedance) : nlohmann::json()}};
    }
    std::string polarization;
    if (spec->polarization == Polarization::TE) polarization = "TE";
    else if (spec->polarization == Polarization::TM) polarization = "TM";
    return {
        {"type", static_cast<int>(PortSpecType)},
        {"type_version", "0.0"},
        {"description", spec->description},
        {"width", spec->width},
        {"limits", {spec->limits[0], spec->limits[1]}},
        {"default_radius", spec->default_radius},
        {"num_modes", spec->num_modes},
        {"added_solver_modes", spec->added_solver_modes},
        {"polarization", polarization},
        {"target_neff", spec->target_neff},
        {"path_profiles", std::move(profiles)},
        {"electrical_spec", std::move(electrical)},
        {"properties", properties_json(spec->properties)},
    };
}

std::shared_ptr<PortSpec> PortSpec::from_json(const nlohmann::json& json, ErrorHandler& error) {
    // The type is checked before any key is looked up, so a record of another type is refused
    // without an exception over missing fields.
    if (!expect_json_type(json, PortSpecType, error)) return nullptr;
    const nlohmann::json& limits = json.at("limits");
    auto spec = std::make_shared<PortSpec>(json_int64(json.at("width")),
                                           std::array<int64_t, 2>{json_int64(limits.at(0)), json_int64(limits.at(1))});
    spec->description = json.at("description").get<std::string>();
    spec->default_radius = json_int64(json.at("default_radius"));
    spec->num_modes = json_uint32(json.at("num_modes"));
    spec->added_solver_modes = json_uint32(json.at("added_solver_modes"));
    const std::string polarization = json.at("polarization").get<std::string>();
    // Only these two strings change the polarization; any other one leaves the value from
    // construction.
    if (polarization == "TE") spec->polarization = Polarization::TE;
    else if (polarization == "TM") spec->polarization = Polarization::TM;
    spec->target_neff = json_double(json.at("target_neff"));
    const nlohmann::json& profiles = json.at("path_profiles");
    // The first profile decides for the whole list. If it has a name, at("name") throws for a
    // later item without one; if it has none, names on later items are ignored.
    const bool named = !profiles.empty() && profiles.at(0).contains("name");
    std::size_t index = 0;
    for (const auto& item : profiles.get_ref<const nlohmann::json::array_t&>()) {
        // index counts positions in the list, so three unnamed items get the automatic names for
        // 0, 1 and 2.
        std::string name = named ? item.at("name").get<std::string>() : unnamed_profile_name(index);
        index++;
        spec->path_profiles.emplace(std::move(name), path_profile_from_json(item));
    }
    auto electrical = json.find("electrical_spec");
    // find is used instead of at() so that a record without this key is still accepted.
    if (electrical != json.end() && !electrical->is_null()) {
        auto e = make_electrical_spec();
        e->voltage_path = pairs_from_json(electrical->at("voltage_path"));
        e->current_path = pairs_from_json(electrical->at("current_path"));
        const nlohmann::json& impedance = electrical->at("impedance");
        // Null means no impedance. One that is present but cannot be rebuilt refuses the whole
        // specification instead of dropping the impedance silently.
        if (!impedance.is_null()) {
            e->impedance = Interpolator::from_json(impedance, error);
            if (!e->impedance) return nullptr;
        }
        spec->electrical_spec = std::move(e);
    }
    read_json_properties(json, *spec, error);
    return spec;
}

}  // namespace lumo

LUMORA_RECORD_FUNCTIONS(PortSpec)
