/*
 * Tests native code that handles Python objects, run with an embedded interpreter. Media are built
 * by evaluating Python text and wrapping the result as a base model, then handed to the refractive
 * index maximum. Parametric data and the default technology are written to an in-memory stream,
 * read back and compared with their source. Failures surface either as a pending Python exception
 * or in a lumo::ErrorHandler, so the checks look in the place their call reports to.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "bindings/base/config.h"
#include "bindings/base/type_registry.h"
#include "bindings/circuit/parametric_data.h"
#include "bindings/technology/orvix.h"
#include "bindings/technology/port_spec.h"
#include "bindings/technology/technology.h"
#include "python_helpers.h"
#include "storage/config_record.h"
#include "storage/lmx_stream.h"
#include "technology/technology.h"

namespace {

std::shared_ptr<lumo::Medium> medium(const char* python) {
    // Text that does not evaluate gives a null medium instead of a wrapped null object.
    PyRef model(eval(python));
    return model ? make_orvix_base_model(model.get()) : nullptr;
}

}  // namespace

TEST(TargetIndex, MaximumOverMediaAndTheirFailures) {
    const std::vector<double> frequencies{2e14, 3e14};
    EXPECT_DOUBLE_EQ(max_refractive_index({}, frequencies), 1.0);
    // The result has a floor of 1: an empty list gives 1.0, and so does a permittivity of 0.5,
    // whose index would be about 0.71.
    EXPECT_DOUBLE_EQ(max_refractive_index({medium("orvix.Medium(permittivity=0.5)")}, frequencies), 1.0);
    // The index is the square root of the permittivity, so 2.25 gives 1.5 and 12.1 gives about
    // 3.48, which wins.
    EXPECT_DOUBLE_EQ(max_refractive_index({medium("orvix.Medium(permittivity=2.25)"),
                                           medium("orvix.Medium(permittivity=12.1)")},
                                          frequencies),
                     std::sqrt(12.1));
    EXPECT_FALSE(PyErr_Occurred());

    // A result of 0.0 lies below the floor of 1.0, so it can only mean failure; the reason is the
    // pending Python exception.
    EXPECT_EQ(max_refractive_index({std::make_shared<OrvixBaseModel>()}, frequencies), 0.0);
    EXPECT_EQ(error_text(), "RuntimeError: Missing base model.");
    // Entries whose real parts are no numbers stop the evaluation with the conversion's error.
    PyRef odd(eval("type('Odd', (orvix.Medium,), {'eps_diagonal_numerical': lambda self, f: [1j, 'x']})()"));
    ASSERT_TRUE(odd);
    // The entry 1j passes because a complex number has a real part, 0; the failure comes from 'x',
    // as the message shows.
    EXPECT_EQ(max_refractive_index({make_orvix_base_model(odd.get())}, frequencies), 0.0);
    EXPECT_EQ(error_text(), "AttributeError: 'str' object has no attribute 'real'");
}

TEST(ParametricData, RecordsAndComparison) {
    // The two dicts differ only in the permittivity inside the medium, so telling them apart needs
    // a comparison by value that reaches into it.
    PyRef kwargs(eval("{'w': 0.5, 'medium': orvix.Medium(permittivity=2.0), 'layer': (1, 0)}"));
    PyRef other(eval("{'w': 0.5, 'medium': orvix.Medium(permittivity=3.0), 'layer': (1, 0)}"));
    PyRef name(PyUnicode_FromString("f"));
    auto data = std::make_shared<PyParametricData>(name.get(), kwargs.get(), nullptr);
    auto same = std::make_shared<PyParametricData>(name.get(), kwargs.get(), nullptr);
    auto different = std::make_shared<PyParametricData>(name.get(), other.get(), nullptr);
    lumo::ErrorHandler error;
    EXPECT_TRUE(data->equals(same, error));
    EXPECT_FALSE(data->equals(different, error));
    EXPECT_FALSE(data->equals(nullptr, error));
    EXPECT_TRUE(error.ok());

    // The stream record: presence flags, the name, then the keyword dict as a native value.
    auto bytes = std::make_shared<std::stringstream>();
    lumo::LmxStream writer(bytes, lumo::LmxStream::Write, error);
    std::string record;
    ASSERT_TRUE(data->write_lmx(record, writer, error));
    // The flags 0x03 mark two parts as present, the name and the keyword dict. The literal is
    // split before the f because a hex escape takes in any hex digits that follow, so \x01f would
    // be one character.
    EXPECT_EQ(record.substr(0, 3), std::string("\x03\x01" "f", 3));
    lumo::ByteCursor input(record);
    // The same stream object now reads, taking its bytes from this cursor; the pointer is cleared
    // again before the stream goes back to writing below.
    writer.input = &input;
    auto back = std::dynamic_pointer_cast<PyParametricData>(data->read_lmx(writer, error));
    writer.input = nullptr;
    ASSERT_TRUE(back) << error_text();
    EXPECT_TRUE(back->equals(data, error));
    EXPECT_TRUE(python_equal(back->kwargs, kwargs.get()));
    EXPECT_EQ(back->function_name(), "f");

    // A function that is no text cannot be written.
    PyRef number(PyLong_FromLong(3));
    // Construction accepts the number 3 as the function; it is refused only when the record is
    // written, and function_name() gives an empty string.
    auto unnamed = std::make_shared<PyParametricData>(number.get(), nullptr, nullptr);
    std::string ignored;
    EXPECT_FALSE(unnamed->write_lmx(ignored, writer, error));
    EXPECT_EQ(error_text(error), "TypeError: 'parametric_function' must be a string or None.");
    EXPECT_EQ(unnamed->function_name(), "");
}

TEST(DefaultTechnology, ConfigurationRecordCarriesIt) {
    PyRef made(make_default_basic_technology());
    ASSERT_TRUE(made) << error_text();
    // This is a local copy, so replacing its default technology leaves the global settings as they
    // are.
    lumo::ConfigSettings settings = lumo::py::settings();
    settings.default_technology = shared_core_of<lumo::Technology>(made.get());
    // With its parametric data (random variables included) and without.
    for (bool parametric : {true, false}) {
        // The reset changes the shared technology for good, so the round with parametric data has
        // to come first.
        if (!parametric) settings.default_technology->parametric_data.reset();
        lumo::ErrorHandler clean;
        auto stream_bytes = std::make_shared<std::stringstream>();
        {
            lumo::LmxStream writer(stream_bytes, lumo::LmxStream::Write, clean);
            writer.settings = &settings;
            // No object is written; closing the stream with settings attached is enough for the
            // configuration record that is read back below.
            writer.close(clean);
        }
        ASSERT_TRUE(clean.ok()) << clean.message;
        lumo::LmxStream reader(std::make_shared<std::stringstream>(stream_bytes->str()), lumo::LmxStream::Read, clean);
        lumo::ConfigSettings installed;
        lumo::ConfigValues values;
        ASSERT_TRUE(lumo::read_lmx_config(reader, &installed, values, clean)) << clean.message;
        ASSERT_TRUE(installed.default_technology);
        EXPECT_EQ(*installed.default_technology, *settings.default_technology);
    }
}
