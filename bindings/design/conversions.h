#pragma once

// Python containers of a component's contents. Each is built at its final size, filled in core order with
// the cached wrappers of the objects held (new wrappers of fresh copies for values), and released with
// the Python error set when an element cannot be made.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bindings/base/attributes.h"
#include "bindings/base/frame.h"
#include "design/component.h"

namespace lumo {
class Model;
class Port;
class Port3D;
}

namespace lumo::py {

// {(layer, datatype): [structure, ...]} in layer order.
PyObject* structures_by_layer_to_dict(const StructureMap& structures);
PyObject* labels_to_list(const std::vector<std::shared_ptr<Label>>& labels);
// {(layer, datatype): [label, ...]} in layer order.
PyObject* labels_by_layer_to_dict(const LabelMap& labels);
// New Port objects holding copies of the values.
PyObject* ports_to_list(const std::vector<Port>& ports);
// New FiberPort/GaussianPort and Terminal objects holding copies of the values.
PyObject* ports3d_to_list(const std::vector<Port3D>& ports);
PyObject* terminals_to_list(const std::vector<Terminal>& terminals);
// {name: object} in name order.
PyObject* ports_to_dict(const std::map<std::string, std::shared_ptr<Port>>& ports);
PyObject* terminals_to_dict(const std::map<std::string, std::shared_ptr<Terminal>>& terminals);
// {name: FiberPort or GaussianPort} added to `dict` (a new dict when null; taken over, released on failure).
PyObject* ports3d_to_dict(const std::map<std::string, std::shared_ptr<Port3D>>& ports, PyObject* dict = nullptr);
// The references' objects, in order.
PyObject* reference_ptrs_to_list(const std::vector<std::shared_ptr<Reference>>& references);
// New Reference objects holding copies of the values.
PyObject* references_to_list(const std::vector<Reference>& references);
// [((Reference, port name, element), (Reference, port name, element)), ...]
PyObject* virtual_connections_to_list(const std::vector<VirtualConnection>& connections);
// [[(Reference or None, terminal name or (port name, terminal name), element), ...], ...]
PyObject* net_members_to_list(const std::vector<std::vector<VirtualNetMember>>& nets);
// The Python object of a model; RuntimeError "Invalid model." for none, "Unknown model type." for a model
// without a Python side.
PyObject* any_model_to_python(const std::shared_ptr<Model>& model);

// The name of a subscript key; TypeError "Indexing key must be a port or terminal name string." for a key
// that is not a str.
bool subscript_name(PyObject* key, std::string& name);
// The object of a single item, else a list of all of them (empty when none).
PyObject* items_to_python(const std::vector<std::shared_ptr<BaseType>>& items);

// The corners of a box (see box_to_python), its centre (halfway, rounded toward zero) and its size, as
// float arrays in user units.
PyObject* box_corners_to_python(const IntBox& box);
PyObject* box_center_to_python(const IntBox& box);
PyObject* box_size_to_python(const IntBox& box);

// A method body giving `Convert` of the box `Box(self, args, kwargs, Format, box, error)` reads (false with
// the error): bounds, center and size of components and references.
template <bool (*Box)(PyObject*, PyObject*, PyObject*, const char*, IntBox&, ErrorHandler&),
          PyObject* (*Convert)(const IntBox&), AttributeName Format>
PyObject* box_method(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    IntBox box;
    return Box(self, args, kwargs, Format.text, box, error) ? Convert(box) : nullptr;
}

// The box of a sequence of exactly two corner points (user units); TypeError "'bounds' must be a sequence of
// exactly 2 points, N found." for another count.
bool parse_corner_box(PyObject* object, IntBox& box);

}  // namespace lumo::py
