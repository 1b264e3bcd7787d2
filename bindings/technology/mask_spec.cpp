/*
 * Exposes MaskSpec to Python: construction from operand lists, combination with operators,
 * attributes, and conversion to and from expression text. Operands from the constructor, the
 * operators and the operand attributes all pass through mask_spec_from_python, which takes either
 * a MaskSpec or a layer and copies what it reads. Operators build new objects and leave their
 * operands unchanged, while attribute writes change the held object. Layer names among operands
 * are resolved in the default technology; only format and parse accept another one.
 */
#include "bindings/technology/mask_spec.h"

#include <cmath>
#include <set>

#include "base/deep_copy.h"
#include "bindings/base/attributes.h"
#include "bindings/base/converters.h"
#include "bindings/base/type_definition.h"
#include "bindings/base/type_registry.h"
#include "bindings/base/wrapper.h"
#include "bindings/technology/layers.h"
#include "bindings/technology/technology.h"
#include "technology/technology.h"

namespace lumo::py {

namespace {

const char* const OPERATION_ERROR = "Argument 'operation' must be one of '+', '*', '-', or '^'.";
const char* const COMBINATION_ERROR = "Operation can only be performed between MaskSpec instances and layers.";
const char* const DILATION_ERROR = "Dilation operation can only be performed between MaskSpec instances and a number.";

// Gives a reference into the object held by self, not a copy, so changes through it are seen by
// Python. The argument must already be known to be a MaskSpec.
MaskSpec& mask_of(PyObject* self) { return core_of<MaskSpec>(self); }

bool is_mask_spec(PyObject* object) { return PyObject_TypeCheck(object, &python_type<MaskSpec>()); }

// "+", "*", "-" or "^" as an operation code; ValueError for any other text.
bool parse_operation(const std::string& text, MaskOperation& operation) {
    // The right side runs only when the text is not recognised; it sets the exception and yields
    // false.
    return parse_mask_operation(text, operation) || fail_with(PyExc_ValueError, OPERATION_ERROR);
}

// A translation (a complex number or a sequence of two numbers, not a text) in database units.
int translation_arg(PyObject* object, void* holder) {
    // Texts are turned away before point_arg because a two-character one is also a sequence of
    // length 2, and the items of b"12" would even read as the numbers 49 and 50.
    if (PyUnicode_Check(object) || PyBytes_Check(object)) return count_failure("translation", 2);
    return point_arg(object, holder);
}

// Reads the arguments into locals and a separate MaskSpec, and hands that to self only once
// everything has succeeded. A failing call therefore leaves the object held by self unchanged.
int mask_spec_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* operand1 = nullptr;
    PyObject* operand2 = nullptr;
    const char* operation_text = nullptr;
    // The two holders carry the argument name for error messages and receive the converted value.
    // parse_arguments fills them through length_arg and translation_arg, and they keep their
    // initial values when the argument is not given.
    LengthArg dilation{"dilation"};
    PointArg translation{"translation", {0, 0}, true};
    if (!parse_arguments(args, kwargs, "|OOsO&O&:MaskSpec", {"operand1", "operand2", "operation", "dilation",
                         "translation"}, &operand1, &operand2, &operation_text, length_arg, &dilation, translation_arg,
                         &translation))
        return -1;
    MaskOperation operation = MaskOperation::Union;
    // Checked ahead of the operands, so an unknown operation is refused even when no operand is
    // given.
    if (operation_text && !parse_operation(operation_text, operation)) return -1;
    // None and a missing argument count the same, so MaskSpec(None, layer) leaves the first list
    // empty and fills only the second.
    const bool no_first = !operand1 || operand1 == Py_None;
    const bool no_second = !operand2 || operand2 == Py_None;
    if (no_first && no_second) {
        wrapper_set_object(self, std::make_shared<MaskSpec>());
        return 0;
    }
    auto mask = std::make_shared<MaskSpec>();
    if (!no_first && !mask_spec_list_from_python(operand1, mask->operands0)) return -1;
    if (!no_second && !mask_spec_list_from_python(operand2, mask->operands1)) return -1;
    mask->operation = operation;
    mask->dilation = dilation.value;
    mask->translation = translation.value;
    // Runs after all the fields are set, since it works on the mask as a whole.
    mask->simplify();
    wrapper_set_object(self, std::move(mask));
    return 0;
}

PyObject* new_mask_spec(MaskSpec&& mask) { return to_python(std::make_shared<MaskSpec>(std::move(mask))); }

// Number protocol: a layer may stand on either side of a combination.
PyObject* combine(PyObject* a, PyObject* b, MaskOperation operation) {
    // Python may call the slot with the MaskSpec on either side: (1, 0) + mask arrives with the
    // tuple as a. Both operands are therefore converted, and self is not assumed to be the first.
    MaskSpec left, right;
    if (!mask_spec_from_python(a, left) || !mask_spec_from_python(b, right)) {
        // Whatever went wrong in either conversion is replaced by one message. Returning null with
        // an exception, not NotImplemented, ends the operation, so Python does not go on to try
        // the other operand's method.
        PyErr_Clear();
        PyErr_SetString(PyExc_RuntimeError, COMBINATION_ERROR);
        return nullptr;
    }
    return new_mask_spec(combine_masks(left, right, operation));
}

PyObject* mask_spec_add(PyObject* a, PyObject* b) { return combine(a, b, MaskOperation::Union); }
PyObject* mask_spec_multiply(PyObject* a, PyObject* b) { return combine(a, b, MaskOperation::Intersection); }
PyObject* mask_spec_subtract(PyObject* a, PyObject* b) { return combine(a, b, MaskOperation::Difference); }
PyObject* mask_spec_xor(PyObject* a, PyObject* b) { return combine(a, b, MaskOperation::SymmetricDifference); }

// Python's ** passes a third argument, the modulus of pow(), which is ignored. The exponent is a
// distance in user units and is converted to database units before the mask is dilated.
PyObject* mask_spec_power(PyObject* a, PyObject* b, PyObject*) {
    MaskSpec mask;
    bool ok = mask_spec_from_python(a, mask);
    int64_t distance = 0;
    if (ok) {
        const double x = PyFloat_AsDouble(b);
        // mask ** -1.0 is a valid erosion, so -1.0 counts as a failed conversion only with an
        // exception pending. The && keeps length_to_database from seeing the value of a failed
        // conversion.
        ok = !(x == -1.0 && PyErr_Occurred()) && length_to_database(x, "dilation", distance);
    }
    if (!ok) {
        // A bad mask, an exponent that is no number and a length that cannot be converted all end
        // in this one message.
        PyErr_Clear();
        PyErr_SetString(PyExc_RuntimeError, DILATION_ERROR);
        return nullptr;
    }
    return new_mask_spec(mask.dilated(distance));
}

PyObject* mask_spec_negative(PyObject* self) { return new_mask_spec(-mask_of(self)); }

// Slots not assigned here stay null, and Python raises its usual TypeError for those operators. As
// no in-place slots are set, mask += other falls back to nb_add and binds the name to a new
// object, leaving the old one as it was.
PyNumberMethods mask_spec_number = [] {
    PyNumberMethods n{};
    n.nb_add = LUMORA_SLOT(mask_spec_add);
    n.nb_subtract = LUMORA_SLOT(mask_spec_subtract);
    n.nb_multiply = LUMORA_SLOT(mask_spec_multiply);
    n.nb_power = LUMORA_SLOT(mask_spec_power);
    n.nb_negative = LUMORA_SLOT(mask_spec_negative);
    n.nb_xor = LUMORA_SLOT(mask_spec_xor);
    return n;
}();

PyObject* mask_spec_get_layers(PyObject* self) {
    // The set is filled by the mask itself, and a layer used by several operands appears once.
    std::set<Layer> layers;
    mask_of(self).collect_layers(layers);
    return layers_to_set(layers);
}

PyObject* mask_spec_uses_translation(PyObject* self) {
    return PyBool_FromLong(mask_of(self).uses_translation());
}

PyObject* operand_list(const std::vector<MaskSpec>& list) {
    // Each list item wraps its own copy of an operand, so changing an item of the returned list
    // does not change this mask. To edit an operand, the changed list has to be assigned back to
    // the attribute.
    return list_of(list, [](const MaskSpec& mask) { return object_to_python(std::make_shared<MaskSpec>(mask)); });
}

// A list of mask specifications (copied).
struct Operands {
    static PyObject* get(const std::vector<MaskSpec>& list) { return operand_list(list); }
    static bool set(PyObject* value, const char* name, std::vector<MaskSpec>& out) {
        std::vector<MaskSpec> list;
        // The deletion test must come first: a deletion passes a null value, which the type check
        // in mask_spec_from_python would dereference. Reading into a local list keeps the current
        // operands intact when an item is refused.
        if (refuse_deletion(value, name) || !mask_spec_list_from_python(value, list)) return false;
        out = std::move(list);
        return true;
    }
};

// '+', '*', '-' or '^'.
struct OperationChar {
    static PyObject* get(MaskOperation operation) {
        // The operation is a single character, so a terminator is added to make it a C string.
        const char text[2] = {mask_operation_char(operation), '\0'};
        return PyUnicode_FromString(text);
    }
    static bool set(PyObject* value, const char* name, MaskOperation& out) {
        if (refuse_deletion(value, name)) return false;
        std::string text;
        return python_to_utf8(value, text) && parse_operation(text, out);
    }
};

// A translation as the initialiser takes it.
struct Translation : UserPoint, ArgumentSetter<PointArg, translation_arg> {
    using ArgumentSetter<PointArg, translation_arg>::set;
};

PyObject* plain_layer(const MaskSpec& mask) {
    // Only a mask of type Layer stands for one layer; for the others the attribute reads as None
    // instead of showing the layer member.
    if (mask.mask_type != MaskType::Layer) Py_RETURN_NONE;
    return layer_to_tuple(mask.layer);
}

// Layer names given as a dict from layer tuples to texts; each layer shows the repr of its text.
bool names_from_dict(PyObject* dict, LayerNameMap& names) {
    const char* const mapping_error = "Argument 'layer_names' must be a dictionary mapping layer tuples to strings.";
    if (!PyDict_Check(dict)) return fail_with(PyExc_TypeError, "Argument 'layer_names' must be a dictionary.");
    // Works on a list of the items and not on the dictionary itself, because reading keys and
    // calling repr can run Python code that might change the dictionary. The list also keeps alive
    // the pairs, keys and values borrowed from it below.
    PyRef items(PyDict_Items(dict));
    if (!items) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); i++) {
        PyObject* pair = PyList_GET_ITEM(items.get(), i);
        PyObject* key = PyTuple_GET_ITEM(pair, 0);
        PyObject* value = PyTuple_GET_ITEM(pair, 1);
        // A two-character text has length 2 as well, so a key such as "ab" has to be excluded
        // explicitly. A key whose length cannot be read gives -1, fails the same comparison, and
        // its error is cleared below.
        if (!PySequence_Check(key) || PyUnicode_Check(key) || PySequence_Size(key) != 2 || !PyUnicode_Check(value)) {
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError, mapping_error);
            return false;
        }
        uint32_t numbers[2];
        for (Py_ssize_t k = 0; k < 2; k++) {
            PyRef item(PySequence_GetItem(key, k));
            const unsigned long number = item ? PyLong_AsUnsignedLong(item.get()) : 0;
            // A negative number makes the conversion raise, while one above 32 bits may convert
            // where unsigned long has 64 bits and is caught by the comparison. For the key (1, -2)
            // the message names item 1.
            if (PyErr_Occurred() || number > UINT32_MAX) {
                PyErr_Clear();
                PyErr_Format(PyExc_RuntimeError, "Error converting item %zu from layer sequence to positive integer.",
                             std::size_t(k));
                return false;
            }
            numbers[k] = uint32_t(number);
        }
        // The repr adds the quotes and escapes the characters that need it, so the text metal is
        // shown as 'metal'.
        PyRef repr(PyObject_Repr(value));
        std::string text;
        if (!repr || !python_to_utf8(repr.get(), text)) return false;
        names.emplace(Layer{numbers[0], numbers[1]}, std::move(text));
    }
    return true;
}

// Each layer of the technology shows the repr of its first name.
bool names_from_technology(const Technology& technology, LayerNameMap& names) {
    for (const auto& [name, spec] : technology.layers) {
        // Several names may refer to the same layer; the first in the technology's own order is
        // kept and later ones are skipped. Entries without a specification are passed over.
        if (!spec || names.count(spec->layer)) continue;
        PyRef text(utf8_to_python(name));
        // When the name cannot be converted, the null is passed on without calling repr, and the
        // test below handles both failures.
        PyRef repr(text ? PyObject_Repr(text.get()) : nullptr);
        std::string quoted;
        if (!repr || !python_to_utf8(repr.get(), quoted)) return false;
        names.emplace(spec->layer, std::move(quoted));
    }
    return true;
}

PyObject* mask_spec_format(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* layer_names = nullptr;
    PyObject* technology_object = nullptr;
    if (!parse_arguments(args, kwargs, "|OO:format", {"layer_names", "technology"}, &layer_names, &technology_object))
        return nullptr;
    LayerNameMap names;
    // Given names take the place of the technology, which is then not looked at. An empty
    // dictionary counts as given, so no layer receives a name; only None or a missing argument
    // falls back to the technology.
    if (layer_names && layer_names != Py_None) {
        if (!names_from_dict(layer_names, names)) return nullptr;
    } else {
        // With None or no argument this gives the default technology; null means the lookup failed
        // with the exception already set.
        const std::shared_ptr<Technology> technology = technology_from_python(technology_object);
        if (!technology || !names_from_technology(*technology, names)) return nullptr;
    }
    return utf8_to_python(mask_of(self).format(names, false, false));
}

// Registered as a static method, so the first parameter carries no instance and is not used.
PyObject* mask_spec_parse(PyObject*, PyObject* args, PyObject* kwargs) {
    const char* text = nullptr;
    PyObject* technology_object = nullptr;
    if (!parse_arguments(args, kwargs, "s|O:parse", {"expression", "technology"}, &text, &technology_object))
        return nullptr;
    const std::shared_ptr<Technology> technology = technology_from_python(technology_object);
    if (!technology) return nullptr;
    // The parser receives a bare pointer to the technology, so the shared pointer above must stay
    // in scope until the result has been built.
    const std::unique_ptr<MaskExpressionParser> parser = MaskSpec::parse(text, technology.get());
    // Excessive nesting is a separate flag and not part of the parser's error, so it needs its own
    // test. It is made first and takes precedence over an error recorded there.
    if (parser->too_deep)
        return fail_with_format(PyExc_ValueError, "Mask expression nested deeper than %u levels.", MASK_TREE_MAX_DEPTH);
    if (raise_errors(parser->error)) return nullptr;
    // The parsed tree is turned into a mask only after both error tests. A parser without a root
    // gives a default MaskSpec, the same as constructing one without operands.
    return to_python(std::make_shared<MaskSpec>(parser->root ? parser->root->to_mask_spec() : MaskSpec()));
}

// The parse entry is written out by hand because it needs METH_STATIC added to the flags; the
// other entries use the macros.
PyMethodDef mask_spec_methods[] = {
    LUMORA_VALUE_COPY_METHODS(MaskSpec,
                              "copy(self)\n--\n\nCreate a copy of this mask specification.\n\nReturns:\n    MaskSpec: "
                              "New copy."),
    LUMORA_METHOD("get_layers", mask_spec_get_layers,
                  "get_layers(self)\n--\n\nLayers read by this mask specification.\n\nReturns:\n"
                  "    set[tuple[int, int]]: Layers and datatypes of every layer operand."),
    LUMORA_METHOD("uses_translation", mask_spec_uses_translation,
                  "uses_translation(self)\n--\n\nWhether this mask specification or any of its operands is "
                  "translated.\n\nReturns:\n    bool: True when a translation is used."),
    LUMORA_METHOD("format", mask_spec_format,
                  "format(self, layer_names=None, technology=None)\n--\n\nExpression text of this mask "
                  "specification.\n\nArgs:\n    layer_names (dict[tuple[int, int], str] | None): Names written in "
                  "place of layers.\n    technology (Technology | None): Technology whose layer names are used when "
                  "no names are given (None: the default technology).\n\nReturns:\n    str: Expression text."),
    {"parse", ::lumo::py::method_function<mask_spec_parse>(), ::lumo::py::method_flags<mask_spec_parse>() | METH_STATIC,
     "parse(expression, technology=None)\n--\n\nMask specification from its expression text.\n\nArgs:\n"
     "    expression (str): Expression text; quoted layer names are looked up in the technology.\n"
     "    technology (Technology | None): Technology (None: the default technology).\n\nReturns:\n"
     "    MaskSpec: Parsed specification."},
    LUMORA_TABLE_END,
};

// Descriptions an attribute shares with the constructor argument of the same name.
#define ABOUT_OPERATION "Operation between the operand lists."
#define ABOUT_DILATION "Dilation (positive) or erosion (negative) of the result."
#define ABOUT_TRANSLATION "Translation of the result."

// The rows with LUMORA_FIELD_THEN name simplify as the step to follow a write, matching the
// constructor, which also simplifies once its fields are set. Translation is a plain field without
// that step, and layer can only be read.
PyGetSetDef mask_spec_getset[] = {
    LUMORA_BASE_ATTRIBUTES,
    LUMORA_FIELD_THEN("operand1", MaskSpec, operands0, Operands, simplify, "list[MaskSpec]: First operand list."),
    LUMORA_FIELD_THEN("operand2", MaskSpec, operands1, Operands, simplify, "list[MaskSpec]: Second operand list."),
    LUMORA_FIELD_THEN("operation", MaskSpec, operation, OperationChar, simplify,
                      "Literal['+', '*', '-', '^']: " ABOUT_OPERATION),
    LUMORA_FIELD_THEN("dilation", MaskSpec, dilation, UserLength, simplify, "float: " ABOUT_DILATION),
    LUMORA_FIELD("translation", MaskSpec, translation, Translation, "ndarray: " ABOUT_TRANSLATION),
    LUMORA_READONLY_ACCESS("layer", MaskSpec, Whole, Converted<plain_layer>,
                           "tuple[int, int] | None: Layer of a single-layer specification."),
    LUMORA_ATTRIBUTES_END,
};

// The part before "--" is what Python shows as the signature. It repeats the argument names and
// defaults of mask_spec_init and has to be changed together with them.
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
    "    operation (Literal['+', '*', '-', '^']): " ABOUT_OPERATION "\n"
    "    dilation (float): " ABOUT_DILATION "\n"
    "    translation (Sequence[float, float] | complex): " ABOUT_TRANSLATION;

}  // namespace

// The type stores only the address of the number table, so mask_spec_number must live as long as
// the type does, which its namespace scope ensures.
LUMORA_WRAPPER_TYPE(MaskSpec, "lumora.MaskSpec", MASK_SPEC_DOC, mask_spec_methods, mask_spec_getset, mask_spec_init,
                    wrapper_new_holding<default_object<MaskSpec>>, equality_richcompare<MaskSpec>,
                    [](PyTypeObject& t) { t.tp_as_number = &mask_spec_number; })

bool mask_spec_from_python(PyObject* object, MaskSpec& mask) {
    // Tested first so that anything else can be treated as a layer. The result is a copy, so later
    // changes to the Python object do not reach the mask built from it.
    if (is_mask_spec(object)) {
        const MaskSpec& source = mask_of(object);
        mask = source;
        mask.copy_properties(source);
        return true;
    }
    const Layer layer = parse_layer_for_technology(object, "layer");
    // The layer is returned without a success flag, so the exception state decides. An exception
    // left pending by the caller would make a valid layer look refused.
    if (PyErr_Occurred()) return false;
    mask = MaskSpec(layer);
    return true;
}

bool mask_spec_list_from_python(PyObject* object, std::vector<MaskSpec>& list) {
    list.clear();
    MaskSpec one;
    // A single operand is tried before an iterable, because the layer (1, 0) is itself iterable
    // and would otherwise be read as the two items 1 and 0. The list [(1, 0), (2, 0)] also has two
    // items, but they are no integers, so this attempt fails and the list is read item by item
    // below.
    if (mask_spec_from_python(object, one)) {
        list.push_back(std::move(one));
        return true;
    }
    // The error of the first attempt must be cleared before iterating: the layer branch of
    // mask_spec_from_python tests for a pending exception and would refuse each layer in the list.
    PyErr_Clear();
    const bool read = for_each_item(
        object, "Operands must be either a layer, a MaskSpec, or an iterable of those.", [&](PyObject* item) -> bool {
            MaskSpec operand;
            if (!mask_spec_from_python(item, operand)) {
                // The detailed reason for refusing an item is replaced by a message about the
                // operand list as a whole.
                PyErr_Clear();
                return fail_with(PyExc_TypeError, "All items in 'operands' must be MaskSpec instances or layers.");
            }
            list.push_back(std::move(operand));
            return true;
        });
    // Operands read before the failing one are dropped, so a caller sees either the complete list
    // or an empty one.
    if (!read) list.clear();
    return read;
}

}  // namespace lumo::py
