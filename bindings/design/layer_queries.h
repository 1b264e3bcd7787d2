#pragma once

// What get_structures and get_labels of Component and Reference give, from the owner's queries of the same
// names: called with a layer, a list of that layer's objects; without, a dict of them by layer.

#include <memory>
#include <vector>

#include "base/error_handler.h"
#include "base/geometry_context.h"
#include "bindings/design/conversions.h"
#include "bindings/geometry/structure.h"

namespace lumo::py {

struct StructuresQuery {
    GeometryContext context;
    ErrorHandler& error;

    template <class Owner>
    PyObject* operator()(const Owner& owner, const Layer& layer, int depth, const NameSet& skip,
                         HierarchyWalk& walk) const {
        std::vector<std::shared_ptr<Structure>> items;
        owner.get_structures(layer, depth, skip, walk, context, error, items);
        return structures_to_list(items);
    }

    template <class Owner>
    PyObject* operator()(const Owner& owner, int depth, const NameSet& skip, HierarchyWalk& walk) const {
        StructureMap items;
        owner.get_structures_by_layer(depth, skip, walk, context, error, items);
        return structures_by_layer_to_dict(items);
    }
};

struct LabelsQuery {
    ErrorHandler& error;

    template <class Owner>
    PyObject* operator()(const Owner& owner, const Layer& layer, int depth, const NameSet& skip,
                         HierarchyWalk& walk) const {
        std::vector<std::shared_ptr<Label>> items;
        owner.get_labels(layer, depth, skip, walk, error, items);
        return labels_to_list(items);
    }

    template <class Owner>
    PyObject* operator()(const Owner& owner, int depth, const NameSet& skip, HierarchyWalk& walk) const {
        LabelMap items;
        owner.get_labels_by_layer(depth, skip, walk, error, items);
        return labels_by_layer_to_dict(items);
    }
};

}  // namespace lumo::py
