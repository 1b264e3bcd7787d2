// Runs the binding tests inside an embedded interpreter that holds this binary's copy of the module.

#include <gtest/gtest.h>

#include "bindings/base/frame.h"

using lumo::py::PyRef;

PyMODINIT_FUNC PyInit_extension();

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    Py_Initialize();
    PyRef sys_path(PySys_GetObject("path"));
    Py_XINCREF(sys_path.get());
    PyRef directory(PyUnicode_FromString(LUMORA_PYTHON_DIR));
    if (!sys_path || !directory || PyList_Insert(sys_path.get(), 0, directory.get()) < 0) return 2;
    PyObject* module = PyInit_extension();
    if (!module) {
        PyErr_Print();
        return 2;
    }
    PyObject* modules = PyImport_GetModuleDict();
    PyDict_SetItemString(modules, "lumora.extension", module);
    Py_DECREF(module);
    PyRef package(PyImport_ImportModule("lumora"));
    if (!package) {
        PyErr_Print();
        return 2;
    }
    return RUN_ALL_TESTS();
}
