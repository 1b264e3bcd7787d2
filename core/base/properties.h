/*
 * Holds a set of named metadata entries in which each name maps to a list of values, a value being
 * an integer, a double, a string or one flat list of such scalars. A set starts empty or as a copy
 * and is filled through its public map or the GDS appenders. The static functions then carry it to
 * and from the stream and JSON records, with an ErrorHandler passed to both readers.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/base_type.h"
#include "base/error_handler.h"

namespace lumo {

class LmxStream;

using PropertyScalar = std::variant<int64_t, double, std::string>;
using PropertyValue = std::variant<int64_t, double, std::string, std::vector<PropertyScalar>>;
using PropertyList = std::vector<PropertyValue>;

inline constexpr const char* GDS_PROPERTY_NAME = "S_GDS_PROPERTY";

class Properties : public BaseType {
public:
    std::unordered_map<std::string, PropertyList> entries;

    Properties() : BaseType(PropertiesType) {}
    // Gives the base only the type tag, so no other base state comes from `other`. The map is
    // duplicated with its strings and lists, so editing one set leaves the other unchanged.
    Properties(const Properties& other) : BaseType(PropertiesType), entries(other.entries) {}

    std::shared_ptr<Properties> copy() const { return std::make_shared<Properties>(*this); }
    // The entry names, in the map's order.
    std::vector<std::string> names() const;
    // Appends [attribute, value] under "S_GDS_PROPERTY".
    void add_gds_property(int64_t attribute, std::string value);

    std::string str(bool repr) const override;

    bool operator==(const Properties& other) const;
    bool operator!=(const Properties& other) const { return !(*this == other); }

    static void write_lmx(LmxStream& stream, std::string& buffer,
                          const std::shared_ptr<Properties>& properties, ErrorHandler& error);
    static std::shared_ptr<Properties> read_lmx(LmxStream& stream, ErrorHandler& error);

    static nlohmann::json to_json(const std::shared_ptr<Properties>& properties);
    static std::shared_ptr<Properties> from_json(const nlohmann::json& json, ErrorHandler& error);
};

inline std::shared_ptr<Properties> make_properties() { return std::make_shared<Properties>(); }

// Appends [attribute, value] under "S_GDS_PROPERTY", creating the set when needed.
void add_gds_property(std::shared_ptr<Properties>& properties, int64_t attribute, std::string value);

// A scalar as a value of its own.
PropertyValue property_value(PropertyScalar scalar);

bool property_values_equal(const PropertyValue& a, const PropertyValue& b);

}  // namespace lumo
