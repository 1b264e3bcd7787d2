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

std::complex<double> read_complex(LmxStream& stream) {
    const double re = stream.read_double();
    return {re, stream.read_double()};
}

template <class P>
void write_ports(LmxStream& stream, std::string& buffer, const std::map<std::string, std::shared_ptr<P>>& ports,
                 ErrorHandler& error) {
    write_varint64(buffer, ports.size());
    for (const auto& [name, port] : ports) {
        write_string(buffer, name);
        write_varint64(buffer, port ? stream.write_object(port, false, error) : 0);
    }
}

// A name already present keeps its first port.
template <class P>
bool read_ports(LmxStream& stream, std::map<std::string, std::shared_ptr<P>>& ports, const char* what,
                ErrorHandler& error) {
    const uint64_t count = stream.read_varint64();
    // A name length and an offset take at least one byte each.
    if (!stream.input_ok() || count > stream.input->remaining() / 2) return false;
    for (uint64_t i = 0; i < count; i++) {
        std::string name = stream.read_string();
        const uint64_t offset = stream.read_varint64();
        if (!stream.input_ok()) return false;
        std::shared_ptr<P> port = offset ? stream.read_object<P>(offset, false, what, error) : nullptr;
        if (!error.ok()) return false;
        ports.emplace(std::move(name), std::move(port));
    }
    return true;
}

std::shared_ptr<PoleResidueMatrix> truncated(ErrorHandler& error) {
    error.set_error(TRUNCATED);
    return nullptr;
}

}  // namespace

void PoleResidueMatrix::write_lmx(LmxStream& stream, std::string& buffer,
                                  const std::shared_ptr<PoleResidueMatrix>& object, ErrorHandler& error) {
    stream.write_type_tag(buffer, *object, POLE_RESIDUE_MATRIX_VERSION, error);
    const PoleResidueMatrix& m = *object;
    const std::size_t count = m.poles.size() + 1;
    write_varint64(buffer, m.poles.size());
    for (const auto& pole : m.poles) write_complex(buffer, pole);
    write_varint64(buffer, m.residues.size());
    for (const auto& [key, values] : m.residues) {
        write_string(buffer, key.first);
        write_string(buffer, key.second);
        // Exactly P + 1 values: the count is not recorded.
        for (std::size_t k = 0; k < count; k++)
            write_complex(buffer, k < values.size() ? values[k] : std::complex<double>());
    }
    write_varint64(buffer, m.delays.size());
    for (const auto& [key, delay] : m.delays) {
        write_string(buffer, key.first);
        write_string(buffer, key.second);
        write_double(buffer, delay);
    }
    write_ports(stream, buffer, m.ports, error);
    write_ports(stream, buffer, m.ports3d, error);
    write_double(buffer, m.frequency_scaling);
}

std::shared_ptr<PoleResidueMatrix> PoleResidueMatrix::read_lmx(LmxStream& stream, ErrorHandler& error) {
    auto result = std::make_shared<PoleResidueMatrix>();
    if (!stream.read_type_tag(PoleResidueMatrixType, POLE_RESIDUE_MATRIX_VERSION, result->properties, error))
        return nullptr;
    ByteCursor& input = *stream.input;
    const uint64_t pole_count = stream.read_varint64();
    if (!stream.input_ok() || pole_count > input.remaining() / 16) return truncated(error);
    result->poles.resize(pole_count);
    for (auto& pole : result->poles) pole = read_complex(stream);
    const uint64_t value_count = pole_count + 1;
    const uint64_t entries = stream.read_varint64();
    // Every entry takes two name lengths and 16 bytes per value.
    if (!stream.input_ok() || entries > input.remaining() / (2 + 16 * value_count)) return truncated(error);
    for (uint64_t e = 0; e < entries; e++) {
        ElementKey key;
        key.first = stream.read_string();
        key.second = stream.read_string();
        if (!stream.input_ok() || value_count > input.remaining() / 16) return truncated(error);
        ComplexVector values(value_count);
        for (auto& value : values) value = read_complex(stream);
        result->residues[std::move(key)] = std::move(values);
    }
    if (stream.version >= DELAYS_FORMAT_VERSION) {
        const uint64_t delays = stream.read_varint64();
        // Two name lengths and a double each.
        if (!stream.input_ok() || delays > input.remaining() / 10) return truncated(error);
        for (uint64_t d = 0; d < delays; d++) {
            ElementKey key;
            key.first = stream.read_string();
            key.second = stream.read_string();
            const double delay = stream.read_double();
            if (!stream.input_ok()) return truncated(error);
            result->delays.emplace(std::move(key), delay);
        }
    }
    if (!read_ports(stream, result->ports, "Port", error) || !read_ports(stream, result->ports3d, "Port3D", error)) {
        if (error.ok()) error.set_error(TRUNCATED);
        return nullptr;
    }
    result->frequency_scaling = stream.read_double();
    if (!stream.input_ok()) return truncated(error);
    return result;
}

nlohmann::json PoleResidueMatrix::to_json(const std::shared_ptr<PoleResidueMatrix>& object, ErrorHandler& error) {
    const PoleResidueMatrix& m = *object;
    nlohmann::json residues = nlohmann::json::array();
    for (const auto& [key, values] : m.residues) {
        nlohmann::json pairs = nlohmann::json::array();
        for (const auto& z : values) pairs.push_back({z.real(), z.imag()});
        residues.push_back({{key.first, key.second}, std::move(pairs)});
    }
    nlohmann::json poles = nlohmann::json::array();
    for (const auto& p : m.poles) poles.push_back({p.real(), p.imag()});
    nlohmann::json delays = nlohmann::json::array();
    for (const auto& [key, delay] : m.delays) delays.push_back({{key.first, key.second}, delay});
    nlohmann::json ports = nlohmann::json::array();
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
    for (const auto& entry : json.at("residues")) {
        const nlohmann::json& key = entry.at(0);
        ComplexVector& values = result->residues[{key.at(0).get<std::string>(), key.at(1).get<std::string>()}];
        for (const auto& pair : entry.at(1)) values.emplace_back(json_double(pair.at(0)), json_double(pair.at(1)));
    }
    for (const auto& pair : json.at("poles")) result->poles.emplace_back(json_double(pair.at(0)), json_double(pair.at(1)));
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
        result->delays[{key.at(0).get<std::string>(), key.at(1).get<std::string>()}] = json_double(entry.at(1));
    }
    if (!read_json_port_maps(json.at("ports"), context, "PoleResidueMatrix", result->ports, result->ports3d, error))
        return nullptr;
    read_json_properties(json, *result, error);
    return result;
}

}  // namespace lumo

LUMORA_RECORD_FUNCTIONS(PoleResidueMatrix)
