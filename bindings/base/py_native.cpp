/*
 * Turns Python values into serialised form and back, for native bytes and for JSON. ValueWalk
 * sorts a Python object into a kind and hands it part by part to a writer, which decides the
 * format; PythonBuilder takes the parts a reader hands over and assembles Python objects on a
 * stack of open containers. The PyNative methods set up one writer or builder per call. Failure
 * travels as false or null, and a pending Python error also counts as failure, so calls that only
 * leave an exception behind are still noticed.
 */
#include "bindings/base/py_native.h"

#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/native_reader.h"
#include "base/native_values.h"
#include "base/native_writer.h"
#include "base/script_hooks.h"
#include "base/text_encoding.h"
#include "base/properties.h"
#include "storage/lmx_stream.h"
#include "storage/native_writers.h"
#include "storage/json_records.h"
#include "storage/records.h"
#include "storage/store.h"
#include "bindings/base/config.h"
#include "bindings/base/guard.h"
#include "bindings/base/module_state.h"
#include "bindings/base/python_holder.h"
#include "bindings/base/type_registry.h"
#include "bindings/circuit/model.h"
#include "bindings/circuit/time_stepper.h"
#include "bindings/technology/orvix.h"

namespace lumo::py {

namespace {

const char* const UNSUPPORTED_PARAMETER =
    "Parameter type not supported for serialization: %R. Parametric components must only use the following as "
    "parameters: None, bool, int, float, complex, str, bytes, tuple, list, dict, re.Pattern, most lumora objects, "
    "and orvix objects. Sequence-like types are converted to lists.";

const char* const TOO_LONG = "Value of %zu bytes too long for serialization (at most 4294967295).";

bool is_regex(PyObject* o) {
    // Without the pattern type nothing counts as a regular expression. An instance check that
    // raises counts as no match here; the error stays pending and makes ValueWalk::value fail at
    // the end.
    return module_state().re_pattern_type && PyObject_IsInstance(o, module_state().re_pattern_type) == 1;
}

// The pattern text and flags of a compiled regular expression; a pattern that is no str is not supported.
bool regex_parts(PyObject* o, std::string& pattern, int64_t& flags) {
    PyRef text(PyObject_GetAttrString(o, "pattern"));
    if (!text) return false;
    PyRef flag_value(PyObject_GetAttrString(o, "flags"));
    if (!flag_value) return false;
    if (!PyUnicode_Check(text.get())) return fail_with_format(PyExc_TypeError, UNSUPPORTED_PARAMETER, o);
    if (!python_to_utf8(text.get(), pattern)) return false;
    flags = PyLong_AsLongLong(flag_value.get());
    return !(flags == -1 && PyErr_Occurred());
}

// The value of a number that is no int, float or complex: a complex number when it has __complex__, otherwise
// its integer when it has one and its float value (if any) equals it, otherwise its float value; TypeError for
// a number that has neither.
bool number_value(PyObject* o, lumo::NativeNumber& number) {
    if (PyObject_HasAttrString(o, "__complex__")) {
        const Py_complex c = PyComplex_AsCComplex(o);
        number = {lumo::NativeNumber::Complex, 0, c.real, c.imag};
        return !PyErr_Occurred();
    }
    const double real = PyFloat_AsDouble(o);
    const bool has_float = !(real == -1.0 && PyErr_Occurred());
    // A failed float conversion means the number has no float value, not that serialising failed,
    // so the error is dropped before the integer is tried. The same holds for the integer below.
    PyErr_Clear();
    PyRef integer(PyNumber_Long(o));
    PyErr_Clear();
    if (!has_float && !integer)
        return fail_with_format(PyExc_TypeError, "Numeric type not supported for serialization: %R.", o);
    int64_t value = 0;
    // An integer part beyond 64 bits fails with OverflowError even when a float value exists.
    if (integer && (value = PyLong_AsLongLong(integer.get())) == -1 && PyErr_Occurred()) return false;
    number = lumo::native_number_of(has_float, real, integer ? &value : nullptr);
    return true;
}

// One Python value handed to a writer part by part: the same classification for native bytes and for JSON.
class ValueWalk {
public:
    explicit ValueWalk(lumo::NativeWriter& out) : out_(out) {}

    // A null object is accepted and written as None by inner(). An int too big for 64 bits is
    // refused by scalar() without an error and goes on to inner(), which raises OverflowError.
    bool value(PyObject* o) {
        // Exact ints and floats first: they run no Python code and nest nothing.
        if (lumo::NativeNumber n; o && scalar(o, n)) {
            out_.number(n);
            return true;
        }
        // Containers that hold themselves end here with RecursionError instead of recursing forever.
        if (Py_EnterRecursiveCall(" while serializing a value")) return false;
        // A check in inner() can leave an exception behind while the walk goes on to succeed, so
        // the pending error is tested too. The leave call must follow on both outcomes to keep the
        // recursion count balanced.
        const bool ok = inner(o) && !PyErr_Occurred();
        Py_LeaveRecursiveCall();
        return ok;
    }

private:
    using Container = lumo::NativeContainer;
    static constexpr std::size_t RUN = 64;

    // An exact int within 64 bits or an exact float.
    static bool scalar(PyObject* o, lumo::NativeNumber& number) {
        // The exact check keeps True and False out, so they are written as booleans. On overflow
        // the call sets the flag and raises nothing.
        if (PyLong_CheckExact(o)) {
            int overflow = 0;
            number = {lumo::NativeNumber::Integer, PyLong_AsLongLongAndOverflow(o, &overflow)};
            return overflow == 0;
        }
        if (!PyFloat_CheckExact(o)) return false;
        number = {lumo::NativeNumber::Float, 0, PyFloat_AS_DOUBLE(o)};
        return true;
    }

    // Hands over the leading scalars of the items a block at a time; the number handed over.
    Py_ssize_t scalar_run(PyObject* const* items, Py_ssize_t count) {
        // `used` counts the filled slots of run_ and returns to 0 after a full block, so the index
        // stays below RUN. 150 leading floats go out as blocks of 64, 64 and 22. The first item
        // that is no scalar stops the loop and is left to the caller.
        Py_ssize_t i = 0;
        std::size_t used = 0;
        for (; i < count && scalar(items[i], run_[used]); i++) {
            if (++used < RUN) continue;
            out_.scalars(run_, used);
            used = 0;
        }
        if (used) out_.scalars(run_, used);
        return i;
    }

    // The items must stay alive and in place until the end, which a tuple held by the caller
    // ensures. For 1, 2, "a", 3 the first run takes 1 and 2, value() writes "a", the second run
    // takes 3; `i` is then 4 and nothing is left to write.
    bool members(Container kind, PyObject* const* items, Py_ssize_t count) {
        out_.begin(kind, static_cast<uint64_t>(count));
        for (Py_ssize_t i = 0; i < count; i++) {
            i += scalar_run(items + i, count - i);
            if (i < count && !value(items[i])) return false;
        }
        out_.end();
        return true;
    }

    // A member's serialisation may run Python code that changes the list: each item is held while it is
    // written, and a list whose size changes fails where its count is written already.
    bool list(PyObject* o) {
        // When the writer does not put counts first, a tuple copy is taken, so changes to the list
        // during the walk cannot disturb it.
        if (!out_.counts_first()) {
            PyRef items(PySequence_Tuple(o));
            return items && members(Container::list, &PyTuple_GET_ITEM(items.get(), 0), PyTuple_GET_SIZE(items.get()));
        }
        const Py_ssize_t count = PyList_GET_SIZE(o);
        out_.begin(Container::list, static_cast<uint64_t>(count));
        for (Py_ssize_t i = 0; i < count; i++) {
            // Checked before each access because the previous item may have run Python code that
            // shrank the list; reading at `i` could then go past its end. The item array can also
            // move, so its address is taken afresh in each round.
            if (PyList_GET_SIZE(o) != count)
                return fail_with(PyExc_RuntimeError, "List changed size during serialization.");
            i += scalar_run(&PyList_GET_ITEM(o, i), count - i);
            if (i == count) break;
            PyRef item(Py_NewRef(PyList_GET_ITEM(o, i)));
            if (!value(item.get())) return false;
        }
        out_.end();
        return true;
    }

    bool dict(PyObject* o) {
        // PyDict_Items makes a separate list of pairs that owns its keys and values, so code run
        // by a member cannot upset the walk as it could with PyDict_Next. The count is that of the
        // pairs, and a key is written just before its value.
        PyRef entries(PyDict_Items(o));
        if (!entries) return false;
        const Py_ssize_t count = PyList_GET_SIZE(entries.get());
        out_.begin(Container::dict, static_cast<uint64_t>(count));
        for (Py_ssize_t i = 0; i < count; i++) {
            PyObject* pair = PyList_GET_ITEM(entries.get(), i);
            if (!value(PyTuple_GET_ITEM(pair, 0)) || !value(PyTuple_GET_ITEM(pair, 1))) return false;
        }
        out_.end();
        return true;
    }

    // Any other sequence, item by item.
    bool sequence(PyObject* o) {
        // The length is read once; an item that cannot be fetched later ends the walk with
        // Python's error. The type is not kept: the value is written as a list.
        const Py_ssize_t count = PySequence_Size(o);
        if (count < 0) return false;
        out_.begin(Container::list, static_cast<uint64_t>(count));
        for (Py_ssize_t i = 0; i < count; i++) {
            PyRef item(PySequence_GetItem(o, i));
            if (!item || !value(item.get())) return false;
        }
        out_.end();
        return true;
    }

    bool done(lumo::NativeWrite result, PyObject* o) {
        if (result == lumo::NativeWrite::unsupported) PyErr_Format(PyExc_TypeError, UNSUPPORTED_PARAMETER, o);
        if (result == lumo::NativeWrite::too_long) PyErr_Format(PyExc_OverflowError, TOO_LONG, out_.long_size);
        return result == lumo::NativeWrite::written;
    }

    bool number(const lumo::NativeNumber& n) {
        out_.number(n);
        return true;
    }

    // The order of the tests matters. Specific types come before the general sequence and number
    // protocols: str, bytes, tuple and list would also pass the sequence check and lose their type
    // there.
    bool inner(PyObject* o) {
        using N = lumo::NativeNumber;
        if (!o || o == Py_None) {
            out_.none();
            return true;
        }
        // bool is a subclass of int, so it has to be tested first or True would be written as 1.
        if (PyBool_Check(o)) {
            out_.boolean(o == Py_True);
            return true;
        }
        if (PyLong_Check(o)) {
            const long long integer = PyLong_AsLongLong(o);
            return !(integer == -1 && PyErr_Occurred()) && number({N::Integer, integer});
        }
        if (PyFloat_Check(o)) return number({N::Float, 0, PyFloat_AS_DOUBLE(o)});
        if (PyComplex_Check(o)) return number({N::Complex, 0, PyComplex_RealAsDouble(o), PyComplex_ImagAsDouble(o)});
        if (PyUnicode_Check(o)) {
            Py_ssize_t size = 0;
            const char* data = PyUnicode_AsUTF8AndSize(o, &size);
            return data && done(out_.text({data, static_cast<std::size_t>(size)}, false), o);
        }
        if (PyBytes_Check(o))
            return done(out_.text({PyBytes_AS_STRING(o), static_cast<std::size_t>(PyBytes_GET_SIZE(o))}, true), o);
        if (PyTuple_Check(o)) return members(Container::tuple, &PyTuple_GET_ITEM(o, 0), PyTuple_GET_SIZE(o));
        if (PyList_Check(o)) return list(o);
        if (PyDict_Check(o)) return dict(o);
        // A writer that keeps no sets refuses them. Otherwise the set is copied into a tuple,
        // because members() needs an array of items.
        if (PySet_Check(o)) {
            if (!out_.keeps(Container::set)) return done(lumo::NativeWrite::unsupported, o);
            PyRef items(PySequence_Tuple(o));
            return items && members(Container::set, &PyTuple_GET_ITEM(items.get(), 0), PyTuple_GET_SIZE(items.get()));
        }
        if (PyObject_TypeCheck(o, &python_type<Properties>()))
            return done(out_.properties(shared_core_of<Properties>(o)), o);
        const lumo::RecordFunctions* functions = nullptr;
        if (auto core = registered_core(o, functions)) return done(out_.object(core), o);
        if (is_orvix_model(o)) return done(out_.medium(*make_orvix_base_model(o)), o);
        if (is_regex(o)) {
            std::string pattern;
            int64_t flags = 0;
            return regex_parts(o, pattern, flags) && done(out_.regex(pattern, flags), o);
        }
        // An object that is both a sequence and a number, such as a numpy array, is written item
        // by item because this test comes first.
        if (PySequence_Check(o)) return sequence(o);
        N other;
        if (PyNumber_Check(o)) return number_value(o, other) && number(other);
        PyErr_Format(PyExc_TypeError, UNSUPPORTED_PARAMETER, o);
        return false;
    }

    lumo::NativeWriter& out_;
    lumo::NativeNumber run_[RUN];
};

void unrecognized() {
    raise_in_context(PyExc_RuntimeError, "Unrecognized serialized data type: invalid or corrupted file.");
}

// The value of one step, or the "Unrecognized" RuntimeError (with the failed call's error as context).
PyObject* step(PyObject* value) {
    if (!value) unrecognized();
    return value;
}

// Python values built from what the readers of native bytes and JSON hand over.
class PythonBuilder final : public lumo::NativeBuilder {
public:
    // Reading native bytes of a stream, or JSON (of a store, if any).
    PythonBuilder(lumo::LmxStream* stream, lumo::Store* store, lumo::ErrorHandler& error)
        : stream_(stream), store_(store), error_(error) {}

    // Hands ownership of the finished value to the caller, so a second call returns null.
    PyObject* result() { return result_.release(); }

    // The readers use no stack per level, and an interpreter that checks the C stack left rather than counting
    // calls would never refuse: the levels are counted here too, up to the interpreter's recursion limit.
    bool enter() override {
        if (Py_EnterRecursiveCall(" while reading a serialized value")) return false;
        if (++depth_ > Py_GetRecursionLimit()) {
            leave();
            PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while reading a serialized value");
            return false;
        }
        return true;
    }
    void leave() override {
        depth_--;
        Py_LeaveRecursiveCall();
    }
    bool none() override { return add(Py_NewRef(Py_None)); }
    bool boolean(bool flag) override { return add(PyBool_FromLong(flag)); }
    bool integer(int64_t value) override { return add(step(PyLong_FromLongLong(value))); }
    bool real(double value) override { return add(step(PyFloat_FromDouble(value))); }
    bool complex(double real, double imag) override { return add(step(PyComplex_FromDoubles(real, imag))); }
    // The values of a run nest nothing: their level is checked once.
    bool scalars(const lumo::NativeNumber* numbers, std::size_t count) override {
        if (!enter()) return false;
        leave();
        for (std::size_t i = 0; i < count; i++) {
            const lumo::NativeNumber& n = numbers[i];
            if (!add(step(n.kind == lumo::NativeNumber::Integer ? PyLong_FromLongLong(n.integer)
                                                                : PyFloat_FromDouble(n.real))))
                return false;
        }
        return true;
    }
    // `bytes` picks the type to build. Decoding is strict: text that is not valid UTF-8 ends in
    // the Unrecognized error instead of being altered.
    bool text(std::string_view text, bool bytes) override {
        const auto size = static_cast<Py_ssize_t>(text.size());
        return add(step(bytes ? PyBytes_FromStringAndSize(text.data(), size)
                              : PyUnicode_DecodeUTF8(text.data(), size, "strict")));
    }
    // Tuples and sets are gathered in a list first, since a tuple cannot grow. The new container
    // is not linked to its parent yet; end() does that.
    bool begin(Container kind) override {
        PyRef container(kind == Container::dict ? PyDict_New() : PyList_New(0));
        if (!container) return false;
        open_.push_back({kind, std::move(container), PyRef()});
        return true;
    }
    bool end() override {
        // The container is popped before add(), so that it lands in the one around it, or becomes
        // the result when none is open. A set with an unhashable member makes PySet_New fail and
        // gives the Unrecognized error.
        Open done = std::move(open_.back());
        open_.pop_back();
        if (done.kind == Container::tuple) return add(PyList_AsTuple(done.container.get()));
        if (done.kind == Container::set) return add(step(PySet_New(done.container.get())));
        return add(done.container.release());
    }
    // A regular expression arrives in two calls: the pattern is kept here until regex() brings the
    // flags and compiles the two.
    bool pattern(std::string_view text) override {
        pattern_.reset(step(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict")));
        return bool(pattern_);
    }
    bool regex(int64_t flags) override {
        PyRef text(std::move(pattern_));
        if (!module_state().re_compile) return add(step(nullptr));
        return add(step(PyObject_CallFunction(module_state().re_compile, "OL", text.get(), static_cast<long long>(flags))));
    }
    bool package_model(const std::string& bytes) override {
        auto medium = OrvixBaseModel::from_serialized(bytes.data(), bytes.size(), true);
        return add(step(medium ? medium->model(true) : nullptr));
    }
    bool package_model(const nlohmann::json& form) override {
        // The package's failure becomes the context of the reader's own error.
        const auto& hook = lumo::script_hooks().medium;
        lumo::ErrorHandler package;
        auto medium = std::dynamic_pointer_cast<OrvixBaseModel>(hook ? hook->from_json(form, package) : nullptr);
        if (!medium) raise_errors(package);
        return add(step(medium ? medium->model(true) : nullptr));
    }
    // The type found at the offset selects the reader. Native and medium records are unwrapped to
    // the Python object they hold; other types go through the record functions. A reader that
    // fails returns false at once and keeps its own error, while a record that yields nothing
    // usable raises the Unrecognized error.
    bool object_at(uint64_t offset) override {
        const uint8_t type = stream_->type_at(offset);
        if (type == lumo::NativeType) {
            auto native = std::dynamic_pointer_cast<PyNative>(stream_->read_object<lumo::Native>(offset, true, nullptr, error_));
            return native && add(step(native->held() ? native->object(true) : nullptr));
        }
        if (type == lumo::MediumType) {
            auto medium = stream_->read_object<lumo::Medium>(offset, true, "Orvix base model", error_);
            if (!medium) return false;
            auto model = std::dynamic_pointer_cast<OrvixBaseModel>(medium);
            return add(step(model && model->held() ? model->model(true) : nullptr));
        }
        const lumo::RecordFunctions* functions = lumo::find_record_functions(type);
        if (!functions) return add(step(nullptr));
        auto object = functions->read_object(*stream_, offset, lumo::native_object_noun(type), error_);
        return object && add(step(to_python(std::move(object))));
    }
    // References to stored objects need a store, and just technologies and components may be
    // referenced; another stored type raises the Unrecognized error.
    bool stored_object(const std::string& identifier) override {
        if (!store_) return add(step(nullptr));
        const uint8_t stored = store_->stored_type(identifier, error_);
        if (stored != lumo::TechnologyType && stored != lumo::ComponentType) return add(step(nullptr));
        auto object = store_->get_object(identifier, stored, nullptr, error_);
        return object && add(step(to_python(std::move(object))));
    }
    std::shared_ptr<BaseType> read_object(const nlohmann::json& record, lumo::ErrorHandler& error) override {
        // Media are read by their own class and must turn out to be Orvix models, otherwise the
        // cast gives null. Other types go to the shared reader with the store.
        const int id = lumo::exact_json_type(record.at("type"));
        if (id == lumo::MediumType)
            return std::dynamic_pointer_cast<OrvixBaseModel>(lumo::Medium::from_json_record(record, error));
        return lumo::held_object_from_json(record, id, store_, geometry_context(), error);
    }
    bool object(std::shared_ptr<BaseType> object) override { return add(step(stored_to_python(std::move(object)))); }
    void unrecognized() override { py::unrecognized(); }

private:
    struct Open {
        Container kind;
        PyRef container;  // a list (also of a tuple or set being read) or a dict
        PyRef key;        // of a dict, once read and until its value is
    };

    // Places a new value (null: it could not be made, the error is raised) in the open container, or as the
    // result.
    bool add(PyObject* new_value) {
        PyRef value(new_value);
        if (!value) return false;
        if (open_.empty()) {
            result_ = std::move(value);
            return true;
        }
        Open& top = open_.back();
        if (top.kind != Container::dict) return PyList_Append(top.container.get(), value.get()) == 0;
        // A dict gets its parts in turn: for {"a": 1} the first call keeps "a" as the key, the
        // second stores 1 under it and leaves the key empty for the next pair.
        if (!top.key) {
            top.key = std::move(value);
            return true;
        }
        PyRef key(std::move(top.key));
        if (PyDict_SetItem(top.container.get(), key.get(), value.get()) == 0) return true;
        // In native bytes a key the dict refuses (unhashable) marks damaged data like any other bad value.
        if (stream_) py::unrecognized();
        return false;
    }

    lumo::LmxStream* stream_;
    lumo::Store* store_;
    lumo::ErrorHandler& error_;
    std::vector<Open> open_;
    int depth_ = 0;
    PyRef pattern_;
    PyRef result_;
};

PyObject* read_value(lumo::LmxStream& stream, lumo::ErrorHandler& error) {
    // A failed read drops the builder with its half-built containers, so nothing partial reaches
    // the caller.
    PythonBuilder builder(&stream, nullptr, error);
    return lumo::read_native_value(*stream.input, builder) ? builder.result() : nullptr;
}

using nlohmann::json;

PyObject* from_json_value(const json& value, lumo::Store* store, lumo::ErrorHandler& error) {
    PythonBuilder builder(nullptr, store, error);
    return lumo::native_value_from_json(value, builder, error) ? builder.result() : nullptr;
}

}  // namespace

// Null comes back without a Python error when the object is null or of a type with no conversion;
// a caller must supply the error, as step() does. Models and time steppers are tried after
// to_python, and type_id is checked first because the static casts rely on it.
PyObject* stored_to_python(std::shared_ptr<BaseType> object) {
    if (!object) return nullptr;
    PyObject* result = to_python(object);
    if (result || PyErr_Occurred()) return result;
    if (object->type_id == lumo::ModelType) return model_to_python(std::static_pointer_cast<lumo::Model>(object));
    if (object->type_id == lumo::TimeStepperType)
        return time_stepper_to_python(std::static_pointer_cast<lumo::TimeStepper>(object));
    return nullptr;
}

std::shared_ptr<BaseType> registered_core(PyObject* o, const lumo::RecordFunctions*& functions) {
    std::shared_ptr<BaseType> result;
    bool found = false;
    // The callback cannot stop the loop over the registered types, so `found` makes later types do
    // nothing and the first match wins. An object whose type has no record functions yields null
    // for both results, and no error is raised for it here.
    for_each_registered([&]<class E>() {
        if (found || !PyObject_TypeCheck(o, &python_type<typename E::Class>())) return;
        found = true;
        result = shared_core_of<BaseType>(o);
    });
    functions = result ? lumo::find_record_functions(result->type_id) : nullptr;
    return functions ? result : nullptr;
}

void raise_in_context(PyObject* exception_type, const char* message) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    // The pending error is made an instance before another is raised: that may call Python code.
    if (type) PyErr_NormalizeException(&type, &value, &traceback);
    if (value && traceback) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    PyErr_SetString(exception_type, message);
    if (!value) return;
    // PyErr_SetString may leave just a class and a message; the context can be set only on an
    // instance, so the new error is normalised too.
    PyObject *new_type, *new_value, *new_traceback;
    PyErr_Fetch(&new_type, &new_value, &new_traceback);
    PyErr_NormalizeException(&new_type, &new_value, &new_traceback);
    if (new_value)
        PyException_SetContext(new_value, value);  // steals value
    else
        Py_DECREF(value);
    PyErr_Restore(new_type, new_value, new_traceback);
}

bool write_counted_bytes(std::string& out, const char* data, std::size_t size) {
    if (lumo::write_counted(out, {data, size})) return true;
    PyErr_Format(PyExc_OverflowError, TOO_LONG, size);
    return false;
}

std::shared_ptr<lumo::Native> PyNative::make_string(const std::string& text, lumo::ErrorHandler& error) const {
    return captured(error, [&]() -> std::shared_ptr<lumo::Native> {
        PyRef value(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
        if (!value) return nullptr;
        return make_py_native(value.get());
    });
}

bool PyNative::write_lmx(lumo::LmxStream& stream, std::string& buffer, lumo::ErrorHandler& error) const {
    return captured(error, [&]() -> bool {
        lumo::LmxNativeWriter writer(stream, buffer, error);
        // A null held object is written as None.
        return ValueWalk(writer).value(held());
    });
}

std::shared_ptr<lumo::Native> PyNative::read_lmx(lumo::LmxStream& stream, lumo::ErrorHandler& error) const {
    return captured(error, [&]() -> std::shared_ptr<lumo::Native> {
        PyRef value(read_value(stream, error));
        // A value can come back with an error still pending; it is dropped then, the same as no
        // value.
        if (!value || PyErr_Occurred()) return nullptr;
        return make_py_native(value.get());
    });
}

std::shared_ptr<PyNative> make_py_native(PyObject* object) { return std::make_shared<PyNative>(object); }

// `out` is assigned only after the whole walk has succeeded, so a failure leaves it as it was.
bool PyNative::to_json(nlohmann::json& out, lumo::Store* store, lumo::ErrorHandler& error) const {
    return captured(error, [&]() -> bool {
        lumo::StoreNativeWriter writer(store, error);
        if (!ValueWalk(writer).value(held())) return false;
        out = std::move(writer.result());
        return true;
    });
}

std::shared_ptr<lumo::Native> PyNative::from_json(const nlohmann::json& json, lumo::Store* store,
                                                  lumo::ErrorHandler& error) const {
    return captured(error, [&]() -> std::shared_ptr<lumo::Native> {
        PyRef value(from_json_value(json, store, error));
        if (!value || PyErr_Occurred()) return nullptr;
        return make_py_native(value.get());
    });
}

PyObject* json_to_python(const nlohmann::json& value) {
    using nlohmann::json;
    switch (value.type()) {
        case json::value_t::null: Py_RETURN_NONE;
        case json::value_t::boolean: return PyBool_FromLong(value.get<bool>());
        case json::value_t::number_integer: return PyLong_FromLongLong(value.get<int64_t>());
        // A separate case keeps values above the signed range, such as 2^64 - 1, from turning
        // negative.
        case json::value_t::number_unsigned: return PyLong_FromUnsignedLongLong(value.get<uint64_t>());
        case json::value_t::number_float: return PyFloat_FromDouble(value.get<double>());
        case json::value_t::string: {
            const std::string& text = value.get_ref<const std::string&>();
            // Unlike the strict decoding in PythonBuilder, bytes that are not valid UTF-8 become
            // replacement characters here and the conversion goes on.
            return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
        }
        case json::value_t::array: {
            // The list starts with null slots that PyList_SET_ITEM fills, taking over the
            // reference. If an element fails, the list is released with the remaining slots still
            // null, which Python allows.
            PyRef list(PyList_New(static_cast<Py_ssize_t>(value.size())));
            if (!list) return nullptr;
            Py_ssize_t i = 0;
            for (const auto& element : value) {
                PyObject* item = json_to_python(element);
                if (!item) return nullptr;
                PyList_SET_ITEM(list.get(), i++, item);
            }
            return list.release();
        }
        case json::value_t::object: {
            PyRef dict(PyDict_New());
            if (!dict) return nullptr;
            for (const auto& [key, element] : value.items()) {
                // PyDict_SetItemString takes its own reference, unlike PyList_SET_ITEM above, so
                // this one has to be released by the PyRef.
                PyRef item(json_to_python(element));
                if (!item || PyDict_SetItemString(dict.get(), key.c_str(), item.get()) < 0) return nullptr;
            }
            return dict.release();
        }
        // Binary and discarded values end here.
        default:
            PyErr_SetString(PyExc_RuntimeError, "Unsupported JSON value.");
            return nullptr;
    }
}

}  // namespace lumo::py
