// The records of update arguments whose dictionaries are values of the embedding language: the core lays
// out the parts, the implementation checks and keeps them.

#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "base/byte_cursor.h"
#include "hooks_guard.h"
#include "storage/lmx_stream.h"
#include "storage/update_kwargs_records.h"

using namespace lumo;
using lumo::testing::TextNative;

namespace {

// Parts held as texts; "bad" is refused when read, "" dropped when read from a stream.
class TextKwargs : public NativeUpdateKwargs {
public:
    // An entry counts only where present is true at the same index, which is how an empty text
    // differs from an absent part.
    std::array<std::string, PART_COUNT> texts;
    std::array<bool, PART_COUNT> present{};

    std::shared_ptr<UpdateKwargs> copy(bool, DeepCopyMap&) const override { return nullptr; }
    bool equals(const std::shared_ptr<UpdateKwargs>&) const override { return false; }
    std::shared_ptr<UpdateKwargs> for_instance(uint64_t) const override { return nullptr; }

    // Each call wraps the text in a new TextNative. Null stands for an absent part, while a
    // present empty text still gives an object.
    std::shared_ptr<Native> part(std::size_t index) const override {
        return present[index] ? std::make_shared<TextNative>(texts[index]) : nullptr;
    }
    // The value is passed by reference so that an implementation can replace or clear it. The cast
    // gives null for a null value as well as for another type, so both are refused along with
    // "bad".
    bool check_part(std::size_t index, std::shared_ptr<Native>& value, bool from_stream,
                    ErrorHandler& error) const override {
        auto* text = dynamic_cast<TextNative*>(value.get());
        if (!text || text->text == "bad") return error.refuse(ErrorKind::value, "part " + std::to_string(index));
        // Clearing the value while still returning true makes the part absent without an error.
        // With from_stream false the empty text is kept.
        if (from_stream && text->text.empty()) value.reset();
        return true;
    }
    // No text is judged here: a null part, such as one cleared by check_part, fails the cast and
    // is recorded as absent.
    std::shared_ptr<UpdateKwargs> from_parts(const Parts& parts, ErrorHandler&) const override {
        auto result = std::make_shared<TextKwargs>();
        for (std::size_t i = 0; i < PART_COUNT; i++) {
            auto* text = dynamic_cast<TextNative*>(parts[i].get());
            result->present[i] = text != nullptr;
            if (text) result->texts[i] = text->text;
        }
        return result;
    }
};

// Parts by index: absent (null) or a text.
using PartTexts = std::array<const char*, NativeUpdateKwargs::PART_COUNT>;

TextKwargs make(const PartTexts& parts) {
    TextKwargs kwargs;
    for (std::size_t i = 0; i < parts.size(); i++) {
        kwargs.present[i] = parts[i] != nullptr;
        // The guard matters because a std::string must not be assigned from a null pointer.
        if (parts[i]) kwargs.texts[i] = parts[i];
    }
    return kwargs;
}

struct RecordCase {
    const char* name;
    PartTexts parts;
    // What reads back from a stream (empty texts dropped); JSON keeps every part.
    PartTexts from_stream;
};

// An empty brace pair leaves all five pointers null. In the last row the stream gives back only
// "m", while JSON gives back "", "m" and "".
const RecordCase RECORDS[] = {
    {"none", {}, {}},
    {"all", {"t", "c", "m", "s", "ts"}, {"t", "c", "m", "s", "ts"}},
    {"some", {nullptr, "c", nullptr, "s", nullptr}, {nullptr, "c", nullptr, "s", nullptr}},
    {"empty parts", {"", nullptr, "m", nullptr, ""}, {nullptr, nullptr, "m", nullptr, nullptr}},
};

// A failed ASSERT leaves only this helper, so the calling test goes on to its next check.
void expect_parts(const std::shared_ptr<UpdateKwargs>& read, const PartTexts& expected) {
    auto* kwargs = dynamic_cast<TextKwargs*>(read.get());
    ASSERT_NE(kwargs, nullptr);
    for (std::size_t i = 0; i < expected.size(); i++) {
        EXPECT_EQ(kwargs->present[i], expected[i] != nullptr) << i;
        if (expected[i]) {
            EXPECT_EQ(kwargs->texts[i], expected[i]) << i;
        }
    }
}

// Reads a stream record body from bytes.
std::shared_ptr<UpdateKwargs> read_bytes(const std::string& bytes, ErrorHandler& error) {
    // No file stands behind this stream; the bytes come from the cursor set as its input below.
    LmxStream stream(std::shared_ptr<std::iostream>(), LmxStream::Write, error);
    ByteCursor input(bytes);
    stream.input = &input;
    // The temporary's own parts play no role: it supplies check_part and from_parts for the record
    // being read.
    std::shared_ptr<UpdateKwargs> read = TextKwargs().read_lmx(stream, error);
    // The cursor is declared after the stream and so destroyed before it; clearing the pointer
    // keeps the stream from holding a dangling one.
    stream.input = nullptr;
    return read;
}

}  // namespace

TEST(NativeUpdateKwargs, RecordsThePresentParts) {
    lumo::testing::HooksGuard hooks([](ScriptHooks& h) { h.native = std::make_shared<TextNative>(); });
    for (const RecordCase& c : RECORDS) {
        SCOPED_TRACE(c.name);
        const TextKwargs source = make(c.parts);
        ErrorHandler error;
        LmxStream writer(std::shared_ptr<std::iostream>(), LmxStream::Write, error);
        std::string bytes;
        ASSERT_TRUE(source.write_lmx(bytes, writer, error));
        expect_parts(read_bytes(bytes, error), c.from_stream);
        nlohmann::json json;
        ASSERT_TRUE(source.to_json(json, nullptr, error));
        // Absent parts have entries too, so even the "none" case gives five.
        EXPECT_EQ(json.size(), NativeUpdateKwargs::PART_COUNT);
        expect_parts(source.from_json(json, nullptr, error), c.parts);
        // Records written before time-stepper arguments existed.
        json.erase("time_stepper");
        // The time stepper is the last part, so dropping its key turns "all" into t, c, m, s and
        // an absent fifth part.
        PartTexts without = c.parts;
        without.back() = nullptr;
        expect_parts(source.from_json(json, nullptr, error), without);
        // One handler serves every write and read of the case, so this single check covers them
        // all.
        EXPECT_TRUE(error.ok()) << error.message;
    }
}

TEST(NativeUpdateKwargs, RefusesDamagedRecords) {
    lumo::testing::HooksGuard hooks([](ScriptHooks& h) { h.native = std::make_shared<TextNative>(); });
    // Writing accepts "bad" at index 2; the refusal comes only when the record is read back, hence
    // the message "part 2".
    const TextKwargs refused = make({"t", nullptr, "bad", nullptr, nullptr});
    ErrorHandler error;
    LmxStream writer(std::shared_ptr<std::iostream>(), LmxStream::Write, error);
    std::string bytes;
    ASSERT_TRUE(refused.write_lmx(bytes, writer, error));
    nlohmann::json json;
    ASSERT_TRUE(refused.to_json(json, nullptr, error));
    ErrorHandler stream_error, json_error;
    EXPECT_EQ(read_bytes(bytes, stream_error), nullptr);
    EXPECT_EQ(stream_error.message, "part 2");
    EXPECT_EQ(refused.from_json(json, nullptr, json_error), nullptr);
    EXPECT_EQ(json_error.message, "part 2");
    // A presence byte naming a sixth part, and a record cut short.
    for (const std::string& damaged : {std::string(1, '\x20'), bytes.substr(0, bytes.size() - 1)}) {
        // Parts 0 to 4 take bits 0 to 4 of the presence byte, so 0x20, which is bit 5, names none
        // of them. Only the null result is checked here, not the message.
        ErrorHandler damaged_error;
        EXPECT_EQ(read_bytes(damaged, damaged_error), nullptr);
    }
    lumo::testing::HooksGuard no_reader([](ScriptHooks& h) { h.native = nullptr; });
    ErrorHandler no_reader_error;
    // A zero presence byte names no part, so the null result comes from the missing native hook
    // and not from a refused part.
    EXPECT_EQ(read_bytes(std::string(1, '\0'), no_reader_error), nullptr);
    EXPECT_EQ(refused.from_json(nlohmann::json::object(), nullptr, no_reader_error), nullptr);
}
