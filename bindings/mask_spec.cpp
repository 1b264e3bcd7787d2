/*
 * Exposes lumo::MaskSpec to Python as a type with a constructor, arithmetic operators, properties
 * and copying. Python operands pass through mask_spec_from_python or mask_spec_list_from_python,
 * which accept a layer wherever a mask is expected, and results return through
 * mask_spec_to_python. A wrapper shares its core object by pointer, so setters change that object
 * in place, while operators and copies build new ones. Setters convert the value into a local
 * before touching the mask, so a failed assignment leaves it as it was. Changes to the operands,
 * operation or dilation are followed by simplify(); a new translation is not.
 */
#include "mask_spec.h"

#include <cmath>
#include <set>

#include "conversions.h"
#include "layers.h"
#include "base/config_settings.h"
#include "base/deep_copy.h"
#include "technology/technology.h"

namespace {

const char* const OPERATION_ERROR = "Argument 'operation' must be one of '+', '*', '-', or '^'.";
const char* const COMBINATION_ERROR = "Operation can only be performed between MaskSpec instances and layers.";
const char* const DILATION_ERROR = "Dilation operation can only be performed between MaskSpec instances and a number.";

// Dereferences the wrapped pointer unchecked: self must be a MaskSpecObject that already holds a
// core object, which mask_spec_new ensures. The reference goes to the shared object, so writes
// through it are seen by other holders of the same pointer.
lumo::MaskSpec& mask_of(PyObject* self) { return *as_wrapper<MaskSpecObject>(self)->object; }

// Python calls a setter with a null value for "del mask.name". Each setter calls this before it
// uses the value, and returns -1 when the result is true.
bool refuse_delete(PyObject* value, const char* name) {
    if (value) return false;
    PyErr_Format(PyExc_AttributeError, "Attribute '%s' cannot be deleted.", name);
    return true;
}

// "+", "*", "-" or "^" as an operation code; ValueError for any other text.
bool parse_operation(const std::string& text, uint32_t& operation) {
    // The position in this string becomes the operation code, so its order must agree with the
    // lumo::Mask operation constants used by the operators below. For example "-" is found at
    // index 2 and gives code 2. Empty text and longer text such as "+-" fail the length test.
    static const char codes[] = "+*-^";
    for (uint32_t i = 0; i < 4; i++)
        if (text.size() == 1 && text[0] == codes[i]) {
            operation = i;
            return true;
        }
    PyErr_SetString(PyExc_ValueError, OPERATION_ERROR);
    return false;
}

// None for no translation, a complex number or a sequence of two numbers (not a text), in database units.
bool parse_translation(PyObject* object, bool none_allowed, lumo::IntPoint& translation) {
    // Text is refused before the vector is parsed because a Python string is itself a sequence:
    // "12" has two items and could be taken for a pair.
    if (PyUnicode_Check(object) || PyBytes_Check(object)) {
        PyErr_Format(PyExc_TypeError, "'%s' must be a sequence of %zu numbers.", "translation", std::size_t(2));
        return false;
    }
    const lumo::DoublePoint point = parse_vector2(object, "translation", !none_allowed);
    // The point is returned by value, so the pending Python exception is the only sign of failure.
    // No exception may therefore be pending when this function is entered.
    if (PyErr_Occurred()) return false;
    return point_to_database(point, "translation", translation);
}

// Builds the mask in a fresh object and attaches it to the wrapper only at the end, so an __init__
// call that fails on a bad argument leaves the previous object in place.
int mask_spec_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"operand1", "operand2", "operation", "dilation", "translation", nullptr};
    PyObject* operand1 = nullptr;
    PyObject* operand2 = nullptr;
    const char* operation_text = nullptr;
    double dilation_value = 0.0;
    PyObject* translation_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOsdO:MaskSpec", const_cast<char**>(keywords), &operand1,
                                     &operand2, &operation_text, &dilation_value, &translation_object))
        return -1;
    // An omitted operation means union. The "s" format takes a str, so passing None for the
    // operation is a TypeError rather than a request for the default.
    uint32_t operation = lumo::MaskUnion;
    if (operation_text && !parse_operation(operation_text, operation)) return -1;
    // An omitted operand and None are treated alike: MaskSpec(None, (1, 0)) leaves operands0 empty
    // and puts one layer mask in operands1.
    const bool no_first = !operand1 || operand1 == Py_None;
    const bool no_second = !operand2 || operand2 == Py_None;
    if (no_first && no_second) {
        wrapper_set_object<MaskSpecObject>(self, std::make_shared<lumo::MaskSpec>());
        return 0;
    }
    auto mask = std::make_shared<lumo::MaskSpec>();
    if (!no_first && !mask_spec_list_from_python(operand1, mask->operands0)) return -1;
    if (!no_second && !mask_spec_list_from_python(operand2, mask->operands1)) return -1;
    if (!length_to_database(dilation_value, "dilation", mask->dilation)) return -1;
    // None is accepted here and stands for no translation, unlike in the translation setter, which
    // passes false.
    if (translation_object && !parse_translation(translation_object, true, mask->translation)) return -1;
    mask->operation = operation;
    // Runs after operands, dilation, translation and operation are all in place, so that it works
    // on the complete specification.
    mask->simplify();
    wrapper_set_object<MaskSpecObject>(self, std::move(mask));
    return 0;
}

// Objects made without their initialiser hold the bounds.
PyObject* mask_spec_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = wrapper_alloc<MaskSpecObject>(type);
    // The core object is attached at allocation since mask_of does not check for null. Without it,
    // reading a property of MaskSpec.__new__(MaskSpec) would dereference a null pointer.
    if (self) wrapper_set_object<MaskSpecObject>(self, std::make_shared<lumo::MaskSpec>());
    return self;
}

PyObject* new_mask_spec(lumo::MaskSpec&& mask) {
    return mask_spec_to_python(std::make_shared<lumo::MaskSpec>(std::move(mask)));
}

// Supports == and != between two masks. Ordering, or comparison with another type such as a layer
// tuple, returns NotImplemented, so Python tries the other operand and then falls back to its own
// default.
PyObject* mask_spec_richcompare(PyObject* self, PyObject* other, int op) {
    if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(self, &mask_spec_type) ||
        !PyObject_TypeCheck(other, &mask_spec_type))
        Py_RETURN_NOTIMPLEMENTED;
    const bool equal = mask_of(self) == mask_of(other);
    // Inverts the result for !=: with equal masks and Py_NE this is (false == true), which gives
    // False.
    return PyBool_FromLong((op == Py_EQ) == equal);
}

// Number protocol: a layer may stand on either side of a combination.
PyObject* combine(PyObject* a, PyObject* b, uint32_t operation) {
    lumo::MaskSpec left, right;
    // Python calls the slot with the operands in their written order even when the mask is the
    // right one, as in (1, 0) + mask, so neither side can be assumed to be a MaskSpec.
    if (!mask_spec_from_python(a, left) || !mask_spec_from_python(b, right)) {
        // The conversion error is replaced by one message for the whole operation. Raising,
        // instead of returning NotImplemented, also means Python does not go on to try the other
        // operand's operator.
        PyErr_Clear();
        PyErr_SetString(PyExc_RuntimeError, COMBINATION_ERROR);
        return nullptr;
    }
    return new_mask_spec(lumo::combine_masks(left, right, operation));
}

PyObject* mask_spec_add(PyObject* a, PyObject* b) { return combine(a, b, lumo::MaskUnion); }
PyObject* mask_spec_multiply(PyObject* a, PyObject* b) { return combine(a, b, lumo::MaskIntersection); }
PyObject* mask_spec_subtract(PyObject* a, PyObject* b) { return combine(a, b, lumo::MaskDifference); }
PyObject* mask_spec_xor(PyObject* a, PyObject* b) { return combine(a, b, lumo::MaskSymmetricDifference); }

// Implements mask ** distance as a dilation, with negative distances eroding. The base may be a
// layer, but the exponent must convert to a float. The modulus of three-argument pow() is not
// looked at.
PyObject* mask_spec_power(PyObject* a, PyObject* b, PyObject*) {
    lumo::MaskSpec mask;
    bool ok = mask_spec_from_python(a, mask);
    int64_t distance = 0;
    if (ok) {
        const double x = PyFloat_AsDouble(b);
        // PyFloat_AsDouble returns -1.0 on failure, but -1.0 is also a valid erosion, so the error
        // state decides. NaN and infinity are rejected, and the bound on x * 1e5 keeps the scaled
        // value below the int64_t maximum of about 9.22e18, since converting a larger double is
        // undefined. A distance of 0.5 scales to 50000 and passes.
        ok = !(x == -1.0 && PyErr_Occurred()) && std::isfinite(x) && std::fabs(x * 1e5) < 9.2e18;
        if (ok) distance = lumo::to_database(x);
    }
    if (!ok) {
        PyErr_Clear();
        PyErr_SetString(PyExc_RuntimeError, DILATION_ERROR);
        return nullptr;
    }
    return new_mask_spec(mask.dilated(distance));
}

PyObject* mask_spec_negative(PyObject* self) { return new_mask_spec(-mask_of(self)); }

// Slots not assigned here stay null from the value initialisation, so Python itself raises
// TypeError for operators such as / or |.
PyNumberMethods mask_spec_number = [] {
    PyNumberMethods n{};
    n.nb_add = mask_spec_add;
    n.nb_subtract = mask_spec_subtract;
    n.nb_multiply = mask_spec_multiply;
    n.nb_power = mask_spec_power;
    n.nb_negative = mask_spec_negative;
    n.nb_xor = mask_spec_xor;
    return n;
}();

// Serves both copy() and __copy__. The map is new for each call, so nothing is shared between
// separate copies through it.
PyObject* mask_spec_copy(PyObject* self, PyObject*) {
    lumo::DeepCopyMap map;
    return mask_spec_to_python(mask_of(self).copy(map));
}

// Accepts the memo argument that the deepcopy protocol passes, and gives the same result as
// copy().
PyObject* mask_spec_deepcopy(PyObject* self, PyObject*, PyObject*) { return mask_spec_copy(self, nullptr); }

PyObject* mask_spec_get_layers(PyObject* self, PyObject*) {
    // The set removes duplicates, so a layer used by several operands is reported once.
    std::set<lumo::Layer> layers;
    mask_of(self).collect_layers(layers);
    PyRef result(PySet_New(nullptr));
    if (!result) return nullptr;
    for (const lumo::Layer& layer : layers) {
        PyRef item(layer_to_tuple(layer));
        // PySet_Add takes its own reference, so the PyRef still releases the tuple. On failure
        // both the tuple and the partly filled set are released.
        if (!item || PySet_Add(result.get(), item.get()) < 0) return nullptr;
    }
    return result.release();
}

PyObject* mask_spec_uses_translation(PyObject* self, PyObject*) {
    return PyBool_FromLong(mask_of(self).uses_translation());
}

// Returns a new list whose items wrap newly constructed masks. Appending to the list or removing
// items does not change the mask it came from; the list has to be assigned back to the property
// for that.
PyObject* operand_list(const std::vector<lumo::MaskSpec>& list) {
    PyRef result(PyList_New(static_cast<Py_ssize_t>(list.size())));
    if (!result) return nullptr;
    for (std::size_t i = 0; i < list.size(); i++) {
        PyObject* item = mask_spec_to_python(std::make_shared<lumo::MaskSpec>(list[i]));
        // Returning midway is fine for the list: its unfilled slots are null, and list
        // deallocation skips those.
        if (!item) return nullptr;
        // PyList_SET_ITEM takes over the reference to the item, so it must not be released here,
        // unlike the set items in mask_spec_get_layers.
        PyList_SET_ITEM(result.get(), static_cast<Py_ssize_t>(i), item);
    }
    return result.release();
}

// Shared setter of operand1 and operand2. It replaces the whole list; a single layer or mask
// becomes a list of one, and an empty iterable becomes an empty list.
int set_operands(PyObject* self, PyObject* value, const char* name, bool second) {
    if (refuse_delete(value, name)) return -1;
    std::vector<lumo::MaskSpec> list;
    if (!mask_spec_list_from_python(value, list)) return -1;
    // Fetched after the conversion because iterating over the value can run Python code, which
    // might replace the wrapped object by calling __init__ again.
    lumo::MaskSpec& mask = mask_of(self);
    (second ? mask.operands1 : mask.operands0) = std::move(list);
    mask.simplify();
    return 0;
}

PyObject* mask_spec_get_operand1(PyObject* self, void*) { return operand_list(mask_of(self).operands0); }
int mask_spec_set_operand1(PyObject* self, PyObject* value, void*) { return set_operands(self, value, "operand1", false); }
PyObject* mask_spec_get_operand2(PyObject* self, void*) { return operand_list(mask_of(self).operands1); }
int mask_spec_set_operand2(PyObject* self, PyObject* value, void*) { return set_operands(self, value, "operand2", true); }

PyObject* mask_spec_get_operation(PyObject* self, void*) {
    // The operation is stored as a code and turned back into its character, with the terminator
    // PyUnicode_FromString needs.
    const char text[2] = {lumo::mask_operation_char(mask_of(self).operation), '\0'};
    return PyUnicode_FromString(text);
}

int mask_spec_set_operation(PyObject* self, PyObject* value, void*) {
    if (refuse_delete(value, "operation")) return -1;
    std::string text;
    uint32_t operation = 0;
    if (!python_to_utf8(value, text) || !parse_operation(text, operation)) return -1;
    lumo::MaskSpec& mask = mask_of(self);
    mask.operation = operation;
    mask.simplify();
    return 0;
}

PyObject* mask_spec_get_dilation(PyObject* self, void*) {
    return PyFloat_FromDouble(lumo::from_database(mask_of(self).dilation));
}

int mask_spec_set_dilation(PyObject* self, PyObject* value, void*) {
    if (refuse_delete(value, "dilation")) return -1;
    const double x = PyFloat_AsDouble(value);
    int64_t dilation = 0;
    // A return of -1.0 counts as failure only with an exception set, so "mask.dilation = -1" works
    // as an erosion by one unit.
    if ((x == -1.0 && PyErr_Occurred()) || !length_to_database(x, "dilation", dilation)) return -1;
    lumo::MaskSpec& mask = mask_of(self);
    mask.dilation = dilation;
    mask.simplify();
    return 0;
}

PyObject* mask_spec_get_translation(PyObject* self, void*) {
    return vector2_to_array(to_user_point(mask_of(self).translation));
}

int mask_spec_set_translation(PyObject* self, PyObject* value, void*) {
    if (refuse_delete(value, "translation")) return -1;
    lumo::IntPoint translation;
    // None is refused here; a translation is removed by assigning (0, 0).
    if (!parse_translation(value, false, translation)) return -1;
    mask_of(self).translation = translation;
    return 0;
}

PyObject* mask_spec_get_layer(PyObject* self, void*) {
    const lumo::MaskSpec& mask = mask_of(self);
    // Only a plain layer specification has a layer. Bounds and combined masks give None, and
    // get_layers() lists the layers of the latter.
    if (mask.mask_type != lumo::MaskType::Layer) Py_RETURN_NONE;
    return layer_to_tuple(mask.layer);
}

PyMethodDef mask_spec_methods[] = {
    {"copy", mask_spec_copy, METH_NOARGS,
     "copy(self)\n--\n\nCreate a copy of this mask specification.\n\nReturns:\n    MaskSpec: New copy."},
    {"__copy__", mask_spec_copy, METH_NOARGS, nullptr},
    {"__deepcopy__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(mask_spec_deepcopy)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"get_layers", mask_spec_get_layers, METH_NOARGS,
     "get_layers(self)\n--\n\nLayers read by this mask specification.\n\nReturns:\n"
     "    set[tuple[int, int]]: Layers and datatypes of every layer operand."},
    {"uses_translation", mask_spec_uses_translation, METH_NOARGS,
     "uses_translation(self)\n--\n\nWhether this mask specification or any of its operands is translated.\n\n"
     "Returns:\n    bool: True when a translation is used."},
    {nullptr, nullptr, 0, nullptr},
};

// The entry for "layer" has no setter, which makes the attribute read-only: assigning to it raises
// AttributeError.
PyGetSetDef mask_spec_getset[] = {
    LUMORA_BASE_GETSET(MaskSpecObject),
    {"operand1", mask_spec_get_operand1, mask_spec_set_operand1, "list[MaskSpec]: First operand list.", nullptr},
    {"operand2", mask_spec_get_operand2, mask_spec_set_operand2, "list[MaskSpec]: Second operand list.", nullptr},
    {"operation", mask_spec_get_operation, mask_spec_set_operation,
     "Literal['+', '*', '-', '^']: Operation between the operand lists.", nullptr},
    {"dilation", mask_spec_get_dilation, mask_spec_set_dilation,
     "float: Dilation (positive) or erosion (negative) of the result.", nullptr},
    {"translation", mask_spec_get_translation, mask_spec_set_translation, "ndarray: Translation of the result.",
     nullptr},
    {"layer", mask_spec_get_layer, nullptr, "tuple[int, int] | None: Layer of a single-layer specification.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char* const MASK_SPEC_DOC =
    "MaskSpec(operand1=None, operand2=None, operation=\"+\", dilation=0, translation=(0, 0))\n--\n\n"
    "Mask specification: a region derived from the layers of a component.\n\n"
    "The region is the union of the first operands combined by the operation with the union of the second\n"
    "operands, then dilated (eroded for negative values) and translated. Without operands it stands for\n"
    "the bounds of the component. Specifications combine with ``+`` (union), ``*`` (intersection), ``-``\n"
    "(difference), ``^`` (symmetric difference), unary ``-`` (complement) and ``**`` (dilation).\n\n"
    "Args:\n"
    "    operand1 (MaskSpec | tuple[int, int] | str | Sequence): First operand or operands.\n"
    "    operand2 (MaskSpec | tuple[int, int] | str | Sequence): Second operand or operands.\n"
    "    operation (Literal['+', '*', '-', '^']): Operation between the operand lists.\n"
    "    dilation (float): Dilation (positive) or erosion (negative) of the result.\n"
    "    translation (Sequence[float, float] | complex): Translation of the result.";

PyTypeObject make_mask_spec_type() {
    PyTypeObject t = make_wrapper_type<MaskSpecObject>("lumora.MaskSpec", MASK_SPEC_DOC, mask_spec_methods,
                                                       mask_spec_getset, mask_spec_init, mask_spec_new,
                                                       mask_spec_richcompare);
    // The number table must be set before PyType_Ready runs in module start-up, as that call
    // derives the operator methods such as __add__ from these slots.
    t.tp_as_number = &mask_spec_number;
    return t;
}

}  // namespace

// On failure the output mask is left unchanged and the Python exception stays set. Callers in this
// file clear it and raise a message of their own.
bool mask_spec_from_python(PyObject* object, lumo::MaskSpec& mask) {
    if (PyObject_TypeCheck(object, &mask_spec_type)) {
        const lumo::MaskSpec& source = mask_of(object);
        mask = source;
        // Properties are copied in a separate step after the assignment; keep both when changing
        // this.
        mask.copy_properties(source);
        return true;
    }
    // The default technology is read at each call, so a layer name is resolved against the one
    // configured at that moment. The layer comes back by value, which leaves the pending exception
    // as the failure signal.
    const lumo::Layer layer = parse_layer(object, lumo::config.default_technology.get(), "layer", true);
    if (PyErr_Occurred()) return false;
    mask = lumo::MaskSpec(layer);
    return true;
}

bool mask_spec_list_from_python(PyObject* object, std::vector<lumo::MaskSpec>& list) {
    list.clear();
    lumo::MaskSpec one;
    // A single operand is tried before iteration because a layer can be iterable too: (1, 0) must
    // become one layer, not the items 1 and 0. A list such as [(1, 0), (2, 0)] is not a layer, so
    // it falls through to the loop and gives two operands.
    if (mask_spec_from_python(object, one)) {
        list.push_back(std::move(one));
        return true;
    }
    // The failed attempt as a single operand left an exception set, which must go before further
    // Python calls are made.
    PyErr_Clear();
    PyRef iterator(PyObject_GetIter(object));
    if (!iterator) {
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, "Operands must be either a layer, a MaskSpec, or an iterable of those.");
        return false;
    }
    while (PyRef item{PyIter_Next(iterator.get())}) {
        lumo::MaskSpec operand;
        if (!mask_spec_from_python(item.get(), operand)) {
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError, "All items in 'operands' must be MaskSpec instances or layers.");
            list.clear();
            return false;
        }
        list.push_back(std::move(operand));
    }
    // PyIter_Next returns null both at the end and when the iterator raises, so the exception
    // state tells them apart. The iterator's own exception is passed on, and the partial list is
    // dropped.
    if (PyErr_Occurred()) {
        list.clear();
        return false;
    }
    return true;
}

PyObject* mask_spec_to_python(std::shared_ptr<lumo::MaskSpec> mask) {
    return wrap_object<MaskSpecObject>(std::move(mask), &mask_spec_type);
}

PyTypeObject mask_spec_type = make_mask_spec_type();
