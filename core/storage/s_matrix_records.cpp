// Stream and JSON records of S matrices.

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/json_numbers.h"
#include "base/properties.h"
#include "circuit/s_matrix.h"
#include "design/port.h"
#include "design/port3d.h"
#include "storage/json_records.h"
#include "storage/lmx_stream.h"
#include "storage/matrix_records.h"
#include "storage/record_functions.h"

namespace lumo {

namespace {

// Used for both writing and checking the tag, so the two sides cannot drift apart.
constexpr uint8_t S_MATRIX_VERSION = 0;

const char* const TRUNCATED = "Unable to read SMatrix record: truncated or corrupt stream.";

std::string element_mismatch(const ElementKey& key) {
    return "Number of values of S matrix element ('" + key.first + "', '" + key.second +
           "') does not match the number of frequencies.";
}

}  // namespace

// The frequency count comes first because read_lmx needs it to know how many values each element
// holds.
void SMatrix::write_lmx(LmxStream& stream, std::string& buffer, const std::shared_ptr<SMatrix>& object,
                        ErrorHandler& error) {
    stream.write_type_tag(buffer, *object, S_MATRIX_VERSION, error);
    const SMatrix& s = *object;
    const std::size_t n = s.frequencies.size();
    write_varint64(buffer, n);
    for (double f : s.frequencies) write_double(buffer, f);
    // Exactly one value per frequency.
    write_lmx_elements(buffer, s.elements, n);
    write_lmx_named_objects(stream, buffer, s.ports, error);
    write_lmx_named_objects(stream, buffer, s.ports3d, error);
}

std::shared_ptr<SMatrix> SMatrix::read_lmx(LmxStream& stream, ErrorHandler& error) {
    auto result = make_s_matrix();
    if (!stream.read_type_tag(SMatrixType, S_MATRIX_VERSION, result->properties, error)) return nullptr;
    // The order of these calls is the stream's order. The chain stops at the first failure, and
    // the element reader is given a size that is right only once the frequencies have been read.
    // The closing input_ok catches a stream that ran out without a helper returning false.
    if (!read_lmx_frequencies(stream, result->frequencies) ||
        !read_lmx_elements(stream, result->elements, result->frequencies.size()) ||
        !read_lmx_named_objects(stream, result->ports, "Port", error) ||
        !read_lmx_named_objects(stream, result->ports3d, "Port3D", error) || !stream.input_ok()) {
        error.set_error(TRUNCATED);
        return nullptr;
    }
    return result;
}

// Takes no store: the ports are embedded whole in the record, not put aside under identifiers.
nlohmann::json SMatrix::to_json(const std::shared_ptr<SMatrix>& object, ErrorHandler& error) {
    const SMatrix& s = *object;
    nlohmann::json elements = nlohmann::json::array();
    for (const auto& [key, values] : s.elements) {
        nlohmann::json pairs = nlohmann::json::array();
        append_json_pairs(pairs, values);
        // Gives [[first, second], pairs], an array and not an object, since the key is a pair of
        // names.
        elements.push_back({{key.first, key.second}, std::move(pairs)});
    }
    nlohmann::json ports = nlohmann::json::array();
    for (const auto& [name, port] : s.ports)
        ports.push_back({name, port ? Port::to_json(port, error) : nlohmann::json()});
    // 3D ports are appended to the same array as the others, and read_json_port_maps sorts them
    // back into the two maps. A null port is kept as its name with JSON null.
    for (const auto& [name, port] : s.ports3d)
        ports.push_back({name, port ? Port3D::to_json(port, error) : nlohmann::json()});
    return {
        {"type", static_cast<int>(SMatrixType)},
        {"type_version", "0.0"},
        {"frequencies", s.frequencies},
        {"elements", std::move(elements)},
        {"ports", std::move(ports)},
        {"properties", properties_json(s.properties)},
    };
}

std::shared_ptr<SMatrix> SMatrix::from_json(const nlohmann::json& json, const GeometryContext& context,
                                            ErrorHandler& error) {
    if (!expect_json_type(json, SMatrixType, error)) return nullptr;
    auto result = make_s_matrix();
    result->frequencies = json_doubles(json.at("frequencies"));
    read_json_elements(json.at("elements"), result->elements);
    // In JSON each element brings its own number of values, so the rule of one value per frequency
    // has to be checked here: with 3 frequencies, an element of 2 values is refused and named in
    // the message. The stream form passes the count to its element reader instead.
    for (const auto& [key, values] : result->elements) {
        if (values.size() != result->frequencies.size()) {
            error.set_error(element_mismatch(key));
            return nullptr;
        }
    }
    // The context is needed because the ports are built right here from their embedded records.
    if (!read_json_port_maps(json.at("ports"), context, "SMatrix", result->ports, result->ports3d, error))
        return nullptr;
    read_json_properties(json, *result, error);
    return result;
}

}  // namespace lumo

LUMORA_RECORD_FUNCTIONS(SMatrix)
