/*
 * Exercises the layer between the C++ library and Python: turning collected errors and C++
 * exceptions into Python ones, choosing a wrapper by kind, and storing Python values in streams,
 * JSON and the configuration. The two round trip helpers wrap a value with make_py_native, write
 * it, read it back and return a Python object, or null on failure. Failures travel by two routes,
 * a pending Python exception or an ErrorHandler that raise_errors translates, and the tests check
 * which one is used. Several tests change state shared by the whole process and put it back before
 * they end.
 */
#include <gtest/gtest.h>

#include <new>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "bindings/base/config.h"
#include "bindings/base/guard.h"
#include "bindings/base/py_native.h"
#include "bindings/technology/orvix.h"
#include "python_helpers.h"
#include "base/properties.h"
#include "bindings/base/type_registry.h"
#include "bindings/base/wrapper.h"
#include "base/config_settings.h"
#include "storage/config_record.h"
#include "base/script_hooks.h"
#include "storage/lmx_stream.h"

namespace {

// Collects the warnings raised while a callable runs (warnings.catch_warnings with record=True).
struct WarningCapture {
    // The list is what __enter__ returned; Python appends to it as long as the manager is active.
    PyRef manager, list;
    // Does by hand what a with statement does. The filter is set after __enter__, so __exit__
    // undoes it as well, and "always" keeps a repeated warning from being dropped as already
    // shown.
    WarningCapture() {
        PyRef warnings(PyImport_ImportModule("warnings"));
        PyRef function(PyObject_GetAttrString(warnings.get(), "catch_warnings"));
        PyRef args(PyTuple_New(0));
        PyRef kwargs(Py_BuildValue("{s:O}", "record", Py_True));
        manager.reset(PyObject_Call(function.get(), args.get(), kwargs.get()));
        list.reset(PyObject_CallMethod(manager.get(), "__enter__", nullptr));
        PyRef ignored(PyObject_CallMethod(warnings.get(), "simplefilter", "s", "always"));
    }
    // Three None values tell the manager that the block ended without an exception.
    ~WarningCapture() { PyRef ignored(PyObject_CallMethod(manager.get(), "__exit__", "OOO", Py_None, Py_None, Py_None)); }
    std::vector<std::string> messages() const {
        std::vector<std::string> result;
        for (Py_ssize_t i = 0; i < PyList_Size(list.get()); i++) {
            // A recorded entry keeps the warning instance in its message attribute, and str of
            // that instance is the bare text. The list item itself is borrowed and must not be put
            // in a PyRef.
            PyRef message(PyObject_GetAttrString(PyList_GetItem(list.get(), i), "message"));
            PyRef text(PyObject_Str(message.get()));
            result.push_back(PyUnicode_AsUTF8(text.get()));
        }
        return result;
    }
};

// A failed round trip: the exception a Python value raised is set again, as the bindings' guard sets it.
PyObject* failed(lumo::ErrorHandler& error) {
    // An exception already pending is kept. A collected error without script_error sets no Python
    // exception, so a null result alone does not prove that one is pending.
    if (!PyErr_Occurred() && error.script_error) raise_errors(error);
    return nullptr;
}

// Writes one Python value as a Native record of an in-memory stream and reads it back.
PyObject* stream_round_trip(PyObject* value, std::string* bytes_out = nullptr) {
    auto bytes = std::make_shared<std::stringstream>();
    lumo::ErrorHandler error;
    // The position of the record, which is the key read_object needs to find it.
    uint64_t offset;
    {
        // The writer is closed and destroyed within this block, before its bytes are read.
        lumo::LmxStream out(bytes, lumo::LmxStream::Write, error);
        auto native = make_py_native(value);
        offset = out.write_object<lumo::Native>(native, true, error);
        out.close(error);
    }
    // Writing can fail with a pending Python exception or with a collected error of level 2, and
    // either one ends the trip here.
    if (PyErr_Occurred() || error.level == 2) return failed(error);
    if (bytes_out) *bytes_out = bytes->str();
    // The reader gets a stream of its own over a copy of the bytes, so it does not depend on where
    // the writer left its position.
    lumo::LmxStream in(std::make_shared<std::stringstream>(bytes->str()), lumo::LmxStream::Read, error);
    auto restored = in.read_object<lumo::Native>(offset, true, "Native", error);
    if (!restored) return failed(error);
    // The cast relies on the bindings' own reader having made the record. The caller takes over
    // the returned reference, so the value outlives restored.
    return static_cast<PyNative&>(*restored).object(true);
}

PyObject* json_round_trip(PyObject* value, nlohmann::json* json_out = nullptr) {
    lumo::ErrorHandler error;
    nlohmann::json json;
    if (!make_py_native(value)->to_json(json, nullptr, error)) return failed(error);
    if (json_out) *json_out = json;
    // Dumping to text and parsing it again makes the reader work from what a file would hold, not
    // from the tree the writer built.
    auto restored = lumo::script_hooks().native->from_json(nlohmann::json::parse(json.dump()), nullptr, error);
    if (!restored) return failed(error);
    return static_cast<PyNative&>(*restored).object(true);
}

}  // namespace

TEST(ErrorTranslation, ErrorsAndWarnings) {
    lumo::ErrorHandler error;
    error.warning("first");
    error.set_error("broken");
    {
        WarningCapture capture;
        // The handler holds a warning and an error. Only the error is raised, and the warning is
        // not issued, as the empty capture shows.
        EXPECT_TRUE(raise_errors(error));
        EXPECT_EQ(error_text(), "RuntimeError: broken");
        EXPECT_TRUE(capture.messages().empty());
    }

    lumo::ErrorHandler warnings;
    for (const char* text : {"a", "b", "c"}) warnings.warning(text);
    {
        WarningCapture capture;
        // Warnings alone are issued in the order they were collected, and false means that no
        // exception is set.
        EXPECT_FALSE(raise_errors(warnings));
        EXPECT_EQ(capture.messages(), (std::vector<std::string>{"a", "b", "c"}));
    }
    PyRun_SimpleString("import warnings; warnings.simplefilter('error')");
    // Under the 'error' filter the first warning becomes an exception itself, so the call returns
    // true and stops at "a".
    EXPECT_TRUE(raise_errors(warnings));
    EXPECT_EQ(error_text(), "RuntimeWarning: a");
    // The name warnings is still known here because both snippets run in the __main__ module.
    PyRun_SimpleString("warnings.resetwarnings()");
    EXPECT_FALSE(raise_errors(lumo::ErrorHandler{}));
}

TEST(PackageHelpers, ImportAndMissingAttribute) {
    ASSERT_TRUE(import_package_helpers()) << error_text();
    EXPECT_TRUE(module_state().package_helpers.tree && module_state().package_helpers.orvix_to_str);
    PyRef lumora(PyImport_ImportModule("lumora"));
    PyRef saved(PyObject_GetAttrString(lumora.get(), "_Tree"));
    PyObject_DelAttrString(lumora.get(), "_Tree");
    // One missing attribute fails the whole import, and layer_table is null afterwards even though
    // an earlier import succeeded.
    EXPECT_FALSE(import_package_helpers());
    EXPECT_EQ(error_text(), "AttributeError: module 'lumora' has no attribute '_Tree'");
    EXPECT_EQ(module_state().package_helpers.layer_table, nullptr);
    PyObject_SetAttrString(lumora.get(), "_Tree", saved.get());
    // The import is repeated because later tests share the module state that the failed one left
    // behind.
    EXPECT_TRUE(import_package_helpers());
}

TEST(Dispatch, ByKind) {
    auto properties = lumo::make_properties();
    PyRef wrapper(to_python(properties));
    EXPECT_TRUE(wrapper && PyObject_TypeCheck(wrapper.get(), &python_type<lumo::Properties>()));
    PyRef value(eval("{'a': 1}"));
    PyRef held(to_python(make_py_native(value.get())));
    // A native record gives back the very object it holds, not a copy.
    EXPECT_EQ(held.get(), value.get());
    // Null has two meanings here: an empty native record sets a RuntimeError, while a plain
    // BaseType below gives null with no exception.
    EXPECT_EQ(to_python(std::make_shared<PyNative>()), nullptr);
    EXPECT_EQ(error_text(), "RuntimeError: Missing base object.");
    EXPECT_EQ(to_python(std::make_shared<lumo::BaseType>(lumo::StoreType)), nullptr);
    EXPECT_FALSE(PyErr_Occurred());
}

// The parameter is Python source, evaluated in the test body, so no Python object has to exist
// when gtest registers the cases.
class NativeValues : public ::testing::TestWithParam<const char*> {};

TEST_P(NativeValues, RoundTripThroughStreamsAndJson) {
    PyRef value(eval(GetParam()));
    ASSERT_TRUE(value);
    PyRef streamed(stream_round_trip(value.get()));
    ASSERT_TRUE(streamed) << error_text();
    // NaN is unequal to itself, so for such a value only the type check below counts.
    EXPECT_TRUE(python_equal(streamed.get(), value.get()) || (PyFloat_Check(value.get()) &&
                                                             std::isnan(PyFloat_AsDouble(value.get()))))
        << GetParam();
    // In Python True == 1 and 1 == 1.0, so equality alone would miss a changed type.
    EXPECT_EQ(Py_TYPE(streamed.get()), Py_TYPE(value.get())) << GetParam();
}

// -2**63 + 1 is -9223372036854775807, close to the lower end of a signed 64-bit integer. The bytes
// value starts with a zero byte, which would cut it short if it were handled as a C string.
INSTANTIATE_TEST_SUITE_P(Values, NativeValues,
                         ::testing::Values("None", "True", "False", "-2**63 + 1", "2.5", "float('inf')", "1+2j", "'text é'",
                                           "b'\\x00\\xff'", "{2: 'a', 1: 'b', (3, 4): [None]}", "(1, (2, 3))",
                                           "[]", "{1, 'x'}", "re.compile('a+', re.I)", "{'p': lumora.Properties(a=1)}"));

TEST(NativeValues, StreamEncodingDetails) {
    struct Case {
        const char* value;
        const char* result;  // repr of the value read back
    };
    // These values come back as a simpler type. bytearray(b'ab') becomes the list of its byte
    // numbers 97 and 98, and Fraction(1, 2) a complex number with real part 0.5 and imaginary part
    // 0.
    const Case cases[] = {
        {"range(3)", "[0, 1, 2]"},
        {"bytearray(b'ab')", "[97, 98]"},
        {"numpy.float32(0.5)", "0.5"},
        {"numpy.arange(2)", "[0, 1]"},
        {"__import__('fractions').Fraction(1, 2)", "(0.5+0j)"},
        {"__import__('decimal').Decimal('2.5')", "(2.5+0j)"},
        {"__import__('collections').OrderedDict(a=1)", "{'a': 1}"},
    };
    for (const auto& c : cases) {
        PyRef value(eval(c.value));
        PyRef result(stream_round_trip(value.get()));
        ASSERT_TRUE(result) << c.value << " " << error_text();
        PyRef text(PyObject_Repr(result.get()));
        EXPECT_STREQ(PyUnicode_AsUTF8(text.get()), c.result) << c.value;
    }
    PyRef shared(eval("[lumora.Properties(a=1)] * 2"));
    PyRef restored(stream_round_trip(shared.get()));
    ASSERT_TRUE(restored);
    // Both list items were one object before writing, and they must be one object again, not two
    // equal copies.
    EXPECT_EQ(PyList_GetItem(restored.get(), 0), PyList_GetItem(restored.get(), 1));

    // 2**63 is one more than the largest signed 64-bit integer. A frozenset is refused although a
    // set is accepted.
    const char* failures[][2] = {
        {"2**63", "OverflowError"},
        {"frozenset()", "TypeError: Parameter type not supported for serialization: frozenset()."},
        {"object", "TypeError: Parameter type not supported for serialization: <class 'object'>."},
    };
    for (const auto& f : failures) {
        PyRef value(eval(f[0]));
        EXPECT_EQ(stream_round_trip(value.get()), nullptr);
        // rfind from position 0 can match only at the start, so this tests for a prefix.
        EXPECT_EQ(error_text().rfind(f[1], 0), 0u) << f[0];
    }
    // The list contains itself, so writing it would never end; it has to stop with Python's
    // RecursionError instead of exhausting the C++ stack.
    PyRef cycle(eval("(lambda l: (l.append(l), l)[1])([])"));
    EXPECT_EQ(stream_round_trip(cycle.get()), nullptr);
    EXPECT_EQ(error_text().rfind("RecursionError", 0), 0u);
}

TEST(NativeValues, CorruptStreamBytes) {
    PyRef value(eval("{'key': [1, 2.5, 'x']}"));
    std::string bytes;
    PyRef ok(stream_round_trip(value.get(), &bytes));
    ASSERT_TRUE(ok);
    // Flip each byte of the file: reading gives a value, a Python error or a collected error, never a crash.
    for (std::size_t i = 0; i < bytes.size(); i++) {
        std::string bad = bytes;
        // XOR with a nonzero mask changes the byte whatever its value was.
        bad[i] = static_cast<char>(bad[i] ^ 0x5A);
        lumo::ErrorHandler error;
        lumo::LmxStream in(std::make_shared<std::stringstream>(bad), lumo::LmxStream::Read, error);
        // The table is copied first, so a change to in.objects during a read cannot invalidate the
        // loop's iterators.
        for (const auto& entry : std::vector<std::pair<uint64_t, lumo::ObjectSlot>>(in.objects.begin(),
                                                                                     in.objects.end()))
            in.read_object<lumo::Native>(entry.first, true, "Native", error);
        // A Python error left by one damaged copy must not be pending when the next one is read.
        PyErr_Clear();
    }
    // An unknown tag gives the corruption error.
    std::string bad = bytes;
    // find returns the first 0x08 byte of the whole file, so this holds only while no earlier
    // byte, header included, has that value.
    const std::size_t tag = bad.find('\x08');  // the dict tag of the record body
    ASSERT_NE(tag, std::string::npos);
    bad[tag] = 15;
    lumo::ErrorHandler error;
    lumo::LmxStream in(std::make_shared<std::stringstream>(bad), lumo::LmxStream::Read, error);
    // The file's one record starts right after the header, so the header size serves as its
    // offset.
    EXPECT_FALSE(in.read_object<lumo::Native>(lumo::LMX_HEADER_SIZE, true, "Native", error));
    EXPECT_EQ(error_text(error), "RuntimeError: Unrecognized serialized data type: invalid or corrupted file.");
}

TEST(NativeValues, JsonForms) {
    struct Case {
        const char* value;
        const char* json;
        const char* result;
    };
    // Integers carry a type marker while floats stand bare, which keeps 7 and 7.0 apart. A dict is
    // written as key and value pairs because JSON object keys can only be strings. The flags 34
    // are re.IGNORECASE (2) plus re.UNICODE (32), which Python adds to text patterns.
    const Case cases[] = {
        {"None", "null", "None"},
        {"True", R"({"type":"bool","value":1})", "True"},
        {"7", R"({"type":"integer","value":7})", "7"},
        {"2.5", "2.5", "2.5"},
        {"b''", R"({"type":"b64encoded","value":""})", "b''"},
        {"{1: 'a', (2, 3): 'b'}",
         R"({"type":"dict","values":[[{"type":"integer","value":1},"a"],[{"type":"tuple","values":[{"type":"integer","value":2},{"type":"integer","value":3}]},"b"]]})",
         "{1: 'a', (2, 3): 'b'}"},
        {"range(2)", R"([{"type":"integer","value":0},{"type":"integer","value":1}])", "[0, 1]"},
        {"re.compile('a+', re.I)", R"({"flags":34,"pattern":"a+","type":"regex"})", "re.compile('a+', re.IGNORECASE)"},
        {"1j", R"({"imag":1.0,"real":0.0,"type":"complex"})", "1j"},
    };
    for (const auto& c : cases) {
        PyRef value(eval(c.value));
        nlohmann::json json;
        PyRef result(json_round_trip(value.get(), &json));
        ASSERT_TRUE(result) << c.value << " " << error_text();
        // dump writes object keys in sorted order, so the expected texts list "imag" before "real"
        // before "type".
        EXPECT_EQ(json.dump(), c.json) << c.value;
        PyRef text(PyObject_Repr(result.get()));
        EXPECT_STREQ(PyUnicode_AsUTF8(text.get()), c.result) << c.value;
    }
    // Sets pass through streams but have no JSON form.
    PyRef set(eval("{1}"));
    EXPECT_EQ(json_round_trip(set.get()), nullptr);
    EXPECT_EQ(error_text().rfind("TypeError: Parameter type not supported for serialization: {1}.", 0), 0u);

    // The value must be an integer in the JSON itself: 1.0 equals 1 but is stored as a float, so
    // it is refused.
    const char* refused[][2] = {
        {"true", "Boolean native values must be encoded as {'type': 'bool', 'value': 0|1}."},
        {R"({"type": "bool", "value": 2})", "Native bool value must be integer 0 or 1."},
        {R"({"type": "bool", "value": 1.0})", "Native bool value must be integer 0 or 1."},
    };
    for (const auto& r : refused) {
        lumo::ErrorHandler error;
        EXPECT_FALSE(lumo::script_hooks().native->from_json(nlohmann::json::parse(r[0]), nullptr, error));
        EXPECT_EQ(error.message, r[1]);
        // These refusals are reported only through the handler.
        EXPECT_FALSE(PyErr_Occurred());
    }
    // Technologies and components are only named ("lumora_ref"), never embedded.
    for (const char* text : {R"({"type": "set", "values": []})", R"({"data": {"type": 0}, "type": "lumora"})",
                             R"({"data": {"type": 11}, "type": "lumora"})", R"({"data": {"type": 26}, "type": "lumora"})"}) {
        lumo::ErrorHandler error;
        EXPECT_FALSE(lumo::script_hooks().native->from_json(nlohmann::json::parse(text), nullptr, error));
        // An unknown type name and a record of a refused type both give the message that an
        // unknown stream tag gives.
        EXPECT_EQ(error_text(error), "RuntimeError: Unrecognized serialized data type: invalid or corrupted file.");
    }
    {
        // A registered object's record is read by its own reader, which reports what is wrong with it.
        lumo::ErrorHandler error;
        EXPECT_FALSE(lumo::script_hooks().native->from_json(nlohmann::json::parse(R"({"data": {"type": 14}, "type": "lumora"})"),
                                                       nullptr, error));
        EXPECT_EQ(error.message.rfind("Unable to read Polygon JSON record", 0), 0u) << error.message;
    }
    lumo::ErrorHandler error;
    // Without a "type" key the JSON library's own exception escapes instead of being collected, so
    // callers of from_json must be ready for it.
    EXPECT_THROW(lumo::script_hooks().native->from_json(nlohmann::json::parse(R"({"value": 1})"), nullptr, error),
                 nlohmann::json::exception);
    // Plain JSON needs no type markers here. 18446744073709551615 is 2**64 - 1, which must stay
    // unsigned and not turn into -1.
    PyRef plain(json_to_python(nlohmann::json::parse(R"({"b": [1, 2.5, null], "a": true, "c": 18446744073709551615})")));
    PyRef expected(eval("{'a': True, 'b': [1, 2.5, None], 'c': 18446744073709551615}"));
    EXPECT_TRUE(python_equal(plain.get(), expected.get()));
}

TEST(ConfigRecords, StreamAndJsonDicts) {
    lumo::ConfigSettings& config = settings();
    // settings() gives a reference to the live configuration, so a full copy is kept and assigned
    // back at the end.
    const lumo::ConfigSettings saved = config;
    PyRef kwargs(eval("{'radius': 5}"));
    config.default_kwargs = make_py_native(kwargs.get());
    config.grid = 200;
    auto bytes = std::make_shared<std::stringstream>();
    lumo::ErrorHandler error;
    {
        lumo::LmxStream out(bytes, lumo::LmxStream::Write, error);
        // The settings must be attached before close, the last call made on this stream.
        out.settings = &config;
        out.close(error);
    }
    // The live value now differs from the stored one, so the 0.002 expected below can come only
    // from the file. The stored 200 reads as 0.002, which makes one grid unit 0.00001.
    config.grid = 100;
    lumo::LmxStream in(std::make_shared<std::stringstream>(bytes->str()), lumo::LmxStream::Read, error);
    PyRef dict(read_lmx_config_dict(in, false, error));
    ASSERT_TRUE(dict) << error.message << error_text();
    PyRef expected(eval("{'grid': 0.002, 'tolerance': 0.005, 'mesh_refinement': 20.0, 'default_technology': None, "
                        "'default_time_steppers': {}, 'default_kwargs': {'radius': 5}}"));
    EXPECT_TRUE(python_equal(dict.get(), expected.get()));
    // Reading into a dict leaves the live settings alone: the file says 200, yet grid is still
    // 100.
    EXPECT_EQ(config.grid, 100);

    nlohmann::json json;
    ASSERT_TRUE(lumo::write_json_config(json, config, nullptr, error));
    PyRef from_json(read_json_config_dict(nlohmann::json::parse(json.dump()), nullptr, true, error));
    ASSERT_TRUE(from_json) << error.message;
    EXPECT_EQ(config.grid, 100);
    PyRef ordered(eval("__import__('collections').OrderedDict(a=1)"));
    nlohmann::json subclass_json;
    // An OrderedDict is a dict subclass, and its JSON form must pass as default_kwargs just as a
    // plain dict does.
    ASSERT_TRUE(make_py_native(ordered.get())->to_json(subclass_json, nullptr, error));
    json["default_kwargs"] = subclass_json;
    PyRef accepted(read_json_config_dict(json, nullptr, false, error));
    EXPECT_TRUE(accepted) << error.message;
    json["default_kwargs"] = 5;
    EXPECT_FALSE(read_json_config_dict(json, nullptr, false, error));
    EXPECT_EQ(error.message, "'default_kwargs' must be a dictionary.");
    config = saved;
}

namespace {

// These functions differ in whether they take arguments, keywords and the error handler, so the
// table below covers several signatures that LUMORA_METHOD has to adapt.
PyObject* throws_bad_alloc(PyObject*, PyObject*, PyObject*) { throw std::bad_alloc(); }
PyObject* throws_runtime_error(PyObject*, lumo::ErrorHandler&) { throw std::runtime_error("engine failure"); }
// An int is not a std::exception and has no message, so only a catch-all can turn it into "Unknown
// error."
PyObject* throws_other(PyObject*, PyObject*) { throw 7; }
// Returns None although it reports an error; the guard has to give null all the same.
PyObject* reports_error(PyObject*, PyObject*, PyObject*, lumo::ErrorHandler& error) {
    error.set_error("reported");
    Py_RETURN_NONE;
}
// The bool result is not passed to Python: true makes the guarded method return self, which allows
// chained calls.
bool returns_self(PyObject*, lumo::ErrorHandler& error) {
    error.warning("careful");
    return true;
}

// The guard test picks entries by index, 0 to 3 for the failures and 4 for the chained call, so
// the order matters.
PyMethodDef guarded_methods[] = {
    LUMORA_METHOD("bad_alloc", throws_bad_alloc, nullptr),
    LUMORA_METHOD("runtime_error", throws_runtime_error, nullptr),
    LUMORA_METHOD("other", throws_other, nullptr),
    LUMORA_METHOD("reported", reports_error, nullptr),
    LUMORA_METHOD("chained", returns_self, nullptr),
};

PyObject* get_throws(PyObject*) { throw std::bad_alloc(); }
bool set_throws(PyObject*, PyObject*, lumo::ErrorHandler&) { throw std::length_error("too long"); }
// Claims success while collecting an error, and the error must win.
bool set_reports(PyObject*, PyObject*, lumo::ErrorHandler& error) {
    error.set_error("rejected");
    return true;
}

}  // namespace

TEST(Guard, CppExceptionsAndCollectedErrorsBecomePythonExceptions) {
    PyRef self(PyList_New(0));
    const struct {
        int method;
        const char* expected;
    } cases[] = {
        {0, "MemoryError: "},
        {1, "RuntimeError: engine failure"},
        {2, "RuntimeError: Unknown error."},
        {3, "RuntimeError: reported"},
    };
    for (const auto& c : cases) {
        // The function object keeps a pointer to the table entry, so the table must outlive it, as
        // its static storage ensures.
        PyRef function(PyCFunction_NewEx(&guarded_methods[c.method], self.get(), nullptr));
        PyRef args(PyTuple_New(0));
        PyRef result(PyObject_Call(function.get(), args.get(), nullptr));
        EXPECT_FALSE(result) << c.expected;
        EXPECT_EQ(error_text().rfind(c.expected, 0), 0u) << c.expected;
    }
    // Recording starts before the call because the guard issues collected warnings before control
    // returns here.
    WarningCapture capture;
    PyRef chained(PyCFunction_NewEx(&guarded_methods[4], self.get(), nullptr));
    PyRef result(PyObject_CallNoArgs(chained.get()));
    EXPECT_EQ(result.get(), self.get());
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"careful"});
}

TEST(Guard, AttributeEntries) {
    PyRef self(PyList_New(0));
    // The entries are called directly with the C signatures of Python attributes, where a getter
    // signals failure with null and a setter with -1.
    EXPECT_EQ((getter_entry<get_throws>(self.get(), nullptr)), nullptr);
    EXPECT_EQ(error_text().rfind("MemoryError", 0), 0u);
    EXPECT_EQ((setter_entry<set_throws>(self.get(), Py_None, nullptr)), -1);
    EXPECT_EQ(error_text(), "RuntimeError: too long");
    EXPECT_EQ((setter_entry<set_reports>(self.get(), Py_None, nullptr)), -1);
    EXPECT_EQ(error_text(), "RuntimeError: rejected");
}

TEST(HeldReferences, ReleasedFromAThreadWithoutTheLock) {
    PyRef value(eval("object()"));
    // Only the change from this baseline is compared: the native record and the model each add one
    // reference.
    const Py_ssize_t count = Py_REFCNT(value.get());
    auto native = make_py_native(value.get());
    auto model = make_orvix_base_model(value.get());
    EXPECT_EQ(Py_REFCNT(value.get()), count + 2);
    // The lock is released because this thread waits in join; if it kept the lock, a worker that
    // needs it would wait forever.
    Py_BEGIN_ALLOW_THREADS
    std::thread([&] {
        // Dropping the holder lowers a Python reference count, which requires the lock. This
        // thread does not hold it, so the release has to see to that itself.
        native.reset();
        model.reset();
    }).join();
    // The lock is held again before the count is read, and join has already ended the worker, so
    // both references must be gone by then.
    Py_END_ALLOW_THREADS
    EXPECT_EQ(Py_REFCNT(value.get()), count);
}
