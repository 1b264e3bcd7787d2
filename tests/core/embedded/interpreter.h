#pragma once

// An embedded interpreter holding this binary's copy of the extension module as `lumora.extension`, for the
// embedded tests, the fuzz drivers of binding code and the benchmarks that time it from C++.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/base/frame.h"

PyMODINIT_FUNC PyInit_extension();

namespace lumo::py {

// Starts the interpreter with the directories in front of its path (in order), then the site directories
// (separated by ':', may be empty), loads the module and imports the package. False, with the Python error
// printed, when something is missing.
inline bool start_embedded_interpreter(const std::vector<std::string>& directories, std::string_view site = {}) {
    Py_Initialize();
    std::vector<std::string> path = directories;
    for (std::size_t start = 0; start < site.size();) {
        const std::size_t end = std::min(site.find(':', start), site.size());
        if (end > start) path.emplace_back(site.substr(start, end - start));
        start = end + 1;
    }
    PyObject* sys_path = PySys_GetObject("path");
    for (std::size_t i = 0; i < path.size(); i++) {
        PyRef directory(PyUnicode_FromString(path[i].c_str()));
        if (!sys_path || !directory || PyList_Insert(sys_path, Py_ssize_t(i), directory.get()) < 0) {
            PyErr_Print();
            return false;
        }
    }
    PyRef module(PyInit_extension());
    if (!module || PyDict_SetItemString(PyImport_GetModuleDict(), "lumora.extension", module.get()) < 0) {
        PyErr_Print();
        return false;
    }
    PyRef package(PyImport_ImportModule("lumora"));
    if (!package) {
        PyErr_Print();
        return false;
    }
    return true;
}

}  // namespace lumo::py
