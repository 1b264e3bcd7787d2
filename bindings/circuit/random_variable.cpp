// The RandomVariable type and its Python-backed core.

#include "bindings/circuit/random_variable.h"

#include <cmath>
#include <utility>

#include "bindings/base/attributes.h"
#include "bindings/base/guard.h"
#include "bindings/base/module_state.h"
#include "bindings/base/py_native.h"
#include "bindings/base/python_holder.h"
#include "bindings/base/type_definition.h"
#include "bindings/base/type_registry.h"
#include "bindings/base/type_slots.h"
#include "bindings/circuit/parametric_data.h"

namespace lumo::py {

namespace {

const char* const INVALID_TYPE = "Invalid variable type.";
constexpr AttributeName PARENT_TYPES{"None, or a Component, Technology, or Model instance."};

PyRandomVariable& variable_of(PyObject* self) { return core_of<PyRandomVariable>(self); }

PyObject* or_none(PyObject* object) { return Py_NewRef(object ? object : Py_None); }

// An int equal to 0, a float equal to 0.0 or a complex whose real and imaginary values are both 0.0.
bool is_zero(PyObject* value) {
    if (PyLong_Check(value)) {
        // An int too large for a long long gives -1 and sets `overflow` without raising, so it
        // counts as nonzero. False is an int in Python and counts as zero.
        int overflow = 0;
        return PyLong_AsLongLongAndOverflow(value, &overflow) == 0 && overflow == 0;
    }
    if (PyFloat_Check(value)) return PyFloat_AS_DOUBLE(value) == 0.0;
    if (PyComplex_Check(value)) return PyComplex_RealAsDouble(value) == 0.0 && PyComplex_ImagAsDouble(value) == 0.0;
    return false;
}

// The two parameters of a normal or uniform variable are kept as a tuple.
bool is_pair(PyObject* spec) { return spec && PyTuple_Check(spec) && PyTuple_GET_SIZE(spec) == 2; }

// weight * item in Python arithmetic (a new reference, or null with the Python error).
PyObject* weighted(double weight, PyObject* item) {
    // The factor is a Python float, so the item's own type takes part in the arithmetic: 1.5 times
    // the int 2 gives 3.0, and an item that cannot be multiplied by a float leaves its TypeError.
    PyRef factor(PyFloat_FromDouble(weight));
    return factor ? PyNumber_Multiply(factor.get(), item) : nullptr;
}

bool is_variable_parent(PyObject* value) { return value == Py_None || is_random_variable_owner(value); }
bool is_text(PyObject* value) { return PyUnicode_Check(value); }

// A Python object the variable holds (an owned reference, None when absent): a setter takes what `Accepts`
// does (TypeError "'<name>' must be <Kinds>" otherwise) and refuses a deletion.
template <auto Accepts, AttributeName Kinds>
struct Held {
    static PyObject* get(PyObject* value) { return or_none(value); }
    static bool set(PyObject* value, const char* name, PyObject*& out) {
        if (refuse_deletion(value, name)) return false;
        if (!Accepts(value)) return fail_with_format(PyExc_TypeError, "'%s' must be %s", name, Kinds.text);
        // Reached once both checks have passed, so a refused assignment leaves the held object as
        // it was. The macro stores the new reference before it drops the old one.
        Py_XSETREF(out, Py_NewRef(value));
        return true;
    }
};
using HeldName = Held<is_text, "a string.">;
using HeldParent = Held<is_variable_parent, PARENT_TYPES>;

PyObject* type_name(RandomVariableKind kind) {
    const char* name = random_variable_type_name(kind);
    return name ? PyUnicode_FromString(name) : fail_with(PyExc_RuntimeError, INVALID_TYPE);
}

// The keys are the constructor's own keyword names, so the dict shows how to build the variable
// again: a normal one with parameters (1.0, 0.1) gives {"value": 1.0, "stdev": 0.1}.
PyObject* value_spec(const PyRandomVariable& v) {
    PyRef spec(or_none(v.spec));
    switch (v.kind) {
        // "N" hands over the new reference that or_none returns, while the "O" of the other cases
        // takes a reference of its own.
        case RandomVariableKind::Fixed: return Py_BuildValue("{sN}", "value", or_none(v.value));
        case RandomVariableKind::Normal:
            // A normal variable without its pair leaves the switch for the error below; a uniform
            // or discrete one without parameters shows None instead.
            if (!is_pair(v.spec)) break;
            return Py_BuildValue("{sOsO}", "value", PyTuple_GET_ITEM(v.spec, 0), "stdev", PyTuple_GET_ITEM(v.spec, 1));
        case RandomVariableKind::Uniform: return Py_BuildValue("{sO}", "value_range", spec.get());
        case RandomVariableKind::Discrete: return Py_BuildValue("{sO}", "values", spec.get());
    }
    return fail_with(PyExc_RuntimeError, INVALID_TYPE);
}

PyObject* random_variable_size(PyObject* self) {
    const PyRandomVariable& v = variable_of(self);
    switch (v.kind) {
        case RandomVariableKind::Fixed: return PyLong_FromLong(1);
        case RandomVariableKind::Discrete: {
            // No options stored counts as size 0. A negative size means that Python raised, and
            // the error is passed on.
            const Py_ssize_t n = v.spec ? PySequence_Size(v.spec) : 0;
            return n < 0 ? nullptr : PyLong_FromSsize_t(n);
        }
        default: Py_RETURN_NONE;
    }
}

PyObject* random_variable_repr(PyObject* self) {
    PyRef spec(value_spec(variable_of(self)));
    if (!spec) return nullptr;
    PyObject* name = variable_of(self).name;
    // A uniform variable reads, for example, RandomVariable('w', **{'value_range': (0.4, 0.6)}).
    return PyUnicode_FromFormat("RandomVariable(%R, **%R)", name ? name : Py_None, spec.get());
}

PyObject* random_variable_richcompare(PyObject* self, PyObject* other, int op) {
    if ((op != Py_EQ && op != Py_NE) || !is_random_variable(other)) Py_RETURN_NOTIMPLEMENTED;
    const PyRandomVariable& a = variable_of(self);
    const PyRandomVariable& b = variable_of(other);
    // The parent takes no part in the comparison, but the current value does: two uniform
    // variables with the same range stop being equal once set_by_cdf gives them different values.
    const bool equal = &a == &b || (a.kind == b.kind && same_python_value(a.name, b.name) &&
                                    same_python_value(a.spec, b.spec) && same_python_value(a.value, b.value));
    return PyBool_FromLong((op == Py_EQ) == equal);
}

int random_variable_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    // Parsed in full before the object is touched, so a failed initialiser leaves the core that
    // was there. A second call of the initialiser installs a new core rather than changing the old
    // one.
    auto variable = parse_random_variable(args, kwargs);
    if (!variable) return -1;
    wrapper_set_object(self, std::move(variable));
    return 0;
}

PyObject* random_variable_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = wrapper_alloc(type);
    // The object gets a core at allocation, so attributes and methods have one to work on even
    // when a subclass does not call the base initialiser.
    if (self) wrapper_set_object(self, make_py_random_variable());
    return self;
}

// The core keeps only its base part once its wrapper is gone.
void random_variable_dealloc(PyObject* self) {
    auto& slot = reinterpret_cast<Wrapper*>(self)->object;
    if (slot) {
        // The Python objects are dropped here rather than in the core's destructor, because the
        // core may have other owners and live on.
        static_cast<PyRandomVariable&>(*slot).release_values();
        // Otherwise a core that lives on would point to the freed wrapper.
        slot->peer = nullptr;
    }
    std::shared_ptr<BaseType> released = std::move(slot);
    slot.~shared_ptr<BaseType>();
    released.reset();
    Py_TYPE(self)->tp_free(self);
}

// A new variable sharing name and parent; distribution parameters and value shared, or passed through
// copy.deepcopy.
PyObject* copied(const PyRandomVariable& v, bool deep) {
    // The result owns each reference as soon as it is stored, so the early return in the loop
    // releases what was copied so far.
    auto result = make_py_random_variable();
    result->kind = v.kind;
    result->name = Py_XNewRef(v.name);
    result->parent = Py_XNewRef(v.parent);
    for (auto [from, to] : {std::pair{v.spec, &result->spec}, std::pair{v.value, &result->value}}) {
        // An absent part stays null in the copy; for example, a normal variable has no value until
        // one is set.
        if (!from) continue;
        *to = deep ? PyObject_CallOneArg(module_state().orvix.deepcopy, from) : Py_XNewRef(from);
        if (!*to) return nullptr;
    }
    return random_variable_to_python(std::move(result));
}

PyObject* random_variable_copy(PyObject* self) { return copied(variable_of(self), false); }
PyObject* random_variable_deepcopy(PyObject* self, PyObject*, PyObject*) { return copied(variable_of(self), true); }

PyObject* random_variable_set_by_cdf(PyObject* self, PyObject* args, PyObject* kwargs) {
    double cdf = 0;
    return parse_arguments(args, kwargs, "d:set_by_cdf", {"cdf"}, &cdf) ? variable_of(self).set_by_cdf(cdf) : nullptr;
}

PyMethodDef random_variable_methods[] = {
    LUMORA_METHOD("__copy__", random_variable_copy, nullptr),
    LUMORA_METHOD("__deepcopy__", random_variable_deepcopy, nullptr),
    LUMORA_METHOD("size", random_variable_size,
                  "size(self)\n--\n\nSize of this variable, if countable.\n\n"
                  "Fixed variables have size 1 and discrete ones the number of options; normal and uniform "
                  "variables return None.\n\nReturns:\n    int | None."),
    LUMORA_METHOD("set_by_cdf", random_variable_set_by_cdf,
                  "set_by_cdf(self, cdf)\n--\n\nSet the value of this variable from a cumulative distribution "
                  "function value.\n\nArgs:\n    cdf (float): Value in range 0 to 1.\n\n"
                  "Returns:\n    The new value."),
    LUMORA_TABLE_END,
};

PyGetSetDef random_variable_getset[] = {
    LUMORA_BASE_ATTRIBUTES,
    LUMORA_FIELD("name", PyRandomVariable, name, HeldName, "str: Random variable name."),
    LUMORA_FIELD("parent", PyRandomVariable, parent, HeldParent,
                 "Component | Model | Technology | None: Random variable parent."),
    LUMORA_READONLY_FIELD("type", PyRandomVariable, kind, Converted<type_name>,
                          "str: Random variable type (read only)."),
    LUMORA_READONLY_ACCESS("value_spec", PyRandomVariable, Whole, Converted<value_spec>,
                           "dict[str, object]: Value specification for this variable, interpreted based on the "
                           "variable type (read only)."),
    LUMORA_READONLY_FIELD("value", PyRandomVariable, value, Converted<or_none>,
                          "object: Current random variable value (read only)."),
    LUMORA_ATTRIBUTES_END,
};

const char* const RANDOM_VARIABLE_DOC =
    "RandomVariable(name, parent=None, *, value=None, stdev=None, values=None, value_range=None)\n--\n\n"
    "Random variable of a parametric keyword argument.\n\n"
    "Args:\n"
    "    name (str): Name of the keyword argument this variable drives.\n"
    "    parent (Component | Model | Technology | None): Owner of the parameter.\n"
    "    value (float | int | complex | None): Fixed value, or the mean of a normal distribution.\n"
    "    stdev (float | int | None): Standard deviation of the normal distribution.\n"
    "    values (Sequence[float | int | complex] | None): Discrete set of values.\n"
    "    value_range (Sequence[float | int] | None): Lower and upper bounds of a uniform distribution.\n\n"
    "Note:\n"
    "    A value set without a standard deviation makes the variable fixed.";

}  // namespace

PyRandomVariable::~PyRandomVariable() {
    // The release goes through release_held_reference, as for a backed core's peer, because a core
    // can be destroyed from the C++ side. After release_values has run, the four members are
    // already null.
    for (PyObject* held : {name, parent, spec, value}) release_held_reference(held);
}

void PyRandomVariable::release_values() {
    // Py_CLEAR sets each member to null before it drops the reference, so code run by that drop
    // does not find a dying object in the variable.
    for (PyObject** held : {&name, &parent, &spec, &value}) Py_CLEAR(*held);
}

bool PyRandomVariable::set_value_stdev(double mean, double stdev) {
    // Parameters and current value both go, since either may belong to the former kind. A mean of
    // 1.5 with a deviation of 0 becomes a fixed 1.5; with 0.1 it becomes a normal variable with
    // parameters (1.5, 0.1) and no value until set_by_cdf runs.
    Py_CLEAR(spec);
    Py_CLEAR(value);
    if (stdev == 0.0) {
        kind = RandomVariableKind::Fixed;
        value = PyFloat_FromDouble(mean);
        return value != nullptr;
    }
    kind = RandomVariableKind::Normal;
    spec = Py_BuildValue("(dd)", mean, stdev);
    return spec != nullptr;
}

// Picks the value at this cumulative probability according to the kind, stores it as the current
// value and returns a new reference to it. A refused probability or a failed calculation leaves
// the former value in place.
PyObject* PyRandomVariable::set_by_cdf(double cdf) {
    ErrorHandler refusal;
    if (!check_cdf(cdf, refusal)) return fail_from(refusal);
    PyRef result;
    if (kind == RandomVariableKind::Normal && is_pair(spec)) {
        // The quantile is scaled by the deviation and then shifted by the mean, both in Python
        // arithmetic, so the parameters need not be floats.
        PyRef scaled(weighted(clamped_normal_quantile(cdf), PyTuple_GET_ITEM(spec, 1)));
        result.reset(scaled ? PyNumber_Add(scaled.get(), PyTuple_GET_ITEM(spec, 0)) : nullptr);
    } else if (kind == RandomVariableKind::Uniform && is_pair(spec)) {
        // A weighted mean of the bounds: the range (2, 6) at 0.25 gives 0.75 * 2 + 0.25 * 6 = 3.0.
        // Finite bounds come out at 0 and 1.
        PyRef low(weighted(1 - cdf, PyTuple_GET_ITEM(spec, 0)));
        PyRef high(low ? weighted(cdf, PyTuple_GET_ITEM(spec, 1)) : nullptr);
        result.reset(high ? PyNumber_Add(low.get(), high.get()) : nullptr);
    } else if (kind == RandomVariableKind::Discrete) {
        const Py_ssize_t n = spec ? PySequence_Size(spec) : -1;
        // With an empty list of options there is nothing to pick, so the current value is returned
        // unchanged.
        if (n == 0) return or_none(value);
        if (n > 0) result.reset(PySequence_GetItem(spec, Py_ssize_t(discrete_cdf_index(std::size_t(n), cdf))));
    } else {
        // Fixed variables end here, as do normal and uniform ones without a pair of parameters;
        // the probability has no effect on them.
        return or_none(value);
    }
    if (!result) return nullptr;
    // The result needs two references, one kept by the variable and one given to the caller.
    Py_XSETREF(value, Py_NewRef(result.get()));
    return result.release();
}

bool PyRandomVariable::set_by_cdf(double cdf, ErrorHandler& error) {
    // The core's variant needs just success or failure, so the returned reference is dropped here
    // while the variable keeps its own.
    PyRef moved(set_by_cdf(cdf));
    if (moved) return true;
    // A null without a Python error comes from a discrete variable that has no options stored, so
    // a text is supplied for it.
    if (!capture_python_error(error)) error.set_error("Random variable has no values.");
    return false;
}

bool PyRandomVariable::value_count(uint64_t& count, ErrorHandler& error) const {
    // This is the length of `spec` whatever the kind: three options count 3, the pair of a normal
    // or uniform variable counts 2, and a fixed variable without `spec` counts 0.
    const Py_ssize_t size = spec ? PyObject_Length(spec) : 0;
    if (size < 0) {
        if (!capture_python_error(error)) error.set_error("Random variable has no values.");
        return false;
    }
    count = uint64_t(size);
    return true;
}

// An exception pending before the call (str() of a variable on an error path) is left as it was.
bool PyRandomVariable::name_text(std::string& text, ErrorHandler& error) const {
    KeptPythonError kept;
    // A variable without a name succeeds and leaves `text` as the caller passed it.
    return captured(error, [&] { return !name || python_to_utf8(name, text); });
}

// A variable made without arguments has no value yet: it is stored as None.
std::shared_ptr<Native> PyRandomVariable::distribution(ErrorHandler&) const {
    // A fixed variable is described by its value, the other kinds by their parameters;
    // set_distribution makes the same choice when it stores one.
    PyObject* held = kind == RandomVariableKind::Fixed ? value : spec;
    return make_py_native(held ? held : Py_None);
}

std::shared_ptr<RandomVariable> PyRandomVariable::make_named(RandomVariableKind variable_kind, const std::string& text,
                                                             ErrorHandler& error) const {
    return captured(error, [&]() -> std::shared_ptr<RandomVariable> {
        auto result = make_py_random_variable();
        // The kind is set here because set_distribution reads it to decide which member it fills.
        // The new variable has no parameters or value until then.
        result->kind = variable_kind;
        // Text that is not valid UTF-8 raises here; the error is captured into `error` and the
        // result is empty.
        result->name = PyUnicode_DecodeUTF8(text.data(), Py_ssize_t(text.size()), "strict");
        return result->name ? result : nullptr;
    });
}

bool PyRandomVariable::set_distribution(const std::shared_ptr<Native>& native, ErrorHandler& error) {
    return captured(error, [&] {
        PyObject* held = held_native_object(native);
        // The reference moves into the member without another count. When no object comes back,
        // the former distribution stays.
        if (held) Py_XSETREF(kind == RandomVariableKind::Fixed ? value : spec, held);
        return held != nullptr;
    });
}

std::shared_ptr<PyRandomVariable> make_py_random_variable() { return std::make_shared<PyRandomVariable>(); }

// Builds a variable from the constructor's arguments: types are checked first, then which
// arguments may go together, then the shape of the values, which also decides the kind. Nothing is
// stored before these checks pass, and a failure gives null with a Python error.
std::shared_ptr<PyRandomVariable> parse_random_variable(PyObject* args, PyObject* kwargs) {
    // The optional arguments start as None, so passing None means the same as leaving one out.
    // These are borrowed references.
    PyObject *name = nullptr, *parent = Py_None, *value = Py_None, *stdev = Py_None, *values = Py_None,
             *value_range = Py_None;
    // The "$" makes everything after `parent` keyword-only.
    if (!parse_arguments(args, kwargs, "O|O$OOOO:RandomVariable", {"name", "parent", "value", "stdev", "values", "value_range"},
                         &name, &parent, &value, &stdev, &values, &value_range))
        return nullptr;
    if (!PyUnicode_Check(name)) return fail_with(PyExc_TypeError, "Argument 'name' must be a string.");
    if (!is_variable_parent(parent))
        return fail_with_format(PyExc_TypeError, "Argument 'parent' must be %s", PARENT_TYPES.text);
    const RandomVariableArguments given{value != Py_None, stdev != Py_None, values != Py_None, value_range != Py_None};
    ErrorHandler refusal;
    if (!given.check(refusal)) return fail_from(refusal);
    // At most one sequence is measured: none when a value was given, else `values`, else
    // `value_range`.
    PyObject* listed = given.value ? nullptr : given.values ? values : value_range;
    // A count of -1 stands both for an argument that is no sequence and for one whose length could
    // not be read.
    const Py_ssize_t count = listed && PySequence_Check(listed) ? PySequence_Size(listed) : -1;
    auto variable = make_py_random_variable();
    if (const char* refused = given.shape(given.stdev && is_zero(stdev), count, variable->kind)) {
        // A failed length lookup may have left an exception, which the TypeError replaces.
        PyErr_Clear();
        return fail_with(PyExc_TypeError, refused);
    }
    variable->name = Py_XNewRef(name);
    variable->parent = Py_XNewRef(parent);
    switch (variable->kind) {
        case RandomVariableKind::Normal: variable->spec = PyTuple_Pack(2, value, stdev); break;
        case RandomVariableKind::Fixed:
            // Without a given value, the fixed value is the first item of `values`: values=[3]
            // gives a fixed 3.
            variable->value = given.value ? Py_XNewRef(value) : PySequence_GetItem(values, 0);
            break;
        // The tuple is a snapshot, so later changes to the caller's list do not reach the
        // variable.
        case RandomVariableKind::Discrete: variable->spec = PySequence_Tuple(values); break;
        case RandomVariableKind::Uniform: {
            PyRef first(PySequence_GetItem(value_range, 0));
            PyRef second(first ? PySequence_GetItem(value_range, 1) : nullptr);
            // Packed into a new tuple whatever sequence was given, because is_pair accepts tuples
            // only; a list [0, 1] is kept as (0, 1).
            if (second) variable->spec = PyTuple_Pack(2, first.get(), second.get());
            break;
        }
    }
    // Each kind fills either `spec` or `value`, so both being null means that the Python call in
    // its branch failed and left its error.
    if (!variable->spec && !variable->value) return nullptr;
    return variable;
}

bool is_random_variable(PyObject* object) { return PyObject_TypeCheck(object, &python_type<RandomVariable>()); }

PyObject* random_variable_to_python(std::shared_ptr<PyRandomVariable> variable) {
    return wrap_object(std::move(variable), &python_type<RandomVariable>());
}

void set_random_variable_parent(PyObject* variable, PyObject* parent) {
    PyRandomVariable& v = variable_of(variable);
    // An unchanged parent is skipped. Otherwise the variable takes a reference of its own, and a
    // null parent clears the member.
    if (v.parent != parent) Py_XSETREF(v.parent, Py_XNewRef(parent));
}

LUMORA_PYTHON_TYPE(RandomVariable,
                   with_slots(make_wrapper_type("lumora.monte_carlo.RandomVariable", RANDOM_VARIABLE_DOC,
                                                random_variable_methods, random_variable_getset,
                                                LUMORA_SLOT(random_variable_init), LUMORA_SLOT(random_variable_new),
                                                LUMORA_SLOT(random_variable_richcompare)),
                              {.dealloc = random_variable_dealloc, .repr = LUMORA_SLOT(random_variable_repr)}))

}  // namespace lumo::py
