/*
 * Checks the conversions between Python arguments and core layers, path profiles, media and
 * permittivities. Python expressions are evaluated to objects, handed to the parsers, and the
 * results compared with core values or converted back. The parsers report failure through the
 * pending Python exception, and error_text() both reads and clears it, so each expected failure
 * has to be read before the next check.
 */
#include <gtest/gtest.h>

#include "bindings/technology/layers.h"
#include "python_helpers.h"
#include "bindings/technology/orvix.h"
#include "technology/technology.h"

namespace {

// Holds the single name 'WG' for (3, 1), so 'WG' resolves in these tests and 'SLAB' does not.
lumo::Technology sample_technology() {
    lumo::Technology technology;
    auto spec = lumo::make_layer_spec();
    spec->layer = {3, 1};
    technology.layers["WG"] = spec;
    return technology;
}

}  // namespace

// One row of the table: a Python expression, then either the layer it gives or the exact error
// text.
struct LayerCase {
    const char* python;
    bool ok;
    lumo::Layer layer;
    const char* error;
};

class ParseLayer : public ::testing::TestWithParam<LayerCase> {};

TEST_P(ParseLayer, Forms) {
    const auto technology = sample_technology();
    PyRef object(eval(GetParam().python));
    ASSERT_TRUE(object);
    const lumo::Layer layer = parse_layer(object.get(), &technology, "layer", true);
    if (GetParam().ok) {
        EXPECT_FALSE(PyErr_Occurred()) << error_text();
        EXPECT_EQ(layer, GetParam().layer);
    } else {
        EXPECT_EQ(error_text(), GetParam().error);
        // A failed parse returns the default layer, so the value alone cannot tell failure from
        // success; the pending exception does.
        EXPECT_EQ(layer, lumo::Layer{});
    }
}

// 4294967295 is the largest 32-bit unsigned value and passes, while 4294967296 is one too many. A
// bad element is a RuntimeError naming its index, a wrong length or type is a TypeError, and an
// unknown name is a ValueError.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseLayer,
    ::testing::Values(
        LayerCase{"(1, 0)", true, {1, 0}, ""}, LayerCase{"[4294967295, 7]", true, {4294967295u, 7}, ""},
        LayerCase{"'WG'", true, {3, 1}, ""},
        LayerCase{"(-1, 0)", false, {}, "RuntimeError: Error converting 'layer[0]' to positive integer."},
        LayerCase{"(1, 4294967296)", false, {}, "RuntimeError: Error converting 'layer[1]' to positive integer."},
        LayerCase{"(1.5, 0)", false, {}, "RuntimeError: Error converting 'layer[0]' to positive integer."},
        LayerCase{"(1, 2, 3)", false, {},
                  "TypeError: 'layer' must be a sequence of 2 non-negative integers or layer name."},
        LayerCase{"7", false, {}, "TypeError: 'layer' must be a sequence of 2 non-negative integers or layer name."},
        LayerCase{"None", false, {}, "TypeError: 'layer' cannot be 'None'."},
        LayerCase{"'SLAB'", false, {}, "ValueError: Layer name not found in technology."}));

TEST(Layers, TryParseSetsAndTuples) {
    const auto technology = sample_technology();
    lumo::Layer layer;
    PyRef missing(eval("'SLAB'")), number(eval("5")), negative(eval("(-1, 0)"));
    // An unknown name and a plain number are quiet refusals without an exception, but a pair with
    // a negative number returns false with an OverflowError pending.
    EXPECT_FALSE(try_parse_layer(missing.get(), &technology, layer));
    EXPECT_FALSE(try_parse_layer(number.get(), &technology, layer));
    EXPECT_FALSE(PyErr_Occurred());
    EXPECT_FALSE(try_parse_layer(negative.get(), &technology, layer));
    EXPECT_EQ(error_text().rfind("OverflowError", 0), 0u);

    std::set<lumo::Layer> layers;
    // The repeated (1, 0) collapses in the set, and 'WG' becomes (3, 1). The set orders by layer
    // number before datatype, so (0, 5) comes first although its datatype is the largest.
    PyRef list(eval("[(1, 0), (1, 0), (0, 5), 'WG']"));
    ASSERT_TRUE(parse_layer_set(list.get(), &technology, "layers", layers));
    EXPECT_EQ(layers, (std::set<lumo::Layer>{{0, 5}, {1, 0}, {3, 1}}));
    EXPECT_EQ(layers.begin()->datatype, 5u);
    PyRef five(eval("5"));
    EXPECT_FALSE(parse_layer_set(five.get(), &technology, "layers", layers));
    EXPECT_EQ(error_text(), "TypeError: Argument 'layers' must be an iterable of layers.");

    // The largest value has to come back as a positive Python integer, not as -1.
    PyRef tuple(layer_to_tuple({4294967295u, 2}));
    PyRef expected(eval("(4294967295, 2)"));
    EXPECT_EQ(PyObject_RichCompareBool(tuple.get(), expected.get(), Py_EQ), 1);
    // Lengths are scaled by 100000: 50000 becomes 0.5 and -25000 becomes -0.25.
    PyRef profile(path_profile_to_tuple({50000, -25000, {1, 2}}));
    PyRef expected_profile(eval("(0.5, -0.25, (1, 2))"));
    EXPECT_EQ(PyObject_RichCompareBool(profile.get(), expected_profile.get(), Py_EQ), 1);
}

TEST(Media, ParseAndConvertBack) {
    PyRef model(eval("orvix.OrvixBaseModel(permittivity=2.0)"));
    lumo::Media single = parse_media(model.get(), "medium");
    ASSERT_FALSE(PyErr_Occurred());
    // A bare model fills the first slot only, and media with just that slot convert back to the
    // very same object, not to a dictionary.
    EXPECT_TRUE(single[0] && !single[1]);
    PyRef back(media_to_python(single));
    EXPECT_EQ(back.get(), model.get());

    PyRef optical_dict(eval("{'optical': orvix.OrvixBaseModel(a=1)}"));
    PyRef optical_back(media_to_python(parse_media(optical_dict.get(), "medium")));
    PyRef optical_value(PyDict_GetItemString(optical_dict.get(), "optical"));
    // PyDict_GetItemString returns a borrowed reference while PyRef releases one at the end, so a
    // reference is added to balance it.
    Py_XINCREF(optical_value.get());
    EXPECT_EQ(optical_back.get(), optical_value.get());

    PyRef electrical(eval("{'electrical': orvix.OrvixBaseModel(a=1)}"));
    PyRef electrical_back(media_to_python(parse_media(electrical.get(), "medium")));
    // An electrical medium alone stays a dictionary, because a bare model would be read back as
    // the optical one.
    ASSERT_TRUE(electrical_back && PyDict_Check(electrical_back.get()));
    EXPECT_EQ(PyDict_Size(electrical_back.get()), 1);
    EXPECT_TRUE(PyDict_GetItemString(electrical_back.get(), "electrical"));

    PyRef capital(eval("{'Optical': orvix.OrvixBaseModel(a=1)}"));
    ASSERT_TRUE(capital);
    // Keys are case sensitive, and a wrong one is a warning. Ignored, it leaves both slots empty;
    // turned into an error by the filter below, it becomes the pending exception.
    PyRun_SimpleString("import warnings; warnings.simplefilter('ignore')");
    lumo::Media empty = parse_media(capital.get(), "medium");
    EXPECT_FALSE(PyErr_Occurred());
    EXPECT_TRUE(!empty[0] && !empty[1]);
    PyRun_SimpleString("warnings.simplefilter('error')");
    parse_media(capital.get(), "medium");
    EXPECT_EQ(error_text(),
              "RuntimeWarning: Key 'Optical' in 'medium' is invalid and will be ignored. Valid keys are 'optical' "
              "and 'electrical' only.");
    // Drops the 'error' filter, which would otherwise turn warnings in later tests into
    // exceptions.
    PyRun_SimpleString("warnings.resetwarnings()");

    PyRef bad_value(eval("{'optical': 1.5}"));
    parse_media(bad_value.get(), "medium");
    EXPECT_EQ(error_text(), "TypeError: Dictionary value 'medium['optical']' is expected to be a Orvix base model.");
    PyRef number(eval("1.5"));
    parse_media(number.get(), "medium");
    EXPECT_EQ(error_text(), "TypeError: Argument 'medium' is expected to be a Orvix base model or a dictionary.");
    PyRef none_media(media_to_python(lumo::Media{}));
    EXPECT_TRUE(PyDict_Check(none_media.get()) && PyDict_Size(none_media.get()) == 0);
}

TEST(Media, Permittivity) {
    // A missing argument means 1.0 at each frequency. A scalar is repeated per frequency, and
    // gives one value when there are no frequencies.
    EXPECT_EQ(parse_permittivity(nullptr, {1, 2}), (std::vector<double>{1.0, 1.0}));
    PyRef scalar(eval("2.5"));
    EXPECT_EQ(parse_permittivity(scalar.get(), {1, 2, 3}), (std::vector<double>{2.5, 2.5, 2.5}));
    EXPECT_EQ(parse_permittivity(scalar.get(), {}), (std::vector<double>{2.5}));
    PyRef pair(eval("[1, 2]"));
    EXPECT_TRUE(parse_permittivity(pair.get(), {1, 2, 3}).empty());
    EXPECT_EQ(error_text(), "RuntimeError: Arguments 'frequency' and 'medium' must have the same size.");
    PyRef medium(eval("type('M', (), {'eps_comp': lambda self, i, j, f: complex(f, 1)})()"));
    // The medium is asked once per frequency and the real part is kept: complex(2, 1) gives 2.0.
    EXPECT_EQ(parse_permittivity(medium.get(), {1, 2}), (std::vector<double>{1.0, 2.0}));
    PyRef plain(eval("object()"));
    EXPECT_TRUE(parse_permittivity(plain.get(), {1}).empty());
    EXPECT_EQ(error_text(),
              "TypeError: Unable to get 'eps_comp' from medium object. Argument 'medium' must be a float, float "
              "sequence, or a Orvix medium.");
}
