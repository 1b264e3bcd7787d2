// Stream and JSON records of pole-residue matrices.

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/json_numbers.h"
#include "base/properties.h"
#include "design/port.h"
#include "design/port3d.h"
#include "fitting/pole_residue_matrix.h"
#include "storage/json_records.h"
#include "storage/lmx_stream.h"
#include "storage/matrix_records.h"
#include "storage/record_functions.h"

namespace lumo {

namespace {

constexpr uint8_t POLE_RESIDUE_MATRIX_VERSION = 0;
// The first stream format version with a delay block.
constexpr uint16_t DELAYS_FORMAT_VERSION = 6;

const char* const TRUNCATED = "Unable to read PoleResidueMatrix record: truncated or corrupt stream.";

void write_complex(std::string& buffer, const std::complex<double>& value) {
    write_double(buffer, value.real());
    write_double(buffer, value.imag());
}

// The real part is read first, matching write_complex. Together they take 16 bytes, the size
// read_lmx uses to limit the pole count.
std::complex<double> read_complex(LmxStream& stream) {
    const double re = stream.read_double();
    return {re, stream.read_double()};
}

// Sets the message and returns the null result in one expression, so the checks in read_lmx can
// simply return it.
std::shared_ptr<PoleResidueMatrix> truncated(ErrorHandler& error) {
    error.set_error(TRUNCATED);
    return nullptr;
}

}  // namespace

// Writes poles, residues, delays, the two port maps and the scaling, in the order read_lmx
// expects. The object must not be null.
void PoleResidueMatrix::write_lmx(LmxStream& stream, std::string& buffer,
                                  const std::shared_ptr<PoleResidueMatrix>& object, ErrorHandler& error) {
    stream.write_type_tag(buffer, *object, POLE_RESIDUE_MATRIX_VERSION, error);
    const PoleResidueMatrix& m = *object;
    // Three poles make this 4. read_lmx derives the same number from the pole count it has just
    // read, which is why the poles have to come before the residues.
    const std::size_t count = m.poles.size() + 1;
    write_varint64(buffer, m.poles.size());
    for (const auto& pole : m.poles) write_complex(buffer, pole);
    // Exactly P + 1 values per element.
    write_lmx_elements(buffer, m.residues, count);
    // An empty map still writes its zero count; a reader that expects the delay block would
    // otherwise take the ports for it.
    write_varint64(buffer, m.delays.size());
    for (const auto& [key, delay] : m.delays) {
        write_string(buffer, key.first);
        write_string(buffer, key.second);
        write_double(buffer, delay);
    }
    write_lmx_named_objects(stream, buffer, m.ports, error);
    write_lmx_named_objects(stream, buffer, m.ports3d, error);
    write_double(buffer, m.frequency_scaling);
}

std::shared_ptr<PoleResidueMatrix> PoleResidueMatrix::read_lmx(LmxStream& stream, ErrorHandler& error) {
    auto result = std::make_shared<PoleResidueMatrix>();
    if (!stream.read_type_tag(PoleResidueMatrixType, POLE_RESIDUE_MATRIX_VERSION, result->properties, error))
        return nullptr;
    ByteCursor& input = *stream.input;
    const uint64_t pole_count = stream.read_varint64();
    // Each pole takes 16 bytes, so with 40 bytes left at most 2 poles are accepted. The test keeps
    // a damaged count from causing a huge allocation in the resize below, and also keeps
    // pole_count + 1 from wrapping to zero.
    if (!stream.input_ok() || pole_count > input.remaining() / 16) return truncated(error);
    result->poles.resize(pole_count);
    for (auto& pole : result->poles) pole = read_complex(stream);
    if (!read_lmx_elements(stream, result->residues, pole_count + 1)) return truncated(error);
    // For older streams the delays stay empty and reading continues with the ports.
    if (stream.version >= DELAYS_FORMAT_VERSION) {
        const uint64_t delays = stream.read_varint64();
        // Two name lengths and a double each.
        if (!stream.input_ok() || delays > input.remaining() / 10) return truncated(error);
        for (uint64_t d = 0; d < delays; d++) {
            ElementKey key;
            key.first = stream.read_string();
            key.second = stream.read_string();
            const double delay = stream.read_double();
            // Tested on every pass, because the names vary in length and the limit on the count
            // only covers the smallest possible entries.
            if (!stream.input_ok()) return truncated(error);
            // A key that occurs twice keeps its first delay, while from_json keeps the last.
            result->delays.emplace(std::move(key), delay);
        }
    }
    if (!read_lmx_named_objects(stream, result->ports, "Port", error) ||
        !read_lmx_named_objects(stream, result->ports3d, "Port3D", error)) {
        // A message already set by the helper is kept; the general one is used only when it failed
        // without giving a reason.
        if (error.ok()) error.set_error(TRUNCATED);
        return nullptr;
    }
    result->frequency_scaling = stream.read_double();
    if (!stream.input_ok()) return truncated(error);
    return result;
}

// Element keys become two-name arrays, because a JSON object key can only be a single string.
nlohmann::json PoleResidueMatrix::to_json(const std::shared_ptr<PoleResidueMatrix>& object, ErrorHandler& error) {
    const PoleResidueMatrix& m = *object;
    nlohmann::json residues = nlohmann::json::array();
    for (const auto& [key, values] : m.residues) {
        nlohmann::json pairs = nlohmann::json::array();
        append_json_pairs(pairs, values);
        residues.push_back({{key.first, key.second}, std::move(pairs)});
    }
    nlohmann::json poles = nlohmann::json::array();
    append_json_pairs(poles, m.poles);
    nlohmann::json delays = nlohmann::json::array();
    // The number in second place keeps the outer list an array. The JSON library would make an
    // object of it if both items were pairs starting with a string.
    for (const auto& [key, delay] : m.delays) delays.push_back({{key.first, key.second}, delay});
    nlohmann::json ports = nlohmann::json::array();
    // Both port maps go into the one list, the plain ports first; from_json has them separated
    // again by read_json_port_maps. A null port is kept as its name with a JSON null.
    for (const auto& [name, port] : m.ports)
        ports.push_back({name, port ? Port::to_json(port, error) : nlohmann::json()});
    for (const auto& [name, port] : m.ports3d)
        ports.push_back({name, port ? Port3D::to_json(port, error) : nlohmann::json()});
    return {
        {"type", static_cast<int>(PoleResidueMatrixType)},
        {"type_version", "0.0"},
        {"residues", std::move(residues)},
        {"poles", std::move(poles)},
        {"delays", std::move(delays)},
        {"ports", std::move(ports)},
        {"frequency_scaling", m.frequency_scaling},
        {"properties", properties_json(m.properties)},
    };
}

std::shared_ptr<PoleResidueMatrix> PoleResidueMatrix::from_json(const nlohmann::json& json,
                                                                const GeometryContext& context, ErrorHandler& error) {
    if (!expect_json_type(json, PoleResidueMatrixType, error)) return nullptr;
    auto result = std::make_shared<PoleResidueMatrix>();
    result->frequency_scaling = json_double(json.at("frequency_scaling"));
    read_json_elements(json.at("residues"), result->residues);
    read_json_pairs(json.at("poles"), result->poles);
    // The evaluation and the passivity test read P + 1 values per element.
    for (const auto& [key, values] : result->residues) {
        if (values.size() != result->poles.size() + 1) {
            error.set_error("Unable to read PoleResidueMatrix JSON record: residues of element ('" + key.first +
                            "', '" + key.second + "') have " + std::to_string(values.size()) + " values, but " +
                            std::to_string(result->poles.size() + 1) + " expected.");
            return nullptr;
        }
    }
    for (const auto& entry : json.at("delays")) {
        const nlohmann::json& key = entry.at(0);
        // Each entry has the form [[first, second], delay], as to_json writes it.
        result->delays[{key.at(0).get<std::string>(), key.at(1).get<std::string>()}] = json_double(entry.at(1));
    }
    if (!read_json_port_maps(json.at("ports"), context, "PoleResidueMatrix", result->ports, result->ports3d, error))
        return nullptr;
    read_json_properties(json, *result, error);
    return result;
}

}  // namespace lumo

LUMORA_RECORD_FUNCTIONS(PoleResidueMatrix)
