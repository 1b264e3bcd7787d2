#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/base_type.h"
#include "base/error_handler.h"
#include "design/structure_list.h"
#include "geometry/exact.h"
#include "base/geometry_context.h"
#include "base/units.h"
#include "technology/mask_spec.h"

namespace lumo {

class Component;
class Label;
class Polygon;
class Structure;
struct HierarchyWalk;
struct QueryResults;
struct QueryStep;
struct Layer;
class DeepCopyMap;
class LmxStream;
class Port;
class Port3D;
struct ComponentComparison;
class Store;
class Terminal;
class UpdateKwargs;
struct ConfigSettings;
struct SvgSymbolMap;

// A rectangular array: element i lies in column i mod columns and row i div columns, at offset
// (column * spacing.x, row * spacing.y) in the parent's frame.
struct Repetition {
    uint32_t columns = 1;
    uint32_t rows = 1;
    IntPoint spacing{0, 0};

    uint64_t count() const { return uint64_t(columns) * uint64_t(rows); }
    // Offset of one element; a bad index reports "Index larger than the maximum repetition index"
    // and gives (0, 0).
    IntPoint offset(uint64_t index, ErrorHandler& error) const;
    // Offsets of all elements in element order.
    std::vector<IntPoint> offsets() const;
    // Offsets of the corner elements (1, 2 or 4 of them; none for an empty array).
    std::vector<IntPoint> corner_offsets() const;
    // "Repetition(columns=3, rows=2, spacing=(x, y))" or "3x2 repetition".
    std::string str(bool repr) const;
};

// Places a component: mirror across x (when x_reflection), rotate (degrees), magnify, translate to
// origin, then add the element's offset of the repetition.
class Reference : public BaseType {
public:
    std::shared_ptr<Component> component;
    IntPoint origin{0, 0};
    double rotation = 0.0;
    double scaling = 1.0;
    bool x_reflection = false;
    Repetition repetition;
    std::shared_ptr<UpdateKwargs> update_kwargs;

    Reference(std::shared_ptr<Component> reference_component, const IntPoint& reference_origin,
              double reference_rotation, double reference_scaling, bool reference_x_reflection);
    Reference(std::shared_ptr<Component> reference_component, const IntPoint& reference_origin,
              double reference_rotation, double reference_scaling, bool reference_x_reflection,
              const Repetition& reference_repetition);
    Reference(std::shared_ptr<Component> reference_component, const IntPoint& reference_origin,
              const Repetition& reference_repetition);
    // Shares the component and update arguments; a fresh base part with a copy of the properties.
    Reference(const Reference& other) = default;
    // Takes everything, the object id and the Python object included.
    Reference(Reference&& other) noexcept;
    Reference& operator=(Reference&& other) noexcept;
    ~Reference() override;

    // One single reference per element, in element order (no properties carried over).
    void get_repetition(std::vector<Reference>& out) const;
    std::vector<Reference> get_repetition() const;
    // The single reference of one element (built even for a bad index, after the error is reported).
    Reference get_repetition_element(uint64_t index, ErrorHandler& error) const;

    // A copy through the copy map (one copy per source in one operation): the component copied when
    // `deep`, else shared; update arguments always copied deeply. Empty without a component or when a
    // part could not be copied.
    static std::shared_ptr<Reference> copy(const std::shared_ptr<Reference>& source, bool deep, bool copy_technology,
                                           DeepCopyMap& map, const GeometryContext& context);

    // Composes a further placement (mirror across x, rotate, magnify, translate) after the reference's
    // own; the repetition is untouched.
    void transform(const IntPoint& translation, double rotation, double scaling, bool x_reflection);
    // Turns or magnifies the placement about `center`.
    void rotate(double by_rotation, const IntPoint& center);
    void scale(double by_scaling, const IntPoint& center);
    // Mirrors the placement across the line through `axis_origin` and `axis_end`; a zero-length axis
    // leaves it as it is.
    void mirror(const IntPoint& axis_end, const IntPoint& axis_origin);
    // A side or the middle of the bounding box over all elements (labels included), in database units; the
    // middles are exact halves.
    using BoxSide = lumo::BoxSide;
    double box_coordinate(BoxSide side, const GeometryContext& context, ErrorHandler& error) const;
    // Moves the origin so that the side or middle lies at `target` (a middle moves by whole units). Refused
    // as a value error "'<name>' is out of range." when the origin would leave the 64-bit range.
    bool move_box_coordinate(BoxSide side, int64_t target, const std::string& name, const GeometryContext& context,
                             ErrorHandler& error);
    // Moves and turns the reference so that the named port of one element lies on `to_port`, facing it.
    // False (nothing changed) with an error for a bad element or port; mismatched specifications warn.
    bool connect(const std::string& port_name, const Port& to_port, uint64_t repetition_index,
                 const GeometryContext& context, ErrorHandler& error);

    // The component's ports, 3D ports and terminals placed once per element, in element order.
    std::unordered_map<std::string, std::vector<Port>> get_ports(const GeometryContext& context) const;
    std::unordered_map<std::string, std::vector<Port3D>> get_ports3d() const;
    std::unordered_map<std::string, std::vector<Terminal>> get_terminals(const GeometryContext& context,
                                                                        ErrorHandler& error) const;
    std::vector<Port> get_port(const std::string& port_name, const GeometryContext& context) const;
    std::vector<Port3D> get_port3d(const std::string& port_name) const;
    std::vector<Terminal> get_terminal(const std::string& terminal_name, const GeometryContext& context,
                                       ErrorHandler& error) const;
    // The ports, 3D ports and terminals named `name`, placed once per element, in that order.
    std::vector<std::shared_ptr<BaseType>> named_items(const std::string& name, const GeometryContext& context,
                                                       ErrorHandler& error) const;

    // Box over all elements in the parent's frame (corner elements only); Box::empty when nothing counts.
    // `layers` null: all layers.
    IntBox bounds(bool include_labels, const std::unordered_set<Layer, LayerHash>* layers, HierarchyWalk& walk,
                  const GeometryContext& context, ErrorHandler& error) const;
    // The same for one call; all zeros when nothing counts.
    IntBox bounding_box(bool include_labels, const std::unordered_set<Layer, LayerHash>* layers,
                        const GeometryContext& context, ErrorHandler& error) const;
    // Hull of all elements (index < 0), or the component's hull placed at one element.
    std::vector<IntPoint> convex_hull(bool include_labels, const std::unordered_set<Layer, LayerHash>* layers,
                                      int64_t index, HierarchyWalk& walk, const GeometryContext& context,
                                      ErrorHandler& error) const;
    // The component's flattened contents placed once per element, item-major (the component's queries with
    // the same arguments).
    void get_polygons(const Layer* layer, int32_t depth, const std::unordered_set<std::string>& skip,
                      HierarchyWalk& walk, const GeometryContext& context, ErrorHandler& error,
                      std::vector<Polygon>& out) const;
    void get_structures(const Layer& layer, int32_t depth, const std::unordered_set<std::string>& skip,
                        HierarchyWalk& walk, const GeometryContext& context, ErrorHandler& error,
                        std::vector<std::shared_ptr<Structure>>& out) const;
    void get_structures_by_layer(int32_t depth, const std::unordered_set<std::string>& skip, HierarchyWalk& walk,
                                 const GeometryContext& context, ErrorHandler& error,
                                 std::map<Layer, StructureList>& out) const;
    void get_labels(const Layer& layer, int32_t depth, const std::unordered_set<std::string>& skip,
                    HierarchyWalk& walk, ErrorHandler& error, std::vector<std::shared_ptr<Label>>& out) const;
    void get_labels_by_layer(int32_t depth, const std::unordered_set<std::string>& skip, HierarchyWalk& walk,
                             ErrorHandler& error, std::map<Layer, std::vector<std::shared_ptr<Label>>>& out) const;

    // A new component (same technology) holding one element as the parent sees it: contents, ports and 3D
    // ports placed, sub-references moved (not expanded), models shared, connections and nets carried over;
    // no terminals. Null for a bad index or without a component (error reported).
    std::shared_ptr<Component> transformed_component(const std::string& new_name, uint64_t index,
                                                     const GeometryContext& context, ErrorHandler& error) const;

    // The component's query results placed once per element, element-major.
    void query(const QueryStep* first, const QueryStep* last, QueryResults& results, const GeometryContext& context,
               ErrorHandler& error) const;

    // The reference's SVG elements (`fragment`) or a whole document defining the components it draws; empty
    // without a component or elements.
    std::string to_svg(SvgSymbolMap& symbols, bool fragment, int64_t depth, const ConfigSettings& settings,
                       ErrorHandler& error) const;

    // The component's name; empty without a component.
    std::string component_name() const;
    // No component, or an empty one.
    bool is_empty() const;

    // Placement and repetition exact (rotation modulo 360, scaling within 1e-16), components and update
    // arguments by identity or content; properties are not compared.
    bool operator==(const Reference& other) const;
    bool equals(const Reference& other, ComponentComparison& comparison) const;
    bool operator!=(const Reference& other) const { return !(*this == other); }

    std::string str(bool repr) const override;

    static void write_lmx(LmxStream& stream, std::string& buffer, const std::shared_ptr<Reference>& reference,
                          ErrorHandler& error);
    static std::shared_ptr<Reference> read_lmx(LmxStream& stream, ErrorHandler& error);
    // Null (with the error reported) when the update arguments have no JSON form.
    static nlohmann::json to_json(Store& store, const std::shared_ptr<Reference>& reference, ErrorHandler& error);
    static std::shared_ptr<Reference> from_json(Store& store, const nlohmann::json& json, ErrorHandler& error);
};

// A reference to the component with the default placement.
std::shared_ptr<Reference> make_reference(std::shared_ptr<Component> component);

}  // namespace lumo
