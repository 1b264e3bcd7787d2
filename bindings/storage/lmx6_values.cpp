// Tagged Python values of version-6 files, the class part of Python models stored there, and the
// decoder of the byte images that older releases made of single Python values.

#include "bindings/storage/lmx6_values.h"

#include <array>
#include <string>

#include "bindings/base/guard.h"
#include "bindings/base/module_state.h"
#include "bindings/base/python_holder.h"
#include "bindings/base/type_registry.h"
#include "bindings/circuit/model.h"
#include "bindings/circuit/parametric_data.h"
#include "bindings/circuit/random_variable.h"
#include "bindings/circuit/update_kwargs.h"
#include "bindings/technology/orvix.h"
#include "base/expression.h"
#include "base/script_hooks.h"
#include "storage/lmx6_stream.h"
#include "technology/technology.h"

namespace lumo::py {

namespace {

// The numbers are the tag bytes found in files, so an existing one must keep its value; a new kind
// of value needs a new number here and a case in read_value.
enum ValueTag : uint8_t {
    NoneTag = 0,
    BoolTag = 1,
    IntegerTag = 2,
    FloatTag = 3,
    ComplexTag = 4,
    TextTag = 5,
    BytesTag = 6,
    DictTag = 7,
    TupleTag = 8,
    ListTag = 9,
    ObjectTag = 10,
    OrvixModelTag = 11,
    RandomVariableTag = 12,
    ExpressionTag = 13,
    PatternTag = 14,
};

const char* const INVALID_DATA = "Unrecognized parametric component data type: invalid or corrupted file.";

// Null with RuntimeError "File input error." when the input has failed (a read past the end, or a count
// larger than the bytes left).
bool input_checked(Lmx6Stream& stream) {
    if (stream.input_ok()) return true;
    PyErr_SetString(PyExc_RuntimeError, LMX6_INPUT_ERROR);
    return false;
}

// The Python object of a stored object read as its type number; null with a Python exception.
PyObject* stored_object_to_python(Lmx6Type type, const std::shared_ptr<void>& object) {
    switch (type) {
        case Lmx6Type::Model: return model_to_python(std::static_pointer_cast<Model>(object));
        case Lmx6Type::Medium: {
            // The void pointer has to become a Medium again before dynamic_cast can be applied,
            // since a dynamic cast needs a polymorphic class to start from.
            auto* model = dynamic_cast<OrvixBaseModel*>(static_cast<Medium*>(object.get()));
            if (!model) {
                PyErr_SetString(PyExc_RuntimeError, "Missing base model.");
                return nullptr;
            }
            return model->model(true);
        }
        default: break;
    }
    // Types without a case above go through their BaseType object. A null core, or a conversion
    // that sets no exception, ends in the TypeError below; an exception already pending is kept.
    std::shared_ptr<BaseType> core = lmx6_base_object(type, object);
    PyObject* result = core ? to_python(std::move(core)) : nullptr;
    if (!result && !PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "Unrecognized object type: invalid or corrupted file.");
    return result;
}

PyObject* read_stored_object(Lmx6Stream& stream) {
    const uint8_t type = stream.read_byte();
    if (!input_checked(stream)) return nullptr;
    // Only the numbers 1 to 19 other than ElectricalSpec may reach the cast and read_reference: a
    // byte of 0 or 20 ends here with TypeError.
    if (type < 1 || type > 19 || type == uint8_t(Lmx6Type::ElectricalSpec)) {
        PyErr_SetString(PyExc_TypeError, "Unrecognized object type: invalid or corrupted file.");
        return nullptr;
    }
    ErrorHandler error;
    std::shared_ptr<void> object = stream.read_reference(Lmx6Type(type), error);
    if (raise_errors(error)) return nullptr;
    // A record marked absent stands for no object.
    if (!object) Py_RETURN_NONE;
    return stored_object_to_python(Lmx6Type(type), object);
}

// Reads a length and that many bytes, and has the medium in script_hooks build a model from them.
// The prototype must therefore be installed before such a value is read, and the result passes to
// Python only if it is an OrvixBaseModel.
PyObject* read_orvix_model(Lmx6Stream& stream) {
    const std::string bytes = stream.read_raw(stream.read_varint());
    if (!input_checked(stream)) return nullptr;
    const std::shared_ptr<Medium>& prototype = script_hooks().medium;
    if (!prototype) {
        PyErr_SetString(PyExc_RuntimeError, "Missing base model.");
        return nullptr;
    }
    const std::vector<uint8_t> data(bytes.begin(), bytes.end());
    // Files before format version 4 store the model's JSON value as CBOR.
    ErrorHandler error;
    std::shared_ptr<Medium> medium =
        stream.version >= 4 ? prototype->from_bytes(data, error) : prototype->from_cbor(data, error);
    if (raise_errors(error)) return nullptr;
    if (!medium) {
        PyErr_SetString(PyExc_RuntimeError, "Missing base model.");
        return nullptr;
    }
    auto* model = dynamic_cast<OrvixBaseModel*>(medium.get());
    if (!model) {
        PyErr_SetString(PyExc_RuntimeError, "Missing base model.");
        return nullptr;
    }
    return model->model(true);
}

// Layout: a kind byte, then three tagged values for name, spec and value in that order. Each goes
// back through read_lmx6_python_value, so it may itself be a container or another random variable.
PyObject* read_random_variable(Lmx6Stream& stream) {
    const uint8_t kind = stream.read_byte();
    if (!input_checked(stream)) return nullptr;
    // Discrete is taken as the highest kind, so a kind numbered after it is refused until this
    // bound moves.
    if (kind > uint8_t(RandomVariableKind::Discrete)) {
        PyErr_SetString(PyExc_RuntimeError, INVALID_DATA);
        return nullptr;
    }
    auto variable = make_py_random_variable();
    variable->kind = RandomVariableKind(kind);
    for (PyObject** slot : {&variable->name, &variable->spec, &variable->value}) {
        PyObject* part = read_lmx6_python_value(stream);
        if (!part) return nullptr;
        *slot = part;
    }
    return random_variable_to_python(std::move(variable));
}

PyObject* read_expression(Lmx6Stream& stream) {
    ErrorHandler error;
    std::shared_ptr<Expression> expression = read_lmx6_expression(stream, error);
    // The reader may return null without recording an error; one is recorded here so that
    // raise_errors raises, instead of a null expression reaching to_python.
    if (!expression && error.ok()) error.set_error(LMX6_INPUT_ERROR);
    if (raise_errors(error)) return nullptr;
    return to_python(std::move(expression));
}

// The stored tuple holds the positional arguments for re_compile, so the pattern is compiled anew
// on loading rather than restored from a compiled form.
PyObject* read_pattern(Lmx6Stream& stream) {
    PyRef arguments(read_lmx6_python_tuple(stream));
    if (!arguments) return nullptr;
    PyObject* compile = module_state().re_compile;
    if (!compile) {
        PyErr_SetString(PyExc_RuntimeError, "Regular expression module not available.");
        return nullptr;
    }
    return PyObject_Call(compile, arguments.get(), nullptr);
}

// Reads a count, then key and value in turn. A key that occurs twice keeps the later value, and
// one that cannot be hashed, such as a list, fails in PyDict_SetItem with TypeError.
PyObject* read_dict(Lmx6Stream& stream) {
    // An item takes at least two bytes (two tags).
    const uint64_t count = stream.read_count(2);
    if (!input_checked(stream)) return nullptr;
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    for (uint64_t i = 0; i < count; i++) {
        PyRef key(read_lmx6_python_value(stream));
        if (!key) return nullptr;
        PyRef value(read_lmx6_python_value(stream));
        if (!value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
    }
    return dict.release();
}

// A count, then that many values, into a new list or tuple made by `make(count)`; `put` stores each value.
template <class Make, class Put>
PyObject* read_items(Lmx6Stream& stream, Make make, Put put) {
    // A value takes at least one byte, its tag, hence the 1: a count beyond the bytes left fails
    // here, before make allocates room for it.
    const uint64_t count = stream.read_count(1);
    if (!input_checked(stream)) return nullptr;
    // Slots not yet filled are null, which the deallocation of a list or tuple accepts, so an
    // early return below can simply drop items.
    PyRef items(make(Py_ssize_t(count)));
    if (!items) return nullptr;
    for (uint64_t i = 0; i < count; i++) {
        PyObject* item = read_lmx6_python_value(stream);
        if (!item) return nullptr;
        put(items.get(), Py_ssize_t(i), item);
    }
    return items.release();
}

// PyList_SET_ITEM steals the reference, so read_items does not release the item. After tag 9, a
// count of 2 and the bytes 0, 1, 1 give [None, True]: tag 0 takes no further byte, tag 1 takes
// one.
PyObject* read_list(Lmx6Stream& stream) {
    return read_items(stream, PyList_New,
                      [](PyObject* list, Py_ssize_t i, PyObject* item) { PyList_SET_ITEM(list, i, item); });
}

// A length, then that many bytes as str (UTF-8) or bytes; decoded in place when they are buffered.
PyObject* read_text(Lmx6Stream& stream, bool as_bytes) {
    const uint64_t length = stream.read_varint();
    if (!input_checked(stream)) return nullptr;
    ByteCursor& in = stream.input();
    const char* data = nullptr;
    // Declared outside the branch below because data may point into it until the Python object has
    // been built.
    std::string copy;
    // take is asked only for what is already buffered; a longer length, or a null from take, goes
    // through read_raw, where the bytes may still run out.
    if (length <= in.remaining()) data = reinterpret_cast<const char*>(in.take(std::size_t(length)));
    if (!data) {
        copy = stream.read_raw(length);
        if (!input_checked(stream)) return nullptr;
        data = copy.data();
    }
    return as_bytes ? PyBytes_FromStringAndSize(data, Py_ssize_t(length))
                    : PyUnicode_DecodeUTF8(data, Py_ssize_t(length), "strict");
}

// Decodes what follows the tag. Scalars are checked with input_checked before an object is made,
// so that a read past the end does not pass for a value.
PyObject* read_value(Lmx6Stream& stream, uint8_t tag) {
    switch (tag) {
        case NoneTag: Py_RETURN_NONE;
        case BoolTag: {
            const bool value = stream.read_byte() != 0;
            if (!input_checked(stream)) return nullptr;
            return PyBool_FromLong(value);
        }
        case IntegerTag: {
            const int64_t value = stream.read_svarint();
            if (!input_checked(stream)) return nullptr;
            return PyLong_FromLongLong(value);
        }
        case FloatTag: {
            const double value = stream.read_double();
            if (!input_checked(stream)) return nullptr;
            return PyFloat_FromDouble(value);
        }
        case ComplexTag: {
            // Two statements fix the order, real before imaginary; as arguments of one call the
            // reads could run in either order.
            const double real = stream.read_double();
            const double imag = stream.read_double();
            if (!input_checked(stream)) return nullptr;
            return PyComplex_FromDoubles(real, imag);
        }
        case TextTag: return read_text(stream, false);
        case BytesTag: return read_text(stream, true);
        case DictTag: return read_dict(stream);
        case TupleTag: return read_lmx6_python_tuple(stream);
        case ListTag: return read_list(stream);
        case ObjectTag: return read_stored_object(stream);
        case OrvixModelTag: return read_orvix_model(stream);
        case RandomVariableTag: return read_random_variable(stream);
        case ExpressionTag: return read_expression(stream);
        case PatternTag: return read_pattern(stream);
        default: break;
    }
    PyErr_SetString(PyExc_RuntimeError, INVALID_DATA);
    return nullptr;
}

}  // namespace

// Values at every level enter here, as the container readers call back for each element. For
// [[None]] three levels are held at the deepest point: one each for the outer list, the inner list
// and None.
PyObject* read_lmx6_python_value(Lmx6Stream& stream) {
    const uint8_t tag = stream.read_byte();
    if (!input_checked(stream)) return nullptr;
    // Containers and stored objects nest values in values: the depth is bounded with the records'.
    if (!stream.try_enter()) {
        PyErr_SetString(PyExc_RuntimeError, LMX6_TOO_DEEP);
        return nullptr;
    }
    PyObject* value = read_value(stream, tag);
    // read_value reports failure by returning null, so the level is given back in that case too.
    stream.leave();
    return value;
}

// Expects the tag to be read already and enters no level: it serves TupleTag and the arguments of
// a pattern, where the enclosing value has entered one.
PyObject* read_lmx6_python_tuple(Lmx6Stream& stream) {
    return read_items(stream, PyTuple_New,
                      [](PyObject* tuple, Py_ssize_t i, PyObject* item) { PyTuple_SET_ITEM(tuple, i, item); });
}

namespace {

// Fills function, kwargs and random_variables from three values in that order. None becomes a null
// slot and so does a failed value, so only the pending exception tells them apart.
std::shared_ptr<ParametricData> parametric_data_from_values(Lmx6Stream& stream) {
    auto result = std::make_shared<PyParametricData>();
    for (PyObject** slot : {&result->function, &result->kwargs, &result->random_variables}) {
        // A value that cannot be decoded stays absent; its exception is raised by the caller.
        PyObject* value = read_lmx6_python_value(stream);
        if (value == Py_None) {
            Py_DECREF(value);
            value = nullptr;
        }
        *slot = value;
        // Stops at the first failure: reading on would call into Python with an exception pending,
        // from a position that may no longer be the start of a value.
        if (!value && PyErr_Occurred()) break;
    }
    return result;
}

// Technology, component and model updates and S-matrix arguments, in stored order; a value that is not a
// dict (None) leaves its member empty.
std::shared_ptr<UpdateKwargs> update_kwargs_from_values(Lmx6Stream& stream) {
    // values owns the four objects while dicts only borrows from it, so values has to outlive the
    // construction of PyUpdateKwargs.
    std::array<PyRef, 4> values;
    std::array<PyObject*, PyUpdateKwargs::COUNT> dicts{};
    bool any = false;
    for (std::size_t i = 0; i < values.size(); i++) {
        values[i].reset(read_lmx6_python_value(stream));
        // A null return here comes with an exception pending; the one after the loop comes without
        // and means that there is nothing to update.
        if (!values[i]) return nullptr;
        if (PyDict_Check(values[i].get())) {
            dicts[i] = values[i].get();
            any = true;
        }
    }
    if (!any) return nullptr;
    return std::make_shared<PyUpdateKwargs>(dicts);
}

// Reads a class name and a payload, each behind its length, looks the class up in model_registry
// and passes the payload to its _from_lmx6_bytes. Both parts are consumed before the class is
// called, and each null return leaves an exception set.
std::shared_ptr<Model> model_from_registry(Lmx6Stream& stream) {
    const std::string name = stream.read_raw(stream.read_varint());
    const std::string payload = stream.read_raw(stream.read_varint());
    if (!stream.input_ok()) {
        PyErr_SetString(PyExc_RuntimeError, "Error reading input data.");
        return nullptr;
    }
    PyObject* registry = module_state().model_registry;
    if (!registry || !PyDict_Check(registry)) {
        PyErr_SetString(PyExc_RuntimeError, "Model class registry is not a dictionary.");
        return nullptr;
    }
    PyRef key(PyUnicode_DecodeUTF8(name.data(), Py_ssize_t(name.size()), "strict"));
    if (!key) return nullptr;
    // Null without an exception means that the name is not registered; null with one is a failed
    // lookup, whose exception is kept. The reference is borrowed.
    PyObject* model_class = PyDict_GetItemWithError(registry, key.get());
    if (!model_class) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_RuntimeError, ("Model class '" + name +
                                                 "' not found in register: use the 'register_model_class' function "
                                                 "to register the class before loading a lmx file.")
                                                    .c_str());
        return nullptr;
    }
    PyRef method(PyObject_GetAttrString(model_class, "_from_lmx6_bytes"));
    if (!method) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
        PyErr_Clear();
        PyErr_Format(PyExc_AttributeError, "Unable to get method '_from_lmx6_bytes' from class '%s'.", name.c_str());
        return nullptr;
    }
    if (!PyCallable_Check(method.get())) {
        PyErr_Format(PyExc_AttributeError, "Attribute '_from_lmx6_bytes' from class '%s' must be callable.",
                     name.c_str());
        return nullptr;
    }
    PyRef bytes(PyBytes_FromStringAndSize(payload.data(), Py_ssize_t(payload.size())));
    if (!bytes) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Unable to build bytes object from loaded data.");
        return nullptr;
    }
    // The method is fetched from the class and gets the bytes as its only argument, so it has to
    // be a class or static method; a plain instance method would receive them as self.
    PyRef result(PyObject_CallOneArg(method.get(), bytes.get()));
    if (!result) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_RuntimeError,
                            ("Unable to build model from byte representation for class '" + name + "'.").c_str());
        return nullptr;
    }
    std::shared_ptr<Model> model = is_model(result.get()) ? model_from_python(result.get()) : nullptr;
    if (!model)
        PyErr_SetString(PyExc_RuntimeError,
                        ("Object created by '" + name + "._from_lmx6_bytes' must be an instance of 'Model'.").c_str());
    return model;
}

}  // namespace

// The stream's readers call these with the interpreter lock released (load_lmx): each takes it.
std::shared_ptr<ParametricData> read_lmx6_python_parametric_data(Lmx6Stream& stream, ErrorHandler& error) {
    // The decoder makes and releases Python objects, so the lock is held until captured has
    // returned. It is given error because the decoder reports by Python exception while the
    // stream's readers look at an ErrorHandler.
    InterpreterLock lock;
    return captured(error, [&] { return parametric_data_from_values(stream); });
}

std::shared_ptr<UpdateKwargs> read_lmx6_python_update_kwargs(Lmx6Stream& stream, ErrorHandler& error) {
    InterpreterLock lock;
    // Null without an error is an ordinary result here: none of the four values was a dict.
    return captured(error, [&] { return update_kwargs_from_values(stream); });
}

std::shared_ptr<Model> read_lmx6_python_model(Lmx6Stream& stream, ErrorHandler& error) {
    InterpreterLock lock;
    return captured(error, [&] { return model_from_registry(stream); });
}

// Opens the image as a complete file in memory and takes one value out of it: exactly one
// technology must load, and its parametric kwargs must hold the value under a fixed key. An image
// that loads but has another shape ends in the RuntimeError at the bottom.
PyObject* lmx6_from_bytes_function(PyObject*, PyObject* args) {
    if (PyTuple_GET_SIZE(args) != 1) return fail_with(PyExc_RuntimeError, "Exactly 1 positional argument expected.");
    PyObject* image = PyTuple_GET_ITEM(args, 0);
    if (!PyBytes_Check(image)) {
        PyErr_SetString(PyExc_TypeError, "Object to convert must be a bytes instance.");
        return nullptr;
    }
    ErrorHandler error;
    auto source = std::make_shared<MemorySource>(std::string(PyBytes_AS_STRING(image), PyBytes_GET_SIZE(image)));
    Lmx6Stream stream(std::move(source), error);
    if (raise_errors(error)) return nullptr;
    error = ErrorHandler();
    const std::vector<std::shared_ptr<Technology>> technologies = stream.load_technologies(true, error);
    if (raise_errors(error)) return nullptr;
    if (technologies.size() == 1) {
        // The cast gives null for absent data as well as for data of another class, so both fall
        // through to the final error.
        auto* data = dynamic_cast<PyParametricData*>(technologies[0]->parametric_data.get());
        if (data && data->kwargs && PyDict_Check(data->kwargs)) {
            PyRef key(PyUnicode_FromStringAndSize("", 0));
            if (!key) return nullptr;
            PyObject* value = PyDict_GetItemWithError(data->kwargs, key.get());
            if (value) {
                // The lookup only lends a reference held by kwargs, which may go away with
                // technologies on return; the caller needs one of its own.
                Py_INCREF(value);
                return value;
            }
            if (PyErr_Occurred()) return nullptr;
        }
    }
    PyErr_SetString(PyExc_RuntimeError, "Invalid byte-representation for Python object.");
    return nullptr;
}

}  // namespace lumo::py
