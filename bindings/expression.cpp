/*
 * Exposes the core Expression to Python as a callable type. Initialisation converts the names and
 * items, compiles the result and attaches it to the wrapper as its last step. A call collects
 * positional and keyword values into one array in parameter order, evaluates the core, then reads
 * the results back from the core's entries. Those entries hold the parameters first and the named
 * expressions after them, and name lookup, results and getters depend on that layout. A wrapper
 * whose initialiser has not succeeded has no core: calls, the two list getters and copying raise
 * RuntimeError for it, while comparison still works.
 */
#include "expression.h"

#include <array>
#include <string>
#include <vector>

#include "conversions.h"

namespace {

const char* const INVALID_OBJECT = "Invalid object.";

// The core of an initialised object; RuntimeError for an object whose initialiser never ran.
lumo::Expression* core_of(PyObject* self) {
    lumo::Expression* core = as_wrapper<ExpressionObject>(self)->object.get();
    if (!core) PyErr_SetString(PyExc_RuntimeError, INVALID_OBJECT);
    return core;
}

// Declared ahead because expression_alloc stores its address in new objects.
PyObject* expression_call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames);

// Creates a wrapper with its call entry set but no core. Both expression_new and
// expression_to_python allocate through here; since calls go through the per-object vectorcall
// field, an object allocated another way would lack its entry.
PyObject* expression_alloc(PyTypeObject* type) {
    PyObject* self = wrapper_alloc<ExpressionObject>(type);
    if (self) as_wrapper<ExpressionObject>(self)->vectorcall = expression_call;
    return self;
}

// The constructor arguments are ignored here and parsed by expression_init. Until that succeeds
// the object has no core, which core_of reports.
PyObject* expression_new(PyTypeObject* type, PyObject*, PyObject*) { return expression_alloc(type); }

// Appends one name for a string, or one per item for a sequence. The string test has to come first
// because a Python string is itself a sequence: "uv" must give the single parameter "uv", not "u"
// and "v". Returns false with a Python exception set.
bool add_parameters(PyObject* parameter, std::vector<std::string>& names) {
    std::string text;
    if (PyUnicode_Check(parameter)) {
        if (!python_to_utf8(parameter, text)) return false;
        names.push_back(std::move(text));
        return true;
    }
    if (!PySequence_Check(parameter)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'parameter' must be a string or sequence of strings.");
        return false;
    }
    // The tuple holds references to the items and has a fixed length, so the borrowed items read
    // below stay alive. A bytes argument passes the sequence test but fails at its first item,
    // which is an integer.
    PyRef items(PySequence_Tuple(parameter));
    if (!items) return false;
    const Py_ssize_t count = PyTuple_GET_SIZE(items.get());
    for (Py_ssize_t i = 0; i < count; i++) {
        PyObject* item = PyTuple_GET_ITEM(items.get(), i);
        if (!PyUnicode_Check(item)) {
            PyErr_Format(PyExc_TypeError, "Item 'parameter[%zd]' is not a string.", i);
            return false;
        }
        if (!python_to_utf8(item, text)) return false;
        names.push_back(std::move(text));
    }
    return true;
}

// Adds one item to an expression that is still being built: a string becomes an expression with a
// generated name, a 2-tuple a named expression or a named constant, depending on its second
// element. Returns false with a Python exception set.
bool expression_add_item(lumo::Expression& expression, PyObject* item) {
    std::string name, text;
    if (PyUnicode_Check(item)) {
        if (!python_to_utf8(item, text)) return false;
        // The generated name uses the number of named entries already present, counting those with
        // explicit names. In [("a", 2), ("b", "u"), "a * b"] the last item finds two entries and
        // becomes "unnamed_2".
        expression.add_expression("unnamed_" + std::to_string(expression.named_count()), std::move(text), 0.0);
        return true;
    }
    // A tuple is read as one (name, value) pair, not as a collection of items. ("a", "b")
    // therefore defines "a" with the text "b"; several expressions must come in a list.
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
        PyErr_SetString(PyExc_TypeError, "Argument 'expression' must be a string, a 2-tuple or a list of those.");
        return false;
    }
    PyObject* first = PyTuple_GET_ITEM(item, 0);
    PyObject* second = PyTuple_GET_ITEM(item, 1);
    if (!PyUnicode_Check(first)) {
        PyErr_SetString(PyExc_TypeError, "Expression tuples must contain a name string as first item.");
        return false;
    }
    if (!python_to_utf8(first, name)) return false;
    if (PyUnicode_Check(second)) {
        if (!python_to_utf8(second, text)) return false;
        expression.add_expression(std::move(name), std::move(text), 0.0);
        return true;
    }
    const double value = PyFloat_AsDouble(second);
    // -1.0 is both the error marker of PyFloat_AsDouble and a valid constant, so the pending
    // exception decides: ("k", -1) is accepted. A real failure has its exception replaced by the
    // message below.
    if (value == -1.0 && PyErr_Occurred()) {
        PyErr_SetString(PyExc_TypeError,
                        "Expression tuples must contain an expression string or float value as second item.");
        return false;
    }
    expression.add_value(std::move(name), value);
    return true;
}

// Builds and compiles a separate core and attaches it only at the end. A failure at an earlier
// step returns -1 and leaves the wrapper's object pointer as it was.
int expression_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"parameter", "expression", nullptr};
    PyObject* parameter = nullptr;
    PyObject* items = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:Expression", const_cast<char**>(keywords), &parameter, &items))
        return -1;
    std::vector<std::string> names;
    if (!add_parameters(parameter, names)) return -1;
    auto expression = std::make_shared<lumo::Expression>(std::move(names));
    if (PyList_Check(items)) {
        // A snapshot: converting an item may run Python code that changes the list.
        PyRef list(PySequence_Tuple(items));
        if (!list) return -1;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(list.get()); i++)
            if (!expression_add_item(*expression, PyTuple_GET_ITEM(list.get(), i))) return -1;
    } else if (!expression_add_item(*expression, items)) {
        return -1;
    }
    // Compilation reports through the handler rather than by a Python exception.
    // raise_error_handler turns a reported error into one, and its result must be tested before
    // the core is attached.
    lumo::ErrorHandler error;
    expression->compile(error);
    if (raise_error_handler(error)) return -1;
    wrapper_set_object<ExpressionObject>(self, std::move(expression));
    return 0;
}

// Index of the first parameter with the keyword's name; -1 when there is none.
Py_ssize_t parameter_index(const lumo::Expression& expression, PyObject* keyword) {
    Py_ssize_t size = 0;
    const char* name = PyUnicode_AsUTF8AndSize(keyword, &size);
    // -2 means that an exception is already set, because the keyword has no UTF-8 form. -1 sets
    // none and leaves the message to the caller.
    if (!name) return -2;
    const std::string_view key(name, static_cast<std::size_t>(size));
    // The search stops at parameter_count, so names of expressions, which follow in the same
    // entries, cannot be set by keyword. With parameter "u" and expression "a", passing a=5 finds
    // nothing and gives -1.
    for (std::size_t i = 0; i < expression.parameter_count; i++)
        if (expression.entries[i].name == key) return static_cast<Py_ssize_t>(i);
    return -1;
}

// Reads the values that the last evaluation left in the entries. For one parameter and three
// expressions it takes entries 1 to 3 and returns an array; an empty expression list gives an
// empty array.
PyObject* named_values(const lumo::Expression& expression) {
    const std::size_t named = expression.named_count();
    // With a single named expression the last entry is that expression, and the result is a plain
    // float instead of an array of length one.
    if (named == 1) return PyFloat_FromDouble(expression.entries.back().value);
    std::vector<double> values(named);
    for (std::size_t i = 0; i < named; i++) values[i] = expression.entries[expression.parameter_count + i].value;
    return doubles_to_array(values);
}

// Vectorcall entry: args holds the positional values followed directly by the keyword values,
// whose names are in kwnames. Parameters that receive no value stay at 0.0. For parameters u and
// v, a call (1, v=4) evaluates with [1, 4], and a call (v=4) with [0, 4].
PyObject* expression_call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    lumo::Expression* expression = core_of(self);
    if (!expression) return nullptr;
    const std::size_t count = expression->parameter_count;
    // nargsf may carry a flag bit besides the count, so it has to go through this macro before
    // being used as a number.
    const Py_ssize_t positional = PyVectorcall_NARGS(nargsf);
    if (static_cast<std::size_t>(positional) > count) {
        PyErr_Format(PyExc_RuntimeError, "Expression has only %zu parameters, but %zd arguments were provided.", count,
                     positional);
        return nullptr;
    }
    // Values and set flags, on the stack for the usual few parameters.
    std::array<double, 16> fixed_values{};
    std::array<bool, 16> fixed_set{};
    std::vector<double> more_values;
    std::vector<char> more_set;
    double* values = fixed_values.data();
    bool* set = fixed_set.data();
    // The fixed arrays serve up to 16 parameters; from 17 on, both buffers come from vectors.
    // These start zeroed as well, since missing parameters rely on the 0.0 and unset flags.
    if (count > fixed_values.size()) {
        more_values.assign(count, 0.0);
        more_set.assign(count, 0);
        values = more_values.data();
        set = reinterpret_cast<bool*>(more_set.data());
    }
    // The bound check above keeps i below count. The set flags let the keyword loop detect a
    // parameter that is given twice.
    for (Py_ssize_t i = 0; i < positional; i++) {
        const double value = PyFloat_AsDouble(args[i]);
        if (value == -1.0 && PyErr_Occurred()) return nullptr;
        values[i] = value;
        set[i] = true;
    }
    const Py_ssize_t keyword_count = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < keyword_count; k++) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        const Py_ssize_t index = parameter_index(*expression, keyword);
        // This test must precede the one for negative values: here the exception is already set,
        // while -1 still needs its KeyError.
        if (index == -2) return nullptr;
        if (index < 0) {
            PyErr_Format(PyExc_KeyError, "'%U' is not a valid parameter name.", keyword);
            return nullptr;
        }
        if (set[index]) {
            PyErr_Format(PyExc_KeyError, "Parameter '%U' is already set.", keyword);
            return nullptr;
        }
        // Keyword values start right after the positional ones. With two positional arguments, the
        // first keyword's value is args[2].
        const double value = PyFloat_AsDouble(args[positional + k]);
        if (value == -1.0 && PyErr_Occurred()) {
            PyErr_SetString(PyExc_TypeError, "Keyword argument values must be floats.");
            return nullptr;
        }
        values[index] = value;
        set[index] = true;
    }
    // Evaluation leaves its results in the core's entries, so they must be read before another
    // call on the same core overwrites them.
    expression->evaluate(values, count);
    return named_values(*expression);
}

PyObject* expression_get_parameters(PyObject* self, void*) {
    lumo::Expression* expression = core_of(self);
    if (!expression) return nullptr;
    PyRef list(PyList_New(static_cast<Py_ssize_t>(expression->parameter_count)));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < expression->parameter_count; i++) {
        const std::string& name = expression->entries[i].name;
        PyObject* item = PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
        if (!item) return nullptr;
        // PyList_SET_ITEM takes over the reference to item, so it is not released here. If a later
        // name fails, the list is dropped with its remaining slots still empty, which Python lists
        // allow.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

PyObject* expression_get_expressions(PyObject* self, void*) {
    lumo::Expression* expression = core_of(self);
    if (!expression) return nullptr;
    PyRef list(PyList_New(static_cast<Py_ssize_t>(expression->named_count())));
    if (!list) return nullptr;
    // Starts behind the parameters; the list index below is shifted back by the same amount, so
    // entry parameter_count lands in slot 0.
    for (std::size_t i = expression->parameter_count; i < expression->entries.size(); i++) {
        const lumo::NamedExpression& entry = expression->entries[i];
        // An entry without text is a constant and is returned as (name, value); others give (name,
        // text). This is the same pair form that expression_add_item accepts. The explicit lengths
        // keep names and texts with embedded null characters whole.
        PyObject* item =
            entry.expression.empty()
                ? Py_BuildValue("(s#d)", entry.name.data(), static_cast<Py_ssize_t>(entry.name.size()), entry.value)
                : Py_BuildValue("(s#s#)", entry.name.data(), static_cast<Py_ssize_t>(entry.name.size()),
                                entry.expression.data(), static_cast<Py_ssize_t>(entry.expression.size()));
        if (!item) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i - expression->parameter_count), item);
    }
    return list.release();
}

PyObject* expression_copy(PyObject* self, PyObject*) {
    lumo::Expression* expression = core_of(self);
    if (!expression) return nullptr;
    return expression_to_python(lumo::make_expression_copy(*expression));
}

// Python passes its memo dictionary as the second argument. It is not consulted, and the result is
// the same as that of a plain copy.
PyObject* expression_deepcopy(PyObject* self, PyObject*) { return expression_copy(self, nullptr); }

// Supports == and != between Expression objects. Other operators and foreign types return
// NotImplemented, so Python can try the other operand. The cores are read directly rather than
// through core_of, so a missing core does not raise.
PyObject* expression_richcompare(PyObject* self, PyObject* other, int op) {
    if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(other, &expression_type)) Py_RETURN_NOTIMPLEMENTED;
    const lumo::Expression* a = as_wrapper<ExpressionObject>(self)->object.get();
    const lumo::Expression* b = as_wrapper<ExpressionObject>(other)->object.get();
    // Objects without a core are equal only to themselves.
    const bool equal = self == other || (a && b && *a == *b);
    // Covers both operators at once: for != on unequal objects both sides are false, which makes
    // the result True.
    return PyBool_FromLong((op == Py_EQ) == equal);
}

PyMethodDef expression_methods[] = {
    {"copy", expression_copy, METH_NOARGS,
     "copy(self)\n--\n\nCreate a copy of this expression.\n\nReturns:\n    Expression: New copy."},
    {"__copy__", expression_copy, METH_NOARGS, nullptr},
    {"__deepcopy__", expression_deepcopy, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The two list attributes have no setter, so assigning to them raises AttributeError. Each read
// builds a new list, and changing that list does not affect the expression.
PyGetSetDef expression_getset[] = {
    LUMORA_BASE_GETSET(ExpressionObject),
    {"parameters", expression_get_parameters, nullptr, "list[str]: Parameter names.", nullptr},
    {"expressions", expression_get_expressions, nullptr,
     "list[tuple[str, str | float]]: Named expressions and constants, in evaluation order.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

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

PyTypeObject make_expression_type() {
    PyTypeObject type = make_wrapper_type<ExpressionObject>("lumora.Expression", EXPRESSION_DOC, expression_methods,
                                                            expression_getset, expression_init, expression_new,
                                                            expression_richcompare);
    // Python finds the call entry by this byte offset into the object. With the usual 64-bit sizes
    // it is 16 for the header plus 16 for the shared pointer, so 32. The assertion below ties it
    // to the layout of ExpressionObject.
    type.tp_vectorcall_offset = sizeof(PyObject) + sizeof(std::shared_ptr<lumo::Expression>);
    // Serves callers that use tp_call with a tuple and a dictionary: it repacks them and calls the
    // object's vectorcall entry, so both routes end in expression_call.
    type.tp_call = PyVectorcall_Call;
    type.tp_flags |= Py_TPFLAGS_HAVE_VECTORCALL;
    return type;
}

// If the size equals the sum of the three parts there is no padding between them, so the offset
// computed above points at the vectorcall field. Adding or reordering members of ExpressionObject
// requires changing both.
static_assert(sizeof(ExpressionObject) == sizeof(PyObject) + sizeof(std::shared_ptr<lumo::Expression>) +
                                              sizeof(vectorcallfunc),
              "the call entry follows the core pointer");

}  // namespace

PyObject* expression_to_python(std::shared_ptr<lumo::Expression> expression) {
    if (!expression) {
        PyErr_SetString(PyExc_RuntimeError, INVALID_OBJECT);
        return nullptr;
    }
    // Returning the recorded wrapper keeps Python identity: converting the same core twice gives
    // the same object. The caller receives a new reference, hence the increment.
    if (expression->python_object) {
        PyObject* existing = reinterpret_cast<PyObject*>(expression->python_object);
        Py_INCREF(existing);
        return existing;
    }
    PyObject* self = expression_alloc(&expression_type);
    if (!self) return nullptr;
    wrapper_set_object<ExpressionObject>(self, std::move(expression));
    return self;
}

PyTypeObject expression_type = make_expression_type();
