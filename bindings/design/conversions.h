#pragma once

// Python containers of a component's contents. Each is built at its final size, filled in core order with
// the cached wrappers of the objects held (new wrappers of fresh copies for values), and released with
// the Python error set when an element cannot be made.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bindings/base/frame.h"
#include "design/component.h"

namespace lumo {
class Port;
}

namespace lumo::py {

// {(layer, datatype): [structure, ...]} in layer order.
PyObject* structures_by_layer_to_dict(const StructureMap& structures);
PyObject* labels_to_list(const std::vector<std::shared_ptr<Label>>& labels);
// {(layer, datatype): [label, ...]} in layer order.
PyObject* labels_by_layer_to_dict(const LabelMap& labels);
// New Port objects holding copies of the values.
PyObject* ports_to_list(const std::vector<Port>& ports);
// {name: object} in name order.
PyObject* ports_to_dict(const std::map<std::string, std::shared_ptr<Port>>& ports);
PyObject* terminals_to_dict(const std::map<std::string, std::shared_ptr<Terminal>>& terminals);

}  // namespace lumo::py
