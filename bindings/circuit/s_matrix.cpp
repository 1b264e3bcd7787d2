// The SMatrix type: scattering matrices built from frequencies, element arrays and ports, with their
// Touchstone files and analysis operations.

#include "bindings/circuit/s_matrix.h"

#include <cmath>
#include <cstring>

#include "circuit/touchstone.h"
#include "design/port.h"
#include "design/port3d.h"
#include "bindings/base/attributes.h"
#include "bindings/base/converters.h"
#include "bindings/base/numpy_api.h"
#include "bindings/base/subscript_mapping.h"
#include "bindings/base/type_definition.h"
#include "bindings/base/type_registry.h"
#include "bindings/base/type_slots.h"
#include "bindings/base/wrapper.h"

namespace lumo::py {

// Passes the caller's share of the core matrix to the wrapper, so the Python object keeps the
// matrix alive without copying it.
PyObject* s_matrix_to_python(std::shared_ptr<SMatrix> matrix) {
    return wrap_object(std::move(matrix), &python_type<SMatrix>());
}

std::shared_ptr<SMatrix> s_matrix_values_argument(PyObject* object) {
    // Instances of Python subclasses pass this check too. It comes before valid_core, which is
    // told the core type and is asked only about objects of that Python type.
    if (!PyObject_TypeCheck(object, &python_type<SMatrix>())) return refused(NetworkArgument::SMatrixValues);
    // The caller gets the result of values_copy and not the wrapped matrix itself.
    return valid_core<SMatrix>(object).values_copy();
}

// Fills names in order, so after a failure names.first may already hold the first string. Callers
// must use the pair only when the result is true.
bool parse_name_pair(PyObject* object, std::pair<std::string, std::string>& names, NetworkArgument argument,
                     bool (*read)(PyObject*, std::string&), bool pass_errors) {
    // Ends every shape failure. With pass_errors a pending Python error stays as it is; otherwise
    // it is cleared, so that the refusal of the argument is the one the user sees.
    const auto refuse = [&] {
        if (pass_errors && PyErr_Occurred()) return false;
        PyErr_Clear();
        // The explicit bool gives both returns of the lambda the same type, which its deduced
        // return type requires.
        return bool(refused(argument));
    };
    // A failing PySequence_Size returns -1, which also differs from 2, so that case goes through
    // refuse with its error still pending.
    if (!PySequence_Check(object) || PySequence_Size(object) != 2) return refuse();
    std::string* sides[2] = {&names.first, &names.second};
    for (Py_ssize_t i = 0; i < 2; i++) {
        PyRef item(PySequence_GetItem(object, i));
        if (!item || !PyUnicode_Check(item.get())) return refuse();
        // An error from read goes straight to the caller, whatever pass_errors says, because by
        // then the shape is right and only the text conversion failed.
        if (!read(item.get(), *sides[i])) return false;
    }
    return true;
}

// Errors raised while the key is measured or indexed are replaced by the key refusal, since
// pass_errors is false. Both constructor elements and subscripts are read this way.
bool parse_element_key(PyObject* object, ElementKey& key) {
    return parse_name_pair(object, key, NetworkArgument::PortElementKey, python_to_utf8, false);
}

namespace {

// Runs when the last reference to the capsule goes, normally with the array based on it. The null
// name must match the one given to PyCapsule_New, or PyCapsule_GetPointer would fail and the
// vector would leak.
void release_complex_vector(PyObject* capsule) {
    delete static_cast<std::vector<std::complex<double>>*>(PyCapsule_GetPointer(capsule, nullptr));
}

}  // namespace

// The product of the dims must equal the number of values, which is not checked here: dims of 3
// and 4 need 12 values.
PyObject* adopt_complex_array(std::vector<std::complex<double>>&& values, int ndim, const Py_ssize_t* dims) {
    // Moving the vector to the heap keeps its buffer at one address for as long as the array
    // refers to it.
    auto* owned = new std::vector<std::complex<double>>(std::move(values));
    PyRef capsule(PyCapsule_New(owned, nullptr, release_complex_vector));
    // Without a capsule no destructor will run, so the vector is deleted by hand. From here on the
    // capsule is its only owner.
    if (!capsule) {
        delete owned;
        return nullptr;
    }
    // numpy wants its own integer type for the shape, so the dims are converted into a temporary
    // vector that numpy copies from.
    std::vector<npy_intp> shape(dims, dims + ndim);
    PyObject* array = PyArray_SimpleNewFromData(ndim, shape.data(), NPY_COMPLEX128, owned->data());
    // PyArray_SetBaseObject takes over the capsule reference even when it fails, hence release().
    // If the array itself is null, release() is not reached and the PyRef frees the capsule, and
    // the values with it.
    if (!array || PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array), capsule.release()) < 0) {
        Py_XDECREF(array);
        PyErr_Clear();
        return fail_with(PyExc_MemoryError, "Unable to create return array.");
    }
    return array;
}

// The result is a new array computed on each call, in μm: 2e14 Hz corresponds to about 1.499 μm.
PyObject* wavelengths_to_array(const std::vector<double>& frequencies) {
    return doubles_to_array(frequency_wavelengths(frequencies));
}

// Returns a new reference in both cases, so callers can release the result without asking which
// one they got.
PyObject* object_or_none(const std::shared_ptr<BaseType>& object) {
    return object ? object_to_python(object) : Py_NewRef(Py_None);
}

// PyTuple_Pack takes its own references, so the two strings are still released by their PyRefs on
// return.
PyObject* element_key_to_python(const ElementKey& key) {
    PyRef first(utf8_to_python(key.first));
    PyRef second(utf8_to_python(key.second));
    if (!first || !second) return nullptr;
    return PyTuple_Pack(2, first.get(), second.get());
}

namespace {

// The core port of a planar or three-dimensional port object, into the map it belongs to.
bool parse_port_entry(PyObject* value, const std::string& name, PortsByName& ports, Port3DsByName& ports3d) {
    // A name without a port is kept as a null entry in ports3d, and object_or_none turns it back
    // into None when the ports are read.
    if (value == Py_None) {
        ports3d.emplace(name, nullptr);
        return true;
    }
    if (auto port = family_object<Port>(value)) {
        ports.emplace(name, std::move(port));
        return true;
    }
    if (auto port = family_object<Port3D>(value)) {
        ports3d.emplace(name, std::move(port));
        return true;
    }
    return refused(NetworkArgument::PortValue, name);
}

}  // namespace

// If both maps held the same name, the entry from ports3d would replace the planar one, because it
// is set later.
PyObject* ports_to_python(const PortsByName& ports, const Port3DsByName& ports3d) {
    PyRef result(PyDict_New());
    if (!result) return nullptr;
    const auto add = [&](const std::string& name, const std::shared_ptr<BaseType>& port) {
        PyRef key(utf8_to_python(name));
        // A failed key leaves the value null as well, so the single test of value below covers
        // both conversions.
        PyRef value(key ? object_or_none(port) : nullptr);
        return value && PyDict_SetItem(result.get(), key.get(), value.get()) == 0;
    };
    for (const auto& [name, port] : ports)
        if (!add(name, port)) return nullptr;
    for (const auto& [name, port] : ports3d)
        if (!add(name, port)) return nullptr;
    return result.release();
}

// None leaves both maps as they are. On failure, entries read before the bad one remain in the
// maps, so callers should fill an object they can discard, as s_matrix_init does.
bool parse_ports(PyObject* object, PortsByName& ports, Port3DsByName& ports3d) {
    if (object == Py_None) return true;
    if (!PyDict_Check(object)) return refused(NetworkArgument::Ports);
    return for_each_dict_item(object, [&](PyObject* key, PyObject* value) -> bool {
        if (!PyUnicode_Check(key)) return refused(NetworkArgument::PortName);
        std::string name;
        return python_to_utf8(key, name) && parse_port_entry(value, name, ports, ports3d);
    });
}

namespace {

// Entry to the core for the methods below. An object made by s_matrix_new without a successful
// s_matrix_init has no core yet, and valid_core raises for it.
SMatrix& s_matrix_of(PyObject* self) { return valid_core<SMatrix>(self); }

// The word "elements" becomes the prefix of error messages, so the values under ('P0@0', 'P1@0')
// are called "elements['P0@0', 'P1@0']" there.
bool parse_elements(PyObject* object, SMatrix& matrix) {
    if (!PyDict_Check(object)) return refused(NetworkArgument::PortElements);
    return parse_pair_arrays<ElementKey>(object, "elements", parse_element_key, matrix, &SMatrix::add_element);
}

// Builds a complete new matrix and attaches it only at the end, so a failed call leaves the
// wrapper as it was.
int s_matrix_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* frequencies = nullptr;
    PyObject* elements = nullptr;
    PyObject* ports = Py_None;
    if (!parse_arguments(args, kwargs, "OO|O:SMatrix", {"frequencies", "elements", "ports"}, &frequencies, &elements,
                         &ports))
        return -1;
    auto matrix = make_s_matrix();
    // The order matters: frequencies and ports are in place before add_element receives the first
    // element. The first failure stops the chain with its Python error set.
    if (!parse_doubles(frequencies, "frequencies", matrix->frequencies) ||
        !parse_ports(ports, matrix->ports, matrix->ports3d) || !parse_elements(elements, *matrix))
        return -1;
    wrapper_set_object(self, std::move(matrix));
    return 0;
}

PyObject* s_matrix_new(PyTypeObject* type, PyObject*, PyObject*) { return wrapper_alloc(type); }

// The copy gets a Python object of its own, while the ports stay shared with the source.
PyObject* s_matrix_copy(PyObject* self) { return s_matrix_to_python(s_matrix_of(self).copy()); }

// Returns only success or failure; the method table's wrapper supplies the documented return
// value.
bool s_matrix_write_snp(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    PathArg path;
    if (!parse_arguments(args, kwargs, "O&:write_snp", {"filename"}, PyUnicode_FSConverter, &path.bytes)) return false;
    TouchstoneTable table;
    // The table is made while the interpreter lock is held and before any writing, so a matrix
    // that cannot be tabulated fails without write_touchstone being called.
    if (!touchstone_table(s_matrix_of(self), table, error)) return false;
    const std::string filename = path.text();
    // The lambda must not touch Python objects, since other threads may run Python meanwhile. It
    // uses just the text of the path, the table and the error handler.
    without_interpreter_lock([&] { write_touchstone(filename, table, error); });
    return error.ok();
}

// The port list of load_snp: names, or (name, number of modes) pairs.
bool parse_touchstone_ports(PyObject* object, TouchstonePorts& ports) {
    if (!object) return true;
    if (!PySequence_Check(object)) return refused(NetworkArgument::TouchstonePortList);
    const Py_ssize_t size = PySequence_Size(object);
    if (size < 0) {
        PyErr_Clear();
        return refused(NetworkArgument::TouchstonePortCount);
    }
    for (Py_ssize_t i = 0; i < size; i++) {
        PyRef item(PySequence_GetItem(object, i));
        if (!item) return false;
        std::string name;
        if (PyUnicode_Check(item.get())) {
            if (!python_to_utf8(item.get(), name)) return false;
            ports.emplace_back(std::move(name), 1);
            continue;
        }
        bool pair = PySequence_Check(item.get()) && PySequence_Size(item.get()) == 2;
        // A failed size query leaves an error pending, which must be gone before more Python calls
        // are made. The item then counts as not being a pair.
        PyErr_Clear();
        PyRef first(pair ? PySequence_GetItem(item.get(), 0) : nullptr);
        PyRef second(pair ? PySequence_GetItem(item.get(), 1) : nullptr);
        PyErr_Clear();
        // Also catches items that could not be fetched, whose errors were cleared above. The
        // message names the position, counted from 0.
        if (!first || !second || !PyUnicode_Check(first.get()) || !PyLong_Check(second.get()))
            return refused(NetworkArgument::TouchstonePort, std::to_string(i));
        const std::size_t modes = PyLong_AsSize_t(second.get());
        // The value -1 cast to size_t marks a failure only together with a pending error. Negative
        // or too large counts therefore end here with Python's OverflowError.
        if (modes == std::size_t(-1) && PyErr_Occurred()) return false;
        if (!python_to_utf8(first.get(), name)) return false;
        ports.emplace_back(std::move(name), modes);
    }
    return true;
}

// The first parameter is unused because the method table marks this as static. Ports are checked
// before the file is read, so a bad list costs no file access.
PyObject* s_matrix_load_snp(PyObject*, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    PathArg path;
    PyObject* ports_object = nullptr;
    if (!parse_arguments(args, kwargs, "O&|O:load_snp", {"filename", "ports"}, PyUnicode_FSConverter, &path.bytes,
                         &ports_object))
        return nullptr;
    TouchstonePorts ports;
    if (!parse_touchstone_ports(ports_object, ports)) return nullptr;
    const std::string filename = path.text();
    std::shared_ptr<SMatrix> result;
    without_interpreter_lock([&] { result = s_matrix_from_touchstone(filename, ports, error); });
    // The error is examined after the lock is held again, as wrapping the result needs the
    // interpreter.
    if (!error.ok()) return nullptr;
    return s_matrix_to_python(std::move(result));
}

// Changes the matrix in place, so every holder of the same core sees it. The constant true reports
// success to the method wrapper.
bool s_matrix_force_symmetric(SMatrix& matrix) {
    matrix.force_symmetric();
    return true;
}

PyObject* s_matrix_estimate_delays(PyObject* self, PyObject* args, PyObject* kwargs) {
    // The "p" format writes a C int, so this cannot be a bool.
    int lossless = 0;
    if (!parse_arguments(args, kwargs, "|p:estimate_delays", {"lossless"}, &lossless)) return nullptr;
    std::map<ElementKey, double> delays;
    s_matrix_of(self).estimate_delays(lossless != 0, delays);
    return pair_map_to_python(delays, PyFloat_FromDouble);
}

// Works on a copy and leaves this matrix unchanged, unlike force_symmetric and apply_time_delay,
// which modify it.
PyObject* s_matrix_estimate_phase(PyObject* self) {
    std::shared_ptr<SMatrix> copy = s_matrix_of(self).copy();
    copy->estimate_phase();
    return s_matrix_to_python(std::move(copy));
}

// Modifies the matrix in place, so repeated calls add up. By the documented formula, a frequency
// of 1e12 Hz and a delay of 2.5e-13 s give a quarter turn, a factor of 1j.
bool s_matrix_apply_time_delay(PyObject* self, PyObject* args, PyObject* kwargs) {
    double delay = 0.0;
    if (!parse_arguments(args, kwargs, "d:apply_time_delay", {"delay"}, &delay)) return false;
    s_matrix_of(self).apply_time_delay(delay);
    return true;
}

// Serves matrix[input, output]. A pair of known names with no stored element reads as zeros, three
// of them for three frequencies, while an unknown name raises KeyError.
PyObject* s_matrix_subscript(PyObject* self, PyObject* key_object) {
    const SMatrix& matrix = s_matrix_of(self);
    ElementKey key;
    if (!parse_element_key(key_object, key)) return nullptr;
    return element_to_python(matrix, key, "port");
}

// Entries whose functions return bool are documented as returning the object itself, which allows
// chained calls; the others return the new object that their function makes.
PyMethodDef s_matrix_methods[] = {
    LUMORA_DEEP_COPY_METHODS(s_matrix_copy,
                             "copy(self)\n--\n\nCreate a copy of this S matrix.\n\n"
                             "Returns:\n    SMatrix: New copy (ports are shared)."),
    LUMORA_METHOD("write_snp", s_matrix_write_snp,
                  "write_snp(self, filename)\n--\n\nWrite this S matrix to a Touchstone 2.0 file.\n\nArgs:\n    "
                  "filename (str or PathLike): Output file name.\n\nReturns:\n    SMatrix: This object."),
    {"load_snp", method_function<s_matrix_load_snp>(), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "load_snp(cls, filename, ports=())\n--\n\nLoad an S matrix from a Touchstone file.\n\nArgs:\n    filename (str "
     "or PathLike): Touchstone file.\n    ports (sequence): Port names, or (name, number of modes) tuples, "
     "assigned to the file ports in order. If empty, ports are named 'P0', 'P1', etc.\n\nReturns:\n    SMatrix: "
     "Loaded S matrix."},
    LUMORA_METHOD("force_symmetric", s_matrix_force_symmetric,
                  "force_symmetric(self)\n--\n\nMake this S matrix reciprocal: (S + S^T) / 2.\n\nReturns:\n    "
                  "SMatrix: This object."),
    LUMORA_METHOD("estimate_delays", s_matrix_estimate_delays,
                  "estimate_delays(self, lossless=False)\n--\n\nEstimate the delay of every element from the slope "
                  "of its phase.\n\nArgs:\n    lossless (bool): Subtract the phase of the minimum-phase-shift system "
                  "with the same amplitude.\n\nReturns:\n    dict: Delays in seconds keyed by (input, output)."),
    LUMORA_METHOD("estimate_phase", s_matrix_estimate_phase,
                  "estimate_phase(self)\n--\n\nReplace the phase of every element by that of a minimum-phase-shift "
                  "system with the same amplitude.\n\nReturns:\n    SMatrix: New S matrix."),
    LUMORA_METHOD("apply_time_delay", s_matrix_apply_time_delay,
                  "apply_time_delay(self, delay)\n--\n\nMultiply every element by exp(2j * pi * f * delay).\n\n"
                  "Args:\n    delay (float): Delay in seconds.\n\nReturns:\n    SMatrix: This object."),
    LUMORA_TABLE_END,
};

// Both frequencies and wavelengths read the same core field, so they cannot disagree. The dicts
// and arrays are built anew by the converters when an attribute is read.
PyGetSetDef s_matrix_getset[] = {
    LUMORA_BASE_ATTRIBUTES,
    LUMORA_READONLY_FIELD("frequencies", SMatrix, frequencies, Converted<doubles_to_array>,
                          "ndarray: Frequencies in Hz (read-only)."),
    LUMORA_READONLY_FIELD("wavelengths", SMatrix, frequencies, Converted<wavelengths_to_array>,
                          "ndarray: Wavelengths in μm of the frequencies (read-only)."),
    LUMORA_READONLY_FIELD("elements", SMatrix, elements, Converted<pair_arrays_to_python<ElementArrays>>,
                          "dict: Element values keyed by (input, output) port-mode names (read-only)."),
    LUMORA_READONLY_ACCESS("ports", SMatrix, Whole, Converted<ports_attribute<SMatrix>>,
                           "dict: Ports by name (read-only)."),
    LUMORA_ATTRIBUTES_END,
};

// The first line, up to the "--" marker, is the signature that Python's introspection shows; the
// rest is the help text. Keep it in step with the argument names in s_matrix_init.
const char* const S_MATRIX_DOC =
    "SMatrix(frequencies, elements, ports=None)\n--\n\n"
    "Scattering matrix over a list of frequencies.\n\n"
    "Args:\n"
    "    frequencies (sequence of float): Frequencies in Hz.\n"
    "    elements (dict): Element values keyed by (input, output) port-mode names, such as ('P0@0', 'P1@0'); "
    "each value has one entry per frequency.\n"
    "    ports (dict): Port objects (or None) by port name.";

}  // namespace

// Ties the functions above to the Python type. The mapping slot is added separately by with_slots
// and holds only the subscript, so elements can be read by key but not assigned.
LUMORA_PYTHON_TYPE(SMatrix,
                   with_slots(make_wrapper_type("lumora.SMatrix", S_MATRIX_DOC, s_matrix_methods, s_matrix_getset,
                                                LUMORA_SLOT(s_matrix_init), LUMORA_SLOT(s_matrix_new),
                                                LUMORA_SLOT((equality_richcompare<SMatrix, SelfComparison::equal>))),
                              {.mapping = &subscript_mapping<s_matrix_subscript>}))

}  // namespace lumo::py
