// The PoleResidueMatrix type: rational models of S matrices built from poles, residues, ports and delays,
// evaluated into S matrices by calling them with frequencies.

#include "bindings/fitting/pole_residue_matrix.h"

#include "base/math_constants.h"
#include "fitting/passivity_enforcement.h"

#include <string>

#include "bindings/base/attributes.h"
#include "bindings/base/converters.h"
#include "bindings/base/type_definition.h"
#include "bindings/base/type_registry.h"
#include "bindings/base/type_slots.h"
#include "bindings/base/wrapper.h"
#include "bindings/circuit/interpolator.h"
#include "bindings/circuit/s_matrix.h"

namespace lumo::py {

PyObject* pole_residue_matrix_to_python(std::shared_ptr<PoleResidueMatrix> matrix) {
    // Ownership moves into the wrapper call, so the caller's pointer is empty afterwards.
    return wrap_object(std::move(matrix), &python_type<PoleResidueMatrix>());
}

bool parse_delay_mapping(PyObject* dict, DelayMap& delays) {
    // Collects the core's reason when add_delay refuses an item, and fail_from then turns it into
    // the Python exception. The local handler keeps a refusal within this call.
    ErrorHandler refusal;
    return for_each_dict_item(dict, [&](PyObject* key_object, PyObject* value) -> bool {
        ElementKey key;
        if (!parse_element_key(key_object, key)) return false;
        // Built before the key is moved into add_delay below, and used in both error messages: the
        // key ('P0', 'P1') gives "delays['P0', 'P1']".
        const std::string name = "delays['" + key.first + "', '" + key.second + "']";
        const double delay = PyFloat_AsDouble(value);
        // PyFloat_AsDouble returns -1.0 on failure, which is also a possible input, so the pending
        // exception decides. A real -1.0 passes this test and is left for add_delay to refuse as
        // negative.
        if (delay == -1.0 && PyErr_Occurred()) {
            // An exception that may not be replaced stays pending and reaches the caller
            // unchanged; otherwise it is cleared and gives way to the message naming the item.
            if (!replaceable_python_error()) return false;
            PyErr_Clear();
            return fail_with_format(PyExc_RuntimeError, "Error parsing item '%s'.", name.c_str());
        }
        return add_delay(delays, std::move(key), name, delay, refusal) || fail_from(refusal);
    });
}

bool parse_delay_argument(PyObject* object, const std::map<ElementKey, ComplexVector>& elements,
                          bool zero_entries, const char* message, DelayMap& delays) {
    // The dict test comes first because the two forms fail differently: errors inside a dict name
    // the item, while an object that is neither a dict nor a number gets the caller's `message`.
    if (PyDict_Check(object)) return parse_delay_mapping(object, delays);
    const double delay = PyFloat_AsDouble(object);
    if (delay == -1.0 && PyErr_Occurred()) {
        if (!replaceable_python_error()) return false;
        PyErr_Clear();
        return fail_with(PyExc_TypeError, message);
    }
    ErrorHandler refusal;
    // `elements` supplies the keys that receive the single delay, so it has to be filled before
    // this call; an empty map gives the delay nothing to attach to.
    return add_uniform_delay(delays, elements, delay, zero_entries, refusal) || fail_from(refusal);
}

namespace {

// With this factor and f in Hz, the model variable s = -i h f becomes -i times the angular
// frequency. The constructor's docstring shows the same value rounded to 6.283185, so the two must
// change together.
constexpr double DEFAULT_FREQUENCY_SCALING = TWO_PI;

// Returns a reference to the matrix inside the wrapper, not a copy. Writing through it changes
// what Python sees, and methods that release the interpreter lock copy from it first.
PoleResidueMatrix& matrix_of(PyObject* self) { return valid_core<PoleResidueMatrix>(self); }

bool parse_residues(PyObject* object, PoleResidueMatrix& matrix) {
    if (!PyDict_Check(object))
        return fail_with(PyExc_TypeError, "Argument 'residues' must be a mapping of port tuples to value arrays.");
    // Each array goes through PoleResidueMatrix::add_residue rather than straight into the map, so
    // the core's own rules for an element apply. The poles and ports must already be in the matrix
    // by then.
    return parse_pair_arrays<ElementKey>(object, "residues", parse_element_key, matrix,
                                         &PoleResidueMatrix::add_residue);
}

// None, a dict of delays by element, or one delay for every residue entry (zero included).
bool parse_delays(PyObject* object, PoleResidueMatrix& matrix) {
    // The matrix is freshly made by the initialiser, so leaving early keeps its delay map as
    // constructed.
    if (object == Py_None) return true;
    // A single number is spread over the keys of matrix.residues, which is why the residues are
    // parsed before the delays.
    return parse_delay_argument(object, matrix.residues, true,
                                "Argument 'delays' must be a mapping of port tuples to values, or a single number.",
                                matrix.delays);
}

// Builds a complete new matrix and hands it to the wrapper as the last step. A failure on the way
// returns -1 with the wrapper untouched, so calling __init__ again with bad arguments keeps the
// earlier matrix.
int pole_residue_matrix_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* poles = nullptr;
    PyObject* residues = nullptr;
    double scaling = DEFAULT_FREQUENCY_SCALING;
    PyObject* ports = Py_None;
    PyObject* delays = Py_None;
    if (!parse_arguments(args, kwargs, "OO|dOO:PoleResidueMatrix",
                         {"poles", "residues", "frequency_scaling", "ports", "delays"}, &poles, &residues, &scaling,
                         &ports, &delays))
        return -1;
    auto matrix = std::make_shared<PoleResidueMatrix>();
    matrix->frequency_scaling = scaling;
    // The vector is returned by value and has no failure code, so an error shows only as a pending
    // Python exception, tested first in the next condition.
    matrix->poles = parse_complex_vector(poles, "poles");
    // The order matters and the first failure stops the chain. Given ports go in before the
    // residues, whose keys may imply further ports that are added with None, and the delays come
    // last because a single delay needs the residue keys.
    if (PyErr_Occurred() || !parse_ports(ports, matrix->ports, matrix->ports3d) || !parse_residues(residues, *matrix) ||
        !parse_delays(delays, *matrix))
        return -1;
    wrapper_set_object(self, std::move(matrix));
    return 0;
}

// The constructor arguments are ignored here because Python passes the same ones on to the
// initialiser, which parses them.
PyObject* pole_residue_matrix_new(PyTypeObject* type, PyObject*, PyObject*) { return wrapper_alloc(type); }

PyObject* pole_residue_matrix_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* object = nullptr;
    if (!parse_arguments(args, kwargs, "O:__call__", {"frequencies"}, &object)) return nullptr;
    std::vector<double> frequencies;
    // A plain number becomes a list of one frequency. Subclasses count too, so True is read as 1.0
    // and a NumPy float64, which derives from float, takes this branch; other objects go to
    // parse_doubles.
    if (PyFloat_Check(object) || PyLong_Check(object)) {
        const double value = PyFloat_AsDouble(object);
        // Reached for an int too large for a double, for example, where the OverflowError is
        // passed on as it is.
        if (value == -1.0 && PyErr_Occurred()) return nullptr;
        frequencies.push_back(value);
    } else {
        if (!parse_doubles(object, "frequencies", frequencies)) return nullptr;
    }
    // Only the sequence branch can get here with nothing in the list.
    if (frequencies.empty()) return fail_with(PyExc_RuntimeError, "Argument 'frequencies' cannot be empty.");
    // Evaluated on a copy without the interpreter lock: the wrapped matrix may change meanwhile.
    const auto matrix = std::make_shared<PoleResidueMatrix>(matrix_of(self));
    std::shared_ptr<SMatrix> result;
    // The lambda works on C++ data alone. The Python object for the result is made after the lock
    // is held again, since creating it needs the interpreter.
    without_interpreter_lock([&] { result = matrix->evaluate(frequencies); });
    return s_matrix_to_python(std::move(result));
}

PyObject* pole_residue_matrix_get_rms_error(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* object = nullptr;
    if (!parse_arguments(args, kwargs, "O:get_rms_error", {"s_matrix"}, &object)) return nullptr;
    // The shared pointer keeps the S matrix alive for the whole computation, during which other
    // Python threads may run.
    const std::shared_ptr<SMatrix> data = s_matrix_values_argument(object);
    if (!data) return nullptr;
    const auto matrix = std::make_shared<PoleResidueMatrix>(matrix_of(self));
    double error = 0.0;
    // Both operands were fetched before the lock is released; the lambda touches no Python object.
    without_interpreter_lock([&] { error = matrix->rms_error(*data); });
    return PyFloat_FromDouble(error);
}

PyObject* pole_residue_matrix_is_passive(PyObject* self) {
    // Copied for the same reason as in the call: enforce_passivity on another thread could replace
    // the poles and residues during the test.
    const auto matrix = std::make_shared<PoleResidueMatrix>(matrix_of(self));
    bool passive = false;
    without_interpreter_lock([&] { passive = matrix->is_passive(); });
    return PyBool_FromLong(passive);
}

PyObject* pole_residue_matrix_enforce_passivity(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* object = nullptr;
    // The default is repeated in the method's docstring signature, which is what Python's help
    // shows.
    int max_iterations = 20;
    // The "p" format stores a truth value into an int, so these flags cannot be declared as bool.
    int real = 0;
    int feedthrough = 0;
    if (!parse_arguments(args, kwargs, "O|ipp:enforce_passivity",
                         {"frequencies", "max_iterations", "real", "feedthrough"}, &object, &max_iterations, &real,
                         &feedthrough))
        return nullptr;
    std::vector<double> frequencies;
    // Unlike the call operator, this method has no branch of its own for a single number: the
    // argument goes straight to parse_doubles.
    if (!parse_doubles(object, "frequencies", frequencies)) return nullptr;
    if (frequencies.empty()) return fail_with(PyExc_RuntimeError, "Argument 'frequencies' cannot be empty.");
    // The arguments are checked before any work starts, so a refusal leaves the matrix as it was.
    if (max_iterations <= 0) return fail_with(PyExc_ValueError, "Argument 'max_iterations' must be positive.");
    // Enforced on a copy without the interpreter lock, then written back.
    PoleResidueMatrix& target = matrix_of(self);
    auto work = std::make_shared<PoleResidueMatrix>(target);
    bool passive = false;
    without_interpreter_lock([&] {
        // The last two numbers are fixed here and cannot be set from Python.
        enforce_passivity(*work, real != 0, feedthrough != 0, frequencies, max_iterations, 1e-6, 1e-4);
        // Tested on the corrected copy while the lock is still released, so the returned flag
        // describes exactly the poles and residues written back below.
        passive = work->is_passive();
    });
    // Poles and residues are replaced together, with the lock held, because an element's residues
    // are matched to the poles by position. They are written back even when the result is not
    // passive, so the caller keeps the partial correction. Scaling, ports and delays are not
    // touched.
    target.poles = std::move(work->poles);
    target.residues = std::move(work->residues);
    return PyBool_FromLong(passive);
}

PyObject* pole_residue_matrix_copy(PyObject* self) {
    // The copy constructor duplicates the poles, residues and delays, so correcting the copy
    // leaves this matrix alone.
    return pole_residue_matrix_to_python(std::make_shared<PoleResidueMatrix>(matrix_of(self)));
}

// Each docstring begins with a signature closed by a "--" line, which CPython splits off as the
// method's text signature. A changed argument name or default has to be updated there as well as
// in the parse call.
PyMethodDef pole_residue_matrix_methods[] = {
    LUMORA_METHOD("is_passive", pole_residue_matrix_is_passive,
                  "is_passive(self)\n--\n\nCheck whether the pole-residue matrix is passive.\n\n"
                  "The test is exact: the frequencies at which a singular value of the response crosses 1 are found "
                  "from the eigenvalues of a Hamiltonian matrix, with no frequency sampling. Delays take no part.\n\n"
                  "Returns:\n    bool: Whether no singular value exceeds 1 at any real frequency."),
    LUMORA_METHOD("enforce_passivity", pole_residue_matrix_enforce_passivity,
                  "enforce_passivity(self, frequencies, max_iterations=20, real=False, feedthrough=False)\n--\n\n"
                  "Attempt to make the pole-residue matrix passive, while minimizing the\n"
                  "perturbation at the specified frequencies.\n\n"
                  "The residues are corrected in place; the poles keep their places, but their real parts become "
                  "non-positive, and missing elements between the ports are added.\n\n"
                  "Args:\n    frequencies (sequence of float): Frequencies at which the change of the response is "
                  "minimized.\n    max_iterations (int): Maximum number of corrections.\n"
                  "    real (bool): Keep the model real: residues of conjugate poles stay conjugate.\n"
                  "    feedthrough (bool): Allow the constant terms to change as well.\n\n"
                  "Returns:\n    bool: Whether the result is passive."),
    LUMORA_METHOD("get_rms_error", pole_residue_matrix_get_rms_error,
                  "get_rms_error(self, s_matrix)\n--\n\nCompute the error between this pole-residue matrix and another "
                  "S matrix.\n\nThe root mean square of the differences over the frequencies of 's_matrix' and over "
                  "the elements of both; an element present on one side only counts with its whole magnitude.\n\n"
                  "Args:\n    s_matrix (SMatrix): S matrix to compare with.\n\nReturns:\n    float: RMS error."),
    LUMORA_DEEP_COPY_METHODS(pole_residue_matrix_copy,
                             "copy(self)\n--\n\nCreate a copy of this pole_residue_matrix.\n\n"
                             "Returns:\n    PoleResidueMatrix: New copy (ports are shared)."),
    LUMORA_TABLE_END,
};

// The model's own fields have no setters. From Python they change through enforce_passivity or by
// running the initialiser again.
PyGetSetDef pole_residue_matrix_getset[] = {
    LUMORA_BASE_ATTRIBUTES,
    LUMORA_READONLY_FIELD("poles", PoleResidueMatrix, poles, Converted<complex_vector_to_numpy>,
                          "ndarray: Poles for all elements (read only)."),
    LUMORA_READONLY_FIELD("residues", PoleResidueMatrix, residues, Converted<pair_arrays_to_python<ElementArrays>>,
                          "dict[tuple[str, str], ndarray]: Residues for each element (read only)."),
    LUMORA_READONLY_FIELD("frequency_scaling", PoleResidueMatrix, frequency_scaling, Float,
                          "float: Frequency scaling factor"),
    LUMORA_READONLY_FIELD("delays", PoleResidueMatrix, delays, Converted<pair_floats_to_python<DelayMap>>,
                          "dict[tuple[str, str], float]: Delays for each element, in seconds (read only)."),
    LUMORA_READONLY_ACCESS("ports", PoleResidueMatrix, Whole, Converted<ports_attribute<PoleResidueMatrix>>,
                           "dict[str, Port | FiberPort | GaussianPort | None]: Associated ports (read only)."),
    LUMORA_ATTRIBUTES_END,
};

// The example can be checked by hand: with pole -1, residue 2 and constant 0 at 1e9 Hz, s is about
// -6.283e9i. Then 2 / (s + 1) has the imaginary part 2 / 6.283e9 = 3.183e-10 and the real part 2 /
// (6.283e9)^2 = 5.066e-20.
const char* const POLE_RESIDUE_MATRIX_DOC =
    "PoleResidueMatrix(poles, residues, frequency_scaling=6.283185, ports=None, delays=None)\n--\n\n"
    "Pole-residue representation of an S matrix.\n\n"
    "Every element (input, output) of the matrix is a sum of pole terms over one set of poles shared by all "
    "elements, plus a constant term, optionally multiplied by the phase of a pure time delay:\n\n"
    "    S(f) = (r[P] + sum over k of r[k] / (s - p[k])) * exp(2j * pi * f * delay),  s = -1j * h * f\n\n"
    "with f the frequency in Hz and h the frequency scaling. This is the time convention exp(-i omega t): "
    "causal, stable responses have poles with negative real part. Poles of the exp(+i omega t) convention must "
    "be negated (and the data conjugated).\n\n"
    "Args:\n"
    "    poles (sequence of complex): The P poles shared by all elements.\n"
    "    residues (dict[tuple[str, str], sequence of complex]): For each element (input, output), its P + 1 "
    "values: the residue of each pole, in pole order, and then the constant term. Each element therefore has "
    "one residue more than there are poles.\n"
    "    frequency_scaling (float): Factor h of the model variable s = -i h f.\n"
    "    ports (dict[str, Port | FiberPort | GaussianPort | None]): Associated ports. Port names implied by the "
    "residue keys are added with None.\n"
    "    delays (dict[tuple[str, str], float] or float): Delays in seconds for each element, or one delay for "
    "all elements. Explicit delays can reduce the number of poles needed to represent long propagation.\n\n"
    "Example:\n"
    "    >>> matrix = PoleResidueMatrix([-1], {('P0', 'P0'): [2, 0]})\n"
    "    >>> s_matrix = matrix(1e9)\n"
    "    >>> s_matrix.elements[('P0', 'P0')]\n"
    "    array([5.06605918e-20+3.18309886e-10j])";

}  // namespace

// The call slot is added to the finished wrapper type and makes matrix(frequencies) work; equality
// comes from the shared comparison template.
LUMORA_PYTHON_TYPE(PoleResidueMatrix,
                   with_slots(make_wrapper_type("lumora.PoleResidueMatrix", POLE_RESIDUE_MATRIX_DOC,
                                                pole_residue_matrix_methods, pole_residue_matrix_getset,
                                                LUMORA_SLOT(pole_residue_matrix_init),
                                                LUMORA_SLOT(pole_residue_matrix_new),
                                                LUMORA_SLOT(equality_richcompare<PoleResidueMatrix>)),
                              {.call = LUMORA_SLOT(pole_residue_matrix_call)}))

}  // namespace lumo::py
