#pragma once

// Export preparation: the components to write and everything they reference, each once, in a fixed
// order (depth-first pre-order from the top components), shown to an optional callback as shallow
// copies, with non-empty unique names.

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error_handler.h"
#include "base/geometry_context.h"

namespace lumo {
class Component;
class DeepCopyMap;
}  // namespace lumo

namespace lumo::layout {

// Prepared components in collection order; the writers emit one cell per entry.
using PreparedComponents = std::vector<std::shared_ptr<Component>>;
// Source component to the component written for it; reference targets resolve through it.
using PreparationMap = std::unordered_map<const Component*, std::shared_ptr<Component>>;
// Sees each prepared copy before it is written; false, with the error reported, when it failed.
using PreExportCallback = std::function<bool(const std::shared_ptr<Component>&, ErrorHandler&)>;
// Name to the component holding it, while names are made unique.
using NameMap = std::unordered_map<std::string, const Component*>;

// Collects without copying (non-owning pointers, each component mapped to itself).
void collect_export_components(Component* component, PreparedComponents& components, PreparationMap& map);
// Collects shallow copies, each shown to the callback; false when the callback or a copy failed (the
// failure in the map's collector).
bool collect_export_copies(Component* component, PreparedComponents& components, PreparationMap& map,
                           DeepCopyMap& copies, const PreExportCallback& callback, const GeometryContext& context);

// Fills the prepared list and map; renamed copies are reported as one warning. False, with the error
// reported, when the callback or a copy failed.
bool prepare_layout_export(const std::vector<Component*>& top, PreparedComponents& components, PreparationMap& map,
                           const PreExportCallback& callback, const GeometryContext& context, ErrorHandler& error);

// The name the component is written under ("C_0" for an empty name; later holders of a name get
// "_1", "_2", ...), recorded in the map.
std::string unique_component_name(NameMap& names, const Component& component);

// Renames the components and all their dependencies in place; the renamed ones in renaming order.
std::vector<std::shared_ptr<Component>> set_unique_names(const std::vector<std::shared_ptr<Component>>& components);

// Printable ASCII of the name without '/', ':' and '\', or "component", with ".gds" appended.
std::string default_layout_file_name(const std::string& name);

}  // namespace lumo::layout
