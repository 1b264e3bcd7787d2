// Objects whose class lives in a script: the core completes the copies their class makes and writes and
// reads their class records, with failures in the ErrorHandler alone.

#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "base/byte_cursor.h"
#include "base/deep_copy.h"
#include "base/properties.h"
#include "design/time_stepper.h"
#include "hooks_guard.h"
#include "storage/class_backed.h"
#include "storage/lmx_stream.h"

using namespace lumo;
using lumo::testing::NamedData;

namespace {

// Gives ClassBacked the core type and the two texts it reports when class data cannot be written
// or read. The tests compare against these constants, so a changed text needs no second edit.
struct StepperTexts {
    using Core = TimeStepper;
    static constexpr const char* write_failure = "Error serializing time stepper parametric data.";
    static constexpr const char* read_failure = "Error parsing component parametric data.";
};

// Parametric data of a kind the script class does not take.
class ForeignData : public NamedData {
public:
    using NamedData::NamedData;
    // Returns the foreign kind again, so that data read through this object reaches accepts_data
    // below and is turned down there.
    std::shared_ptr<ParametricData> read_lmx(LmxStream& stream, ErrorHandler&) const override {
        return std::make_shared<ForeignData>(stream.read_string());
    }
    std::shared_ptr<ParametricData> from_json(const nlohmann::json& value, Store*, ErrorHandler&) const override {
        return std::make_shared<ForeignData>(value.get<std::string>());
    }
};

// A stepper of the script class `class_name`: the class "uncopyable" refuses copies, an empty name cannot be
// read.
class ScriptStepper : public ClassBacked<TimeStepper, StepperTexts> {
public:
    explicit ScriptStepper(std::string name) : class_name(std::move(name)) {}
    std::string class_name;
    bool made_deep = false;
    // Counts the calls of forget_class_copy. It is mutable because that method is const.
    mutable int forgotten = 0;

    bool setup(const std::shared_ptr<Component>&, double, double, bool, ScriptObject*, ErrorHandler&) override {
        return true;
    }
    // Equality is identity here, so a copy never equals its source and the tests compare the
    // copied fields instead.
    bool equals(const TimeStepper& other, ErrorHandler&) const override { return &other == this; }
    bool backing_class_name(std::string& name, ErrorHandler& error) const override {
        // An empty name stands for a class that cannot be found. The refusal is returned as the
        // failure, and `name` stays unchanged.
        if (class_name.empty()) return error.refuse(ErrorKind::runtime, "Unable to get class from time stepper.");
        name = class_name;
        return true;
    }
    // Makes only the bare object of the class. Parametric data and properties are left out on
    // purpose, since the tests check that the core adds them afterwards. The comma expression
    // records the error in the map's handler and then yields null.
    std::shared_ptr<TimeStepper> class_copy(bool deep, DeepCopyMap& map) const override {
        if (class_name == "uncopyable") return map.error.set_error("copy refused"), nullptr;
        auto made = std::make_shared<ScriptStepper>(class_name);
        made->made_deep = deep;
        return made;
    }
    void forget_class_copy(DeepCopyMap&) const override { forgotten++; }
    bool accepts_data(const ParametricData& data) const override { return !dynamic_cast<const ForeignData*>(&data); }
    // `data` may be null, for a record without parametric data. Otherwise a new NamedData is made
    // from the function name, so the stepper never shares the object that was read.
    std::shared_ptr<TimeStepper> rebuild(const std::string& name, const ParametricData* data,
                                         ErrorHandler&) const override {
        auto stepper = std::make_shared<ScriptStepper>(name);
        if (data) stepper->parametric_data = std::make_shared<NamedData>(data->function_name());
        return stepper;
    }
};

// One source stepper and what must be true after copying it: whether a copy came back, whether the
// map still holds one, how often the class was told to forget its copy, and the error text.
struct CopyCase {
    const char* name;
    const char* class_name;
    // Parametric data named so (none when null); "fail" refuses to be copied.
    const char* data;
    // A copy of the source recorded in the map before.
    bool recorded_before;
    bool copied;
    bool recorded_after;
    int forgotten;
    const char* message;
};

// When the data refuses after the class has made its copy, the map entry is dropped and the class
// is told to forget, once. When the class itself refuses there is nothing to take back, so
// `forgotten` stays 0.
const CopyCase COPIES[] = {
    {"with data", "Delay", "__init__", false, true, true, 0, ""},
    {"without data", "Delay", nullptr, false, true, true, 0, ""},
    {"data refused", "Delay", "fail", false, false, false, 1, ""},
    // The earlier copy is not this one's to take back.
    {"data refused, recorded before", "Delay", "fail", true, false, true, 0, ""},
    {"class refused", "uncopyable", "__init__", false, false, false, 0, "copy refused"},
};

}  // namespace

TEST(ClassBacked, CompletesTheCopyItsClassMakes) {
    for (const CopyCase& c : COPIES) {
        // Both kinds of copy must end the same way in each case; the flag is only passed on to the
        // class, which keeps it in made_deep.
        for (const bool deep : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (deep ? " (deep)" : ""));
            ScriptStepper source(c.class_name);
            if (c.data) source.parametric_data = std::make_shared<NamedData>(c.data);
            source.properties = std::make_shared<Properties>();
            source.properties->add_gds_property(1, "a");
            ErrorHandler error;
            DeepCopyMap map(error);
            // Puts another copy under the same source before the call, so the failing case can
            // show that this entry outlives the failure.
            if (c.recorded_before) map.record(&source, std::make_shared<ScriptStepper>("earlier"));
            auto copy = std::dynamic_pointer_cast<ScriptStepper>(source.copy(deep, map));
            EXPECT_EQ(copy != nullptr, c.copied);
            EXPECT_EQ(map.find<TimeStepper>(&source) != nullptr, c.recorded_after);
            EXPECT_EQ(source.forgotten, c.forgotten);
            EXPECT_EQ(error.message, c.message);
            // The remaining checks follow the copy's pointer, so the refused cases stop here.
            if (!copy) continue;
            EXPECT_EQ(copy->made_deep, deep);
            EXPECT_EQ(map.find<TimeStepper>(&source), copy);
            EXPECT_EQ(copy->parametric_data != nullptr, c.data != nullptr);
            if (c.data) {
                // Data and properties are separate objects even when the copy is not deep, so a
                // change to the copy's properties cannot show up in the source.
                EXPECT_NE(copy->parametric_data, source.parametric_data);
            }
            ASSERT_NE(copy->properties, nullptr);
            EXPECT_NE(copy->properties, source.properties);
            EXPECT_TRUE(*copy->properties == *source.properties);
        }
    }
}

TEST(ClassBacked, RecordsTheClassNameAndData) {
    // The hook supplies the object that turns stored parametric data back into a live one, for the
    // stream and for JSON.
    lumo::testing::HooksGuard hooks([](ScriptHooks& h) { h.parametric_data = std::make_shared<NamedData>(); });
    // The cast gives both list entries the type const char*; a bare nullptr beside a string
    // literal would leave the list without a common type.
    for (const char* data : {"rebuild", static_cast<const char*>(nullptr)}) {
        ScriptStepper source("Delay");
        if (data) source.parametric_data = std::make_shared<NamedData>(data);
        ErrorHandler error;
        // There is no underlying iostream: the class data goes to `bytes`, and the same stream
        // object later reads through its `input` cursor.
        LmxStream writer(std::shared_ptr<std::iostream>(), LmxStream::Write, error);
        std::string bytes;
        ASSERT_TRUE(source.write_class_data(bytes, writer, error));
        nlohmann::json json;
        ASSERT_TRUE(source.class_data_to_json(json, nullptr, error));
        ByteCursor input(bytes);
        writer.input = &input;
        // The prototype has no class name of its own, so the name "Delay" found afterwards can
        // only have come from the record.
        const ScriptStepper prototype("");
        auto from_stream = std::dynamic_pointer_cast<ScriptStepper>(prototype.read_class_data(writer, error));
        // `input` is destroyed before `writer`, so the pointer is taken back as soon as reading is
        // done.
        writer.input = nullptr;
        auto from_json = std::dynamic_pointer_cast<ScriptStepper>(prototype.class_data_from_json(json, nullptr, error));
        EXPECT_TRUE(error.ok()) << error.message;
        for (const auto& back : {from_stream, from_json}) {
            ASSERT_NE(back, nullptr);
            EXPECT_EQ(back->class_name, "Delay");
            EXPECT_EQ(back->parametric_data ? back->parametric_data->function_name() : "", data ? data : "");
        }
    }
}

// Failures stay in the ErrorHandler with the kind's texts; data of a kind the class does not take builds
// nothing.
TEST(ClassBacked, RefusesRecordsItCannotWriteOrRead) {
    ErrorHandler error;
    LmxStream writer(std::shared_ptr<std::iostream>(), LmxStream::Write, error);
    std::string bytes;
    nlohmann::json json;
    EXPECT_FALSE(ScriptStepper("").write_class_data(bytes, writer, error));
    EXPECT_EQ(error.message, "Unable to get class from time stepper.");
    ScriptStepper failing("Delay");
    failing.parametric_data = std::make_shared<NamedData>("fail");
    // A handler of its own, because `error` already holds the failure of the first check.
    ErrorHandler json_error;
    EXPECT_FALSE(failing.class_data_to_json(json, nullptr, json_error));
    EXPECT_EQ(json_error.message, StepperTexts::write_failure);

    lumo::testing::HooksGuard hooks([](ScriptHooks& h) { h.parametric_data = std::make_shared<ForeignData>(); });
    ScriptStepper source("Delay");
    source.parametric_data = std::make_shared<NamedData>("rebuild");
    ErrorHandler read_error;
    // The record must begin at the first byte, where the cursor starts reading.
    bytes.clear();
    ASSERT_TRUE(source.write_class_data(bytes, writer, read_error));
    ASSERT_TRUE(source.class_data_to_json(json, nullptr, read_error));
    ByteCursor input(bytes);
    writer.input = &input;
    EXPECT_EQ(source.read_class_data(writer, read_error), nullptr);
    writer.input = nullptr;
    // The stream reader returns null here without reporting anything, while the JSON reader below
    // returns null with the kind's text. A caller of the stream form therefore has to test the
    // pointer and not the handler alone.
    EXPECT_TRUE(read_error.ok());
    EXPECT_EQ(source.class_data_from_json(json, nullptr, read_error), nullptr);
    EXPECT_EQ(read_error.message, StepperTexts::read_failure);
}
