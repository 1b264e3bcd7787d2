#pragma once

#include <array>
#include <memory>

#include "bindings/base/frame.h"
#include "storage/update_kwargs_records.h"

namespace lumo::py {

// Update arguments kept as Python dicts (each an owned reference or absent), in the order
// technology_updates, component_updates, model_updates, s_matrix_kwargs, time_stepper_kwargs.
class PyUpdateKwargs : public NativeUpdateKwargs {
public:
    static constexpr std::size_t COUNT = PART_COUNT;
    std::array<PyObject*, COUNT> dicts{};

    PyUpdateKwargs() = default;
    // New references to the dicts (each may be null).
    explicit PyUpdateKwargs(const std::array<PyObject*, COUNT>& values);
    PyUpdateKwargs(const PyUpdateKwargs&) = delete;
    ~PyUpdateKwargs() override;

    std::shared_ptr<UpdateKwargs> copy(bool deep, DeepCopyMap& map) const override;
    bool equals(const std::shared_ptr<UpdateKwargs>& other) const override;
    std::shared_ptr<UpdateKwargs> for_instance(uint64_t index) const override;
    std::shared_ptr<Native> part(std::size_t index) const override;
    // A part read must be a dict (TypeError "Value assigned to '<name>' must be a dictionary."); an empty
    // one reads back absent from a stream.
    bool check_part(std::size_t index, std::shared_ptr<Native>& value, bool from_stream,
                    ErrorHandler& error) const override;
    std::shared_ptr<UpdateKwargs> from_parts(const Parts& parts, ErrorHandler& error) const override;
};

// A dict (or subclass) with entries as a new reference; an empty dict gives null without an error; any other
// object null with TypeError "Value assigned to '<name>' must be a dictionary.".
PyObject* check_update_dict(PyObject* value, const char* name);

// The entries of a dict that apply to one array element: str keys to all, (str, int) keys under their name
// to that index only (a later entry wins); other keys are dropped with a UserWarning. Null for an absent
// dict or when storing fails (with a UserWarning); an empty result stays an empty dict. Never raises.
PyObject* instance_update_dict(PyObject* dict, uint64_t index);

}  // namespace lumo::py
