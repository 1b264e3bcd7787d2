/*
 * Checks media held as Python models: their byte form, hash, equality, copies, and their JSON,
 * CBOR and stream records. A medium gets its bytes from the package's helper and caches them, so
 * several tests swap that helper for a counting one to prove when it is called. Media report
 * failures to a shared collector, which reported() raises as a Python exception, reads and
 * empties. The last test covers a second __init__ on technology wrappers.
 */
#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "bindings/base/guard.h"
#include "bindings/base/type_registry.h"
#include "bindings/base/wrapper.h"
#include "bindings/technology/orvix.h"
#include "python_helpers.h"
#include "base/script_hooks.h"
#include "storage/lmx_stream.h"
#include "technology/extrusion_spec.h"

namespace {

// Gives null when the expression yields no object. The local reference ends on return, so the
// medium has to hold its own.
std::shared_ptr<OrvixBaseModel> medium(const char* python) {
    PyRef model(eval(python));
    return model ? make_orvix_base_model(model.get()) : nullptr;
}

// Records the calls of the package's _orvix_to_bytes while alive; `replacement` (a Python expression of a
// function of the model) answers them in place of the package's function when given.
class ToBytesCalls {
public:
    // The helper is swapped in the module state, while the default replacement is looked up in the
    // package, so the wrapper calls the real function and not itself. In the lambda, append
    // returns None, so `or` goes on to the byte function and returns its result.
    explicit ToBytesCalls(const char* replacement = "lumora._orvix_to_bytes") {
        PackageHelpers& helpers = module_state().package_helpers;
        if (!helpers.orvix_to_bytes && !import_package_helpers()) ADD_FAILURE() << error_text();
        // Takes over the module state's reference without adding one; the slot gets a new object
        // below, and the destructor hands the old reference back.
        saved_ = helpers.orvix_to_bytes;
        PyRef make(eval("lambda calls, to_bytes: lambda model: calls.append(model) or to_bytes(model)"));
        PyRef to_bytes(eval(replacement));
        // The list is shared with the lambda, which appends the model of every call to it.
        calls_ = PyRef(PyList_New(0));
        helpers.orvix_to_bytes = PyObject_CallFunctionObjArgs(make.get(), calls_.get(), to_bytes.get(), nullptr);
    }
    // A copy would release the replacement and restore the saved helper a second time.
    ToBytesCalls(const ToBytesCalls&) = delete;
    // Releases the counting helper before the saved one returns to the slot, so neither reference
    // is lost. Nested instances must end in reverse order, as scopes make them do.
    ~ToBytesCalls() {
        PackageHelpers& helpers = module_state().package_helpers;
        Py_XDECREF(helpers.orvix_to_bytes);
        helpers.orvix_to_bytes = saved_;
    }
    Py_ssize_t count() const { return PyList_GET_SIZE(calls_.get()); }

private:
    PyObject* saved_ = nullptr;
    PyRef calls_;
};

std::vector<uint8_t> cbor(const nlohmann::json& value) { return nlohmann::json::to_cbor(value); }

// Where the media report their failures in these tests.
lumo::ErrorHandler failure;

// "Type: message" of the failure reported, raised as the bindings raise it; the collector is emptied.
std::string reported() {
    // The order matters: the failure is raised from the collector before the collector is emptied.
    // Without the emptying, the next check in the test would start with this failure still
    // recorded.
    raise_errors(failure);
    failure = lumo::ErrorHandler();
    return error_text();
}

// The mask is a difference of two layers, so that a nested mask is recorded too. The limits 0 and
// 22000 print as (0, 0.22), and the reference 11000 is halfway between them, which prints as
// "middle".
std::shared_ptr<lumo::ExtrusionSpec> extrusion_with(const lumo::Media& media) {
    auto mask = std::make_shared<lumo::MaskSpec>(lumo::MaskSpec(lumo::Layer{1, 0}) - lumo::MaskSpec(lumo::Layer{2, 0}));
    return std::make_shared<lumo::ExtrusionSpec>(media, std::array<int64_t, 2>{0, 22000}, 5.0, 11000, mask);
}

}  // namespace

TEST(OrvixMedium, PrototypeHasNoModel) {
    // A default-constructed medium has no Python object. Asking for its bytes is an error, while
    // its text is a placeholder and its copy is null with no error at all.
    auto prototype = std::make_shared<OrvixBaseModel>();
    EXPECT_TRUE(prototype->bytes().empty());
    EXPECT_EQ(error_text(), "RuntimeError: Invalid orvix base model: no object.");
    EXPECT_EQ(prototype->str(true), "<null>");
    EXPECT_FALSE(prototype->copy(true, failure));
    EXPECT_FALSE(PyErr_Occurred());
    EXPECT_TRUE(failure.ok());
    std::vector<uint8_t> bytes;
    EXPECT_FALSE(prototype->to_bytes(bytes, failure));
    EXPECT_TRUE(bytes.empty());
    // bytes() leaves a Python exception pending, but to_bytes() puts the same failure into the
    // collector, so it has to be read through reported().
    EXPECT_EQ(reported(), "RuntimeError: Invalid orvix base model: no object.");
    // Asking for the model with true makes its absence an exception.
    EXPECT_FALSE(prototype->model(true));
    EXPECT_EQ(error_text(), "RuntimeError: Missing base model.");
}

TEST(OrvixMedium, HashOfTheByteForm) {
    auto one = std::make_shared<OrvixBaseModel>();
    // Presetting the cached bytes pins the hash to an exact value without any Python model.
    one->cached_bytes = std::string(1, '\x01');
    EXPECT_EQ(one->hash(failure), 0x517cc1b727220a96ull);
    // The replacement answers with no bytes, which is not a failure: the hash is 0 and no
    // exception is set.
    ToBytesCalls empty("lambda model: b''");
    auto nothing = medium("orvix.Medium()");
    EXPECT_EQ(nothing->hash(failure), 0u);
    EXPECT_FALSE(PyErr_Occurred());
    // An empty byte form is not kept: the next use asks again.
    EXPECT_EQ(nothing->hash(failure), 0u);
    EXPECT_EQ(empty.count(), 2);
}

TEST(OrvixMedium, ComparisonsAskForTheBytesOnce) {
    ToBytesCalls calls;
    auto a = medium("orvix.Medium(permittivity=2.25)");
    auto b = medium("orvix.Medium(permittivity=2.25)");
    // A medium equals itself by identity, so no bytes are requested.
    EXPECT_TRUE(a->equals(*a, failure));
    EXPECT_EQ(calls.count(), 0);
    EXPECT_TRUE(a->equals(*b, failure));
    EXPECT_TRUE(b->equals(*a, failure));
    EXPECT_EQ(a->hash(failure), b->hash(failure));
    // Two comparisons and two hashes cost one request per medium, because the first comparison
    // fills both caches.
    EXPECT_EQ(calls.count(), 2);
    EXPECT_FALSE(PyErr_Occurred());
}

// Two media whose byte forms both failed used to compare equal with the error left pending.
TEST(OrvixMedium, FailedByteFormsMakeMediaUnequal) {
    // A plain object() as permittivity can be held by the model but not serialized, so the failure
    // appears only when the bytes are needed.
    const std::string not_serializable = "TypeError: Object of type object is not JSON serializable";
    auto failing = medium("orvix.Medium(permittivity=object())");
    auto other = medium("orvix.Medium(permittivity=object())");
    auto plain = medium("orvix.Medium()");
    // Puts the failing medium on both sides, then on the right, then on the left, so that a
    // failure on either side is noticed.
    const std::pair<OrvixBaseModel*, OrvixBaseModel*> pairs[] = {
        {failing.get(), other.get()}, {plain.get(), failing.get()}, {failing.get(), plain.get()}};
    for (const auto& [x, y] : pairs) {
        EXPECT_FALSE(x->equals(*y, failure));
        EXPECT_EQ(reported(), not_serializable);
    }
    // The first failure ends a comparison of two-slot media: nothing more is asked of the package.
    ToBytesCalls calls;
    lumo::Media left, right;
    left[lumo::OpticalMedium] = failing;
    left[lumo::ElectricalMedium] = medium("orvix.Medium(permittivity=2.0)");
    right[lumo::OpticalMedium] = other;
    right[lumo::ElectricalMedium] = medium("orvix.Medium(permittivity=2.0)");
    EXPECT_FALSE(left.equals(right, failure));
    EXPECT_EQ(reported(), not_serializable);
    // One request in total: after the first optical medium fails, neither the other optical medium
    // nor the electrical pair is serialized, although the electrical pair would compare equal.
    EXPECT_EQ(calls.count(), 1);
}

TEST(OrvixMedium, Base64FormKeepsItsBytes) {
    auto a = medium("orvix.Medium(permittivity=2.25)");
    nlohmann::json text;
    // Written before the counter is installed, so that the bytes of `a` are already cached and do
    // not count as a request.
    ASSERT_TRUE(a->to_json(text, failure));
    ToBytesCalls calls;
    // The same text is read once as a JSON value and once as CBOR, and both readers must keep the
    // decoded bytes.
    for (const auto& back : {lumo::script_hooks().medium->from_json(text, failure),
                             lumo::script_hooks().medium->from_cbor(cbor(text), failure)}) {
        ASSERT_TRUE(back) << failure.message;
        nlohmann::json again;
        ASSERT_TRUE(back->to_json(again, failure));
        EXPECT_EQ(again, text);
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(back->to_bytes(bytes, failure));
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), a->cached_bytes);
        EXPECT_TRUE(back->equals(*a, failure));
    }
    // Writing, comparing and converting again used the bytes from the text, so the package was not
    // asked.
    EXPECT_EQ(calls.count(), 0);
}

TEST(OrvixMedium, CborForms) {
    // A map instead of Base64 text: the medium is built from the fields of the model.
    const nlohmann::json model = {{"type", "Medium"}, {"permittivity", 4.0}};
    auto expected = medium("orvix.Medium(permittivity=4.0)");
    auto from_object = lumo::script_hooks().medium->from_cbor(cbor(model), failure);
    ASSERT_TRUE(from_object) << failure.message;
    EXPECT_TRUE(from_object->equals(*expected, failure));

    // One extra byte after a complete value is refused, not ignored. The comparison covers the
    // start of the message only.
    std::vector<uint8_t> trailing = cbor(model);
    trailing.push_back(0);
    EXPECT_FALSE(lumo::script_hooks().medium->from_cbor(trailing, failure));
    const std::string message = reported();
    EXPECT_EQ(message.rfind("RuntimeError: [json.exception.parse_error.110]", 0), 0u) << message;

    // 0x81 opens a CBOR array with one element, so this is 100000 arrays inside each other around
    // the integer 0.
    std::vector<uint8_t> deep(100000, 0x81);
    deep.push_back(0);
    EXPECT_FALSE(lumo::script_hooks().medium->from_cbor(deep, failure));
    EXPECT_EQ(reported(), "RuntimeError: CBOR data nested too deeply: invalid or corrupted file.");
    // The JSON parser accepts this depth, so the refusal comes from the medium's reader, which
    // receives the value already parsed.
    const nlohmann::json nested = nlohmann::json::parse(std::string(100000, '[') + std::string(100000, ']'));
    EXPECT_FALSE(lumo::script_hooks().medium->from_json(nested, failure));
    EXPECT_EQ(reported(), "RuntimeError: JSON data nested too deeply: invalid or corrupted file.");
}

TEST(OrvixMedium, TextEqualityCopiesAndForms) {
    auto a = medium("orvix.Medium(permittivity=2.25)");
    auto b = medium("orvix.Medium(permittivity=2.25)");
    auto c = medium("orvix.Medium(permittivity=4.0)");
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->str(true), "Medium(permittivity=2.25)");
    EXPECT_TRUE(a->equals(*a, failure));
    EXPECT_TRUE(a->equals(*b, failure));
    EXPECT_EQ(a->hash(failure), b->hash(failure));
    EXPECT_FALSE(a->equals(*c, failure));
    EXPECT_FALSE(PyErr_Occurred());

    auto copy = std::dynamic_pointer_cast<OrvixBaseModel>(a->copy(true, failure));
    ASSERT_TRUE(copy);
    // A deep copy holds another Python object that compares equal, and it takes the cached bytes
    // along, so it need not be serialized again.
    EXPECT_NE(copy->held(), a->held());
    EXPECT_TRUE(python_equal(copy->held(), a->held()));
    EXPECT_EQ(copy->cached_bytes, a->cached_bytes);

    // The package's own byte form travels as Base64 text and comes back with its bytes.
    nlohmann::json value;
    ASSERT_TRUE(a->to_json(value, failure));
    ASSERT_TRUE(value.is_string());
    auto from_text = std::dynamic_pointer_cast<OrvixBaseModel>(lumo::script_hooks().medium->from_json(value, failure));
    ASSERT_TRUE(from_text) << failure.message;
    EXPECT_EQ(from_text->cached_bytes, a->bytes());
    EXPECT_TRUE(python_equal(from_text->held(), a->held()));
    // A JSON object is the model's JSON text behind two zero bytes; the medium asks for its bytes later.
    auto from_object = std::dynamic_pointer_cast<OrvixBaseModel>(
        lumo::script_hooks().medium->from_json({{"type", "Medium"}, {"permittivity", 4.0}}, failure));
    ASSERT_TRUE(from_object) << failure.message;
    EXPECT_TRUE(from_object->cached_bytes.empty());
    EXPECT_TRUE(from_object->equals(*c, failure));
    std::string zero_prefixed(2, '\0');
    zero_prefixed += "{\"permittivity\": 4.0, \"type\": \"Medium\"}";
    auto prefixed = OrvixBaseModel::from_serialized(zero_prefixed.data(), zero_prefixed.size(), true);
    ASSERT_TRUE(prefixed);
    // A medium read from the zero-prefixed form is written as a JSON object again, not as Base64
    // text.
    ASSERT_TRUE(prefixed->to_json(value, failure));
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
        // The writer is closed and leaves scope before the bytes are read. The offset returned by
        // write_object is what the reader needs to find the record.
        lumo::LmxStream writer(bytes, lumo::LmxStream::Write, error);
        offset = writer.write_object(spec, true, error);
        writer.close(error);
    }
    ASSERT_TRUE(error.ok()) << error.message;
    lumo::LmxStream reader(std::make_shared<std::stringstream>(bytes->str()), lumo::LmxStream::Read, error);
    auto back = reader.read_object<lumo::ExtrusionSpec>(offset, true, "ExtrusionSpec", error);
    ASSERT_TRUE(back) << error.message << error_text();
    // Compares the specifications by value, so both media and the mask have to survive the stream.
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
    // The package's exception is the error reported, and the one raised again.
    EXPECT_EQ(write_error.message, "Invalid orvix base model: no object.");
    // Raising the collected error gives back the exception with its type, not just its message.
    raise_errors(write_error);
    EXPECT_EQ(error_text(), "RuntimeError: Invalid orvix base model: no object.");
}

namespace {

// Calls __init__ again on a wrapper and checks that only the new core names it.
void check_reinitialisation(const char* make, const char* arguments) {
    PyRef object(eval(make));
    ASSERT_TRUE(object) << make;
    // The slot is a reference and shows the new core after the call, while old_core is a copy
    // taken before it and still names the first one.
    auto& slot = reinterpret_cast<Wrapper*>(object.get())->object;
    const auto old_core = slot;
    ASSERT_EQ(old_core->peer, script_handle(object.get()));
    // Calling __init__ through the attribute reuses the existing Python object; calling the class
    // would create another.
    PyRef init(PyObject_GetAttrString(object.get(), "__init__"));
    PyRef args(eval(arguments));
    PyRef result(PyObject_Call(init.get(), args.get(), nullptr));
    ASSERT_TRUE(result) << error_text();
    // If the old core kept its handle, two cores would claim the same Python object.
    EXPECT_EQ(old_core->peer, nullptr) << make;
    EXPECT_NE(slot, old_core);
    EXPECT_EQ(slot->peer, script_handle(object.get()));
}

}  // namespace

TEST(TechnologyWrappers, ReinitialisationReleasesTheOldCore) {
    // The arguments must evaluate to a tuple, hence the trailing comma: it passes (2, 0) as one
    // argument instead of two numbers.
    check_reinitialisation("lumora.MaskSpec((1, 0))", "((2, 0),)");
    check_reinitialisation("lumora.LayerSpec((1, 0), 'a')", "((2, 0), 'b')");
    check_reinitialisation("lumora.ExtrusionSpec(None, orvix.Medium(), (0, 1))",
                                                "(None, orvix.Medium(), (0, 2))");
}
