#pragma once

#include <complex>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "circuit/s_matrix.h"
#include "bindings/base/converters.h"
#include "bindings/base/frame.h"
#include "bindings/base/guard.h"
#include "bindings/circuit/port_map.h"

namespace lumo::py {

// The wrapper of a core S matrix (its existing Python object or a new one).
PyObject* s_matrix_to_python(std::shared_ptr<SMatrix> matrix);

// The values (SMatrix::values_copy) of an 's_matrix' argument; TypeError "Argument 's_matrix' must be an
// SMatrix instance." for other objects, RuntimeError "Invalid object." for one never initialised.
std::shared_ptr<SMatrix> s_matrix_values_argument(PyObject* object);

// Two names from a sequence of exactly two str, each read by `read`; the refusal of `argument` for anything
// else. A Python error raised while the sequence is measured or indexed passes through with `pass_errors`,
// and gives the refusal too without.
bool parse_name_pair(PyObject* object, std::pair<std::string, std::string>& names, NetworkArgument argument,
                     bool (*read)(PyObject*, std::string&), bool pass_errors);

// An element key from a sequence of exactly two str (input, output); TypeError "Keys in 'elements' must be
// sequences of 2 strings: input, output." otherwise.
bool parse_element_key(PyObject* object, ElementKey& key);

// The complex arrays of a dict keyed by pairs of names (ElementKey or TerminalKey) stored in a core
// object: each key through `parse_key(object, key)`, its values (named "<prefix>['first', 'second']" in
// messages) through parse_complex_vector, then `(target.*add)(key, name, values, error)` (add_element,
// add_residue), whose refusal is raised; false with the Python error of the first refusal.
template <class Key, class ParseKey, class Target, class Add>
bool parse_pair_arrays(PyObject* dict, const std::string& prefix, ParseKey&& parse_key, Target& target, Add add) {
    ErrorHandler refusal;
    return for_each_dict_item(dict, [&](PyObject* key_object, PyObject* values_object) -> bool {
        Key key;
        if (!parse_key(key_object, key)) return false;
        const std::string name = prefix + "['" + key.first + "', '" + key.second + "']";
        std::vector<std::complex<double>> values = parse_complex_vector(values_object, name.c_str());
        if (PyErr_Occurred()) return false;
        return (target.*add)(std::move(key), name, std::move(values), refusal) || fail_from(refusal);
    });
}

// (input, output) as a tuple of two str.
PyObject* element_key_to_python(const ElementKey& key);

// A dict of (first, second) str tuples to `convert(value)` for a map keyed by pairs of names.
template <class Map, class Convert>
PyObject* pair_map_to_python(const Map& map, Convert&& convert) {
    return map_to_dict(map, element_key_to_python, convert);
}

// The Python object of a core object (object_to_python), None for none.
PyObject* object_or_none(const std::shared_ptr<BaseType>& object);

// The values of an element or terminal pair as a complex array: stored ones, zeros for a pair of known
// names, or KeyError "'<name>' is not a valid <what> name." for an unknown one.
template <class Matrix, class Key>
PyObject* element_to_python(const Matrix& matrix, const Key& key, const char* what) {
    std::optional<std::string> unknown;
    if (const auto* values = matrix.find_element(key, unknown)) return complex_vector_to_numpy(*values);
    if (unknown) return fail_with_format(PyExc_KeyError, "'%s' is not a valid %s name.", unknown->c_str(), what);
    return complex_vector_to_numpy(std::vector<std::complex<double>>(matrix.frequencies.size()));
}

using ElementArrays = std::map<ElementKey, ComplexVector>;
using PortsByName = std::map<std::string, std::shared_ptr<Port>>;
using Port3DsByName = std::map<std::string, std::shared_ptr<Port3D>>;

// Ports by name from None (none) or a dict of Port, GaussianPort or FiberPort objects or None (a port
// known by name only), each into the map it belongs to; a name already held keeps its port. TypeError
// "Argument 'ports' must be a mapping of port names to port instances.", "Keys in 'ports' must be
// strings." or "'ports[name]' must be a port instance or None.".
bool parse_ports(PyObject* object, PortsByName& ports, Port3DsByName& ports3d);
// A dict of both maps' ports (None for a name only), planar ones first; the `ports` attribute of an object
// holding both maps.
PyObject* ports_to_python(const PortsByName& ports, const Port3DsByName& ports3d);
template <class T>
PyObject* ports_attribute(const T& object) {
    return ports_to_python(object.ports, object.ports3d);
}

// Read sides of the matrices' attribute tables (Converted, attributes.h): the wavelengths of frequencies,
// and dicts of the complex arrays or the floats of a map keyed by pairs of names.
PyObject* wavelengths_to_array(const std::vector<double>& frequencies);
template <class Map>
PyObject* pair_arrays_to_python(const Map& map) {
    return pair_map_to_python(map, complex_vector_to_numpy);
}
template <class Map>
PyObject* pair_floats_to_python(const Map& map) {
    return pair_map_to_python(map, PyFloat_FromDouble);
}

// A numpy complex128 array of the given shape that takes over the values (no copy); MemoryError
// "Unable to create return array." on failure.
PyObject* adopt_complex_array(std::vector<std::complex<double>>&& values, int ndim, const Py_ssize_t* dims);

}  // namespace lumo::py
