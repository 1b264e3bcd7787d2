// The PathLengthMatching type: how one group of routed nets is matched in length.

#include "bindings/base/attributes.h"
#include "bindings/routing/path_length_matching.h"

#include "base/deep_copy.h"
#include "base/interpolator.h"
#include "bindings/base/converters.h"
#include "bindings/base/named_choice.h"
#include "bindings/base/type_definition.h"
#include "bindings/base/type_registry.h"
#include "bindings/base/wrapper.h"
#include "bindings/circuit/interpolator.h"
#include "bindings/routing/match_arguments.h"

namespace lumo::py {

namespace {

// This and the next message are arrays because they serve as template arguments of NamedChoice,
// where a string literal cannot be used directly.
constexpr char OBJECTIVE_ERROR[] = "Argument 'objective' must be 'length', 'phase', or 'group_delay'.";
constexpr char BENDS_ERROR[] = "Argument 'bends' must be 'free', 'equal_added', or 'equal'.";
const char* const INDEX_ERROR = "Argument 'index' must be an Interpolator or None.";

// None clears; an Interpolator (or subclass) is shared, not copied.
bool parse_index(PyObject* value, std::shared_ptr<Interpolator>& out) {
    if (!value || value == Py_None) {
        out.reset();
        return true;
    }
    if (!PyObject_TypeCheck(value, &python_type<Interpolator>())) {
        PyErr_SetString(PyExc_TypeError, INDEX_ERROR);
        return false;
    }
    auto index = shared_core_of<Interpolator>(value);
    // A wrapper that holds no interpolator is refused, and the previous index is kept because out
    // is assigned only after this test.
    if (!index) return set_invalid_object();
    out = std::move(index);
    return true;
}

// None (or absent) gives 0 (not set); a number its float value.
bool parse_optional_number(PyObject* value, const char* name, double& out) {
    if (!value || value == Py_None) {
        out = 0.0;
        return true;
    }
    // Tested first so that a string or a list gets a message naming the argument instead of
    // Python's general conversion error.
    if (!PyNumber_Check(value)) {
        PyErr_Format(PyExc_TypeError, "Argument '%s' must be a number or None.", name);
        return false;
    }
    const double x = PyFloat_AsDouble(value);
    // PyFloat_AsDouble returns -1.0 on failure, but -1.0 is also an ordinary value, so the error
    // state is consulted only in that case.
    if (x == -1.0 && PyErr_Occurred()) return false;
    out = x;
    return true;
}

// Fills a new group from the arguments, checks it as a whole, and only then stores it in the
// Python object. Every failure returns before that last step, so calling the initialiser again
// with bad arguments leaves the group already held in place.
int path_length_matching_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject *nets = nullptr, *target = nullptr, *offsets = nullptr, *index = nullptr;
    PyObject *frequency = nullptr, *tolerance = nullptr, *min_gap = nullptr;
    // These defaults stay in force when the argument is omitted, because the parser writes only to
    // the arguments it was given. The object pointers likewise stay null.
    const char* objective = "length";
    const char* bends = "free";
    // An int rather than a bool, since the p format stores its result through an int pointer.
    int strict = 0;
    if (!parse_arguments(args, kwargs, "|OOOsOOOsOp:PathLengthMatching",
                         {"nets", "target", "offsets", "objective", "index", "frequency", "tolerance", "bends",
                          "min_gap", "strict"}, &nets, &target, &offsets, &objective, &index, &frequency, &tolerance,
                         &bends, &min_gap, &strict))
        return -1;
    auto group = make_path_length_matching();
    group->nets = parse_int64s(nets, "nets", false);
    // An empty list is a valid result meaning every net, so failure can be told only from the
    // Python error state. The same holds for target and offsets.
    if (PyErr_Occurred()) return -1;
    group->target = parse_match_values(target, "target");
    if (PyErr_Occurred()) return -1;
    group->offsets = parse_match_values(offsets, "offsets");
    if (PyErr_Occurred()) return -1;
    if (!parse_match_objective(objective, group->objective))
        return fail_with(PyExc_ValueError, OBJECTIVE_ERROR).status();
    if (!parse_index(index, group->index) || !parse_optional_number(frequency, "frequency", group->frequency) ||
        !parse_optional_number(tolerance, "tolerance", group->tolerance))
        return -1;
    if (!parse_bend_contract(bends, group->bends)) return fail_with(PyExc_ValueError, BENDS_ERROR).status();
    if (!parse_optional_number(min_gap, "min_gap", group->min_gap)) return -1;
    group->strict = strict != 0;
    ErrorHandler error;
    // Runs after all fields are set, so rules that involve several of them can be checked
    // together. The collected message becomes the text of the ValueError.
    if (!group->validate(error)) return fail_with(PyExc_ValueError, error.message.c_str()).status();
    wrapper_set_object(self, std::move(group));
    return 0;
}

// Generic allocation: an object made without its initialiser holds no group.
PyObject* path_length_matching_new(PyTypeObject* type, PyObject*, PyObject*) { return wrapper_alloc(type); }

// An object whose initialiser never ran has no group to copy, so it ends here with null instead of
// a copy.
PyObject* path_length_matching_copy(PyObject* self) {
    const PathLengthMatching* group = initialised_core<PathLengthMatching>(self);
    if (!group) return nullptr;
    DeepCopyMap map;
    return path_length_matching_to_python(group->copy(map));
}

// The memo is required by the protocol but not read here: copy.deepcopy itself records the
// returned object, so a group met twice in one deep copy is still copied once.
PyObject* path_length_matching_deepcopy(PyObject* self, PyObject* args) {
    PyObject* memo = nullptr;
    if (!PyArg_ParseTuple(args, "O:__deepcopy__", &memo)) return nullptr;
    return path_length_matching_copy(self);
}

// Net indices, read as a tuple.
struct Nets {
    // A tuple is returned so that the caller cannot edit the indices in place and expect the group
    // to follow; a change has to go through assignment.
    static PyObject* get(const std::vector<int64_t>& nets) { return tuple_of(nets, PyLong_FromLongLong); }
    static bool set(PyObject* value, const char* name, std::vector<int64_t>& out) {
        // Python calls a setter with a null value for a del statement, which is why each setter in
        // this file begins with this test.
        if (refuse_deletion(value, name)) return false;
        out = parse_int64s(value, name, false);
        return !PyErr_Occurred();
    }
};

// Values per net or one for all (None for none); a single target reads as a float.
template <bool SingleAsFloat>
struct MatchValues {
    static PyObject* get(const std::vector<double>& values) {
        if (values.empty()) Py_RETURN_NONE;
        // A target stored as one value 120.0 reads as 120.0, while a single offset of 120.0 reads
        // as the tuple (120.0,), because offsets use the other instantiation.
        if (SingleAsFloat && values.size() == 1) return PyFloat_FromDouble(values[0]);
        return doubles_to_tuple(values);
    }
    static bool set(PyObject* value, const char* name, std::vector<double>& out) {
        if (refuse_deletion(value, name)) return false;
        out = parse_match_values(value, name);
        return !PyErr_Occurred();
    }
};

using Objective = NamedChoice<MatchObjective, match_objective_name, parse_match_objective, OBJECTIVE_ERROR>;

struct Index {
    // The wrapper refers to the same interpolator the group holds, not to a copy.
    static PyObject* get(const std::shared_ptr<Interpolator>& index) {
        if (!index) Py_RETURN_NONE;
        return interpolator_to_python(index);
    }
    static bool set(PyObject* value, const char* name, std::shared_ptr<Interpolator>& out) {
        // The deletion test has to come first: parse_index treats a null value like None and would
        // clear the index.
        return !refuse_deletion(value, name) && parse_index(value, out);
    }
};

// A non-negative number or None (0, not set); read as None when not above 0.
struct OptionalNumber {
    static PyObject* get(double value) {
        // Written as a negated comparison so that a NaN reads as None too.
        if (!(value > 0)) Py_RETURN_NONE;
        return PyFloat_FromDouble(value);
    }
    static bool set(PyObject* value, const char* name, double& out) {
        if (refuse_deletion(value, name)) return false;
        // Parsed into a local variable so that a value of the wrong type or a negative one leaves
        // the stored number unchanged.
        double x = 0.0;
        if (!parse_optional_number(value, name, x)) return false;
        if (x < 0) {
            PyErr_Format(PyExc_ValueError, "Argument '%s' cannot be negative.", name);
            return false;
        }
        out = x;
        return true;
    }
};

// The tolerance reads the objective's default when unset.
struct Tolerance : Field<&PathLengthMatching::tolerance> {
    // Computed at each read, so the reported default follows a later change of objective as long
    // as no tolerance was set. The stored field itself stays 0.
    static double get(const PathLengthMatching& group, ErrorHandler&) { return group.effective_tolerance(); }
};

// Keeps the inherited setter, so None still clears the tolerance and negative values are refused,
// but replaces the getter: the value it receives is the effective tolerance, to be shown as a
// number and not as None.
struct PlainNumber : OptionalNumber {
    static PyObject* get(double value) { return PyFloat_FromDouble(value); }
};

using Bends = NamedChoice<BendContract, bend_contract_name, parse_bend_contract, BENDS_ERROR>;

PyMethodDef path_length_matching_methods[] = {
    LUMORA_COPY_METHODS(path_length_matching_copy, path_length_matching_copy, path_length_matching_deepcopy,
                        "copy(self)\n--\n\nCreate a copy of this path-length matching specification.\n\n"
                        "Returns:\n    PathLengthMatching: New copy."),
    LUMORA_TABLE_END,
};

// Each entry joins a member of the group with a converter whose get and set translate it. The
// tolerance uses the access form instead, because its reading comes from a method and not straight
// from the member.
PyGetSetDef path_length_matching_getset[] = {
    LUMORA_BASE_ATTRIBUTES,
    LUMORA_FIELD("nets", PathLengthMatching, nets, Nets,
                 "tuple[int, ...]: Net indices in the group; empty means every net."),
    LUMORA_FIELD("target", PathLengthMatching, target, MatchValues<true>,
                 "float | tuple[float, ...] | None: Group target; None matches the longest net."),
    LUMORA_FIELD("offsets", PathLengthMatching, offsets, MatchValues<false>,
                 "tuple[float, ...] | None: Upstream length credit per net."),
    LUMORA_FIELD("objective", PathLengthMatching, objective, Objective,
                 "str: Quantity equalized: 'length', 'phase', or 'group_delay'."),
    LUMORA_FIELD("index", PathLengthMatching, index, Index, "Interpolator | None: Modal index for the optical objectives."),
    LUMORA_FIELD("frequency", PathLengthMatching, frequency, OptionalNumber,
                 "float | None: Frequency at which to solve the index, when none is given."),
    LUMORA_ACCESS("tolerance", PathLengthMatching, Tolerance, PlainNumber,
                  "float: Matching tolerance in μm; reports the objective default when unset."),
    LUMORA_FIELD("bends", PathLengthMatching, bends, Bends, "str: Bend contract: 'free', 'equal_added', or 'equal'."),
    LUMORA_FIELD("min_gap", PathLengthMatching, min_gap, OptionalNumber,
                 "float | None: Edge-to-edge spacing floor between group members, in μm."),
    LUMORA_FIELD("strict", PathLengthMatching, strict, Truth, "bool: Raise instead of reporting a refusal."),
    LUMORA_ATTRIBUTES_END,
};

// CPython takes the part before the -- line as the type's text signature and shows the rest as the
// docstring. Argument names and defaults are written both here and in the initialiser, so they
// have to be changed together.
const char* const PATH_LENGTH_MATCHING_DOC =
    "PathLengthMatching(nets=(), *, target=None, offsets=None, objective=\"length\", index=None, "
    "frequency=None, tolerance=None, bends=\"free\", min_gap=None, strict=False)\n--\n\n"
    "Path-length matching specification for one group of nets.\n\n"
    "Args:\n"
    "    nets (Sequence[int]): Net indices of the group, in order. Empty means every net.\n"
    "    target (float | Sequence[float] | None): None matches every net to the longest one; one value is an "
    "absolute target for the group; one value per net gives each net its own target (delay ladders, "
    "specified length differences).\n"
    "    offsets (Sequence[float] | None): Upstream length credit per net. Matching equalizes offset plus "
    "routed length; with an absolute target each route ends at target minus its offset.\n"
    "    objective (str): Quantity equalized: \"length\" (geometric length), \"phase\" (integral of the "
    "effective index along the route) or \"group_delay\" (integral of the group index, pulse arrival).\n"
    "    index (Interpolator | None): Modal index over curvature (and width and propagation angle where "
    "needed): effective index values for \"phase\", group index values for \"group_delay\". Used only by "
    "the optical objectives.\n"
    "    frequency (float | None): Frequency at which the index is mode-solved for the routes' own "
    "cross-section when no index is given.\n"
    "    tolerance (float | None): Matching tolerance in μm of (effective) length. Defaults to 1e-3 for "
    "\"length\", 5e-3 for \"phase\" and 1e-2 for \"group_delay\".\n"
    "    bends (str): Bend contract: \"free\" (bends may differ), \"equal_added\" (every net receives the same "
    "number of added bends) or \"equal\" (every net ends with the same bend counts).\n"
    "    min_gap (float | None): Minimal edge-to-edge spacing between group members, in μm.\n"
    "    strict (bool): Raise instead of reporting a refusal. A refusal leaves the geometry untouched either "
    "way.\n\n"
    "Target and offset values are lengths in μm; for the optical objectives they are effective lengths "
    "(index times length).\n\n"
    "Example:\n"
    "    >>> group = lm.PathLengthMatching([0, 1, 2], bends=\"equal\", min_gap=10)\n\n"
    "See also:\n"
    "    `lumora.parametric.route_auto`, `lumora.match_path_lengths`";

}  // namespace

// The wrapper shares ownership of the group it is given, so a caller that must not see later edits
// has to pass a copy, as path_length_matching_copy does.
PyObject* path_length_matching_to_python(std::shared_ptr<PathLengthMatching> group) {
    return wrap_object(std::move(group), &python_type<PathLengthMatching>());
}

// Allocation and initialisation are separate slots, so a wrapper can exist without a group, for
// instance after a bare __new__ call or in a subclass that skips the base initialiser. Functions
// that need the group must allow for that.
LUMORA_PYTHON_TYPE(PathLengthMatching,
                   make_wrapper_type("lumora.PathLengthMatching", PATH_LENGTH_MATCHING_DOC,
                                     path_length_matching_methods, path_length_matching_getset,
                                     LUMORA_SLOT(path_length_matching_init), LUMORA_SLOT(path_length_matching_new),
                                     LUMORA_SLOT(equality_richcompare<PathLengthMatching>)))

}  // namespace lumo::py
