#pragma once

#include <memory>

#include "base/deep_copy.h"
#include "base/native.h"
#include "base/parametric_data.h"
#include "bindings/base/frame.h"
#include "storage/parametric_records.h"

namespace lumo::py {

// Parametric data kept as Python objects: the function name (str), the keyword dict and the list of
// random variables; each an owned reference or absent. Its records are written and read through its parts.
class PyParametricData : public ParametricData, public ParametricParts {
public:
    PyObject* function = nullptr;
    PyObject* kwargs = nullptr;
    PyObject* random_variables = nullptr;

    PyParametricData() = default;
    // New references to the values (each may be null).
    PyParametricData(PyObject* function_, PyObject* kwargs_, PyObject* random_variables_);
    PyParametricData(const PyParametricData&) = delete;
    ~PyParametricData() override;

    std::string function_name() const override;
    std::shared_ptr<ParametricData> copy(bool deep, DeepCopyMap& map) const override;
    bool equals(const std::shared_ptr<ParametricData>& other, ErrorHandler& error) const override;
    bool write_lmx(std::string& buffer, LmxStream& stream, ErrorHandler& error) const override;
    std::shared_ptr<ParametricData> read_lmx(LmxStream& stream, ErrorHandler& error) const override;
    bool to_json(nlohmann::json& out, Store* store, ErrorHandler& error) const override;
    std::shared_ptr<ParametricData> from_json(const nlohmann::json& json, Store* store,
                                              ErrorHandler& error) const override;

    uint8_t present_parts() const override;
    bool function_text(std::string& text, ErrorHandler& error) const override;
    std::shared_ptr<Native> part_value(ParametricPart part, ErrorHandler& error) const override;
    bool each_kwarg(const KwargVisitor& visit, ErrorHandler& error) const override;
    bool each_random_variable(const VariableVisitor& visit, ErrorHandler& error) const override;
    bool set_function(const std::string& name, ErrorHandler& error) override;
    bool set_part(ParametricPart part, const std::shared_ptr<Native>& value, ErrorHandler& error) override;
    bool add_kwarg(const std::string& key, const std::shared_ptr<Native>& value, ErrorHandler& error) override;
    bool add_random_variable(std::shared_ptr<RandomVariable> variable, ErrorHandler& error) override;
};

// The Python record in a parametric data slot; null when the slot is empty or holds another kind.
inline PyParametricData* python_data(const std::shared_ptr<ParametricData>& data) {
    return dynamic_cast<PyParametricData*>(data.get());
}

// object.update(*args, **kwargs), with no positional arguments when `args` is null; false with the Python error.
bool call_update(PyObject* object, PyObject* args, PyObject* kwargs);
// Both absent, or both present and equal by Python ==; a comparison that raises counts as unequal.
bool same_python_value(PyObject* a, PyObject* b);
// The held Python object (a new reference) of a native value read from a record; RuntimeError "Missing base
// object." for none.
PyObject* held_native_object(const std::shared_ptr<Native>& native);

std::shared_ptr<PyParametricData> make_py_parametric_data(PyObject* function, PyObject* kwargs,
                                                          PyObject* random_variables);

// The Python-backed record in an owner's slot, attaching a new empty one when there is none (or one
// of another kind).
PyParametricData& owner_parametric_data(std::shared_ptr<ParametricData>& slot);

// The record of a Python Component, Technology, Model or TimeStepper (attached when missing); null with
// RuntimeError for other objects and for models or time steppers whose initialiser never ran.
PyParametricData* object_parametric_data(PyObject* object);

// Whether an object may own random variables: a Component, Technology or Model (subtypes included).
bool is_random_variable_owner(PyObject* object);

// None gives absent; a dict a new reference to it; TypeError otherwise.
bool parse_parametric_kwargs(PyObject* value, PyObject*& out);
// None gives absent; an iterable of random variables a new list (their parents cleared); an empty list
// gives absent; TypeError otherwise.
bool parse_random_variables(PyObject* value, PyObject*& out);

// The attributes parametric_function, parametric_kwargs and random_variables of the record of an owner
// (object_parametric_data) as bodies for attribute tables: the random variables read get the owner as
// their parent; a refused value (deletion included) leaves the stored one.
PyObject* parametric_function_getter(PyObject* self);
bool parametric_function_setter(PyObject* self, PyObject* value);
PyObject* parametric_kwargs_getter(PyObject* self);
bool parametric_kwargs_setter(PyObject* self, PyObject* value);
PyObject* random_variables_getter(PyObject* self);
bool random_variables_setter(PyObject* self, PyObject* value);

// The memo of a __deepcopy__ call ("|O:__deepcopy__", keyword memo): None gives a new dict; a dict a new
// reference to it; TypeError "Deepcopy memo must be a dictionary." otherwise.
PyObject* parse_deepcopy_memo(PyObject* args, PyObject* kwargs);
// The map's memo (a new reference; a new dict when the map has none) extended with the Python objects
// of the objects copied so far in the operation mapped to their copies' objects; null with a Python error.
PyObject* deep_copy_memo(DeepCopyMap& map);
// copy.deepcopy of a value with deep_copy_memo(map); a new reference, or null with the Python error.
PyObject* deepcopy_with_memo(PyObject* value, DeepCopyMap& map);
// memo[id(source)] = copy; false with a Python error.
bool memo_set_copy(PyObject* memo, PyObject* source, PyObject* copy);
// Removes id(object) from the map's memo, keeping a pending Python error.
void drop_memo_entry(DeepCopyMap& map, PyObject* object);

// Installs a memo in a copy map for one scope (taking over the reference) and puts the previous one back.
class MemoRestore {
public:
    MemoRestore(DeepCopyMap& map, PyObject* memo) : map_(map), saved_(map.memo), memo_(memo) {
        map.memo = script_handle(memo);
    }
    MemoRestore(const MemoRestore&) = delete;
    MemoRestore& operator=(const MemoRestore&) = delete;
    ~MemoRestore() {
        map_.memo = saved_;
        Py_XDECREF(memo_);
    }

private:
    DeepCopyMap& map_;
    ScriptObject* saved_;
    PyObject* memo_;
};

}  // namespace lumo::py

// The three parametric attributes of a table, with the owner type's docstrings.
#define LUMORA_PARAMETRIC_ATTRIBUTES(function_doc, kwargs_doc, variables_doc)                                 \
    LUMORA_ATTRIBUTE("parametric_function", ::lumo::py::parametric_function_getter,                            \
                     ::lumo::py::parametric_function_setter, function_doc),                                    \
        LUMORA_ATTRIBUTE("parametric_kwargs", ::lumo::py::parametric_kwargs_getter,                            \
                         ::lumo::py::parametric_kwargs_setter, kwargs_doc),                                    \
        LUMORA_ATTRIBUTE("random_variables", ::lumo::py::random_variables_getter,                              \
                         ::lumo::py::random_variables_setter, variables_doc)

// The identifier a design kit gives the components and technologies it makes.
#define LUMORA_PDA_ID_ATTRIBUTE(Class) \
    LUMORA_FIELD("_pda_id", Class, pda_id, ::lumo::py::Utf8, "Internal PDA identifier.")
