// Stream and JSON records of Y, Z and MNA matrices (one layout, one reader per kind).

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/json_numbers.h"
#include "base/properties.h"
#include "circuit/terminal_matrix.h"
#include "design/terminal.h"
#include "storage/json_records.h"
#include "storage/lmx_stream.h"
#include "storage/matrix_records.h"
#include "storage/record_functions.h"

namespace lumo {

namespace {

// Gives three matrix classes one record layout: the frequencies, the elements keyed by a pair of
// names, and the named terminals. The writers work on the common base class, while the readers are
// templates because they must create the concrete class. The macro near the end turns these
// helpers into the members of each class. An element holds one value per frequency, so the
// frequencies have to be read before the elements can be read or checked.
constexpr uint8_t TERMINAL_MATRIX_VERSION = 0;

// The type tag is built from the matrix itself, so this one function serves every kind.
void write_matrix(LmxStream& stream, std::string& buffer, TerminalMatrix& matrix, ErrorHandler& error) {
    stream.write_type_tag(buffer, matrix, TERMINAL_MATRIX_VERSION, error);
    // The same count goes to the element writer and, through frequencies.size(), to the element
    // reader, so both sides agree on how many values an element has.
    const std::size_t n = matrix.frequencies.size();
    write_varint64(buffer, n);
    for (double f : matrix.frequencies) write_double(buffer, f);
    // Exactly one value per frequency.
    write_lmx_elements(buffer, matrix.elements, n);
    write_lmx_named_objects(stream, buffer, matrix.terminals, error);
}

// A default-constructed Kind supplies the type id to expect and the record name for messages, so
// nothing here depends on the particular class.
template <class Kind>
std::shared_ptr<Kind> read_matrix(LmxStream& stream, ErrorHandler& error) {
    auto result = std::make_shared<Kind>();
    if (!stream.read_type_tag(result->type_id, TERMINAL_MATRIX_VERSION, result->properties, error)) return nullptr;
    // The order is that of write_matrix, and || stops at the first failure. That also means
    // frequencies.size() is taken only once the frequencies are in.
    if (!read_lmx_frequencies(stream, result->frequencies) ||
        !read_lmx_elements(stream, result->elements, result->frequencies.size()) ||
        !read_lmx_named_objects(stream, result->terminals, "", error)) {
        error.set_error(std::string("Unable to read ") + result->record_name() +
                        " record: truncated or corrupt stream.");
        return nullptr;
    }
    return result;
}

nlohmann::json matrix_json(const TerminalMatrix& matrix, ErrorHandler& error) {
    nlohmann::json elements = nlohmann::json::array();
    // An entry has the form [[first, second], values], as JSON object keys could not hold a pair
    // of names.
    for (const auto& [key, values] : matrix.elements) {
        nlohmann::json pairs;  // null without frequencies
        append_json_pairs(pairs, values);
        elements.push_back({{key.first, key.second}, std::move(pairs)});
    }
    nlohmann::json terminals = nlohmann::json::array();
    // A name without a terminal is kept with null, and matrix_from_json restores it as a null
    // pointer under the same name.
    for (const auto& [name, terminal] : matrix.terminals)
        terminals.push_back({name, terminal ? Terminal::to_json(terminal, error) : nlohmann::json()});
    return {
        {"type", static_cast<int>(matrix.type_id)},
        {"type_version", "0.0"},
        {"frequencies", matrix.frequencies},
        {"elements", std::move(elements)},
        {"terminals", std::move(terminals)},
        {"properties", properties_json(matrix.properties)},
    };
}

template <class Kind>
std::shared_ptr<Kind> matrix_from_json(const nlohmann::json& json, const GeometryContext& context,
                                       ErrorHandler& error) {
    auto result = std::make_shared<Kind>();
    // Tested first, so that a record of another kind is reported as a wrong type before any of its
    // keys are looked up.
    if (!expect_json_type(json, result->type_id, error)) return nullptr;
    result->frequencies = json_doubles(json.at("frequencies"));
    read_json_elements(json.at("elements"), result->elements);
    // JSON carries the two lengths independently, so they are compared here. With 3 frequencies,
    // an element ('A', 'B') with 2 values fails the record, and the message names that element.
    for (const auto& [key, values] : result->elements) {
        if (values.size() != result->frequencies.size()) {
            error.set_error(std::string("Number of values of ") + result->record_name() + " element ('" + key.first +
                            "', '" + key.second + "') does not match the number of frequencies.");
            return nullptr;
        }
    }
    // This is a plain loop over the JSON value, so null counts as an empty list.
    for (const auto& entry : json.at("terminals")) {
        std::string name = entry.at(0).get<std::string>();
        const nlohmann::json& value = entry.at(1);
        std::shared_ptr<Terminal> terminal;
        // Null is a valid entry: the name is stored with no terminal.
        if (!value.is_null()) {
            // A terminal that cannot be read fails this record.
            ErrorHandler terminal_error;
            terminal = Terminal::from_json(value, context, terminal_error);
            // Warnings are passed on before the test for failure, so they reach the caller whether
            // or not the terminal could be read.
            for (std::string& warning : terminal_error.warnings) error.warning(std::move(warning));
            // Both tests are needed: Terminal::from_json returns its object after handing the
            // handler to the properties reader, so a pointer alone does not prove that no error
            // was set.
            if (!terminal_error.ok() || !terminal) {
                error.set_error(std::string("Unable to read ") + result->record_name() +
                                " JSON record: " + terminal_error.message);
                return nullptr;
            }
        }
        // Assignment lets the last entry of a repeated name win.
        result->terminals[std::move(name)] = std::move(terminal);
    }
    read_json_properties(json, *result, error);
    return result;
}

}  // namespace

// Each member only forwards to a helper above. The writers dereference the object without a test,
// so it must not be null.
#define LUMORA_TERMINAL_MATRIX_RECORDS(Kind)                                                                   \
    void Kind::write_lmx(LmxStream& stream, std::string& buffer, const std::shared_ptr<Kind>& object,          \
                         ErrorHandler& error) {                                                                \
        write_matrix(stream, buffer, *object, error);                                                          \
    }                                                                                                          \
    std::shared_ptr<Kind> Kind::read_lmx(LmxStream& stream, ErrorHandler& error) {                             \
        return read_matrix<Kind>(stream, error);                                                               \
    }                                                                                                          \
    nlohmann::json Kind::to_json(const std::shared_ptr<Kind>& object, ErrorHandler& error) {                   \
        return matrix_json(*object, error);                                                                    \
    }                                                                                                          \
    std::shared_ptr<Kind> Kind::from_json(const nlohmann::json& json, const GeometryContext& context,          \
                                          ErrorHandler& error) {                                               \
        return matrix_from_json<Kind>(json, context, error);                                                   \
    }

LUMORA_TERMINAL_MATRIX_RECORDS(YMatrix)
LUMORA_TERMINAL_MATRIX_RECORDS(ZMatrix)
LUMORA_TERMINAL_MATRIX_RECORDS(MNAMatrix)

}  // namespace lumo

LUMORA_RECORD_FUNCTIONS(YMatrix)
LUMORA_RECORD_FUNCTIONS(ZMatrix)
LUMORA_RECORD_FUNCTIONS(MNAMatrix)
