/*
 * Converts port maps between their Python dict form and the core's PortMap. Parsing checks the
 * parts of each item one after another, and the first refusal ends the walk over the dict with the
 * Python error set. The core composes the refusals into an ErrorHandler, from which the Python
 * exception is raised. The way back writes the short tuple for ground references, which parsing
 * fills in again as the default.
 */
#include "bindings/circuit/port_map.h"

#include <cmath>

#include "bindings/base/converters.h"
#include "bindings/base/guard.h"

namespace lumo::py {

Failure refused(NetworkArgument argument, const std::string& subject) {
    ErrorHandler refusal;
    // A name is cut at its first NUL character, as a "%s" of Python's formatted messages cuts it.
    refuse_network_argument(argument, refusal, subject.c_str());
    return fail_from(refusal);
}

bool terminal_text(PyObject* object, std::string& text) {
    if (!python_to_utf8(object, text)) return false;
    // Without a NUL, find gives npos, the largest size, so the minimum keeps the whole text;
    // "a\0b" becomes "a".
    text.resize(std::min(text.size(), text.find('\0')));
    return true;
}

bool python_complex(PyObject* object, std::complex<double>& value) {
    const Py_complex z = PyComplex_AsCComplex(object);
    // A real part of -1.0 is also a valid result, so only a pending exception tells the failure
    // apart.
    if (z.real == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    value = {z.real, z.imag};
    return true;
}

bool parse_port_map(PyObject* object, PortMap& port_map) {
    if (!object || object == Py_None) return true;
    if (!PyDict_Check(object)) return refused(NetworkArgument::PortMapDict);
    return for_each_dict_item(object, [&](PyObject* key, PyObject* value) -> bool {
        if (!PyUnicode_Check(key)) return refused(NetworkArgument::PortMapName);
        // A value that is no tuple counts as size 0 and so gets the same refusal as a tuple of the
        // wrong length.
        const Py_ssize_t size = PyTuple_Check(value) ? PyTuple_GET_SIZE(value) : 0;
        if (size < 2 || size > 3) return refused(NetworkArgument::PortMapValue);
        PyObject* signal = PyTuple_GET_ITEM(value, 0);
        if (!PyUnicode_Check(signal)) return refused(NetworkArgument::PortMapSignal);
        PortMapEntry entry;
        entry.reference_terminal = ground_terminal_name();
        if (size == 3) {
            PyObject* reference = PyTuple_GET_ITEM(value, 1);
            if (reference == Py_None) return refused(NetworkArgument::PortMapNoReference);
            if (!PyUnicode_Check(reference)) return refused(NetworkArgument::PortMapReference);
            if (!terminal_text(reference, entry.reference_terminal)) return false;
        }
        // The impedance is the last item: index 1 of a pair, index 2 of a triple.
        PyObject* impedance = PyTuple_GET_ITEM(value, size - 1);
        if (!PyNumber_Check(impedance) || PyUnicode_Check(impedance) || !python_complex(impedance, entry.impedance))
            return refused(NetworkArgument::PortMapImpedance);
        if (!terminal_text(signal, entry.signal_terminal)) return false;
        ErrorHandler refusal;
        if (!check_port_map_entry(entry, size == 3, refusal)) return fail_from(refusal);
        std::string name;
        if (!python_to_utf8(key, name)) return false;
        port_map[name] = std::move(entry);
        return true;
    });
}

PyObject* port_map_entry_to_python(const PortMapEntry& entry) {
    const std::complex<double> z = entry.impedance;
    // An impedance of 50+0j comes out as the float 50.0, while a NaN imaginary part keeps the
    // complex form.
    PyRef impedance(z.imag() != 0 || std::isnan(z.imag()) ? PyComplex_FromDoubles(z.real(), z.imag())
                                                          : PyFloat_FromDouble(z.real()));
    PyRef signal(impedance ? utf8_to_python(entry.signal_terminal) : nullptr);
    if (!signal) return nullptr;
    if (is_ground_terminal(entry.reference_terminal)) return PyTuple_Pack(2, signal.get(), impedance.get());
    PyRef reference(utf8_to_python(entry.reference_terminal));
    return reference ? PyTuple_Pack(3, signal.get(), reference.get(), impedance.get()) : nullptr;
}

}  // namespace lumo::py
