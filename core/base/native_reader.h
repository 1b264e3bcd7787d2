#pragma once

// Readers of native values: the tag stream of native bytes and the JSON form. They check the bytes and the
// JSON structure and hand each value to a builder in the embedding language, depth first. Neither reader
// recurses: nesting costs heap, and its depth is bounded by the builder (`enter`).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/base_type.h"
#include "base/byte_cursor.h"
#include "base/error_handler.h"
#include "base/native_values.h"

namespace lumo {

// Builds values as a reader hands them over. A container's members arrive between its `begin` and `end`,
// a dict's as key, value, key, value. Each value is preceded by `enter` and followed by `leave` (also when
// the reader stops inside it). A call that returns false stops the reader: the builder has reported why,
// either in its language or in the ErrorHandler given to the reader.
class NativeBuilder {
public:
    using Container = NativeContainer;

    virtual ~NativeBuilder() = default;

    // One level deeper; false when the value nests too deeply.
    virtual bool enter() = 0;
    virtual void leave() = 0;

    virtual bool none() = 0;
    virtual bool boolean(bool flag) = 0;
    virtual bool integer(int64_t value) = 0;
    virtual bool real(double value) = 0;
    virtual bool complex(double real, double imag) = 0;
    // UTF-8 text, or bytes.
    virtual bool text(std::string_view text, bool bytes) = 0;
    virtual bool begin(Container kind) = 0;
    virtual bool end() = 0;
    // A compiled pattern: its text, then its flags.
    virtual bool pattern(std::string_view text) = 0;
    virtual bool regex(int64_t flags) = 0;
    // A model of the sister package, from its bytes (stream) or its JSON form.
    virtual bool package_model(const std::string& bytes) = 0;
    virtual bool package_model(const nlohmann::json& form) = 0;
    // An object record that the value refers to, by its offset in the stream.
    virtual bool object_at(uint64_t offset) = 0;
    // A technology or component kept in the store under the identifier ("lumora_ref").
    virtual bool stored_object(const std::string& identifier) = 0;
    // The object of an embedded record ("lumora"): empty when it cannot be read, the reason in `error`
    // (none given: the record is of no kind a value may hold).
    virtual std::shared_ptr<BaseType> read_object(const nlohmann::json& record, ErrorHandler& error) = 0;
    virtual bool object(std::shared_ptr<BaseType> object) = 0;

    // The value is damaged ("Unrecognized serialized data type: invalid or corrupted file.").
    virtual void unrecognized() = 0;
};

// Reads one value of native bytes: a tag byte, then the value (counts of members as varints, texts as
// counted bytes, an object reference as its record's offset). False when the builder refused a value or the
// bytes are damaged (the builder was told: `unrecognized`); members are read as they arrive, so a damaged
// count sizes nothing.
bool read_native_value(ByteCursor& in, NativeBuilder& builder);

// Reads one value of the JSON form: null, plain floats and texts, arrays as lists, and objects by their
// "type": "bool", "integer", "complex", "b64encoded", "dict", "tuple", "regex", "orvix", "lumora_ref",
// "lumora" (other types: `unrecognized`). A plain JSON bool is refused in `error`. A missing or wrongly
// typed member throws the JSON library's exception.
bool native_value_from_json(const nlohmann::json& value, NativeBuilder& builder, ErrorHandler& error);

}  // namespace lumo
