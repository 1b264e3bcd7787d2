// Stream and JSON records of expressions.

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/expression.h"
#include "base/json_numbers.h"
#include "storage/json_records.h"
#include "base/properties.h"
#include "storage/lmx_stream.h"
#include "storage/record_functions.h"

namespace lumo {

// Entries below parameter_count are parameters and go out as bare names; the rest carry name, text
// and value. Parameters x and y with one expression s = "x+y" give 2, "x", "y", 1, "s", "x+y" and
// the number held for s. named_count() has to equal entries.size() - parameter_count, because
// read_lmx_data reads exactly that many triples.
void Expression::write_lmx_data(std::string& buffer) const {
    write_varint64(buffer, parameter_count);
    for (std::size_t i = 0; i < parameter_count; i++) write_string(buffer, entries[i].name);
    write_varint64(buffer, named_count());
    for (std::size_t i = parameter_count; i < entries.size(); i++) {
        write_string(buffer, entries[i].name);
        write_string(buffer, entries[i].expression);
        write_double(buffer, entries[i].value);
    }
}

// Decodes into a separate body and swaps it in only once the whole record has arrived, so a failed
// read leaves this object's entries as they were.
bool Expression::read_lmx_data(LmxStream& stream) {
    // A compiled expression is refused, which is why read_lmx calls this on a fresh object and
    // compiles afterwards.
    if (compiled) return false;
    // Counts come from the stream: entries are appended only as their bytes arrive.
    std::vector<std::string> names;
    const uint64_t parameters = stream.read_varint64();
    for (uint64_t i = 0; i < parameters && stream.input_ok(); i++) names.push_back(stream.read_string());
    if (!stream.input_ok()) return false;
    // The names become the parameters of the body, so they take the first entries and the named
    // expressions added below follow them, the order write_lmx_data relies on.
    Expression body(std::move(names));
    const uint64_t count = stream.read_varint64();
    for (uint64_t i = 0; i < count && stream.input_ok(); i++) {
        std::string name = stream.read_string();
        std::string text = stream.read_string();
        const double value = stream.read_double();
        body.add_expression(std::move(name), std::move(text), value);
    }
    if (!stream.input_ok()) return false;
    swap(body);
    return true;
}

void Expression::write_lmx(LmxStream& stream, std::string& buffer, const std::shared_ptr<Expression>& expression,
                           ErrorHandler& error) {
    stream.write_type_tag(buffer, *expression, 0, error);
    expression->write_lmx_data(buffer);
}

std::shared_ptr<Expression> Expression::read_lmx(LmxStream& stream, ErrorHandler& error) {
    auto expression = std::make_shared<Expression>();
    std::shared_ptr<Properties> properties;
    if (!stream.read_type_tag(ExpressionType, 0, properties, error)) return nullptr;
    if (!expression->read_lmx_data(stream)) {
        error.set_error("Unable to read Expression record: truncated or corrupt stream.");
        return nullptr;
    }
    // Attached after read_lmx_data, so the swap inside it cannot disturb them.
    expression->properties = std::move(properties);
    // A text that no longer compiles is reported; the entries keep their stored values.
    expression->compile(error);
    return expression;
}

// An entry with text is stored as "str" with the text alone, its number being dropped; an entry
// without text is a plain value, stored as "float64". The variant tells data_from_json which of
// the two to rebuild.
void Expression::data_to_json(nlohmann::json& json) const {
    nlohmann::json parameters = nlohmann::json::array();
    for (std::size_t i = 0; i < parameter_count; i++) parameters.push_back(entries[i].name);
    nlohmann::json items = nlohmann::json::array();
    for (std::size_t i = parameter_count; i < entries.size(); i++) {
        const NamedExpression& entry = entries[i];
        if (entry.expression.empty())
            items.push_back({{"name", entry.name}, {"variant", "float64"}, {"value", entry.value}});
        else
            items.push_back({{"name", entry.name}, {"variant", "str"}, {"value", entry.expression}});
    }
    json["parameters"] = std::move(parameters);
    json["expressions"] = std::move(items);
}

std::shared_ptr<Expression> Expression::data_from_json(const nlohmann::json& json) {
    auto expression = std::make_shared<Expression>(json.at("parameters").get<std::vector<std::string>>());
    const nlohmann::json& items = json.at("expressions");
    // Without this check the loop would run over the member values of an object, or pass over a
    // null as if the list were empty.
    if (!items.is_array()) items.get<nlohmann::json::array_t>();  // raises the library's type error
    for (const nlohmann::json& item : items) {
        std::string name = item.at("name").get<std::string>();
        const std::string variant = item.at("variant").get<std::string>();
        // The record holds no number for a text entry, so 0.0 goes in as its value; from_json
        // compiles once all entries are present.
        if (variant == "str")
            expression->add_expression(std::move(name), item.at("value").get<std::string>(), 0.0);
        else if (variant == "float64")
            expression->add_value(std::move(name), json_double(item.at("value")));
        else
            throw std::runtime_error("Invalid expression variant: " + variant);
    }
    return expression;
}

nlohmann::json Expression::to_json(const std::shared_ptr<Expression>& expression) {
    nlohmann::json json = {{"type", static_cast<int>(expression->type_id)}, {"type_version", "0.0"}};
    expression->data_to_json(json);
    json["properties"] = properties_json(expression->properties);
    return json;
}

// A failure to compile is reported through the handler, but the expression is still returned, so a
// non-null result does not mean that no error was set. Missing keys and unknown variants leave as
// exceptions.
std::shared_ptr<Expression> Expression::from_json(const nlohmann::json& json, ErrorHandler& error) {
    if (!expect_json_type(json, ExpressionType, error)) return nullptr;
    std::shared_ptr<Expression> expression = data_from_json(json);
    read_json_properties(json, *expression, error);
    expression->compile(error);
    return expression;
}

}  // namespace lumo

LUMORA_RECORD_FUNCTIONS(Expression)
