// The Python type LmxStream: one native stream file kept open for reading or writing across calls.

#include <cstring>
#include <new>
#include <string>

#include "bindings/base/config.h"
#include "bindings/base/converters.h"
#include "bindings/base/guard.h"
#include "bindings/base/plain_type.h"
#include "bindings/base/py_native.h"
#include "bindings/base/type_registry.h"
#include "bindings/base/wrapper.h"
#include "bindings/storage/storage_functions.h"
#include "design/component.h"
#include "storage/lmx6_stream.h"
#include "storage/lmx_stream.h"
#include "technology/technology.h"

namespace lumo::py {

namespace {

// The wrapper's core object is the open stream (none while unopened or closed).
struct LmxStreamObject : Wrapper {
    // Components and technologies handed out by load_component and load_technology, kept while open (a
    // dict by address: components are not hashable).
    PyObject* loaded_objects;
    // The configuration found in a file opened for reading.
    PyObject* config;
};

LmxStreamObject& stream_object(PyObject* self) { return *static_cast<LmxStreamObject*>(reinterpret_cast<Wrapper*>(self)); }

const char* const CLOSED = "LmxStream instance already closed.";

// The open stream, or null with RuntimeError "LmxStream instance already closed.".
AbstractLmxStream* open_stream(PyObject* self) {
    // lmx_stream_init is the one place here that fills this slot, and with an AbstractLmxStream,
    // which is what makes the static cast valid.
    auto* stream = static_cast<AbstractLmxStream*>(stream_object(self).object.get());
    if (!stream) PyErr_SetString(PyExc_RuntimeError, CLOSED);
    return stream;
}

// Closes and releases what the object holds; the stream's errors go to `error`.
void close_stream(PyObject* self, ErrorHandler& error) {
    LmxStreamObject& object = stream_object(self);
    // Moved out before closing, so the object already counts as closed if Python code runs during
    // close, and a second close finds nothing to do.
    if (std::shared_ptr<BaseType> held = std::move(object.object)) {
        auto& stream = static_cast<AbstractLmxStream&>(*held);
        stream.close(error);
        // peer refers back to this Python object, so it is cleared in case the stream outlives it
        // through another owner.
        stream.peer = nullptr;
    }
    Py_CLEAR(object.loaded_objects);
    Py_CLEAR(object.config);
}

// The stream's grid follows the configuration in force when it loads.
void use_current_geometry(AbstractLmxStream& stream) {
    // Streams of older formats fail the cast and are left as they are.
    if (auto* current = dynamic_cast<LmxStream*>(&stream)) current->geometry = geometry_context();
}

// A new list of the objects' Python objects, each also kept in the object's set of loaded objects.
template <class T>
PyObject* loaded_list(PyObject* self, const std::vector<std::shared_ptr<T>>& objects) {
    PyObject* loaded = stream_object(self).loaded_objects;
    return list_of(objects, [loaded](const std::shared_ptr<T>& object) -> PyObject* {
        PyRef item(object_to_python(object));
        if (!item) return nullptr;
        // Keyed by address, so the same object loaded twice takes one entry. The dict holds the
        // object itself as the value, so its address cannot pass to another object while the entry
        // stands.
        PyRef address(PyLong_FromVoidPtr(item.get()));
        if (!address || (loaded && PyDict_SetItem(loaded, address.get(), item.get()) < 0)) return nullptr;
        return item.release();
    });
}

// A name read from a file; text that is not UTF-8 marks a damaged file.
PyObject* stored_text(const std::string& text) {
    PyObject* result = utf8_to_python(text);
    // Only decoding failures are reported as a damaged file; others, such as running out of
    // memory, pass unchanged.
    if (!result && PyErr_ExceptionMatches(PyExc_UnicodeDecodeError))
        raise_in_context(PyExc_RuntimeError, "Invalid text in lmx stream: invalid or corrupted file.");
    return result;
}

// Arguments are left to lmx_stream_init. Until that has run the object holds no stream, and
// methods that need one raise the same error as after closing.
PyObject* lmx_stream_new(PyTypeObject* type, PyObject*, PyObject*) { return wrapper_alloc(type); }

// Python may call __init__ again on a live object, so a stream already held is closed first, but
// only after the arguments are accepted: a wrong mode leaves it open. The new stream is built in
// local variables and moved into the object at the end, so a failure on the way leaves the object
// closed.
int lmx_stream_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* filename_bytes = nullptr;
    const char* mode = "r";
    int set_config = 1;
    if (!parse_arguments(args, kwargs, "O&|sp:LmxStream", {"filename", "mode", "set_config"}, PyUnicode_FSConverter,
                         &filename_bytes, &mode, &set_config))
        return -1;
    const std::string filename(PyBytes_AS_STRING(filename_bytes), PyBytes_GET_SIZE(filename_bytes));
    Py_DECREF(filename_bytes);
    // The whole string has to match: "rb" or "rw" is refused, not read as "r".
    const bool write = std::strcmp(mode, "w") == 0;
    if (!write && std::strcmp(mode, "r") != 0)
        return fail_with(PyExc_ValueError, "Argument 'mode' must be one of 'r' or 'w'.").status();
    ErrorHandler close_error;
    close_stream(self, close_error);
    if (raise_errors(close_error)) return -1;

    ErrorHandler error;
    std::shared_ptr<AbstractLmxStream> stream;
    if (write) {
        auto writer = std::make_shared<LmxStream>(filename, LmxStream::Write, error);
        writer->settings = &settings();
        stream = writer;
    } else {
        // The interpreter lock is released while the file is opened, so the lambda must touch C++
        // objects only. Which class comes back depends on the file; the casts below tell LmxStream
        // and Lmx6Stream apart.
        without_interpreter_lock([&] { stream = open_lmx_stream(filename, error); });
    }
    // A stream refused at opening is dropped (a file being written is removed).
    auto drop = [&] {
        // drop may run with no stream at all, when opening for reading has failed; casting the
        // null pointer gives null, and only the -1 remains.
        if (auto* current = dynamic_cast<LmxStream*>(stream.get())) current->discard();
        return -1;
    };
    if (raise_and_clear(error)) return drop();
    PyRef config;
    if (!write) {
        if (auto* current = dynamic_cast<LmxStream*>(stream.get())) {
            config.reset(read_stream_config(*current, set_config != 0, error));
            if (raise_and_clear(error) || !config) return drop();
        } else if (auto* older = dynamic_cast<Lmx6Stream*>(stream.get())) {
            config.reset(read_lmx6_config(*older, set_config != 0));
            if (!config) return drop();
        }
    }
    // Made before the object is touched, since it is the last step that can fail.
    PyRef loaded(PyDict_New());
    if (!loaded) return drop();

    LmxStreamObject& object = stream_object(self);
    // Set while stream still owns the pointer; the move on the next line empties it.
    stream->peer = script_handle(self);
    object.object = std::move(stream);
    object.loaded_objects = loaded.release();
    // Null when writing, which the config attribute shows as None.
    object.config = config.release();
    return 0;
}

void lmx_stream_dealloc(PyObject* self) {
    // Closing may run Python code (values of the configuration); the exception being raised, if any, is
    // kept and whatever closing raises is dropped with the collector.
    {
        KeptPythonError kept;
        // A C++ exception must not leave a slot that the interpreter calls, so the close runs
        // inside guarded.
        guarded(
            [&] {
                ErrorHandler ignored;
                close_stream(self, ignored);
                return 0;
            },
            0);
        // Cleared inside the block, before kept goes out of scope and the earlier exception is put
        // back.
        PyErr_Clear();
    }
    // tp_free releases raw memory without running C++ destructors, so the shared_ptr member is
    // destroyed by hand; close_stream has already dropped the two Python references.
    stream_object(self).object.~shared_ptr<BaseType>();
    Py_TYPE(self)->tp_free(self);
}

// Needs no open stream, unlike the loading and writing methods: without one, str gives "LmxStream
// closed" and repr "LmxStream(...)".
PyObject* lmx_stream_text(PyObject* self, bool repr) {
    const BaseType* stream = stream_object(self).object.get();
    if (!stream) return PyUnicode_FromString(repr ? "LmxStream(...)" : "LmxStream closed");
    return utf8_to_python(stream->str(repr));
}

PyObject* lmx_stream_str(PyObject* self) { return lmx_stream_text(self, false); }
PyObject* lmx_stream_repr(PyObject* self) { return lmx_stream_text(self, true); }

// A repeated call succeeds, since close_stream then finds no stream. Errors met while closing are
// raised here, whereas lmx_stream_dealloc drops them, so a file being written should be closed
// explicitly.
PyObject* lmx_stream_close(PyObject* self) {
    ErrorHandler error;
    close_stream(self, error);
    if (raise_errors(error)) return nullptr;
    Py_RETURN_NONE;
}

// A component "A" and a technology "T" of version "1" give {"components": {"A"}, "technologies":
// {("T", "1")}}. As these are sets, a name or pair appears once however often the stream lists it.
PyObject* lmx_stream_contents(PyObject* self, PyObject* args, PyObject* kwargs) {
    int only_explicit = 1;
    if (!parse_arguments(args, kwargs, "|p:contents", {"only_explicit"}, &only_explicit)) return nullptr;
    AbstractLmxStream* stream = open_stream(self);
    if (!stream) return nullptr;
    if (stream->mode != LmxStream::Read) {
        PyErr_SetString(PyExc_RuntimeError, "LmxStream not opened in read mode. Contents unavailable.");
        return nullptr;
    }
    use_current_geometry(*stream);
    ErrorHandler error;
    const auto component_names = stream->components_by_name(only_explicit != 0, error);
    if (raise_and_clear(error)) return nullptr;
    const auto technology_names = stream->technologies_by_name(only_explicit != 0, error);
    if (raise_and_clear(error)) return nullptr;

    PyRef components(PySet_New(nullptr));
    if (!components) return nullptr;
    for (const std::string& name : component_names) {
        PyRef text(stored_text(name));
        if (!text || PySet_Add(components.get(), text.get()) < 0) return nullptr;
    }
    PyRef technologies(PySet_New(nullptr));
    if (!technologies) return nullptr;
    for (const auto& [name, version] : technology_names) {
        PyRef a(stored_text(name));
        // The version is not decoded once the name has failed, so no Python call is made with an
        // exception pending.
        PyRef b(a ? stored_text(version) : nullptr);
        if (!a || !b) return nullptr;
        PyRef pair(PyTuple_Pack(2, a.get(), b.get()));
        if (!pair || PySet_Add(technologies.get(), pair.get()) < 0) return nullptr;
    }
    PyRef result(PyDict_New());
    if (!result || PyDict_SetItemString(result.get(), "components", components.get()) < 0 ||
        PyDict_SetItemString(result.get(), "technologies", technologies.get()) < 0)
        return nullptr;
    return result.release();
}

// A given name selects the lookup by name, and only_explicit is then not passed on. Either way the
// result goes through loaded_list, which keeps the objects alive until the stream closes.
PyObject* lmx_stream_load_component(PyObject* self, PyObject* args, PyObject* kwargs) {
    const char* name = nullptr;
    int only_explicit = 1;
    if (!parse_arguments(args, kwargs, "|sp:load_component", {"name", "only_explicit"}, &name, &only_explicit))
        return nullptr;
    AbstractLmxStream* stream = open_stream(self);
    if (!stream) return nullptr;
    use_current_geometry(*stream);
    ErrorHandler error;
    const auto components =
        name ? stream->load_component(name, error) : stream->load_components(only_explicit != 0, error);
    if (raise_and_clear(error)) return nullptr;
    return loaded_list(self, components);
}

PyObject* lmx_stream_load_technology(PyObject* self, PyObject* args, PyObject* kwargs) {
    const char* name = nullptr;
    const char* version = nullptr;
    int only_explicit = 1;
    if (!parse_arguments(args, kwargs, "|ssp:load_technology", {"name", "version", "only_explicit"}, &name, &version,
                         &only_explicit))
        return nullptr;
    AbstractLmxStream* stream = open_stream(self);
    if (!stream) return nullptr;
    use_current_geometry(*stream);
    ErrorHandler error;
    std::vector<std::shared_ptr<Technology>> technologies;
    // Name and version together go to a direct lookup. Otherwise the technologies are loaded first
    // and then filtered: for name "T" alone each version of "T" stays, and with neither given
    // nothing is removed.
    if (name && version) {
        technologies = stream->load_technology(name, version, error);
    } else {
        technologies = stream->load_technologies(only_explicit != 0, error);
        // Filtering comes before loaded_list, so technologies that do not match are neither
        // converted nor kept.
        std::erase_if(technologies, [&](const std::shared_ptr<Technology>& technology) {
            return (name && technology->name != name) || (version && technology->version != version);
        });
    }
    if (raise_and_clear(error)) return nullptr;
    return loaded_list(self, technologies);
}

// Objects are written in argument order and the first failure ends the call; those before it have
// already gone to the writer. Returning self, with a new reference, lets calls be chained.
PyObject* lmx_stream_write(PyObject* self, PyObject* args) {
    AbstractLmxStream* stream = open_stream(self);
    if (!stream) return nullptr;
    // A stream of an older format fails the cast and so gets the same message as one opened for
    // reading.
    auto* writer = dynamic_cast<LmxStream*>(stream);
    if (!writer || writer->mode != LmxStream::Write) {
        PyErr_SetString(PyExc_RuntimeError, "LmxStream must be opened in write mode.");
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); i++)
        if (!write_python_object(*writer, PyTuple_GET_ITEM(args, i))) return nullptr;
    Py_INCREF(self);
    return self;
}

PyObject* lmx_stream_data(PyObject* self) {
    AbstractLmxStream* stream = open_stream(self);
    if (!stream) return nullptr;
    auto* current = dynamic_cast<LmxStream*>(stream);
    if (!current) {
        PyErr_SetString(PyExc_RuntimeError,
                        "This LmxStream uses a older version of the lmx format. It does not support this function.");
        return nullptr;
    }
    use_current_geometry(*stream);
    return explicit_list(*current);
}

// No open stream is required: closing empties the slot, so the attribute then reads None instead
// of raising.
PyObject* lmx_stream_get_config(PyObject* self) {
    PyObject* config = stream_object(self).config;
    if (!config) Py_RETURN_NONE;
    Py_INCREF(config);
    return config;
}

// The interpreter walks the table up to its end entry, so new methods go before LUMORA_TABLE_END.
// In each text the part before "--" is the signature that inspect shows; it has to agree with the
// names given to parse_arguments.
PyMethodDef lmx_stream_methods[] = {
    LUMORA_METHOD("close", lmx_stream_close, "close(self)\n--\n\nClose the stream."),
    LUMORA_METHOD("contents", lmx_stream_contents,
                  "contents(self, only_explicit=True)\n--\n\nIndex of the stream contents.\n\n"
                  "Args:\n    only_explicit (bool): Only the objects written explicitly to the stream.\n\n"
                  "Returns:\n    dict: Set of component names under \"components\" and set of (name, version) "
                  "tuples under \"technologies\"."),
    LUMORA_METHOD("load_component", lmx_stream_load_component,
                  "load_component(self, name=None, only_explicit=True)\n--\n\nLoad components from this stream.\n\n"
                  "Args:\n    name (str): Load every component with this name, explicit or not (all when not "
                  "given).\n    only_explicit (bool): Without a name, only the components written explicitly.\n\n"
                  "Returns:\n    list[Component]: Loaded components."),
    LUMORA_METHOD("load_technology", lmx_stream_load_technology,
                  "load_technology(self, name=None, version=None, only_explicit=True)\n--\n\n"
                  "Load technologies from this stream.\n\n"
                  "Args:\n    name (str): Technology name (any when not given).\n"
                  "    version (str): Technology version (any when not given).\n"
                  "    only_explicit (bool): Only the technologies written explicitly (ignored when both name and "
                  "version are given).\n\nReturns:\n    list[Technology]: Loaded technologies."),
    LUMORA_METHOD("write", lmx_stream_write,
                  "write(self, *args)\n--\n\nWrite objects to this lmx stream file.\n\n"
                  "Args:\n    *args: Objects to store.\n\nReturns:\n    LmxStream: This stream."),
    LUMORA_METHOD("data", lmx_stream_data,
                  "data(self)\n--\n\nList of all objects stored in the lmx stream file.\n\n"
                  "Returns:\n    list: The objects written explicitly, in the order they were written."),
    LUMORA_TABLE_END,
};

PyGetSetDef lmx_stream_getset[] = {
    LUMORA_BASE_ATTRIBUTES,
    LUMORA_READONLY_ATTRIBUTE("config", lmx_stream_get_config,
                              "dict[str, object] | None: Configuration present in lmx files (read only)."),
    LUMORA_ATTRIBUTES_END,
};

// The defaults in this signature have to match the initial values of mode and set_config in
// lmx_stream_init.
const char* const LMX_STREAM_DOC =
    "LmxStream(filename, mode='r', set_config=True)\n--\n\n"
    "Create a LmxStream object for writing or loading lmx files.\n\n"
    "Args:\n"
    "    filename (str or path): File to read or write.\n"
    "    mode (str): 'r' to read, 'w' to write. A file written replaces an existing one when the stream closes.\n"
    "    set_config (bool): When reading, install the configuration stored in the file.";

}  // namespace

// Built on the first call and the same object from then on: instances point to their type, so its
// address must not change. The size covers the two fields that LmxStreamObject adds to Wrapper.
PyTypeObject& lmx_stream_type() {
    static PyTypeObject type = make_plain_type(
        {.name = "lumora.LmxStream", .doc = LMX_STREAM_DOC, .size = sizeof(LmxStreamObject),
         .dealloc = lmx_stream_dealloc, .repr = LUMORA_SLOT(lmx_stream_repr), .str = LUMORA_SLOT(lmx_stream_str),
         .methods = lmx_stream_methods, .getset = lmx_stream_getset, .init = LUMORA_SLOT(lmx_stream_init),
         .create = LUMORA_SLOT(lmx_stream_new)});
    return type;
}

}  // namespace lumo::py
