/*
 * Lets Python build and edit a solid that joins two sets of 3D structures by union, intersection,
 * difference or symmetric difference. A new wrapper first holds an empty solid; the initialiser
 * then parses the operation, the medium and both operand sets and replaces it with a complete one.
 * Later assignments go through small converter structs that turn Python values into C++ ones and
 * back. Operand assignments also pass a rule that keeps a solid from becoming part of itself,
 * since code that walks the members relies on the nesting being finite.
 */
#include "bindings/base/attributes.h"
#include "bindings/base/type_registry.h"
#include "bindings/base/wrapper.h"
#include "bindings/solid/solid_type.h"
#include "bindings/technology/orvix.h"

namespace lumo::py {

namespace {

// Shared by the constructor and the operation setter, so both report a bad operation with the same
// words.
const char* const OPERATION_ERROR = "Argument 'operation' must be one of '+', '*', '-', or '^'.";

// Everything is parsed into local variables and the wrapper gets its new solid last, so a failed
// call leaves the object it held before in place.
int constructive_solid_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* operand1 = nullptr;
    PyObject* operand2 = nullptr;
    const char* operation_text = nullptr;
    PyObject* medium_object = nullptr;
    if (!parse_arguments(args, kwargs, "OOs|O:ConstructiveSolid", {"operand1", "operand2", "operation", "medium"},
                         &operand1, &operand2, &operation_text, &medium_object))
        return -1;
    SolidOperation operation = SolidOperation::Union;
    if (!parse_solid_operation(operation_text, operation)) return fail_with(PyExc_ValueError, OPERATION_ERROR).status();
    // Stays null when the argument is omitted or None.
    std::shared_ptr<Medium> medium;
    if (medium_object && medium_object != Py_None) medium = make_orvix_base_model(medium_object);
    Structure3DSet first, second;
    // Both calls get the address of the same medium variable, and operand1 goes first. Whatever
    // the first call leaves there is what the second one sees and what the solid finally stores,
    // so the order must stay.
    if (!parse_structure3d_operand(operand1, "operand1", &medium, first) ||
        !parse_structure3d_operand(operand2, "operand2", &medium, second))
        return -1;
    // One empty set is accepted, for example operand1=[] with one structure in operand2; only two
    // empty sets are refused.
    if (first.empty() && second.empty())
        return fail_with(PyExc_ValueError, "ConstructiveSolid requires at least 1 operand.").status();
    // No self-containment check is needed here: the solid is created by this very call, so none of
    // its operands can reach it yet.
    wrapper_set_object(self, std::make_shared<ConstructiveSolid>(std::move(first), std::move(second), operation,
                                                                 std::move(medium)));
    return 0;
}

// An object made without its initialiser holds a solid without members or medium.
std::shared_ptr<ConstructiveSolid> empty_constructive_solid() {
    return std::make_shared<ConstructiveSolid>(Structure3DSet(), Structure3DSet(), SolidOperation::Union, nullptr);
}

// An operand set (one structure or a sequence of them).
struct OperandSet {
    static PyObject* get(const Structure3DSet& set) { return structure3d_set_to_list(set); }
    static bool set(PyObject* value, const char* name, Structure3DSet& out) {
        // Parsing fills a local set that is moved out only on success, so a failed assignment
        // keeps the old operands. The null medium argument means that assigning operands does not
        // touch the solid's medium.
        Structure3DSet set;
        if (refuse_deletion(value, name) || !parse_structure3d_operand(value, name, nullptr, set)) return false;
        out = std::move(set);
        return true;
    }
};

// A solid that held itself would make every walk over it endless.
bool not_itself(const ConstructiveSolid& solid, const Structure3DSet& set) {
    // Tests the candidate set at any depth that members_reach covers, so a solid nested within
    // another operand counts as well as a direct member.
    if (!members_reach(set, solid)) return true;
    PyErr_SetString(PyExc_ValueError, "A ConstructiveSolid cannot contain itself.");
    return false;
}

using Operand1 = Ruled<Field<&ConstructiveSolid::operand1>, not_itself>;
using Operand2 = Ruled<Field<&ConstructiveSolid::operand2>, not_itself>;

// '+', '*', '-' or '^'.
struct OperationChar {
    static PyObject* get(SolidOperation operation) {
        const char code = operation_char(operation);
        // A zero code gives an empty string instead of a string holding a NUL character.
        return PyUnicode_FromStringAndSize(&code, code ? 1 : 0);
    }
    static bool set(PyObject* value, const char* name, SolidOperation& out) {
        if (refuse_deletion(value, name)) return false;
        std::string text;
        // A value that is not a string, a failed conversion and an unknown operation all end in
        // the same ValueError. Assigning 5 therefore raises ValueError and not TypeError, and the
        // clear removes an exception left by the conversion.
        if (!PyUnicode_Check(value) || !python_to_utf8(value, text) || !parse_solid_operation(text, out)) {
            PyErr_Clear();
            PyErr_SetString(PyExc_ValueError, OPERATION_ERROR);
            return false;
        }
        return true;
    }
};

PyMethodDef constructive_solid_methods[] = {
    LUMORA_STRUCTURE3D_METHODS(
        ConstructiveSolid, structure3d_copy,
        "copy(self, deep=False)\n--\n\nCreate a copy of this constructive solid.\n\n"
        "Args:\n    deep (bool): Copy the operands too (shared operands stay shared in the copy).\n\n"
        "Returns:\n    ConstructiveSolid: New copy.",
        "to_orvix(self)\n--\n\nCreate an Orvix structure from this constructive solid.\n\n"
        "Returns:\n    orvix.Structure: Clip operation or geometry group filled with the solid medium."),
    LUMORA_TABLE_END,
};

// The operands pair a ruled field with the OperandSet converter, while operation has no rule
// beyond its own parsing.
PyGetSetDef constructive_solid_getset[] = {
    LUMORA_STRUCTURE3D_ATTRIBUTES("MediumType: Constructive solid medium."),
    LUMORA_ACCESS("operand1", ConstructiveSolid, Operand1, OperandSet, "list: First operand set (united)."),
    LUMORA_ACCESS("operand2", ConstructiveSolid, Operand2, OperandSet, "list: Second operand set (united)."),
    LUMORA_FIELD("operation", ConstructiveSolid, operation, OperationChar,
                 "Literal['+', '*', '-', '^']: Operation between the two operand sets."),
    LUMORA_ATTRIBUTES_END,
};

const char* const CONSTRUCTIVE_SOLID_DOC =
    "ConstructiveSolid(operand1, operand2, operation, medium=None)\n--\n\n"
    "Boolean combination of 3D structures.\n\n"
    "The members of each operand set are united; the two unions are combined by the operation.\n\n"
    "Args:\n"
    "    operand1 (Polyhedron | Extruded | ConstructiveSolid | Sequence): First operand or operands.\n"
    "    operand2 (Polyhedron | Extruded | ConstructiveSolid | Sequence): Second operand or operands.\n"
    "    operation (Literal['+', '*', '-', '^']): Union, intersection, difference or symmetric difference.\n"
    "    medium (MediumType): Medium of the solid; by default the medium of the first operand.";

}  // namespace

// Allocation and initialisation are separate steps: the holder built by empty_constructive_solid
// gives attribute access an object to work on even if the initialiser has not run.
LUMORA_WRAPPER_TYPE(ConstructiveSolid, "lumora.ConstructiveSolid", CONSTRUCTIVE_SOLID_DOC, constructive_solid_methods,
                    constructive_solid_getset, constructive_solid_init, wrapper_new_holding<empty_constructive_solid>,
                    equality_richcompare<ConstructiveSolid>, with_solid_operators)

}  // namespace lumo::py
