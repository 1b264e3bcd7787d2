/*
 * Converts the pieces that JSON records have in common, such as type ids, integers, layers,
 * polarizations, property sets and port maps, between JSON and the program's own types. Record
 * readers first compare the "type" through one of the two expect functions, then fetch their
 * fields with the number helpers, and read the properties separately. Failures travel two ways: a
 * missing key or unsuitable kind raises an exception of the JSON library, while a wrong type or
 * unreadable port is put into the ErrorHandler. report_json_record_error turns the first form into
 * the second. Apart from a constant name table there is no shared state.
 */
#include "storage/json_records.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/properties.h"
#include "design/port.h"
#include "design/port3d.h"

namespace lumo {

// Keeps the low byte, so 5.9 gives 5, 261 gives 261 - 256 = 5 and the integer -1 gives 255. Use
// exact_json_type where such numbers must not match a type.
uint8_t json_type_id(const nlohmann::json& value) {
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // Written as a negated range so that NaN, which fails both comparisons, gives 0 as well.
        // The upper bound is 2^64, from which on the cast to uint64_t would be undefined.
        if (!(d >= 0.0 && d < 18446744073709551616.0)) return 0;
        return static_cast<uint8_t>(static_cast<uint64_t>(d));
    }
    if (value.is_number_integer()) return static_cast<uint8_t>(value.get<int64_t>());
    return value.get<uint8_t>();
}

int exact_json_type(const nlohmann::json& value) {
    // Unsigned comes first because the library also counts unsigned numbers as integers, and one
    // above the int64_t range would turn negative in the branch below.
    if (value.is_number_unsigned()) return value.get<uint64_t>() <= 255 ? int(value.get<uint64_t>()) : -1;
    if (value.is_number_integer()) {
        const int64_t type = value.get<int64_t>();
        return type >= 0 && type <= 255 ? int(type) : -1;
    }
    const double type = value.get<double>();
    // 5.0 gives 5, while 5.5, 256.0 and NaN give -1.
    return type >= 0.0 && type <= 255.0 && type == std::floor(type) ? int(type) : -1;
}

int64_t json_int64(const nlohmann::json& value) {
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (std::isnan(d)) return 0;
        // The bound is 2^63 because the largest int64_t, 2^63 - 1, has no exact double. Clamping
        // comes before the cast, which is undefined outside the range.
        if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
        if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
        return static_cast<int64_t>(d);
    }
    if (value.is_number_unsigned()) {
        const uint64_t u = value.get<uint64_t>();
        return u > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max() : int64_t(u);
    }
    return value.get<int64_t>();
}

Layer layer_from_json(const nlohmann::json& value) {
    // Booleans are handled apart because the library refuses to read them as int64_t. For numbers
    // only the low 32 bits remain, so -1 becomes 4294967295.
    auto number = [](const nlohmann::json& item) -> uint32_t {
        return item.is_boolean() ? uint32_t(item.get<bool>()) : json_uint32(item);
    };
    return {number(value.at(0)), number(value.at(1))};
}

namespace {

// Serves both directions. None has to stay first, since the writer falls back to entry 0.
const std::pair<Polarization, const char*> POLARIZATION_NAMES[] = {
    {Polarization::None, ""}, {Polarization::TE, "TE"}, {Polarization::TM, "TM"}};

}  // namespace

nlohmann::json polarization_to_json(Polarization polarization) {
    for (const auto& [value, name] : POLARIZATION_NAMES)
        if (value == polarization) return name;
    return POLARIZATION_NAMES[0].second;
}

Polarization polarization_from_json(const nlohmann::json& value) {
    for (const auto& [polarization, name] : POLARIZATION_NAMES)
        if (value == name) return polarization;
    return Polarization::None;
}

bool expect_json_type(const nlohmann::json& record, ObjectTypeId expected, ErrorHandler& error) {
    const uint8_t type = json_type_id(record.at("type"));
    if (type == expected) return true;
    error.set_error("Expected type '" + type_name(expected) + "', found '" + type_name(type) + "'.");
    return false;
}

bool expect_exact_json_type(const nlohmann::json& record, ObjectTypeId expected, ErrorHandler& error) {
    const int type = exact_json_type(record.at("type"));
    if (type == expected) return true;
    // A negative result stands for no type, so the found name is left empty instead of passing -1
    // to type_name.
    error.set_error("Expected type '" + type_name(expected) + "', found '" + (type < 0 ? std::string() : type_name(type)) +
                    "'.");
    return false;
}

void report_json_record_error(const std::string& type, const std::exception& failure, ErrorHandler& error) {
    std::string detail = failure.what();
    // The library's texts start with "[json.exception.<kind>.<id>] ".
    if (detail.rfind("[json.exception.", 0) == 0) {
        // For "[json.exception.out_of_range.403] key 'x' not found" this leaves "key 'x' not
        // found", to which the next step adds a full stop.
        const std::size_t end = detail.find("] ");
        if (end != std::string::npos) detail.erase(0, end + 2);
    }
    if (!detail.empty() && detail.back() != '.') detail += '.';
    error.set_error("Unable to read " + type + " JSON record: " + detail);
}

void read_json_properties(const nlohmann::json& record, BaseType& object, ErrorHandler& error) {
    // The key itself has to be present, as at() throws without it; an object without properties
    // needs an explicit null.
    const nlohmann::json& properties = record.at("properties");
    if (!properties.is_null()) object.properties = Properties::from_json(properties, error);
}

// Entries are applied in order, so a later one replaces an earlier one of the same name, even
// across the two maps. When a port fails, those read before it stay in the maps.
bool read_json_port_maps(const nlohmann::json& entries, const GeometryContext& context, const char* kind,
                         std::map<std::string, std::shared_ptr<Port>>& ports,
                         std::map<std::string, std::shared_ptr<Port3D>>& ports3d, ErrorHandler& error) {
    for (const auto& entry : entries) {
        std::string name = entry.at(0).get<std::string>();
        const nlohmann::json& value = entry.at(1);
        // A name without a port is kept as a null entry in the planar map.
        if (value.is_null()) {
            ports3d.erase(name);
            ports[name] = nullptr;
            continue;
        }
        // A port that cannot be read fails the record.
        ErrorHandler port_error;
        // Any type other than PortType goes to the 3D reader, which is left to accept or report
        // it.
        if (json_type_id(value.at("type")) == PortType) {
            std::shared_ptr<Port> port = Port::from_json(value, context, port_error);
            if (port) {
                ports3d.erase(name);
                ports[name] = std::move(port);
            }
        } else {
            std::shared_ptr<Port3D> port = Port3D::from_json(value, context, port_error);
            if (port) {
                ports.erase(name);
                ports3d[name] = std::move(port);
            }
        }
        // Each port has a handler of its own, so its outcome is not mixed with earlier errors and
        // its message can be given the record's prefix. Warnings are passed on first, even when
        // the port then fails the record.
        for (std::string& warning : port_error.warnings) error.warning(std::move(warning));
        if (!port_error.ok()) {
            error.set_error(std::string("Unable to read ") + kind + " JSON record: " + port_error.message);
            return false;
        }
    }
    return true;
}

}  // namespace lumo
