// Frame of the bindings: text, the entry guard, error translation and held references.

#include <new>
#include <stdexcept>

#include "bindings/base/frame.h"
#include "bindings/base/guard.h"
#include "bindings/base/python_holder.h"

namespace lumo::py {

std::atomic<bool> interpreter_finalizing{false};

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

bool raise_errors(const ErrorHandler& error) {
    if (error.level >= 2) {
        PyErr_SetString(PyExc_RuntimeError, error.message.c_str());
    } else if (error.level == 1) {
        for (const auto& warning : error.warnings)
            if (PyErr_WarnEx(PyExc_RuntimeWarning, warning.c_str(), 1) < 0) break;
    }
    return PyErr_Occurred() != nullptr;
}

void set_exception_from_current() noexcept {
    try {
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
    if (!object || interpreter_finalizing.load() || !Py_IsInitialized()) return;
    const PyGILState_STATE gil = PyGILState_Ensure();
    Py_DECREF(object);
    PyGILState_Release(gil);
}

}  // namespace lumo::py
