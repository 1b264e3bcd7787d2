#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "bindings/base/type_registry.h"
#include "bindings/base/wrapper.h"
#include "bindings/technology/orvix.h"
#include "python_helpers.h"
#include "storage/lmx_stream.h"
#include "technology/extrusion_spec.h"

namespace {

std::shared_ptr<OrvixBaseModel> medium(const char* python) {
    PyRef model(eval(python));
    return model ? make_orvix_base_model(model.get()) : nullptr;
}

std::shared_ptr<lumo::ExtrusionSpec> extrusion_with(const lumo::Media& media) {
    auto mask = std::make_shared<lumo::MaskSpec>(lumo::MaskSpec(lumo::Layer{1, 0}) - lumo::MaskSpec(lumo::Layer{2, 0}));
    return std::make_shared<lumo::ExtrusionSpec>(media, std::array<int64_t, 2>{0, 22000}, 5.0, 11000, mask);
}

}  // namespace

TEST(OrvixMedium, PrototypeHasNoModel) {
    auto prototype = std::make_shared<OrvixBaseModel>();
    EXPECT_TRUE(prototype->bytes().empty());
    EXPECT_EQ(error_text(), "RuntimeError: Invalid orvix base model: no object.");
    EXPECT_EQ(prototype->str(true), "<null>");
    EXPECT_FALSE(prototype->copy(true));
    EXPECT_FALSE(PyErr_Occurred());
    std::vector<uint8_t> bytes;
    EXPECT_FALSE(prototype->to_bytes(bytes));
    EXPECT_EQ(error_text(), "RuntimeError: Invalid orvix base model: no object.");
}

TEST(OrvixMedium, TextEqualityCopiesAndForms) {
    auto a = medium("orvix.Medium(permittivity=2.25)");
    auto b = medium("orvix.Medium(permittivity=2.25)");
    auto c = medium("orvix.Medium(permittivity=4.0)");
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->str(true), "Medium(permittivity=2.25)");
    EXPECT_TRUE(a->equals(*a));
    EXPECT_TRUE(a->equals(*b));
    EXPECT_EQ(a->hash(), b->hash());
    EXPECT_FALSE(a->equals(*c));
    EXPECT_FALSE(PyErr_Occurred());

    auto copy = std::dynamic_pointer_cast<OrvixBaseModel>(a->copy(true));
    ASSERT_TRUE(copy);
    EXPECT_NE(copy->held(), a->held());
    EXPECT_TRUE(python_equal(copy->held(), a->held()));
    EXPECT_EQ(copy->cached_bytes, a->cached_bytes);

    // The package's own byte form travels as Base64 text and comes back with its bytes.
    nlohmann::json value;
    ASSERT_TRUE(a->to_json(value));
    ASSERT_TRUE(value.is_string());
    auto from_text = std::dynamic_pointer_cast<OrvixBaseModel>(lumo::medium_prototype->from_json(value));
    ASSERT_TRUE(from_text) << error_text();
    EXPECT_EQ(from_text->cached_bytes, a->bytes());
    EXPECT_TRUE(python_equal(from_text->held(), a->held()));
    // A JSON object is the model's JSON text behind two zero bytes; the medium asks for its bytes later.
    auto from_object = std::dynamic_pointer_cast<OrvixBaseModel>(
        lumo::medium_prototype->from_json({{"type", "Medium"}, {"permittivity", 4.0}}));
    ASSERT_TRUE(from_object) << error_text();
    EXPECT_TRUE(from_object->cached_bytes.empty());
    EXPECT_TRUE(from_object->equals(*c));
    std::string zero_prefixed(2, '\0');
    zero_prefixed += "{\"permittivity\": 4.0, \"type\": \"Medium\"}";
    auto prefixed = OrvixBaseModel::from_serialized(zero_prefixed.data(), zero_prefixed.size(), true);
    ASSERT_TRUE(prefixed);
    ASSERT_TRUE(prefixed->to_json(value));
    EXPECT_EQ(value, nlohmann::json({{"type", "Medium"}, {"permittivity", 4.0}}));
}

TEST(OrvixMedium, ExtrusionRecordsCarryTheMedia) {
    lumo::Media media;
    media[lumo::OpticalMedium] = medium("orvix.Medium(permittivity=12.0)");
    media[lumo::ElectricalMedium] = medium("orvix.Medium(permittivity=11.7, name='si')");
    auto spec = extrusion_with(media);
    lumo::ErrorHandler error;
    auto bytes = std::make_shared<std::stringstream>();
    uint64_t offset = 0;
    {
        lumo::LmxStream writer(bytes, lumo::LmxStream::Write, error);
        offset = writer.write_object(spec, true, error);
        writer.close(error);
    }
    ASSERT_TRUE(error.ok()) << error.message;
    lumo::LmxStream reader(std::make_shared<std::stringstream>(bytes->str()), lumo::LmxStream::Read, error);
    auto back = reader.read_object<lumo::ExtrusionSpec>(offset, true, "ExtrusionSpec", error);
    ASSERT_TRUE(back) << error.message << error_text();
    EXPECT_EQ(*back, *spec);
    PyRef python(to_python(back));
    PyRef text(PyObject_Repr(python.get()));
    EXPECT_STREQ(PyUnicode_AsUTF8(text.get()),
                 "ExtrusionSpec(mask_spec=MaskSpec(operand1=[MaskSpec((1, 0))], operand2=[MaskSpec((2, 0))], "
                 "operation='-'), medium={\"optical\": Medium(permittivity=12.0), \"electrical\": "
                 "Medium(permittivity=11.7, name='si')}, limits=(0, 0.22), sidewall_angle=5, reference=\"middle\")");

    const nlohmann::json record = lumo::ExtrusionSpec::to_json(spec, error);
    auto from_json = lumo::ExtrusionSpec::from_json(record, error);
    ASSERT_TRUE(from_json) << error.message << error_text();
    EXPECT_EQ(*from_json, *spec);

    // A medium without a byte form fails the write with an error instead of a dangling reference.
    lumo::Media broken;
    broken[lumo::OpticalMedium] = std::make_shared<OrvixBaseModel>();
    lumo::ErrorHandler write_error;
    {
        lumo::LmxStream writer(std::make_shared<std::stringstream>(), lumo::LmxStream::Write, write_error);
        writer.write_object(extrusion_with(broken), true, write_error);
    }
    EXPECT_EQ(write_error.message, "Error in object serialization.");
    EXPECT_EQ(error_text(), "RuntimeError: Invalid orvix base model: no object.");
}

namespace {

// Calls __init__ again on a wrapper and checks that only the new core names it.
void check_reinitialisation(const char* make, const char* arguments) {
    PyRef object(eval(make));
    ASSERT_TRUE(object) << make;
    auto& slot = reinterpret_cast<Wrapper*>(object.get())->object;
    const auto old_core = slot;
    ASSERT_EQ(old_core->python_object, reinterpret_cast<_object*>(object.get()));
    PyRef init(PyObject_GetAttrString(object.get(), "__init__"));
    PyRef args(eval(arguments));
    PyRef result(PyObject_Call(init.get(), args.get(), nullptr));
    ASSERT_TRUE(result) << error_text();
    EXPECT_EQ(old_core->python_object, nullptr) << make;
    EXPECT_NE(slot, old_core);
    EXPECT_EQ(slot->python_object, reinterpret_cast<_object*>(object.get()));
}

}  // namespace

TEST(TechnologyWrappers, ReinitialisationReleasesTheOldCore) {
    check_reinitialisation("lumora.MaskSpec((1, 0))", "((2, 0),)");
    check_reinitialisation("lumora.LayerSpec((1, 0), 'a')", "((2, 0), 'b')");
    check_reinitialisation("lumora.ExtrusionSpec(None, orvix.Medium(), (0, 1))",
                                                "(None, orvix.Medium(), (0, 2))");
}
