// The RandomVariable type, as far as parametric technologies use it: variables are made by the
// parametric functions and read from Python.

#include "bindings/circuit/random_variable.h"

#include <utility>

#include "bindings/base/module_state.h"
#include "bindings/base/python_holder.h"
#include "bindings/base/wrapper.h"

namespace lumo::py {

namespace {

const char* const VARIANT_NAMES[4] = {"Fixed", "Normal", "Uniform", "Discrete"};
const char* const TYPE_NAMES[4] = {"fixed", "normal", "uniform", "discrete"};

PyRandomVariable& variable_of(PyObject* self) { return core_of<PyRandomVariable>(self); }

unsigned kind_index(const PyRandomVariable& v) { return static_cast<unsigned>(v.kind); }

// Both absent, or both present and equal by Python ==; a comparison that raises counts as unequal.
bool same_value(PyObject* a, PyObject* b) {
    if (!a || !b) return !a && !b;
    const int equal = PyObject_RichCompareBool(a, b, Py_EQ);
    if (equal < 0) PyErr_Clear();
    return equal == 1;
}

PyObject* or_none(PyObject* object) {
    PyObject* result = object ? object : Py_None;
    Py_INCREF(result);
    return result;
}

PyObject* get_name(PyObject* self) { return or_none(variable_of(self).name); }
PyObject* get_parent(PyObject* self) { return or_none(variable_of(self).parent); }
PyObject* get_value(PyObject* self) { return or_none(variable_of(self).value); }

PyObject* get_type(PyObject* self) {
    const unsigned kind = kind_index(variable_of(self));
    if (kind >= 4) {
        PyErr_SetString(PyExc_RuntimeError, "Invalid variable type.");
        return nullptr;
    }
    return PyUnicode_FromString(TYPE_NAMES[kind]);
}

PyObject* get_value_spec(PyObject* self) {
    const PyRandomVariable& v = variable_of(self);
    PyRef spec(or_none(v.spec));
    switch (v.kind) {
        case RandomVariableKind::Fixed: return Py_BuildValue("{sN}", "value", or_none(v.value));
        case RandomVariableKind::Normal: {
            if (!v.spec || !PyTuple_Check(v.spec) || PyTuple_GET_SIZE(v.spec) != 2) break;
            return Py_BuildValue("{sOsO}", "value", PyTuple_GET_ITEM(v.spec, 0), "stdev", PyTuple_GET_ITEM(v.spec, 1));
        }
        case RandomVariableKind::Uniform: return Py_BuildValue("{sO}", "value_range", spec.get());
        case RandomVariableKind::Discrete: return Py_BuildValue("{sO}", "values", spec.get());
    }
    PyErr_SetString(PyExc_RuntimeError, "Invalid variable type.");
    return nullptr;
}

PyObject* random_variable_repr(PyObject* self) {
    PyRef spec(get_value_spec(self));
    if (!spec) return nullptr;
    PyObject* name = variable_of(self).name;
    return PyUnicode_FromFormat("RandomVariable(%R, **%R)", name ? name : Py_None, spec.get());
}

PyObject* random_variable_richcompare(PyObject* self, PyObject* other, int op) {
    if ((op != Py_EQ && op != Py_NE) || !is_random_variable(other)) Py_RETURN_NOTIMPLEMENTED;
    const PyRandomVariable& a = variable_of(self);
    const PyRandomVariable& b = variable_of(other);
    const bool equal = &a == &b || (a.kind == b.kind && same_value(a.name, b.name) && same_value(a.spec, b.spec) &&
                                    same_value(a.value, b.value));
    return PyBool_FromLong((op == Py_EQ) == equal);
}

// A new variable sharing name and parent; spec and value shared, or deep copies of them.
PyObject* copy_variable(PyObject* self, bool deep) {
    const PyRandomVariable& source = variable_of(self);
    auto copy = make_py_random_variable();
    copy->kind = source.kind;
    for (auto [from, to] : {std::pair{source.name, &copy->name}, std::pair{source.parent, &copy->parent}}) {
        Py_XINCREF(from);
        *to = from;
    }
    for (auto [from, to] : {std::pair{source.spec, &copy->spec}, std::pair{source.value, &copy->value}}) {
        if (!from) continue;
        if (!deep) {
            Py_INCREF(from);
            *to = from;
        } else if (!(*to = PyObject_CallOneArg(module_state().orvix.deepcopy, from))) {
            return nullptr;
        }
    }
    return random_variable_to_python(std::move(copy));
}

PyObject* random_variable_copy(PyObject* self) { return copy_variable(self, false); }
PyObject* random_variable_deepcopy(PyObject* self, PyObject*, PyObject*) { return copy_variable(self, true); }

PyMethodDef random_variable_methods[] = {
    LUMORA_METHOD("__copy__", random_variable_copy, nullptr),
    LUMORA_METHOD("__deepcopy__", random_variable_deepcopy, nullptr),
    LUMORA_TABLE_END,
};

PyGetSetDef random_variable_getset[] = {
    LUMORA_BASE_ATTRIBUTES,
    LUMORA_READONLY_ATTRIBUTE("name", get_name, "str: Random variable name."),
    LUMORA_READONLY_ATTRIBUTE("parent", get_parent, "Component | Model | Technology | None: Random variable parent."),
    LUMORA_READONLY_ATTRIBUTE("type", get_type, "str: Random variable type (read only)."),
    LUMORA_READONLY_ATTRIBUTE("value_spec", get_value_spec,
                              "dict[str, object]: Value specification for this variable, interpreted based on the "
                              "variable type (read only)."),
    LUMORA_READONLY_ATTRIBUTE("value", get_value, "object: Current random variable value (read only)."),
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
    "    values (Sequence | None): Discrete set of values.\n"
    "    value_range (Sequence | None): Lower and upper bounds of a uniform distribution.\n\n"
    "A value given without a standard deviation makes the variable fixed.";

}  // namespace

PyRandomVariable::~PyRandomVariable() {
    for (PyObject* held : {name, parent, spec, value}) release_held_reference(held);
}

bool PyRandomVariable::set_value_stdev(double mean, double stdev) {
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

std::string PyRandomVariable::str(bool) const {
    const unsigned k = static_cast<unsigned>(kind);
    std::string text = k < 4 ? VARIANT_NAMES[k] : VARIANT_NAMES[0];
    std::string variable_name;
    if (name && PyUnicode_Check(name) && !python_to_utf8(name, variable_name)) PyErr_Clear();
    return text + " random variable '" + variable_name + "'";
}

std::shared_ptr<PyRandomVariable> make_py_random_variable() { return std::make_shared<PyRandomVariable>(); }

PyTypeObject& random_variable_type() {
    static PyTypeObject type = [] {
        PyTypeObject t = make_wrapper_type("lumora.monte_carlo.RandomVariable", RANDOM_VARIABLE_DOC,
                                           random_variable_methods, random_variable_getset, nullptr, nullptr,
                                           LUMORA_SLOT(random_variable_richcompare));
        t.tp_repr = LUMORA_SLOT(random_variable_repr);
        return t;
    }();
    return type;
}

bool is_random_variable(PyObject* object) { return PyObject_TypeCheck(object, &random_variable_type()); }

PyObject* random_variable_to_python(std::shared_ptr<PyRandomVariable> variable) {
    return wrap_object(std::move(variable), &random_variable_type());
}

void set_random_variable_parent(PyObject* variable, PyObject* parent) {
    PyRandomVariable& v = variable_of(variable);
    if (v.parent == parent) return;
    Py_XINCREF(parent);
    PyObject* old = v.parent;
    v.parent = parent;
    Py_XDECREF(old);
}

}  // namespace lumo::py
