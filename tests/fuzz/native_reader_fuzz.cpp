// Fuzz driver for the readers of native values, with no interpreter: a builder that counts what it is handed
// and checks the order of the calls. The first byte of an input picks the form: even, native bytes; odd, the
// JSON form (with structural JSON mutations).
//
// fuzz-test-iterations: 50000
//
// The readers promise: every level entered is left, however they stop; false only after the builder refused
// a value or was told the data is damaged (or, in JSON, an error was reported); members are handed over as
// they are read, so a count never sizes anything; the JSON reader throws nothing but the JSON library's
// exceptions.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/byte_cursor.h"
#include "base/error_handler.h"
#include "base/native_reader.h"
#include "fuzz_driver.h"

namespace {

using namespace lumo;
using lumo::fuzz::check;

enum Form : uint8_t { BytesForm = 0, JsonForm = 1, FormCount = 2 };

// Levels deeper than this are refused, as the interpreter's recursion limit does.
constexpr int MAX_DEPTH = 200;

class CountingBuilder final : public NativeBuilder {
public:
    int depth = 0;
    uint64_t values = 0;
    bool refused = false;
    bool damaged = false;

    bool enter() override {
        check(!stopped(), "no call after the builder stopped the reader");
        if (depth == MAX_DEPTH) return refuse();
        depth++;
        return true;
    }
    void leave() override {
        check(depth > 0, "a level is left only after it was entered");
        depth--;
    }
    bool none() override { return add(); }
    bool boolean(bool) override { return add(); }
    bool integer(int64_t) override { return add(); }
    bool real(double) override { return add(); }
    bool complex(double, double) override { return add(); }
    bool text(std::string_view text, bool) override {
        // A value the embedding language would refuse (an undecodable text, say).
        return text == "refused" ? refuse() : add();
    }
    bool begin(Container kind) override {
        if (!add()) return false;
        open_.push_back({kind, 0});
        return true;
    }
    bool end() override {
        check(!stopped(), "no call after the builder stopped the reader");
        check(!open_.empty(), "end only of a begun container");
        check(open_.back().kind != Container::dict || open_.back().members % 2 == 0,
              "a dict ends after a key's value");
        open_.pop_back();
        return true;
    }
    bool pattern(std::string_view) override {
        check(!pattern_open_, "a pattern is followed by its flags");
        pattern_open_ = true;
        return true;
    }
    bool regex(int64_t) override {
        check(pattern_open_, "flags follow a pattern");
        pattern_open_ = false;
        return add();
    }
    bool package_model(const std::string&) override { return add(); }
    bool package_model(const nlohmann::json&) override { return add(); }
    bool object_at(uint64_t) override { return add(); }
    bool stored_object(const std::string&) override { return add(); }
    // Records {"type": t}: an object when t is 1, a reported failure when 2, nothing (no reason) otherwise.
    std::shared_ptr<BaseType> read_object(const nlohmann::json& record, ErrorHandler& error) override {
        const int type = record.at("type").get<int>();
        if (type == 2) error.set_error("bad record");
        return type == 1 ? std::make_shared<BaseType>(StoreType) : nullptr;
    }
    bool object(std::shared_ptr<BaseType> object) override {
        check(bool(object), "an object is handed over only when one was read");
        return add();
    }
    void unrecognized() override {
        check(!stopped(), "damage is reported once, then the reader stops");
        damaged = true;
    }

    // After a successful read: one whole value, every container closed.
    void check_complete() const {
        check(!refused && !damaged, "a read that succeeds was neither refused nor damaged");
        check(open_.empty() && !pattern_open_, "a read that succeeds closes what it began");
        check(top_values_ == 1, "a read hands over one value");
    }

private:
    struct Open {
        Container kind;
        uint64_t members;
    };

    bool stopped() const { return refused || damaged; }
    bool refuse() {
        refused = true;
        return false;
    }
    bool add() {
        check(!stopped(), "no value after the builder stopped the reader");
        check(depth > 0, "every value is entered");
        check(!pattern_open_, "a pattern is followed by its flags");
        values++;
        if (open_.empty()) top_values_++;
        else open_.back().members++;
        return true;
    }

    std::vector<Open> open_;
    bool pattern_open_ = false;
    uint64_t top_values_ = 0;
};

void run(const std::string& input) {
    if (input.empty()) return;
    const Form form = Form(uint8_t(input[0]) % FormCount);
    const std::string body = input.substr(1);
    CountingBuilder builder;
    bool read = false;
    if (form == BytesForm) {
        ByteCursor in(body);
        read = read_native_value(in, builder);
        // Each value takes one tag byte at least.
        check(builder.values <= body.size() - in.remaining(), "no value without its bytes");
        check(read || builder.refused || builder.damaged, "a read that fails was refused or damaged");
        check(!read || in.ok(), "a read that succeeds does not run past the bytes");
    } else {
        const nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
        if (value.is_discarded()) return;
        ErrorHandler error;
        try {
            read = native_value_from_json(value, builder, error);
            check(read || builder.refused || builder.damaged || !error.ok(),
                  "a read that fails was refused, damaged or reported");
            check(!read || error.ok(), "a read that succeeds reports nothing");
        } catch (const nlohmann::json::exception&) {
            // A missing or wrongly typed member.
            read = false;
        }
    }
    check(builder.depth == 0, "every level entered is left");
    if (read) builder.check_complete();
    lumo::fuzz::count_surface(std::string(form == BytesForm ? "bytes" : "json") +
                              (read ? " read" : builder.refused ? " refused" : builder.damaged ? " damaged" : " failed"));
}

// Valid values of both forms (those of the reader tests), behind their selector bytes.
std::vector<std::string> seeds() {
    const std::vector<std::vector<uint8_t>> bytes = {
        {0x00},
        {0x02},
        {0x03, 0x05},
        {0x04, 0, 0, 0, 0, 0, 0, 0x04, 0x40},
        {0x05, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0xC0},
        {0x0A, 0x02, 0x06, 0x01, 0x78, 0x07, 0x00},
        {0x08, 0x02, 0x03, 0x02, 0x06, 0x01, 0x61, 0x09, 0x00, 0x0B, 0x01, 0x01},
        {0x0A, 0x02, 0x0A, 0x00, 0x09, 0x00},
        {0x0C, 0x02, 0x61, 0x2B, 0x44},
        {0x0A, 0x02, 0x0D, 0x02, 0x41, 0x42, 0x0E, 0x80, 0x01},
        {0x0A, 0x01, 0x0A, 0x01, 0x0A, 0x00},
    };
    const char* const json[] = {
        R"([null, 7, 2.5, "x"])",
        R"([{"type": "bool", "value": 1}, {"type": "integer", "value": -3}, {"type": "complex", "real": 1, "imag": 2},
            {"type": "b64encoded", "value": "YWI="}])",
        R"({"type": "dict", "values": [[1, "a"], [{"type": "tuple", "values": []}, []]]})",
        R"([{"type": "regex", "pattern": "a+", "flags": 2}, {"type": "orvix", "value": {"k": 1}},
            {"type": "lumora_ref", "id": "T"}, {"type": "lumora", "data": {"type": 1}}])",
        R"([{"type": "lumora", "data": {"type": 2}}, {"type": "lumora", "data": {"type": 0}}])",
        "[[[[]]]]",
    };
    std::vector<std::string> result;
    for (const auto& value : bytes) result.push_back(char(BytesForm) + std::string(value.begin(), value.end()));
    for (const char* value : json) result.push_back(char(JsonForm) + nlohmann::json::parse(value).dump());
    return result;
}

// JSON inputs get structural mutations; the selector byte stays.
std::string mutate_value(const std::string& input, std::mt19937_64& random) {
    if (input.empty() || uint8_t(input[0]) % FormCount != JsonForm) return lumo::fuzz::mutate(input, random);
    return input.substr(0, 1) + lumo::fuzz::mutate_json(input.substr(1), random);
}

}  // namespace

LUMORA_FUZZ_DRIVER("native_reader_fuzz", seeds, run, mutate_value)
