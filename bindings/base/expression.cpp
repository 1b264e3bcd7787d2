/*
 * Gives Python the callable Expression type, which holds a compiled core Expression and evaluates
 * it on plain numbers. The initialiser turns the Python arguments into names and entries, compiles
 * them and only then stores the core in the wrapper. A call collects its arguments in a separate
 * value set, evaluates, and reads the results back from the core. The object is larger than the
 * plain wrapper because it carries its own vectorcall entry, so the allocator, the size and the
 * offset given in the type definition have to agree.
 */
#include <span>
#include <string>
#include <vector>

#include "base/expression.h"
#include "bindings/base/attributes.h"
#include "bindings/base/converters.h"
#include "bindings/base/type_definition.h"
#include "bindings/base/type_registry.h"
#include "bindings/base/wrapper.h"

namespace lumo::py {

namespace {

// The wrapper, then the object's own call entry.
struct ExpressionObject : Wrapper {
    vectorcallfunc vectorcall;
};

// tp_vectorcall_offset below is given as sizeof(Wrapper), which is right only if no padding comes
// between the two parts.
static_assert(sizeof(ExpressionObject) == sizeof(Wrapper) + sizeof(vectorcallfunc),
              "the call entry follows the core pointer");

PyObject* expression_call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames);

// Every allocation (also wrap_object's) sets the call entry.
PyObject* expression_alloc(PyTypeObject* type, Py_ssize_t items) {
    PyObject* self = PyType_GenericAlloc(type, items);
    // PyType_GenericAlloc returns zeroed memory, so the entry would stay null without this. The
    // slot form adds the guard that turns C++ exceptions into Python ones.
    if (self) static_cast<ExpressionObject*>(reinterpret_cast<Wrapper*>(self))->vectorcall = LUMORA_SLOT(expression_call);
    return self;
}

bool add_parameters(PyObject* parameter, std::vector<std::string>& names) {
    std::string text;
    // A str is a sequence too, so it has to be tested first: "uv" is one parameter called uv, not
    // the two parameters u and v.
    if (PyUnicode_Check(parameter)) {
        if (!python_to_utf8(parameter, text)) return false;
        names.push_back(std::move(text));
        return true;
    }
    if (!PySequence_Check(parameter))
        return fail_with(PyExc_TypeError, "Argument 'parameter' must be a string or sequence of strings.");
    // The tuple owns its items, so the borrowed ones read in the loop stay alive, and its length
    // cannot change. An error raised while iterating the argument is passed on as it is.
    PyRef items(PySequence_Tuple(parameter));
    if (!items) return false;
    const Py_ssize_t count = PyTuple_GET_SIZE(items.get());
    for (Py_ssize_t i = 0; i < count; i++) {
        PyObject* item = PyTuple_GET_ITEM(items.get(), i);
        if (!PyUnicode_Check(item))
            return fail_with_format(PyExc_TypeError, "Item 'parameter[%zd]' is not a string.", i);
        if (!python_to_utf8(item, text)) return false;
        names.push_back(std::move(text));
    }
    return true;
}

// Adds one item in one of three forms: "a * b" is an unnamed expression, ("b", "u^2") a named one
// and ("a", 2) a named constant. False means that a Python exception is set.
bool expression_add_item(Expression& expression, PyObject* item) {
    std::string name, text;
    if (PyUnicode_Check(item)) {
        if (!python_to_utf8(item, text)) return false;
        expression.add_unnamed_expression(std::move(text));
        return true;
    }
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2)
        return fail_with(PyExc_TypeError, "Argument 'expression' must be a string, a 2-tuple or a list of those.");
    PyObject* first = PyTuple_GET_ITEM(item, 0);
    PyObject* second = PyTuple_GET_ITEM(item, 1);
    if (!PyUnicode_Check(first))
        return fail_with(PyExc_TypeError, "Expression tuples must contain a name string as first item.");
    if (!python_to_utf8(first, name)) return false;
    // Text is tested before numbers, so ("a", "2") is added as expression text and ("a", 2) as a
    // constant.
    if (PyUnicode_Check(second)) {
        if (!python_to_utf8(second, text)) return false;
        expression.add_expression(std::move(name), std::move(text), 0.0);
        return true;
    }
    // -1.0 is both a valid constant and the error result of PyFloat_AsDouble; only the pending
    // exception tells them apart.
    const double value = PyFloat_AsDouble(second);
    if (value == -1.0 && PyErr_Occurred())
        return fail_with(PyExc_TypeError,
                         "Expression tuples must contain an expression string or float value as second item.");
    expression.add_value(std::move(name), value);
    return true;
}

// Works on a local core until everything has succeeded, so a failed second initialisation leaves
// self with the core it had.
int expression_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* parameter = nullptr;
    PyObject* items = nullptr;
    if (!parse_arguments(args, kwargs, "OO:Expression", {"parameter", "expression"}, &parameter, &items)) return -1;
    std::vector<std::string> names;
    if (!add_parameters(parameter, names)) return -1;
    auto expression = std::make_shared<Expression>(std::move(names));
    // Only a list means several items. A tuple is always read as one (name, value) pair, so a
    // tuple of expressions is not accepted in place of a list.
    if (PyList_Check(items)) {
        // A snapshot: converting an item may run Python code that changes the list.
        PyRef list(PySequence_Tuple(items));
        if (!list) return -1;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(list.get()); i++)
            if (!expression_add_item(*expression, PyTuple_GET_ITEM(list.get(), i))) return -1;
    } else if (!expression_add_item(*expression, items)) {
        return -1;
    }
    ErrorHandler error;
    expression->compile(error);
    // Also true when a warning was turned into an exception by Python's warning filter; the
    // initialiser then fails as well.
    if (raise_errors(error)) return -1;
    wrapper_set_object(self, std::move(expression));
    return 0;
}

PyObject* expression_call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    // An argument's __float__ may initialise self again: the call keeps the core it started with alive.
    const std::shared_ptr<Expression> core = shared_core_of<Expression>(self);
    Expression* expression = initialised_core<Expression>(self);
    if (!expression) return nullptr;
    // nargsf may carry a flag bit beside the count, which PyVectorcall_NARGS removes.
    const Py_ssize_t positional = PyVectorcall_NARGS(nargsf);
    ExpressionArguments values(*expression);
    // The count is checked before any value is written, so the indices in the loop below stay
    // within the parameters.
    if (values.take_positional(static_cast<std::size_t>(positional)) != ArgumentStatus::taken)
        return fail_with_format(PyExc_RuntimeError, "Expression has only %zu parameters, but %zd arguments were provided.",
                                expression->parameter_count, positional);
    for (std::size_t i = 0; i < static_cast<std::size_t>(positional); i++) {
        // Converted values go into `values`, not into the expression, as a __float__ may run any
        // Python code, even another call of this object.
        values[i] = PyFloat_AsDouble(args[i]);
        if (values[i] == -1.0 && PyErr_Occurred()) return nullptr;
    }
    const Py_ssize_t keyword_count = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < keyword_count; k++) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t size = 0;
        const char* name = PyUnicode_AsUTF8AndSize(keyword, &size);
        if (!name) return nullptr;
        std::size_t index = 0;
        const ArgumentStatus status = values.take_named({name, static_cast<std::size_t>(size)}, index);
        if (status != ArgumentStatus::taken)
            return fail_with_format(PyExc_KeyError, status == ArgumentStatus::unknown_name
                                                        ? "'%U' is not a valid parameter name."
                                                        : "Parameter '%U' is already set.", keyword);
        // Vectorcall puts keyword values straight after the positional ones: for e(1, v=2),
        // positional is 1 and the value of v is args[1 + 0].
        values[index] = PyFloat_AsDouble(args[positional + k]);
        if (values[index] == -1.0 && PyErr_Occurred())
            return fail_with(PyExc_TypeError, "Keyword argument values must be floats.");
    }
    values.evaluate(*expression);
    // The results are in the expression itself, so no Python code may run between evaluating and
    // reading them. A count other than one, zero included, gives an array.
    if (expression->named_count() == 1) return PyFloat_FromDouble(expression->entries.back().value);
    return doubles_to_array(expression->named_values());
}

PyObject* parameter_names(std::span<const NamedExpression> parameters) {
    return list_of(parameters, [](const NamedExpression& entry) { return utf8_to_python(entry.name); });
}

PyObject* named_expressions(std::span<const NamedExpression> named) {
    return list_of(named, [](const NamedExpression& entry) {
        const auto length = static_cast<Py_ssize_t>(entry.name.size());
        // An empty text marks a constant, giving ("a", 2.0) rather than ("b", "u^2"). The "s#"
        // lengths must be Py_ssize_t, as PY_SSIZE_T_CLEAN is defined.
        return entry.expression.empty() ? Py_BuildValue("(s#d)", entry.name.data(), length, entry.value)
                                        : Py_BuildValue("(s#s#)", entry.name.data(), length, entry.expression.data(),
                                                        static_cast<Py_ssize_t>(entry.expression.size()));
    });
}

// Copies the core and wraps the copy in a new object; an object that was never initialised raises
// an error instead.
PyObject* expression_copy(PyObject* self) {
    Expression* expression = initialised_core<Expression>(self);
    if (!expression) return nullptr;
    return to_python(make_expression_copy(*expression));
}

PyObject* expression_deepcopy(PyObject* self, PyObject*) { return expression_copy(self); }

// Only == and != between objects of exactly the same type are decided here; NotImplemented leaves
// the rest to Python. The cores are read directly, so comparing an uninitialised object does not
// raise.
PyObject* expression_richcompare(PyObject* self, PyObject* other, int op) {
    if ((op != Py_EQ && op != Py_NE) || Py_TYPE(other) != Py_TYPE(self)) Py_RETURN_NOTIMPLEMENTED;
    const auto* a = static_cast<const Expression*>(reinterpret_cast<Wrapper*>(self)->object.get());
    const auto* b = static_cast<const Expression*>(reinterpret_cast<Wrapper*>(other)->object.get());
    // Objects without a core are equal only to themselves.
    const bool equal = self == other || (a && b && *a == *b);
    // For != with unequal objects both sides are false, so the result is True.
    return PyBool_FromLong((op == Py_EQ) == equal);
}

// `__deepcopy__` is written out with METH_O because LUMORA_METHOD would give a body with two
// object parameters METH_VARARGS, and the memo would arrive packed in a tuple.
PyMethodDef expression_methods[] = {
    LUMORA_METHOD("copy", expression_copy,
                  "copy(self)\n--\n\nCreate a copy of this expression.\n\nReturns:\n    Expression: New copy."),
    LUMORA_METHOD("__copy__", expression_copy, nullptr),
    {"__deepcopy__", LUMORA_SLOT(expression_deepcopy), METH_O, nullptr},
    LUMORA_TABLE_END,
};

PyGetSetDef expression_getset[] = {
    LUMORA_BASE_ATTRIBUTES,
    LUMORA_READONLY_ACCESS("parameters", Expression, Accessor<&Expression::parameters>, Converted<parameter_names>,
                           "list[str]: Parameter names."),
    LUMORA_READONLY_ACCESS("expressions", Expression, Accessor<&Expression::named>, Converted<named_expressions>,
                           "list[tuple[str, str | float]]: Named expressions and constants, in evaluation order."),
    LUMORA_ATTRIBUTES_END,
};

// The first line up to "--" is what Python reads as the signature. In the example u is 3 and a is
// 2, so b is 3^(2 - 1) = 3 and a * b is 6.
const char* const EXPRESSION_DOC =
    "Expression(parameter, expression)\n--\n\n"
    "Numerical expressions over named parameters.\n\n"
    "Each named expression can use the parameters and every expression before it. Calling the object with "
    "parameter values (positionally or by name; missing ones are 0) evaluates all expressions in order and "
    "returns their values: a float for a single expression, otherwise an array.\n\n"
    "Args:\n"
    "    parameter (str | Sequence[str]): Parameter names.\n"
    "    expression (str | tuple[str, str | float] | list[str | tuple[str, str | float]]): Expressions, "
    "optionally named as ``(name, text)``, or named constants ``(name, value)``.\n\n"
    "Example:\n"
    "    >>> e = Expression(\"u\", [(\"a\", 2), (\"b\", \"u^(a - 1)\"), \"a * b\"])\n"
    "    >>> e(3)\n"
    "    array([2., 3., 6.])";

}  // namespace

LUMORA_WRAPPER_TYPE(Expression, "lumora.Expression", EXPRESSION_DOC, expression_methods, expression_getset,
                    expression_init, wrapper_new, expression_richcompare,
                    [](PyTypeObject& t) {
                        // Must cover the call entry, or expression_alloc would write past the end
                        // of the object.
                        t.tp_basicsize = sizeof(ExpressionObject);
                        t.tp_alloc = expression_alloc;
                        t.tp_vectorcall_offset = sizeof(Wrapper);
                        // Callers that pass a tuple and a dict are forwarded to the same
                        // vectorcall entry, so expression_call is the only implementation of a
                        // call.
                        t.tp_call = PyVectorcall_Call;
                        t.tp_flags |= Py_TPFLAGS_HAVE_VECTORCALL;
                    })

}  // namespace lumo::py
