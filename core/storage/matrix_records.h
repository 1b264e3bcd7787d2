#pragma once

// Record pieces shared by the matrices of complex values keyed by pairs of names (S, Y, Z and MNA
// matrices, pole-residue matrices): the element block of the stream, the named object maps and the JSON
// value pairs.

#include <complex>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/byte_cursor.h"
#include "base/codec.h"
#include "base/error_handler.h"
#include "base/json_numbers.h"
#include "storage/lmx_stream.h"

namespace lumo {

// The frequencies: a count and the doubles. False when the bytes end early.
inline bool read_lmx_frequencies(LmxStream& stream, std::vector<double>& frequencies) {
    const uint64_t n = stream.read_varint64();
    if (!stream.input_ok() || n > stream.input->remaining() / 8) return false;
    frequencies.resize(n);
    for (double& f : frequencies) f = stream.read_double();
    return true;
}

// The element block: the element count, then each key's two names and exactly `count` values (missing
// ones written as zero; the count itself is not recorded).
template <class Elements>
void write_lmx_elements(std::string& buffer, const Elements& elements, std::size_t count) {
    write_varint64(buffer, elements.size());
    for (const auto& [key, values] : elements) {
        write_string(buffer, key.first);
        write_string(buffer, key.second);
        for (std::size_t k = 0; k < count; k++) {
            const std::complex<double> z = k < values.size() ? values[k] : std::complex<double>();
            write_double(buffer, z.real());
            write_double(buffer, z.imag());
        }
    }
}

// Reads what write_lmx_elements wrote with the same `count`. False when the bytes end early.
template <class Elements>
bool read_lmx_elements(LmxStream& stream, Elements& elements, uint64_t count) {
    ByteCursor& input = *stream.input;
    const uint64_t entries = stream.read_varint64();
    // Every entry takes two name lengths and 16 bytes per value.
    if (!stream.input_ok() || entries > input.remaining() / (2 + 16 * count)) return false;
    for (uint64_t e = 0; e < entries; e++) {
        typename Elements::key_type key;
        key.first = stream.read_string();
        key.second = stream.read_string();
        if (!stream.input_ok() || count > input.remaining() / 16) return false;
        typename Elements::mapped_type values(count);
        for (auto& z : values) {
            const double re = stream.read_double();
            z = {re, stream.read_double()};
        }
        elements[std::move(key)] = std::move(values);
    }
    return true;
}

// Named objects (ports, terminals): the count, then each name and the object's offset (0 for none).
template <class T>
void write_lmx_named_objects(LmxStream& stream, std::string& buffer,
                             const std::map<std::string, std::shared_ptr<T>>& objects, ErrorHandler& error) {
    write_varint64(buffer, objects.size());
    for (const auto& [name, object] : objects) {
        write_string(buffer, name);
        write_varint64(buffer, stream.write_object(object, false, error));
    }
}

// Reads what write_lmx_named_objects wrote; a name already present keeps its first object. False when
// the bytes end early or an object cannot be read (then reported to `error`).
template <class T>
bool read_lmx_named_objects(LmxStream& stream, std::map<std::string, std::shared_ptr<T>>& objects, const char* what,
                            ErrorHandler& error) {
    const uint64_t count = stream.read_varint64();
    // A name length and an offset take at least one byte each.
    if (!stream.input_ok() || count > stream.input->remaining() / 2) return false;
    for (uint64_t i = 0; i < count; i++) {
        std::string name = stream.read_string();
        const uint64_t offset = stream.read_varint64();
        if (!stream.input_ok()) return false;
        std::shared_ptr<T> object = stream.read_object<T>(offset, false, what, error);
        if (!error.ok()) return false;
        objects.emplace(std::move(name), std::move(object));
    }
    return true;
}

// Appends [re, im] for each value.
template <class Values>
void append_json_pairs(nlohmann::json& pairs, const Values& values) {
    for (const auto& z : values) pairs.push_back({z.real(), z.imag()});
}

// Appends the values of [[re, im], ...].
template <class Values>
void read_json_pairs(const nlohmann::json& pairs, Values& values) {
    for (const auto& pair : pairs) values.emplace_back(json_double(pair.at(0)), json_double(pair.at(1)));
}

// The elements of a JSON record: [[name, name], [[re, im], ...]] entries.
template <class Elements>
void read_json_elements(const nlohmann::json& entries, Elements& elements) {
    for (const auto& entry : entries) {
        const nlohmann::json& key = entry.at(0);
        auto& values = elements[{key.at(0).get<std::string>(), key.at(1).get<std::string>()}];
        read_json_pairs(entry.at(1), values);
    }
}

}  // namespace lumo
