// Stream and JSON records of property sets.

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/json_numbers.h"
#include "base/properties.h"
#include "storage/json_records.h"
#include "storage/lmx_stream.h"
#include "storage/record_functions.h"

namespace lumo {

namespace {

// Leading byte of each stored value, so the numbers are part of the stream format and must not
// change. For the three scalar kinds the tag is the variant index plus one: index 2, a string, is
// written as 3. The writers here do not emit EmptyTag; a reader that meets it takes the default
// branch and yields integer 0.
enum PropertyTag : uint8_t { EmptyTag = 0, IntegerTag = 1, DoubleTag = 2, BytesTag = 3, ListTag = 4 };

void write_scalar_record(std::string& out, const PropertyScalar& value) {
    switch (value.index()) {
        case 0:
            write_byte(out, IntegerTag);
            write_svarint64(out, std::get<0>(value));
            break;
        case 1:
            write_byte(out, DoubleTag);
            write_double(out, std::get<1>(value));
            break;
        default:
            write_byte(out, BytesTag);
            write_string(out, std::get<2>(value));
    }
}

// Reads one list element. Only the three scalar tags are known here, so a ListTag inside a list,
// like an unknown tag, gives integer 0 with nothing consumed after the tag byte: lists do not
// nest.
PropertyScalar read_scalar_record(LmxStream& stream) {
    switch (stream.read_byte()) {
        case IntegerTag: return stream.read_svarint64();
        case DoubleTag: return stream.read_double();
        case BytesTag: return stream.read_string();
        default: return int64_t(0);
    }
}

PropertyValue read_value_record(LmxStream& stream) {
    switch (stream.read_byte()) {
        case IntegerTag: return stream.read_svarint64();
        case DoubleTag: return stream.read_double();
        case BytesTag: return stream.read_string();
        case ListTag: {
            const uint64_t count = stream.read_varint64();
            std::vector<PropertyScalar> list;
            // The count comes from the input, so the list grows element by element instead of
            // being sized up front, and a count larger than the data ends once a read fails.
            // Whatever that read appended is dropped with the whole set by read_lmx.
            for (uint64_t i = 0; i < count && stream.input_ok(); i++) list.push_back(read_scalar_record(stream));
            return list;
        }
        default: return int64_t(0);
    }
}

nlohmann::json scalar_json(const PropertyScalar& value) {
    switch (value.index()) {
        case 0: return {{"variant", "int64"}, {"value", std::get<0>(value)}};
        case 1: return {{"variant", "double"}, {"value", std::get<1>(value)}};
        default: return {{"variant", "string"}, {"value", std::get<2>(value)}};
    }
}

// Reads a scalar object; an unknown variant is the integer 0.
PropertyScalar scalar_from_json(const nlohmann::json& json) {
    // at() throws on a missing key and get_ref on a non-string; guarded_read in record_functions.h
    // turns either into an error of the record being read.
    const std::string& variant = json.at("variant").get_ref<const std::string&>();
    if (variant == "int64") return json.at("value").get<int64_t>();
    if (variant == "double") return json_double(json.at("value"));
    if (variant == "string") return json.at("value").get<std::string>();
    return int64_t(0);
}
}  // namespace

// Layout after the type tag: entry count, then per entry its name, value count and tagged values.
// A set with "a" holding the single integer 5 gives 1, "a", 1, IntegerTag, 5. The pointer is
// dereferenced at once, so it must not be null.
void Properties::write_lmx(LmxStream& stream, std::string& buffer, const std::shared_ptr<Properties>& properties,
                           ErrorHandler& error) {
    stream.write_type_tag(buffer, *properties, 1, error);
    write_varint64(buffer, properties->entries.size());
    for (const auto& [name, values] : properties->entries) {
        write_string(buffer, name);
        write_varint64(buffer, values.size());
        for (const auto& value : values) {
            if (value.index() < 3) {
                // PropertyValue and PropertyScalar are separate variant types whose first three
                // alternatives line up, so the scalar is rebuilt as a PropertyScalar to share the
                // writer used for list elements.
                write_scalar_record(buffer, value.index() == 0   ? PropertyScalar(std::get<0>(value))
                                            : value.index() == 1 ? PropertyScalar(std::get<1>(value))
                                                                 : PropertyScalar(std::get<2>(value)));
            } else {
                const auto& list = std::get<3>(value);
                write_byte(buffer, ListTag);
                write_varint64(buffer, list.size());
                for (const auto& scalar : list) write_scalar_record(buffer, scalar);
            }
        }
    }
}

std::shared_ptr<Properties> Properties::read_lmx(LmxStream& stream, ErrorHandler& error) {
    // read_type_tag needs a place for an object's own properties; a property set has no use for
    // them, so head is dropped.
    std::shared_ptr<Properties> head;
    if (!stream.read_type_tag(PropertiesType, 1, head, error)) return nullptr;
    const uint64_t count = stream.read_varint64();
    auto result = make_properties();
    for (uint64_t i = 0; i < count && stream.input_ok(); i++) {
        std::string name = stream.read_string();
        const uint64_t value_count = stream.read_varint64();
        PropertyList values;
        for (uint64_t j = 0; j < value_count && stream.input_ok(); j++) values.push_back(read_value_record(stream));
        result->entries.emplace(std::move(name), std::move(values));
    }
    // One check covers the reads above: both loops stop on failed input, and a partly filled set
    // is not returned.
    if (!stream.input_ok()) {
        error.set_error("Unable to read Properties record: truncated or corrupt stream.");
        return nullptr;
    }
    // An empty set comes back as null without an error being set here, so callers must look at
    // error to tell it from a failure. from_json does return an empty set.
    if (result->entries.empty()) return nullptr;
    return result;
}

nlohmann::json Properties::to_json(const std::shared_ptr<Properties>& properties) {
    nlohmann::json data = nlohmann::json::array();
    for (const auto& [name, values] : properties->entries) {
        nlohmann::json json_values = nlohmann::json::array();
        for (const auto& value : values) {
            switch (value.index()) {
                case 0: json_values.push_back(scalar_json(std::get<0>(value))); break;
                case 1: json_values.push_back(scalar_json(std::get<1>(value))); break;
                case 2: json_values.push_back(scalar_json(std::get<2>(value))); break;
                default: {
                    nlohmann::json list = nlohmann::json::array();
                    for (const auto& scalar : std::get<3>(value)) list.push_back(scalar_json(scalar));
                    json_values.push_back({{"variant", "array"}, {"value", std::move(list)}});
                }
            }
        }
        data.push_back({{"name", name}, {"values", std::move(json_values)}});
    }
    return {{"type", int(PropertiesType)}, {"type_version", "0.0"}, {"data", std::move(data)}};
}

std::shared_ptr<Properties> Properties::from_json(const nlohmann::json& json, ErrorHandler& error) {
    if (!expect_json_type(json, PropertiesType, error)) return nullptr;
    auto result = make_properties();
    for (const auto& entry : json.at("data")) {
        PropertyList values;
        for (const auto& value : entry.at("values")) {
            const std::string& variant = value.at("variant").get_ref<const std::string&>();
            if (variant == "int64")
                values.push_back(value.at("value").get<int64_t>());
            else if (variant == "double")
                values.push_back(json_double(value.at("value")));
            else if (variant == "string")
                values.push_back(value.at("value").get<std::string>());
            else if (variant == "array") {
                std::vector<PropertyScalar> list;
                // Elements go through scalar_from_json, which does not know "array", so a nested
                // array becomes integer 0, as in the stream reader.
                for (const auto& scalar : value.at("value")) list.push_back(scalar_from_json(scalar));
                values.push_back(std::move(list));
            } else
                values.push_back(int64_t(0));
        }
        result->entries.emplace(entry.at("name").get<std::string>(), std::move(values));
    }
    return result;
}

// Lets owners pass a null pointer, which becomes JSON null; to_json itself dereferences its
// argument.
nlohmann::json properties_json(const std::shared_ptr<Properties>& properties) {
    if (!properties) return nullptr;
    return Properties::to_json(properties);
}

}  // namespace lumo

// to_json takes no error handler here, so plain_to_json uses its one-argument branch.
LUMORA_RECORD_FUNCTIONS(Properties)
