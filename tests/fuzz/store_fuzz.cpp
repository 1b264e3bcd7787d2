// Fuzz driver for store documents: the document parsed by the store, its configuration and top content built,
// and the same bytes through the module's _import. It runs the extension module in an embedded interpreter
// with the sister-package stand-in (main and options in fuzz_driver.h); the seeds are documents written by
// _export.
// fuzz-test-iterations: 20000

#include <cstdlib>
#include <string>
#include <vector>

#include "../core/embedded/interpreter.h"
#include "bindings/base/config.h"
#include "storage/store.h"
#include "fuzz_driver.h"

using namespace lumo;

namespace {

// Runs each input through the C++ Store first and then through the Python-level _import, in one
// process with an embedded interpreter. This function starts the interpreter and looks up _import
// on its first call, then returns the same pointer, so run() and seeds() both call it before they
// touch any other Python API. A failed start or lookup aborts, since nothing could be tested
// without it. Python's error indicator is shared by both halves of run(), which clears it between
// them and again at the end.
PyObject* import_function() {
    static PyObject* function = [] {
        const bool started = py::start_embedded_interpreter({LUMORA_PYTHON_DIR, LUMORA_STANDIN_DIR}, LUMORA_PYTHON_SITE);
        if (!started) std::abort();
        PyObject* module = PyImport_ImportModule("lumora.extension");
        PyObject* found = module ? PyObject_GetAttrString(module, "_import") : nullptr;
        if (!found) {
            PyErr_Print();
            std::abort();
        }
        return found;
    }();
    return function;
}

void run(const std::string& input) {
    PyObject* import = import_function();
    {
        ErrorHandler error;
        Store store(input, error);
        store.geometry = py::geometry_context();
        lumo::fuzz::count_surface(error.ok() ? "parsed" : "refused");
        if (error.ok()) {
            PyObject* config = py::read_json_config_dict(store.config(), &store, false, error);
            // The config may be null when the conversion fails, hence the X form of the release.
            Py_XDECREF(config);
            const auto objects = store.get_top_content(error);
            // All objects are checked before the next loop dereferences any of them.
            for (const auto& object : objects) lumo::fuzz::check(object != nullptr, "no null top-level object");
            for (const auto& object : objects) (void)object->str(true);
        }
        // An error left behind by the config conversion would otherwise still be set when _import
        // is called, and would upset the check on its outcome.
        PyErr_Clear();
        // Reached for refused documents too, so writing must cope with a store whose parse failed.
        store.write_json(error);
    }
    py::PyRef bytes(PyBytes_FromStringAndSize(input.data(), Py_ssize_t(input.size())));
    // The "O" format takes its own reference, so the dictionary and bytes each hold one.
    py::PyRef kwargs(Py_BuildValue("{s:O}", "byte_repr", bytes.get()));
    // PyObject_Call needs a tuple for the positional arguments even when there are none.
    py::PyRef empty(PyTuple_New(0));
    py::PyRef result(PyObject_Call(import, empty.get(), kwargs.get()));
    // Exactly one of the two must hold: a null result without an error fails, and so does a result
    // with an error still set.
    lumo::fuzz::check((result.get() != nullptr) != (PyErr_Occurred() != nullptr), "a result or a Python error");
    PyErr_Clear();
}

std::vector<std::string> seeds() {
    import_function();
    // The script must leave a list of bytes objects named documents. It covers references, ports,
    // properties, a None key, complex numbers, and NaN and infinite values.
    const char* const code = R"(
import re, orvix, lumora
from lumora.extension import _export
technology = lumora.Technology("T", "1", {"Core": lumora.LayerSpec((1, 0), "core")}, [], {},
                               orvix.Medium(permittivity=2))
leaf = lumora.Component("leaf", technology)
leaf.add((1, 0), lumora.Rectangle((0, 0), (1, 1)), lumora.Polygon([(0, 0), (2, 0), (0, 2)]))
leaf.add_port(lumora.Port((0, 0.5), 180, lumora.PortSpec("s", 1, (-1, 1), path_profiles=[(0.5, 0, (1, 0))])), "P0")
top = lumora.Component("top", technology)
top.add_reference(leaf)
top.properties.note = "x"
documents = [
    _export(top)[1],
    _export({"k": [1, 2.5, "s", b"b", (leaf,), 1j, re.compile("a")], None: True}, technology)[1],
    _export(lumora.Path((0, 0), 0.5).segment((3, 0)), lumora.MaskSpec((1, 0), (2, 0), "+"))[1],
    _export(orvix.Medium(permittivity=3), lumora.FiberPort((0, 0, 1), (0, 0, -1), (-2, 3), (-1, 1)))[1],
    _export(lumora.SMatrix([1e14], {("a@0", "b@0"): [complex(float("nan"), float("inf"))]}),
            lumora.GaussianPort((0, 0, 1), (0, 0, -1), 5, waist_position=float("-inf")), [complex(1, float("nan"))])[1],
]
)";
    py::PyRef globals(PyDict_New());
    PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
    py::PyRef done(PyRun_String(code, Py_file_input, globals.get(), globals.get()));
    // This reference is borrowed from globals, so the documents are copied into strings before
    // globals goes away. A script that raised gives null here and takes the same abort path.
    PyObject* documents = done ? PyDict_GetItemString(globals.get(), "documents") : nullptr;
    if (!documents) {
        PyErr_Print();
        std::abort();
    }
    std::vector<std::string> result;
    // These macros do no type checks and rely on the script's list of bytes. Passing the size
    // keeps embedded NUL bytes.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(documents); i++) {
        PyObject* item = PyList_GET_ITEM(documents, i);
        result.emplace_back(PyBytes_AS_STRING(item), std::size_t(PyBytes_GET_SIZE(item)));
    }
    return result;
}

// Documents are mutated as JSON half of the time, so that most of them still parse.
std::string mutate_input(const std::string& input, std::mt19937_64& random) {
    return random() % 2 ? lumo::fuzz::mutate(input, random) : lumo::fuzz::mutate_json(input, random);
}

}  // namespace

LUMORA_FUZZ_DRIVER("store_fuzz", seeds, run, mutate_input)
