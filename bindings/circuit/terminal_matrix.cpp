// The implementation shared by the YMatrix, ZMatrix and MNAMatrix types: construction from frequencies,
// elements and terminals, queries, copies, reciprocity and the inversions between Y and Z.

#include "bindings/circuit/terminal_matrix.h"


#include "design/terminal.h"
#include "bindings/base/attributes.h"
#include "bindings/base/converters.h"
#include "bindings/base/numpy_api.h"
#include "bindings/base/subscript_mapping.h"
#include "bindings/base/type_registry.h"
#include "bindings/base/wrapper.h"
#include "bindings/circuit/port_map.h"
#include "bindings/circuit/s_matrix.h"

namespace lumo::py {

// Exposes the Y, Z and MNA matrices to Python through one set of templates, with the kind as the
// template parameter. A constructor call fills a new core matrix from the Python arguments and
// installs it in the wrapper; methods, attributes and subscripts then reach that core through
// matrix_of. Terminal pair keys go through the same parser in the constructor and in lookups.
// Inversion turns a Y matrix into a Z matrix and back, while MNA matrices get no such method. The
// texts, method table and attribute table of each kind meet in terminal_matrix_type, which builds
// the type object.
PyObject* y_matrix_to_python(std::shared_ptr<YMatrix> matrix) {
    return wrap_object(std::move(matrix), &python_type<YMatrix>());
}

PyObject* z_matrix_to_python(std::shared_ptr<ZMatrix> matrix) {
    return wrap_object(std::move(matrix), &python_type<ZMatrix>());
}

PyObject* mna_matrix_to_python(std::shared_ptr<MNAMatrix> matrix) {
    return wrap_object(std::move(matrix), &python_type<MNAMatrix>());
}

// Separates two failures: an object of another type gets the refusal of the caller's argument,
// while an object of the right type without a core gets a RuntimeError. The type check lets
// instances of Python subclasses through as well.
template <class Kind>
std::shared_ptr<Kind> matrix_from_python(PyObject* object, NetworkArgument argument) {
    if (!PyObject_TypeCheck(object, &python_type<Kind>())) return refused(argument);
    auto matrix = shared_core_of<Kind>(object);
    if (!matrix) PyErr_SetString(PyExc_RuntimeError, "Invalid object.");
    return matrix;
}

// The template body is in this source file and the header only declares it, so each kind that
// other sources convert needs its own line here or the link fails. SMatrix shares this conversion
// although its type object is not built here.
template std::shared_ptr<SMatrix> matrix_from_python<SMatrix>(PyObject*, NetworkArgument);
template std::shared_ptr<YMatrix> matrix_from_python<YMatrix>(PyObject*, NetworkArgument);
template std::shared_ptr<ZMatrix> matrix_from_python<ZMatrix>(PyObject*, NetworkArgument);
template std::shared_ptr<MNAMatrix> matrix_from_python<MNAMatrix>(PyObject*, NetworkArgument);

template <class Kind>
PyObject* inverse_to_python(const Kind& matrix, ErrorHandler& error) {
    // The inversion works on its own copy with the interpreter lock released.
    const std::shared_ptr<Kind> source = matrix.copy();
    // The decltype lets one body serve both directions, as the result type follows from the
    // overload chosen for the source. The variable lives outside the lambda because the result is
    // wrapped afterwards, when the interpreter lock is held again, as creating Python objects
    // requires.
    decltype(invert_terminal_matrix(*source, error)) result;
    without_interpreter_lock([&] { result = invert_terminal_matrix(*source, error); });
    return result ? object_to_python(std::move(result)) : nullptr;
}

template PyObject* inverse_to_python<YMatrix>(const YMatrix&, ErrorHandler&);
template PyObject* inverse_to_python<ZMatrix>(const ZMatrix&, ErrorHandler&);

namespace {

using TerminalArrays = std::map<TerminalKey, std::vector<std::complex<double>>>;

TerminalMatrix& matrix_of(PyObject* self) { return valid_core<TerminalMatrix>(self); }

// Gives the pair parser the two-argument form that parse_pair_arrays takes as a callback.
// Subscripts use it too, so a key is read in the same way when it is stored and when it is looked
// up.
bool parse_terminal_pair(PyObject* object, TerminalKey& key) {
    return parse_name_pair(object, key, NetworkArgument::TerminalElementKey, terminal_text, true);
}

// None leaves the terminal map empty and succeeds. Otherwise every dictionary item has to pass,
// and the first refused one ends the call with false.
bool parse_terminals(PyObject* object, TerminalMatrix& matrix) {
    if (object == Py_None) return true;
    if (!PyDict_Check(object)) return refused(NetworkArgument::Terminals);
    return for_each_dict_item(object, [&](PyObject* key, PyObject* value) -> bool {
        if (!PyUnicode_Check(key)) return refused(NetworkArgument::TerminalName);
        std::string name;
        if (!terminal_text(key, name)) return false;
        std::shared_ptr<Terminal> terminal;
        // A None value keeps a null pointer under the name, so the name is still listed and reads
        // back as None. A value of another type and a Terminal without a core both leave the
        // pointer null and share one refusal, which names the terminal.
        if (value != Py_None) {
            if (PyObject_TypeCheck(value, &python_type<Terminal>())) terminal = shared_core_of<Terminal>(value);
            if (!terminal) return refused(NetworkArgument::TerminalValue, name);
        }
        matrix.terminals[name] = std::move(terminal);
        return true;
    });
}

// Unlike the terminals, the elements have no None form: anything but a dictionary is refused. Each
// parsed pair goes through add_element of the matrix, which by then already holds its frequencies
// and terminals.
bool parse_elements(PyObject* object, const char* type_name, TerminalMatrix& matrix) {
    if (!PyDict_Check(object)) return refused(NetworkArgument::TerminalElements);
    return parse_pair_arrays<TerminalKey>(object, std::string(type_name) + " elements", parse_terminal_pair, matrix,
                                          &TerminalMatrix::add_element);
}

// Parses into a fresh matrix, not into the one the wrapper may already hold, so calling __init__
// again either replaces the whole matrix or changes nothing.
template <class Kind>
int terminal_matrix_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    auto matrix = std::make_shared<Kind>();
    // Two required objects and one optional one; the name after the colon is what Python puts in
    // its argument errors. The string has to stay alive until parse_arguments has used its c_str.
    const std::string format = std::string("OO|O:") + matrix->record_name();
    PyObject* frequencies = nullptr;
    PyObject* elements = nullptr;
    // The parser leaves this default untouched when the argument is absent, and parse_terminals
    // accepts None. The three pointers are borrowed references, so nothing here releases them.
    PyObject* terminals = Py_None;
    if (!parse_arguments(args, kwargs, format.c_str(), {"frequencies", "elements", "terminals"}, &frequencies,
                         &elements, &terminals))
        return -1;
    // The order matters: || stops at the first failure, so only one exception is raised, and the
    // elements are added last, to a matrix that has its frequencies and terminals.
    if (!parse_doubles(frequencies, "frequencies", matrix->frequencies) || !parse_terminals(terminals, *matrix) ||
        !parse_elements(elements, matrix->record_name(), *matrix))
        return -1;
    // Installed only once complete: a refused argument leaves the object as it was.
    wrapper_set_object(self, std::move(matrix));
    return 0;
}

// Allocates a wrapper without looking at the arguments; the core arrives in terminal_matrix_init.
PyObject* terminal_matrix_new(PyTypeObject* type, PyObject*, PyObject*) { return wrapper_alloc(type); }

// Passes on the type of self instead of the kind's base type, so copying an instance of a Python
// subclass gives that subclass. The cast holds because each kind's method table names its own
// instantiation.
template <class Kind>
PyObject* terminal_matrix_copy(PyObject* self) {
    return wrap_object(static_cast<Kind&>(matrix_of(self)).copy(), Py_TYPE(self));
}

// Works in place on the common base class, so one function serves all three kinds.
bool terminal_matrix_force_symmetric(TerminalMatrix& matrix) {
    matrix.force_symmetric();
    return true;
}

template <class Kind>
PyObject* terminal_matrix_invert(PyObject* self, ErrorHandler& error) {
    return inverse_to_python(static_cast<Kind&>(matrix_of(self)), error);
}

PyObject* terminals_to_python(const std::map<std::string, std::shared_ptr<Terminal>>& terminals) {
    return map_to_dict(terminals, utf8_to_python, object_or_none);
}

// Python passes m["a", "b"] as one tuple, which the key parser splits into the two terminal names.
// A refused key returns null with the exception already set.
PyObject* terminal_matrix_subscript(PyObject* self, PyObject* key_object) {
    const TerminalMatrix& matrix = matrix_of(self);
    TerminalKey key;
    if (!parse_terminal_pair(key_object, key)) return nullptr;
    return element_to_python(matrix, key, "terminal");
}

// The texts of one kind: its class name and document, and the texts shared by the kinds with their words
// ("Y matrix") in place.
template <class Kind>
struct Texts;

// The arguments must be string literals, since the texts are joined by literal concatenation: "Y
// matrix" gives "ndarray: Y matrix frequencies (read only).". The results are static because
// Python's method and attribute tables keep the pointers without copying the text.
#define LUMORA_MATRIX_TEXTS(words, type)                                                                          \
    static constexpr const char* force_symmetric =                                                            \
        "force_symmetric(self)\n--\n\nForce this " words " to be symmetric.\n\nReciprocity is ensured by "   \
        "averaging transposed entries when both are present or filling in missing ones.\n\nReturns:\n    " \
        type ": This object.";                                                                                \
    static constexpr const char* frequencies = "ndarray: " words " frequencies (read only).";                  \
    static constexpr const char* wavelengths = "ndarray: " words " wavelengths (read only).";                  \
    static constexpr const char* elements = "dict[tuple[str, str], ndarray]: " words " elements (read only).";  \
    static constexpr const char* terminals = "dict[str, Terminal | None]: " words " terminals (read only).";

#define LUMORA_MATRIX_ARGS                                                                                    \
    "Args:\n"                                                                                                  \
    "    frequencies (sequence of float): Frequencies in Hz.\n"                                                \
    "    elements (dict): Values keyed by (terminal1, terminal2), one per frequency; missing pairs are 0.\n"   \
    "    terminals (dict): Terminal objects (or None) by terminal name.\n\n"

template <>
struct Texts<YMatrix> {
    static constexpr const char* type_name = "lumora.YMatrix";
    // Python takes the first line, up to the "--" marker, as the call signature and shows the rest
    // as the document, so this layout has to be kept. In the example, 1 / 0.02 S gives 50 ohm.
    static constexpr const char* doc =
        "YMatrix(frequencies, elements, terminals=None)\n--\n\n"
        "Nodal admittance matrix (Y matrix).\n\n"
        "The admittances between the nodes (terminals) of an electrical circuit over a list of frequencies: the "
        "element (a, b) is the current into node a per volt at node b.\n\n" LUMORA_MATRIX_ARGS
        "Example:\n"
        "    >>> y = YMatrix([1e9], {(\"in\", \"in\"): [0.02]})\n"
        "    >>> y.to_z_matrix()[\"in\", \"in\"]\n"
        "    array([50.+0.j])";
    LUMORA_MATRIX_TEXTS("Y matrix", "YMatrix")
};

template <>
struct Texts<ZMatrix> {
    static constexpr const char* type_name = "lumora.ZMatrix";
    static constexpr const char* doc =
        "ZMatrix(frequencies, elements, terminals=None)\n--\n\n"
        "Nodal impedance matrix (Z matrix).\n\n"
        "The impedances between the nodes (terminals) of an electrical circuit over a list of frequencies: the "
        "element (a, b) is the voltage at node a per ampere into node b.\n\n" LUMORA_MATRIX_ARGS
        "Example:\n"
        "    >>> z = ZMatrix([1e9], {(\"in\", \"in\"): [50]})\n"
        "    >>> z.to_y_matrix()[\"in\", \"in\"]\n"
        "    array([0.02+0.j])";
    LUMORA_MATRIX_TEXTS("Z matrix", "ZMatrix")
};

template <>
struct Texts<MNAMatrix> {
    static constexpr const char* type_name = "lumora.MNAMatrix";
    static constexpr const char* doc =
        "MNAMatrix(frequencies, elements, terminals=None)\n--\n\n"
        "Modified Nodal Analysis (MNA) matrix.\n\n"
        "A frequency-dependent MNA stamp: its terminals are circuit nodes or auxiliary branch-current "
        "variables, so its entries are admittances, impedances or the values +1 and -1.\n\n" LUMORA_MATRIX_ARGS
        "Example:\n"
        "    >>> r = 50\n"
        "    >>> m = MNAMatrix([1e9], {(\"a\", \"a\"): [1 / r], (\"a\", \"b\"): [-1 / r], (\"b\", \"a\"): [-1 / r],\n"
        "    ...                      (\"b\", \"b\"): [1 / r]})";
    LUMORA_MATRIX_TEXTS("MNA matrix", "MNAMatrix")
};

#undef LUMORA_MATRIX_ARGS
#undef LUMORA_MATRIX_TEXTS

// to_z_matrix of Y matrices, to_y_matrix of Z matrices, nothing for MNA matrices.
template <class Kind>
PyMethodDef inversion_method() {
    // Discarded branches are not instantiated, so terminal_matrix_invert is never formed for
    // MNAMatrix, which has no inverse_to_python to call.
    if constexpr (std::is_same_v<Kind, YMatrix>)
        return LUMORA_METHOD("to_z_matrix", terminal_matrix_invert<YMatrix>,
                             "to_z_matrix(self)\n--\n\nConvert this Y matrix to a Z matrix by inversion.\n\n"
                             "Returns:\n    ZMatrix: The inverse at every frequency.");
    else if constexpr (std::is_same_v<Kind, ZMatrix>)
        return LUMORA_METHOD("to_y_matrix", terminal_matrix_invert<ZMatrix>,
                             "to_y_matrix(self)\n--\n\nConvert this Z matrix to a Y matrix by inversion.\n\n"
                             "Returns:\n    YMatrix: The inverse at every frequency.");
    else
        return LUMORA_TABLE_END;
}

// The table is static because the type object keeps a pointer to it. The inversion entry has to
// stay last before the end marker: for MNA matrices it is itself an end marker, and Python would
// ignore entries placed after it.
template <class Kind>
PyMethodDef* methods() {
    static PyMethodDef table[] = {
        LUMORA_DEEP_COPY_METHODS(terminal_matrix_copy<Kind>, "copy(self)\n--\n\nCreate a copy."),
        LUMORA_METHOD("force_symmetric", terminal_matrix_force_symmetric, Texts<Kind>::force_symmetric),
        inversion_method<Kind>(),
        LUMORA_TABLE_END,
    };
    return table;
}

// Both "frequencies" and "wavelengths" read the same stored field; the wavelengths are computed by
// the converter on each access, so the two cannot disagree.
template <class Kind>
PyGetSetDef* attributes() {
    static PyGetSetDef table[] = {
        LUMORA_BASE_ATTRIBUTES,
        LUMORA_READONLY_FIELD("frequencies", TerminalMatrix, frequencies, Converted<doubles_to_array>,
                              Texts<Kind>::frequencies),
        LUMORA_READONLY_FIELD("wavelengths", TerminalMatrix, frequencies, Converted<wavelengths_to_array>,
                              Texts<Kind>::wavelengths),
        LUMORA_READONLY_FIELD("elements", TerminalMatrix, elements, Converted<pair_arrays_to_python<TerminalArrays>>,
                              Texts<Kind>::elements),
        LUMORA_READONLY_FIELD("terminals", TerminalMatrix, terminals, Converted<terminals_to_python>,
                              Texts<Kind>::terminals),
        LUMORA_ATTRIBUTES_END,
    };
    return table;
}

}  // namespace

template <class Kind>
PyTypeObject& terminal_matrix_type() {
    // The local static gives one type object per kind, built on the first call. Its address must
    // stay the same, because type checks compare against it.
    static PyTypeObject type = [] {
        PyTypeObject t = make_wrapper_type(Texts<Kind>::type_name, Texts<Kind>::doc, methods<Kind>(),
                                           attributes<Kind>(), LUMORA_SLOT(terminal_matrix_init<Kind>),
                                           LUMORA_SLOT(terminal_matrix_new),
                                           LUMORA_SLOT((equality_richcompare<Kind, SelfComparison::equal>)));
        // Adds the m[a, b] lookup, which make_wrapper_type is not given as an argument.
        t.tp_as_mapping = &subscript_mapping<terminal_matrix_subscript>;
        return t;
    }();
    return type;
}

template PyTypeObject& terminal_matrix_type<YMatrix>();
template PyTypeObject& terminal_matrix_type<ZMatrix>();
template PyTypeObject& terminal_matrix_type<MNAMatrix>();

}  // namespace lumo::py
