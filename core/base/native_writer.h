#pragma once

// Writers of native values: a binding walks a value of its language and hands it over part by part, depth
// first; the writer keeps it as native bytes (tags, see native_values.h) or in the JSON form that
// `native_value_from_json` reads. Objects a value refers to are written by the storage writers
// (storage/native_writers.h), which know streams and stores.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error_handler.h"
#include "base/native_values.h"
#include "base/properties.h"

namespace lumo {

class Medium;

// What became of a part: written; unsupported by the form (a set or a store-only object in JSON); too long for
// the 32-bit byte count of native bytes (`NativeWriter::long_size` says how long); failed, the reason in the
// writer's ErrorHandler.
enum class NativeWrite { written, unsupported, too_long, failed };

class NativeWriter {
public:
    using Container = NativeContainer;

    virtual ~NativeWriter() = default;

    virtual void none() = 0;
    virtual void boolean(bool flag) = 0;
    virtual void number(const NativeNumber& number) = 0;
    // A run of integers and floats.
    virtual void scalars(const NativeNumber* numbers, std::size_t count) = 0;
    // UTF-8 text, or bytes.
    virtual NativeWrite text(std::string_view text, bool bytes) = 0;
    // Whether the form keeps containers of the kind (JSON keeps no sets).
    virtual bool keeps(Container kind) const = 0;
    // Whether a container's count is written before its members: a list that changes size while its members
    // are written is then refused; otherwise the list is written as it was when it began.
    virtual bool counts_first() const = 0;
    // A container of `count` members (a dict's as key, value, key, value), which follow before `end`.
    virtual void begin(Container kind, uint64_t count) = 0;
    virtual void end() = 0;
    // A compiled pattern: its text and flags.
    virtual NativeWrite regex(std::string_view pattern, int64_t flags) = 0;
    virtual NativeWrite properties(const std::shared_ptr<Properties>& properties) = 0;
    // A registered object other than properties.
    virtual NativeWrite object(const std::shared_ptr<BaseType>& object) = 0;
    // A model of the sister package.
    virtual NativeWrite medium(const Medium& medium) = 0;

    // The byte count of the last part refused as too long.
    std::size_t long_size = 0;
};

// Native bytes appended to a buffer.
class NativeBytesWriter : public NativeWriter {
public:
    explicit NativeBytesWriter(std::string& out) : out_(out) {}

    void none() override { write_byte(out_, native::NoneTag); }
    void boolean(bool flag) override { write_byte(out_, flag ? native::TrueTag : native::FalseTag); }
    void number(const NativeNumber& number) override { write_native_number(out_, number); }
    void scalars(const NativeNumber* numbers, std::size_t count) override;
    NativeWrite text(std::string_view text, bool bytes) override;
    bool keeps(Container) const override { return true; }
    bool counts_first() const override { return true; }
    void begin(Container kind, uint64_t count) override;
    void end() override {}
    NativeWrite regex(std::string_view pattern, int64_t flags) override;

protected:
    // A byte count (varint32) and the bytes; too long above 4294967295 bytes (nothing written).
    NativeWrite counted(std::string_view bytes);

    std::string& out_;
};

// The JSON form, built in memory: `result` once the value is written.
class NativeJsonWriter : public NativeWriter {
public:
    nlohmann::json& result() { return result_; }

    void none() override { put(nullptr); }
    void boolean(bool flag) override { put({{"type", "bool"}, {"value", flag ? 1 : 0}}); }
    void number(const NativeNumber& number) override { put(native_number_json(number)); }
    void scalars(const NativeNumber* numbers, std::size_t count) override;
    NativeWrite text(std::string_view text, bool bytes) override;
    bool keeps(Container kind) const override { return kind != Container::set; }
    bool counts_first() const override { return false; }
    void begin(Container kind, uint64_t count) override;
    void end() override;
    NativeWrite regex(std::string_view pattern, int64_t flags) override;
    NativeWrite properties(const std::shared_ptr<Properties>& properties) override;

protected:
    // Places a finished value in the open container, or as the result.
    void put(nlohmann::json value);

private:
    struct Open {
        Container kind;
        nlohmann::json values;  // an array; a dict's of [key, value] pairs
        nlohmann::json key;     // of a dict, once written and until its value is
        bool has_key = false;
    };

    std::vector<Open> open_;
    nlohmann::json result_;
};

}  // namespace lumo
