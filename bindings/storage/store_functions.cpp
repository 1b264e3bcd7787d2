// The JSON object store from Python: _export, _import, _dependencies and _store_type.

#include <climits>
#include <string>

#include "bindings/base/config.h"
#include "bindings/base/converters.h"
#include "bindings/base/function_table.h"
#include "bindings/base/guard.h"
#include "bindings/base/py_native.h"
#include "bindings/base/type_registry.h"
#include "bindings/storage/storage_functions.h"
#include "bindings/technology/orvix.h"
#include "storage/records.h"
#include "storage/store.h"

namespace lumo::py {

namespace {

// A reporting point: a pending Python exception wins over what the collector holds; true when one is set.
bool report(const ErrorHandler& error) { return PyErr_Occurred() || raise_errors(error); }

// Puts every argument at the top level: objects of the module's types as themselves, sister-package models
// as media, anything else as a native value. False with a Python exception.
bool put_python_objects(Store& store, PyObject* args, ErrorHandler& error) {
    // A collector error ends the loop but the function still returns true, so callers must also
    // check `error`; both do so through report after write_json.
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args) && error.ok(); i++) {
        PyObject* object = PyTuple_GET_ITEM(args, i);
        const RecordFunctions* functions = nullptr;
        // The order of the tests matters: registered types first, then the exception left by a
        // failed lookup, then models, and native values as the catch-all. It matches
        // write_python_object, so both formats sort objects alike.
        if (std::shared_ptr<BaseType> core = registered_core(object, functions))
            store.put(core, true, error);
        else if (PyErr_Occurred())
            return false;
        else if (is_orvix_model(object))
            store.put(std::static_pointer_cast<Medium>(make_orvix_base_model(object)), true, error);
        else
            store.put(std::static_pointer_cast<Native>(make_py_native(object)), true, error);
        // The conversion to a native value or medium can raise without touching the collector, so
        // the loop condition alone would miss it.
        if (PyErr_Occurred()) return false;
    }
    return true;
}

// The Python object of a stored object, or TypeError "Invalid object type found: <id>.".
PyObject* python_object_of(const std::shared_ptr<BaseType>& object) {
    PyObject* result = stored_to_python(object);
    // The converter may return null silently; an exception it did set is kept. A null object is
    // reported as id 0.
    if (!result && !PyErr_Occurred())
        PyErr_Format(PyExc_TypeError, "Invalid object type found: %d.", int(object ? object->type_id : 0));
    return result;
}

PyObject* object_map_to_dict(const Store::ObjectMap& objects) {
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& [identifier, object] : objects) {
        PyRef value(python_object_of(object));
        if (!value) return nullptr;
        // Identifiers that are not valid UTF-8 get replacement characters instead of making the
        // whole call fail.
        PyRef key(PyUnicode_DecodeUTF8(identifier.data(), Py_ssize_t(identifier.size()), "replace"));
        // PyDict_SetItem takes its own references, so the key and value holders release theirs on
        // each pass.
        if (!key || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
    }
    return dict.release();
}

std::string fs_text(PyObject* converted) {
    return std::string(PyBytes_AS_STRING(converted), std::size_t(PyBytes_GET_SIZE(converted)));
}

PyObject* dependencies_function(PyObject*, PyObject* args) {
    ErrorHandler error;
    Store store;
    // Set before any object is put, so the store works in collecting mode from the start.
    store.collect_only = true;
    store.settings = &settings();
    if (!put_python_objects(store, args, error)) return nullptr;
    Store::ObjectMap objects;
    // Still needed although nothing is serialized: this call fills `objects`, from which the
    // result is built.
    store.write_json(error, &objects);
    if (report(error)) return nullptr;
    return object_map_to_dict(objects);
}

PyObject* export_function(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject* filename = nullptr;
    if (kwargs) {
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        Py_ssize_t position = 0;
        // Walks the keywords by hand because the positional arguments are free in number.
        // `filename` is a borrowed reference that stays alive as long as kwargs.
        while (PyDict_Next(kwargs, &position, &key, &value)) {
            if (!PyUnicode_Check(key) || PyUnicode_CompareWithASCIIString(key, "filename") != 0) {
                PyErr_SetString(PyExc_RuntimeError, "Only 'filename' is accepted as a keyword argument.");
                return nullptr;
            }
            filename = value;
        }
    }
    // An explicit None counts as absent, so the call returns the byte string as well.
    if (filename == Py_None) filename = nullptr;
    ErrorHandler error;
    std::unique_ptr<Store> store;
    if (filename) {
        PyObject* converted = nullptr;
        if (!PyUnicode_FSConverter(filename, &converted)) return nullptr;
        // Owns the converted bytes until the store has been built from a copy of the path.
        PyRef holder(converted);
        // The file is replaced only when the whole document is written.
        store = std::make_unique<Store>(fs_text(converted), Store::Write, error);
    } else {
        store = std::make_unique<Store>();
    }
    store->settings = &settings();
    // A file that cannot be opened is reported before any argument is converted.
    if (report(error)) return nullptr;
    if (!put_python_objects(*store, args, error)) return nullptr;
    Store::ObjectMap objects;
    // One call both completes the document and fills the map of stored objects.
    store->write_json(error, &objects);
    if (report(error)) return nullptr;
    PyRef dict(object_map_to_dict(objects));
    if (!dict) return nullptr;
    // The shape of the result depends on the target: a dict alone when a file was written,
    // otherwise a tuple of the dict and the document's bytes.
    if (filename) return dict.release();
    PyRef bytes(PyBytes_FromStringAndSize(store->document.data(), Py_ssize_t(store->document.size())));
    if (!bytes) return nullptr;
    // PyTuple_Pack adds its own references, so both holders can release theirs.
    return PyTuple_Pack(2, dict.get(), bytes.get());
}

PyObject* import_function(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject* filename = nullptr;
    PyObject* byte_repr = nullptr;
    // Off by default, unlike load_lmx: importing leaves the current settings alone unless asked.
    int set_config = 0;
    if (!parse_arguments(args, kwargs, "|O&Op:_import", {"filename", "byte_repr", "set_config"}, PyUnicode_FSConverter,
                         &filename, &byte_repr, &set_config))
        return nullptr;
    // The converter returned a new reference, which this holder releases on every path;
    // `byte_repr` is borrowed from the arguments. A null filename is fine here.
    PyRef filename_holder(filename);
    if (byte_repr == Py_None) byte_repr = nullptr;
    // The two tests are equal when both arguments are given (true == true) or neither is (false ==
    // false), so one comparison catches both mistakes.
    if ((filename != nullptr) == (byte_repr != nullptr)) {
        PyErr_SetString(PyExc_RuntimeError, "One (and only one) of 'filename' or 'byte_repr' must be set.");
        return nullptr;
    }
    // Must come before the PyBytes macros below, which read the object's memory without checking
    // its type.
    if (byte_repr && !PyBytes_Check(byte_repr)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'byte_repr' must be a bytes instance.");
        return nullptr;
    }
    ErrorHandler error;
    std::unique_ptr<Store> store;
    if (byte_repr) {
        // The bytes object is held by the caller and cannot change: the document is parsed without the lock.
        const std::string_view bytes(PyBytes_AS_STRING(byte_repr), std::size_t(PyBytes_GET_SIZE(byte_repr)));
        without_interpreter_lock([&] { store = std::make_unique<Store>(bytes, error); });
    } else {
        // Copied while the lock is held, so the lambda needs no Python object.
        const std::string path = fs_text(filename);
        without_interpreter_lock([&] { store = std::make_unique<Store>(path, Store::Read, error); });
    }
    if (report(error)) return nullptr;
    // The geometry is set twice: here for reading the configuration, and again below because
    // installing it may change the grid.
    store->geometry = geometry_context();
    PyRef config(read_json_config_dict(store->config(), store.get(), set_config != 0, error));
    // Objects are built on the grid in force, the stored one when it was installed.
    store->geometry = geometry_context();
    std::vector<std::shared_ptr<BaseType>> top;
    // Objects are built only if the configuration was read without error; otherwise `top` stays
    // empty and the failure is raised by the report below.
    if (error.ok() && !PyErr_Occurred()) top = store->get_top_content(error);
    store->write_json(error);
    if (report(error)) return nullptr;
    // Covers a null configuration for which neither the collector nor Python holds an error.
    if (!config) {
        PyErr_SetString(PyExc_RuntimeError, "Error deserializing config.");
        return nullptr;
    }
    // A stored object with no Python counterpart makes the whole import fail with the TypeError of
    // python_object_of.
    PyRef list(list_of(top, python_object_of));
    if (!list) return nullptr;
    return PyTuple_Pack(2, list.get(), config.get());
}

PyObject* store_type_function(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject* value = nullptr;
    if (!parse_arguments(args, kwargs, "O:_store_type", {"type_id"}, &value)) return nullptr;
    // The conversion runs both ways: a name gives its number, and a number gives its name.
    if (PyUnicode_Check(value)) {
        std::string name;
        if (!python_to_utf8(value, name)) return nullptr;
        const ObjectTypeId type = type_id_from_name(name);
        // VoidType marks a name that matches no type, so it is refused rather than returned as a
        // number.
        if (type == VoidType) {
            PyErr_SetString(PyExc_ValueError, "Invalid 'type_id'.");
            return nullptr;
        }
        return PyLong_FromLong(long(type));
    }
    if (PyLong_Check(value)) {
        const long number = PyLong_AsLong(value);
        // -1 is both a legal input and the error mark of PyLong_AsLong, so the pending exception
        // decides. A real -1 goes on and fails as an invalid id.
        if (number == -1 && PyErr_Occurred()) return nullptr;
        // Numbers outside the int range raise OverflowError, while smaller ones that name no type
        // raise ValueError: 3000000000 gives the first where long has 64 bits, 300 the second.
        if (number > INT_MAX || number < INT_MIN) {
            PyErr_SetString(PyExc_OverflowError, "signed integer is greater than maximum");
            return nullptr;
        }
        // Type ids are one byte: other numbers name no type.
        const std::string name = number >= 0 && number <= 255 ? type_name(unsigned(number)) : std::string();
        // "Void" is refused here too, so that neither direction accepts it as a type.
        if (name.empty() || name == "Void") {
            PyErr_SetString(PyExc_ValueError, "Invalid 'type_id'.");
            return nullptr;
        }
        return PyUnicode_FromStringAndSize(name.data(), Py_ssize_t(name.size()));
    }
    PyErr_SetString(PyExc_TypeError, "Expected str or int type.");
    return nullptr;
}

constexpr const char* DEPENDENCIES_DOC =
    "_dependencies(*args)\n--\n\n"
    "Collect the objects that an export of the arguments would reference.\n\n"
    "The dependency graph is followed as _export does, assigning store ids to objects that lack one, "
    "without serializing anything. The result includes the arguments themselves.\n\n"
    "Args:\n"
    "    *args: Lumora objects.\n\n"
    "Returns:\n"
    "    dict: Objects by store id.";

constexpr const char* EXPORT_DOC =
    "_export(*args, filename=None)\n--\n\n"
    "Export Lumora objects.\n\n"
    "Args:\n"
    "    *args: Lumora objects to export.\n"
    "    filename (str or path): File to export to. If None, the byte string is returned.\n\n"
    "Returns:\n"
    "    dict or tuple: Objects stored by store id; without a filename, a tuple of that dict and the byte "
    "string.";

constexpr const char* IMPORT_DOC =
    "_import(filename=None, byte_repr=None, set_config=False)\n--\n\n"
    "Load the contents of a Lumora file or byte string.\n\n"
    "Args:\n"
    "    filename (str or path): File path to load.\n"
    "    byte_repr (bytes): Byte string representation.\n"
    "    set_config (bool): Set the ``config`` values to those stored, except the display configuration.\n\n"
    "Returns:\n"
    "    tuple: The loaded objects and the ``config`` values used when the store was created.";

constexpr const char* STORE_TYPE_DOC =
    "_store_type(type_id)\n--\n\n"
    "Convert between string and numerical types for lumora objects.\n\n"
    "Args:\n"
    "    type_id (str or int): Type ID to be converted.\n\n"
    "Returns:\n"
    "    int or str: Converted type ID.";

}  // namespace

LUMORA_FUNCTION_TABLE(store_functions,
    LUMORA_METHOD("_dependencies", dependencies_function, DEPENDENCIES_DOC),
    LUMORA_METHOD("_export", export_function, EXPORT_DOC),
    LUMORA_METHOD("_import", import_function, IMPORT_DOC),
    LUMORA_METHOD("_store_type", store_type_function, STORE_TYPE_DOC))

}  // namespace lumo::py
