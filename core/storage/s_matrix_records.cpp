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
#include "storage/record_functions.h"

namespace lumo {

namespace {

constexpr uint8_t S_MATRIX_VERSION = 0;

const char* const TRUNCATED = "Unable to read SMatrix record: truncated or corrupt stream.";

std::string element_mismatch(const ElementKey& key) {
    return "Number of values of S matrix element ('" + key.first + "', '" + key.second +
           "') does not match the number of frequencies.";
}

template <class P>
void write_ports(LmxStream& stream, std::string& buffer, const std::map<std::string, std::shared_ptr<P>>& ports,
                 ErrorHandler& error) {
    write_varint64(buffer, ports.size());
    for (const auto& [name, port] : ports) {
        write_string(buffer, name);
        write_varint64(buffer, stream.write_object(port, false, error));
    }
}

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
        std::shared_ptr<P> port = stream.read_object<P>(offset, false, what, error);
        if (!error.ok()) return false;
        ports.emplace(std::move(name), std::move(port));
    }
    return true;
}

}  // namespace

void SMatrix::write_lmx(LmxStream& stream, std::string& buffer, const std::shared_ptr<SMatrix>& object,
                        ErrorHandler& error) {
    stream.write_type_tag(buffer, *object, S_MATRIX_VERSION, error);
    const SMatrix& s = *object;
    const std::size_t n = s.frequencies.size();
    write_varint64(buffer, n);
    for (double f : s.frequencies) write_double(buffer, f);
    write_varint64(buffer, s.elements.size());
    for (const auto& [key, values] : s.elements) {
        write_string(buffer, key.first);
        write_string(buffer, key.second);
        // Exactly one value per frequency: the count is not recorded.
        for (std::size_t k = 0; k < n; k++) {
            const std::complex<double> z = k < values.size() ? values[k] : std::complex<double>();
            write_double(buffer, z.real());
            write_double(buffer, z.imag());
        }
    }
    write_ports(stream, buffer, s.ports, error);
    write_ports(stream, buffer, s.ports3d, error);
}

std::shared_ptr<SMatrix> SMatrix::read_lmx(LmxStream& stream, ErrorHandler& error) {
    auto result = make_s_matrix();
    if (!stream.read_type_tag(SMatrixType, S_MATRIX_VERSION, result->properties, error)) return nullptr;
    ByteCursor& input = *stream.input;
    const uint64_t n = stream.read_varint64();
    if (!stream.input_ok() || n > input.remaining() / 8) {
        error.set_error(TRUNCATED);
        return nullptr;
    }
    result->frequencies.resize(n);
    for (double& f : result->frequencies) f = stream.read_double();
    const uint64_t count = stream.read_varint64();
    // Every element takes two name lengths and 16 bytes per frequency.
    if (!stream.input_ok() || count > input.remaining() / (2 + 16 * n)) {
        error.set_error(TRUNCATED);
        return nullptr;
    }
    for (uint64_t e = 0; e < count; e++) {
        ElementKey key;
        key.first = stream.read_string();
        key.second = stream.read_string();
        if (!stream.input_ok() || n > input.remaining() / 16) {
            error.set_error(TRUNCATED);
            return nullptr;
        }
        ComplexVector values(n);
        for (auto& z : values) {
            const double re = stream.read_double();
            z = {re, stream.read_double()};
        }
        result->elements[std::move(key)] = std::move(values);
    }
    if (!read_ports(stream, result->ports, "Port", error) || !read_ports(stream, result->ports3d, "Port3D", error) ||
        !stream.input_ok()) {
        error.set_error(TRUNCATED);
        return nullptr;
    }
    return result;
}

nlohmann::json SMatrix::to_json(const std::shared_ptr<SMatrix>& object, ErrorHandler& error) {
    const SMatrix& s = *object;
    nlohmann::json elements = nlohmann::json::array();
    for (const auto& [key, values] : s.elements) {
        nlohmann::json pairs = nlohmann::json::array();
        for (const auto& z : values) pairs.push_back({z.real(), z.imag()});
        elements.push_back({{key.first, key.second}, std::move(pairs)});
    }
    nlohmann::json ports = nlohmann::json::array();
    for (const auto& [name, port] : s.ports)
        ports.push_back({name, port ? Port::to_json(port, error) : nlohmann::json()});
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
    for (const auto& entry : json.at("elements")) {
        const nlohmann::json& key = entry.at(0);
        ComplexVector& values = result->elements[{key.at(0).get<std::string>(), key.at(1).get<std::string>()}];
        for (const auto& pair : entry.at(1)) values.emplace_back(json_double(pair.at(0)), json_double(pair.at(1)));
    }
    for (const auto& [key, values] : result->elements) {
        if (values.size() != result->frequencies.size()) {
            error.set_error(element_mismatch(key));
            return nullptr;
        }
    }
    if (!read_json_port_maps(json.at("ports"), context, "SMatrix", result->ports, result->ports3d, error))
        return nullptr;
    read_json_properties(json, *result, error);
    return result;
}

}  // namespace lumo

LUMORA_RECORD_FUNCTIONS(SMatrix)
