/*
 * Turns the first positional argument of a call into a file name in the file system encoding; each
 * false return leaves a Python exception set.
 */
#include "bindings/storage/file_arguments.h"

namespace lumo::py {

bool leading_filename(PyObject* args, const char* function, std::string& filename) {
    if (PyTuple_GET_SIZE(args) == 0) {
        PyErr_Format(PyExc_TypeError, "%s() missing required argument 'filename' (pos 1)", function);
        return false;
    }
    PyObject* bytes = nullptr;
    if (!PyUnicode_FSConverter(PyTuple_GET_ITEM(args, 0), &bytes)) return false;
    filename.assign(PyBytes_AS_STRING(bytes), std::size_t(PyBytes_GET_SIZE(bytes)));
    Py_DECREF(bytes);
    return true;
}

}  // namespace lumo::py
