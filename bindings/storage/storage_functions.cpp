/*
 * Turns Python arguments into stream records and back, and publishes the entry points in the table
 * at the end. Saving opens a stream, passes the arguments one by one through write_python_object,
 * then closes the stream or discards it on failure. Loading opens the file with the interpreter
 * lock released, reads the configuration before the objects so that they are built on the geometry
 * in force, and then converts the records. Errors travel in two channels, the ErrorHandler
 * collector and the pending Python exception, so both matter before a result is returned.
 */
#include "bindings/storage/storage_functions.h"

#include <string>

#include "bindings/base/config.h"
#include "bindings/base/converters.h"
#include "bindings/storage/file_arguments.h"
#include "bindings/base/function_table.h"
#include "bindings/base/guard.h"
#include "bindings/base/py_native.h"
#include "bindings/base/type_registry.h"
#include "bindings/circuit/model.h"
#include "bindings/circuit/time_stepper.h"
#include "bindings/storage/lmx6_values.h"
#include "bindings/technology/orvix.h"
#include "design/component.h"
#include "storage/content_bytes.h"
#include "storage/lmx6_stream.h"
#include "storage/lmx_stream.h"
#include "storage/records.h"
#include "technology/technology.h"

namespace lumo::py {

namespace {

// Copies by length from an object that must be a bytes instance, since these macros do not check.
// The copy lets callers drop the Python reference and use the name while the interpreter lock is
// released.
std::string bytes_text(PyObject* bytes) { return std::string(PyBytes_AS_STRING(bytes), PyBytes_GET_SIZE(bytes)); }

template <class T>
PyObject* objects_to_list(const std::vector<std::shared_ptr<T>>& objects) {
    return list_of(objects, object_to_python);
}

// The noun of the reader's messages for an explicit entry.
const char* entry_noun(uint8_t type) {
    // A type without a noun yields null, which is not a refusal: read_python_object passes it on
    // to the record reader as it is.
    switch (type) {
        case PropertiesType: return "Properties";
        case NativeType: return "Native";
        case MediumType: return "Medium";
        case PortType: return "Port";
        case FiberPortType: return "FiberPort";
        case GaussianPortType: return "GaussianPort";
        case TerminalType: return "Terminal";
        default: return nullptr;
    }
}

// Fills a list or tuple (made with `count` empty slots) with the explicit entries of a stream.
template <class Set>
PyObject* explicit_objects(LmxStream& stream, PyObject* container, Set set) {
    // Takes ownership of the container, so an early return frees it with the items stored so far;
    // slots still empty are null, which lists and tuples tolerate. A null container means its
    // allocation failed and the Python error is already set.
    PyRef result(container);
    if (!result) return nullptr;
    ErrorHandler error;
    // A copy, so the loop does not depend on the stream's own vector while records are being read.
    const std::vector<IndexEntry> entries = stream.explicit_entries;
    for (std::size_t k = 0; k < entries.size(); k++) {
        // The stored type id decides how the record at that offset is read.
        PyObject* object = read_python_object(entries[k].offset, entries[k].type, stream, error);
        // The collector is emptied on every pass, so an error belongs to the entry just read. An
        // object returned together with an error is released here.
        if (raise_and_clear(error) || !object) {
            Py_XDECREF(object);
            // Fallback for a reader that returned null without saying why: returning null to
            // Python with no exception set would itself be an error.
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Unable to read object from lmx stream.");
            return nullptr;
        }
        set(result.get(), Py_ssize_t(k), object);
    }
    return result.release();
}

// ---- write_lmx ----

PyObject* write_lmx_function(PyObject*, PyObject* args) {
    // The first argument is the file name and the rest are the objects, which is why the loop
    // below starts at 1. With a file name alone the loop does not run and the stream is simply
    // closed.
    std::string filename;
    if (!leading_filename(args, "write_lmx", filename)) return nullptr;
    const Py_ssize_t n = PyTuple_GET_SIZE(args);

    ErrorHandler error;
    LmxStream stream(filename, LmxStream::Write, error);
    stream.settings = &settings();
    if (raise_errors(error)) {
        stream.discard();
        return nullptr;
    }
    for (Py_ssize_t i = 1; i < n; i++) {
        if (!write_python_object(stream, PyTuple_GET_ITEM(args, i))) {
            // A save that fails leaves the file on disk as it was.
            stream.discard();
            return nullptr;
        }
    }
    ErrorHandler close_error;
    stream.close(close_error);
    // The pending exception is tested first, so it is not replaced by a message from the
    // collector. Success is reported only after the close, because closing can fail too.
    if (PyErr_Occurred() || raise_errors(close_error)) return nullptr;
    Py_RETURN_NONE;
}

// ---- load_lmx ----

PyObject* load_lmx_function(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject* filename_bytes = nullptr;
    int only_explicit = 1;
    int set_config = 1;
    // The converter hands back a new bytes reference, which has to be released once the name is
    // copied. Both flags are optional and keep their initial 1 when omitted.
    if (!parse_arguments(args, kwargs, "O&|pp:load_lmx", {"filename", "only_explicit", "set_config"},
                         PyUnicode_FSConverter, &filename_bytes, &only_explicit, &set_config))
        return nullptr;
    const std::string filename = bytes_text(filename_bytes);
    Py_DECREF(filename_bytes);

    ErrorHandler error;
    std::shared_ptr<AbstractLmxStream> stream;
    // The lambda touches no Python object, only the copied name, the stream pointer and the
    // collector, so other Python threads can run during the file access.
    without_interpreter_lock([&] { stream = open_lmx_stream(filename, error); });
    if (raise_and_clear(error)) return nullptr;
    // The concrete stream class selects the configuration reader. The dict is dropped at the end
    // of its block, because this function returns only components and technologies; reading it
    // still matters for the geometry and for installing the settings.
    if (auto* current = dynamic_cast<LmxStream*>(stream.get())) {
        PyRef config(read_stream_config(*current, set_config != 0, error));
        if (raise_and_clear(error) || !config) return nullptr;
    } else if (auto* older = dynamic_cast<Lmx6Stream*>(stream.get())) {
        PyRef config(read_lmx6_config(*older, set_config != 0));
        if (!config) return nullptr;
    }
    std::vector<std::shared_ptr<Component>> components;
    std::vector<std::shared_ptr<Technology>> technologies;
    // Technologies collect into their own handler and are loaded only when the components came
    // through without error. The checks after the load therefore report a component error first.
    ErrorHandler technology_error;
    const auto load = [&] {
        components = stream->load_components(only_explicit != 0, error);
        if (error.ok()) technologies = stream->load_technologies(only_explicit != 0, technology_error);
    };
    // A version-6 stream is this call's own and its readers take the interpreter lock for the Python values
    // of the file: its records are read with the lock released.
    if (dynamic_cast<Lmx6Stream*>(stream.get()))
        without_interpreter_lock(load);
    else
        load();
    if (raise_and_clear(error) || raise_and_clear(technology_error)) return nullptr;
    // The handler can be used again here because raise_and_clear emptied it.
    stream->close(error);
    if (raise_and_clear(error)) return nullptr;

    PyRef component_list(objects_to_list(components));
    if (!component_list) return nullptr;
    PyRef technology_list(technologies_to_list(technologies));
    if (!technology_list) return nullptr;
    PyRef result(PyDict_New());
    // PyDict_SetItemString takes its own references, so the PyRef holders still release theirs on
    // success and on failure.
    if (!result || PyDict_SetItemString(result.get(), "components", component_list.get()) < 0 ||
        PyDict_SetItemString(result.get(), "technologies", technology_list.get()) < 0)
        return nullptr;
    return result.release();
}

// ---- load_full_lmx ----

PyObject* load_full_lmx_function(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject* filename_bytes = nullptr;
    int set_config = 1;
    if (!parse_arguments(args, kwargs, "O&|p:load_full_lmx", {"filename", "set_config"}, PyUnicode_FSConverter,
                         &filename_bytes, &set_config))
        return nullptr;
    const std::string filename = bytes_text(filename_bytes);
    Py_DECREF(filename_bytes);

    ErrorHandler error;
    std::unique_ptr<LmxStream> opened;
    // The stream is created inside the lambda and so has to live on the heap to outlast it. It is
    // used below only after the collector has been checked.
    without_interpreter_lock([&] { opened = std::make_unique<LmxStream>(filename, LmxStream::Read, error); });
    LmxStream& stream = *opened;
    if (raise_and_clear(error)) return nullptr;
    PyRef config(read_stream_config(stream, set_config != 0, error));
    if (raise_and_clear(error) || !config) return nullptr;
    // The tuple is sized from the same entry list that explicit_objects walks, so each entry has
    // its slot. PyTuple_SET_ITEM takes over the reference to the item.
    return explicit_objects(stream, PyTuple_New(Py_ssize_t(stream.explicit_entries.size())),
                            [](PyObject* tuple, Py_ssize_t k, PyObject* item) { PyTuple_SET_ITEM(tuple, k, item); });
}

// ---- _content_repr ----

PyObject* content_repr_function(PyObject*, PyObject* args, PyObject* kwargs) {
    bool include_config = true;
    if (kwargs) {
        // Keywords are examined by hand because the positional arguments are free in number. Two
        // keywords, or one with another name, both leave `flag` null and give the same error.
        PyObject* flag = PyDict_Size(kwargs) == 1 ? PyDict_GetItemString(kwargs, "include_config") : nullptr;
        if (!flag) {
            PyErr_SetString(PyExc_RuntimeError, "Only 'include_config' accepted as keyword argument.");
            return nullptr;
        }
        // Any Python object may be given as the flag; its truth test can raise, which shows as -1.
        const int truth = PyObject_IsTrue(flag);
        if (truth < 0) return nullptr;
        include_config = truth != 0;
    }
    // The whole argument tuple becomes one native value: _content_repr(1, 2) stores the tuple (1,
    // 2), and _content_repr(1) the one-element tuple (1,).
    const auto value = make_py_native(args);
    ErrorHandler error;
    std::string bytes;
    // A null settings pointer is how the configuration is left out, so equal values can be
    // compared whatever the settings are.
    to_lmx_bytes(std::shared_ptr<Native>(value), include_config ? &settings() : nullptr, bytes, error);
    if (PyErr_Occurred() || raise_errors(error)) return nullptr;
    return PyBytes_FromStringAndSize(bytes.data(), Py_ssize_t(bytes.size()));
}

// The "--" line after the signature in these texts lets CPython split it off as the function's
// text signature, so it must stay directly below the first line.
constexpr const char* WRITE_LMX_DOC =
    "write_lmx(filename, *args)\n--\n\n"
    "Save a lmx file with lumora or other objects.\n\n"
    "Objects of lumora types are stored with everything they reference, each once; other Python values are "
    "stored as values. The file replaces an existing one only when it was written completely.\n\n"
    "Args:\n"
    "    filename (str or path): File to write.\n"
    "    *args: Objects to store.";

constexpr const char* LOAD_LMX_DOC =
    "load_lmx(filename, only_explicit=True, set_config=True)\n--\n\n"
    "Load the contents of a lmx file.\n\n"
    "Args:\n"
    "    filename (str or path): File to read.\n"
    "    only_explicit (bool): Only the objects written explicitly to the file, not their dependencies.\n"
    "    set_config (bool): Install the configuration stored in the file.\n\n"
    "Returns:\n"
    "    dict: Lists of components and technologies under the keys \"components\" and \"technologies\".";

constexpr const char* LOAD_FULL_LMX_DOC =
    "load_full_lmx(filename, set_config=True)\n--\n\n"
    "Load all the contents of a lmx file.\n\n"
    "Args:\n"
    "    filename (str or path): File to read.\n"
    "    set_config (bool): Install the configuration stored in the file.\n\n"
    "Returns:\n"
    "    tuple: The objects written explicitly to the file, in the order they were written.";

constexpr const char* CONTENT_REPR_DOC =
    "_content_repr(*args, include_config=True)\n--\n\n"
    "Internal use.";

}  // namespace

bool raise_and_clear(ErrorHandler& error) {
    const bool raised = raise_errors(error);
    // Reset even when nothing was raised, which leaves the caller with an empty collector for its
    // next step.
    error = ErrorHandler();
    return raised;
}

bool write_python_object(LmxStream& stream, PyObject* object) {
    ErrorHandler error;
    const RecordFunctions* functions = nullptr;
    // A null core has two meanings: the object is of no registered type, or its lookup failed with
    // an exception. The exception test must follow directly, or a failed lookup would fall through
    // and be stored as a native value.
    if (std::shared_ptr<BaseType> core = registered_core(object, functions)) {
        functions->write_object(stream, core, true, error);
    } else if (PyErr_Occurred()) {
        return false;
    } else if (is_orvix_model(object)) {
        stream.write_object(std::static_pointer_cast<Medium>(make_orvix_base_model(object)), true, error);
    } else {
        stream.write_object(std::static_pointer_cast<Native>(make_py_native(object)), true, error);
    }
    // An exception of the value's own conversion tells more than the collector's summary.
    if (PyErr_Occurred()) return false;
    return !raise_errors(error);
}

namespace {

// The Python object (new reference) held by a bridge object read from the stream: its Core record is read,
// then `Held::*python` gives the object; RuntimeError `missing` for a record read into another kind.
template <class Core, class Held>
PyObject* read_held_object(uint64_t offset, uint8_t type, LmxStream& stream, PyObject* (Held::*python)(bool) const,
                           const char* missing, ErrorHandler& error) {
    // The noun comes from the type id, so the reader can name the expected kind in its message.
    auto value = stream.read_object<Core>(offset, true, entry_noun(type), error);
    if (!value) return nullptr;
    auto* held = dynamic_cast<Held*>(value.get());
    if (!held) {
        PyErr_SetString(PyExc_RuntimeError, missing);
        return nullptr;
    }
    // `value` may be the last owner of the bridge object, which then dies on return; the result
    // must carry a reference of its own.
    return (held->*python)(true);
}

}  // namespace

PyObject* read_python_object(uint64_t offset, uint8_t type, LmxStream& stream, ErrorHandler& error) {
    // Native and medium records are bridge objects around a Python object, so they are unwrapped
    // here instead of going through the record functions below.
    if (type == NativeType)
        return read_held_object<Native>(offset, type, stream, &PyNative::object, "Missing base object.", error);
    if (type == MediumType)
        return read_held_object<Medium>(offset, type, stream, &OrvixBaseModel::model, "Missing base model.", error);
    // Type ids up to and including StoreType are never looked up and end in the unsupported-type
    // error.
    const RecordFunctions* functions = type > StoreType ? find_record_functions(type) : nullptr;
    if (!functions) {
        PyErr_SetString(PyExc_RuntimeError, "Unsupported type in lmx stream.");
        return nullptr;
    }
    std::shared_ptr<BaseType> object = functions->read_object(stream, offset, entry_noun(type), error);
    if (!object) return nullptr;
    // Null without an exception means that no Python object was found for the record; null with
    // one is a real failure and is returned at once.
    PyObject* result = to_python(object);
    if (result || PyErr_Occurred()) return result;
    // Models and time steppers stand for their Python objects: one without is reported as such.
    if (object->type_id == ModelType) return model_to_python(std::static_pointer_cast<Model>(object));
    if (object->type_id == TimeStepperType)
        return time_stepper_to_python(std::static_pointer_cast<TimeStepper>(object));
    PyErr_SetString(PyExc_RuntimeError, "Unsupported type in lmx stream.");
    return nullptr;
}

PyObject* technologies_to_list(const std::vector<std::shared_ptr<Technology>>& technologies) {
    return objects_to_list(technologies);
}

PyObject* read_stream_config(LmxStream& stream, bool install, ErrorHandler& error) {
    // Set before the read so that the configuration is read against a valid context, and again
    // afterwards because installing it may have changed the settings behind that context.
    stream.geometry = geometry_context();
    PyObject* config = read_lmx_config_dict(stream, install, error);
    stream.geometry = geometry_context();
    return config;
}

PyObject* read_lmx6_config(Lmx6Stream& stream, bool install) {
    if (install) {
        // These settings are shared by the whole module, so installing them affects later calls as
        // well. Other settings are left alone.
        settings().grid = stream.config.grid;
        settings().tolerance = stream.config.tolerance;
    }
    // The values come from the file even when they are not installed. Stored integers count 100000
    // to the micrometre: a grid of 100 is returned as 0.001.
    return Py_BuildValue("{sdsd}", "grid", double(stream.config.grid) / 100000.0, "tolerance",
                         double(stream.config.tolerance) / 100000.0);
}

PyObject* explicit_list(LmxStream& stream) {
    // Differs from load_full_lmx in building a list rather than a tuple; the caller must have read
    // the stream's configuration beforehand if the geometry matters.
    return explicit_objects(stream, PyList_New(Py_ssize_t(stream.explicit_entries.size())),
                            [](PyObject* list, Py_ssize_t k, PyObject* item) { PyList_SET_ITEM(list, k, item); });
}

LUMORA_FUNCTION_TABLE(storage_functions,
    LUMORA_METHOD("write_lmx", write_lmx_function, WRITE_LMX_DOC),
    LUMORA_METHOD("load_lmx", load_lmx_function, LOAD_LMX_DOC),
    LUMORA_METHOD("load_full_lmx", load_full_lmx_function, LOAD_FULL_LMX_DOC),
    LUMORA_METHOD("_content_repr", content_repr_function, CONTENT_REPR_DOC),
    LUMORA_METHOD("_lmx6_from_bytes", lmx6_from_bytes_function, LMX6_FROM_BYTES_DOC))

}  // namespace lumo::py
