#pragma once

#include <memory>

#include "base/deep_copy.h"
#include "base/parametric_data.h"
#include "bindings/base/frame.h"

namespace lumo::py {

// Parametric data kept as Python objects: the function name (str), the keyword dict and the list of
// random variables; each an owned reference or absent.
class PyParametricData : public ParametricData {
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
};

// The Python-backed record in an owner's slot, attaching a new empty one when there is none (or one
// of another kind).
PyParametricData& owner_parametric_data(std::shared_ptr<ParametricData>& slot);

// The attributes parametric_function, parametric_kwargs and random_variables of an owner whose Python
// object is `owner` (parents of the random variables).
PyObject* get_parametric_function(std::shared_ptr<ParametricData>& slot);
bool set_parametric_function(std::shared_ptr<ParametricData>& slot, PyObject* value);
PyObject* get_parametric_kwargs(std::shared_ptr<ParametricData>& slot);
bool set_parametric_kwargs(std::shared_ptr<ParametricData>& slot, PyObject* value);
PyObject* get_random_variables(std::shared_ptr<ParametricData>& slot, PyObject* owner);
bool set_random_variables(std::shared_ptr<ParametricData>& slot, PyObject* value);

// The memo of a __deepcopy__ call ("|O:__deepcopy__", keyword memo): None gives a new dict; a dict a new
// reference to it; TypeError "Deepcopy memo must be a dictionary." otherwise.
PyObject* parse_deepcopy_memo(PyObject* args, PyObject* kwargs);
// copy.deepcopy of a value with a memo that maps the Python objects of the objects copied so far in
// the operation to their copies; a new reference, or null with the Python error.
PyObject* deepcopy_with_memo(PyObject* value, DeepCopyMap& map);
// Removes id(object) from the map's memo, keeping a pending Python error.
void drop_memo_entry(DeepCopyMap& map, PyObject* object);

}  // namespace lumo::py
