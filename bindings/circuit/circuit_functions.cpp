// Module functions of the network matrices.

#include "bindings/circuit/functions.h"

#include "circuit/touchstone.h"
#include "bindings/base/converters.h"
#include "bindings/base/guard.h"
#include "bindings/base/numpy_api.h"
#include "bindings/circuit/s_matrix.h"

namespace lumo::py {

namespace {

PyObject* load_snp_function(PyObject*, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    static const char* keywords[] = {"filename", nullptr};
    PathArg path;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&:load_snp", const_cast<char**>(keywords), PyUnicode_FSConverter,
                                     &path.bytes))
        return nullptr;
    const std::string filename = path.text();
    std::vector<double> frequencies;
    std::vector<std::complex<double>> data;
    std::size_t n = 0;
    without_interpreter_lock([&] { read_touchstone(filename, frequencies, data, n, error); });
    if (!error.ok()) return nullptr;
    const Py_ssize_t dims[3] = {Py_ssize_t(frequencies.size()), Py_ssize_t(n), Py_ssize_t(n)};
    PyRef f(doubles_to_array(frequencies));
    PyRef s(f ? adopt_complex_array(std::move(data), 3, dims) : nullptr);
    if (!s) return nullptr;
    return PyTuple_Pack(2, s.get(), f.get());
}

const PyMethodDef functions[] = {
    LUMORA_METHOD("load_snp", load_snp_function,
                  "load_snp(filename)\n--\n\nLoad a Touchstone file.\n\nArgs:\n    filename (str or PathLike): "
                  "Touchstone file (versions 1 and 2, S parameters).\n\nReturns:\n    tuple[ndarray, ndarray]: S "
                  "array of shape (frequencies, ports, ports), element [f, i, j] being the response at port i+1 to "
                  "an excitation at port j+1, and the frequencies in Hz."),
};

}  // namespace

std::span<const PyMethodDef> circuit_functions() { return functions; }

}  // namespace lumo::py
