// Frame of the bindings: text, the entry guard, error translation and held references.

#include <new>
#include <stdexcept>

#include "bindings/base/frame.h"
#include "bindings/base/guard.h"
#include "bindings/base/python_holder.h"

namespace lumo::py {

// While true, release_held_reference drops nothing: the references are left to the ending process.
std::atomic<bool> interpreter_finalizing{false};

// Copies by length, so embedded null characters survive. On failure, such as a lone surrogate that
// UTF-8 cannot hold, `text` is unchanged and the exception stays set.
bool python_to_utf8(PyObject* object, std::string& text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(object, &size);
    if (!data) return false;
    text.assign(data, static_cast<std::size_t>(size));
    return true;
}

PyObject* utf8_to_python(const std::string& text) {
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

namespace {

// A Python exception taken out of the interpreter's error indicator.
class PythonError : public ScriptError {
public:
    // Takes over the caller's references without adding to them; any of them may be null.
    PythonError(PyObject* type, PyObject* value, PyObject* traceback)
        : type_(type), value_(value), traceback_(traceback) {}
    // The last owner may let go on a thread without the interpreter lock, so the references are
    // not dropped directly.
    ~PythonError() override {
        release_held_reference(type_);
        release_held_reference(value_);
        release_held_reference(traceback_);
    }
    PythonError(const PythonError&) = delete;
    PythonError& operator=(const PythonError&) = delete;

    // Sets the exception again (the interpreter lock must be held).
    void restore() const {
        // PyErr_Restore takes a reference to each object. The added ones leave this object its
        // own, so it can restore again and still release them at its end.
        Py_XINCREF(type_);
        Py_XINCREF(value_);
        Py_XINCREF(traceback_);
        PyErr_Restore(type_, value_, traceback_);
    }

private:
    PyObject* type_;
    PyObject* value_;
    PyObject* traceback_;
};

// The text of an exception for readers of the collector's message: str(value), else the type's name.
std::string exception_text(PyObject* type, PyObject* value) {
    std::string text;
    if (value) {
        PyRef string(PyObject_Str(value));
        if (!string || !python_to_utf8(string.get(), text)) text.clear();
        // A failing __str__ must not leave its own exception pending in place of the one
        // described.
        PyErr_Clear();
    }
    // Covers exceptions without text: ValueError() has an empty str and gives "ValueError".
    if (text.empty() && type && PyType_Check(type)) text = reinterpret_cast<PyTypeObject*>(type)->tp_name;
    return text;
}

}  // namespace

namespace {

// The pending exception into the collector; `text` null takes the exception's own text.
bool capture_into(ErrorHandler& error, std::string* text) {
    if (!PyErr_Occurred()) return false;
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    // Fetching also clears the indicator, so core code goes on with no exception pending.
    // Normalising then ensures that the value is an instance, which can carry the traceback.
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback && value) PyException_SetTraceback(value, traceback);
    std::string message = text ? std::move(*text) : exception_text(type, value);
    error.set_script_error(std::make_shared<PythonError>(type, value, traceback), std::move(message));
    return true;
}

}  // namespace

bool capture_python_error(ErrorHandler& error) { return capture_into(error, nullptr); }

bool capture_python_error(ErrorHandler& error, std::string text) { return capture_into(error, &text); }

bool replaceable_python_error() {
    return PyErr_ExceptionMatches(PyExc_Exception) && !PyErr_ExceptionMatches(PyExc_MemoryError);
}

bool raise_errors(const ErrorHandler& error) {
    if (error.level >= 2) {
        // Only an error captured from Python can be raised again as itself; others are built from
        // the collector's kind and message.
        if (const auto* failure = dynamic_cast<const PythonError*>(error.script_error.get()))
            failure->restore();
        else
            PyErr_SetString(error.kind == ErrorKind::value  ? PyExc_ValueError
                            : error.kind == ErrorKind::type ? PyExc_TypeError
                                                            : PyExc_RuntimeError,
                            error.message.c_str());
    } else if (error.level == 1) {
        for (const auto& warning : error.warnings)
            if (PyErr_WarnEx(PyExc_RuntimeWarning, warning.c_str(), 1) < 0) break;
    }
    // Also true for an exception that was already pending before the call.
    return PyErr_Occurred() != nullptr;
}

void set_exception_from_current() noexcept {
    try {
        // Rethrows the exception being handled, so this may only be called from within a catch
        // block; elsewhere the program would terminate.
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& exception) {
        PyErr_SetString(PyExc_RuntimeError, exception.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "Unknown error.");
    }
}

bool refuse_deletion(PyObject* value, const char* name) {
    if (value) return false;
    PyErr_Format(PyExc_TypeError, "Attribute '%s' cannot be deleted.", name);
    return true;
}

void release_held_reference(PyObject* object) noexcept {
    // These tests come before the lock is requested, since taking it is not possible once the
    // interpreter is gone.
    if (!object || interpreter_finalizing.load() || !Py_IsInitialized()) return;
    // Works whether or not this thread already holds the lock.
    const PyGILState_STATE gil = PyGILState_Ensure();
    Py_DECREF(object);
    PyGILState_Release(gil);
}

}  // namespace lumo::py
