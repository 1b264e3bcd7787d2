#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/base_type.h"
#include "base/error_handler.h"
#include "base/geometry_context.h"
#include "base/units.h"
#include "design/structure_list.h"
#include "technology/layer.h"
#include "technology/mask_spec.h"

namespace lumo {

class DeepCopyMap;
class Label;
class LmxStream;
class Model;
class Polygon;
class PortSpec;
struct QueryStep;
class ParametricData;
class Port;
class Port3D;
class Reference;
class Store;
class Structure;
class Technology;
class Terminal;
class TimeStepper;

class InstanceNumbering;
struct ConfigSettings;
struct SvgSymbolMap;

// A port of one instance of a netlist: what a connection end resolves to.
struct InstancePort {
    uint64_t instance_index = 0;
    std::string port_name;
    uint32_t num_modes = 0;
};

// One end of a virtual connection: a port of one element of one of the component's references.
struct ConnectionEnd {
    std::shared_ptr<Reference> reference;
    std::string port_name;
    uint64_t repetition_index = 0;

    // Same record, or the same reference object, port name and element.
    bool operator==(const ConnectionEnd& other) const;

    // The instance and the number of modes of the end's port; false (with a warning when `warn` is set)
    // when the end is no instance of the numbering or its element has no such port.
    bool resolve(const InstanceNumbering& instances, InstancePort& port, bool warn, ErrorHandler& error) const;
};

struct VirtualConnection {
    ConnectionEnd first;
    ConnectionEnd second;

    // Both ends resolve and carry the same number of modes.
    bool validate(const InstanceNumbering& instances, InstancePort& first_port, InstancePort& second_port, bool warn,
                  ErrorHandler& error) const;
};

// A member of a virtual net: a terminal of one element of a reference, or (no reference) a terminal
// of the component itself. A terminal owned by a port names that port.
struct VirtualNetMember {
    std::shared_ptr<Reference> reference;
    std::string terminal_name;
    uint64_t repetition_index = 0;
    std::string port_name;

    // The same reference object (or none for both), element, terminal and port names.
    bool operator==(const VirtualNetMember& other) const;
};

// The terminal a virtual-net member of `component` stands for, placed in the component's frame: the
// reference element's terminal (or its port's terminal) when the member has a reference, else the
// component's own terminal, or the terminal of its own named port. Null when any of these is missing.
std::shared_ptr<const Terminal> resolve_net_member(const Component& component, const VirtualNetMember& member,
                                                   const GeometryContext& context);

using ReferenceSet = std::unordered_set<const Reference*>;
using ObjectSet = std::unordered_set<const BaseType*>;
using DependencyMap = std::unordered_map<const Component*, std::shared_ptr<Component>>;

struct ReferencePositionHash {
    std::size_t operator()(const std::pair<const Reference*, uint64_t>& key) const noexcept {
        return std::hash<const void*>()(key.first) * 1000003u ^ std::hash<uint64_t>()(key.second);
    }
};

// Instance index of every (reference, element) of a component, all of them held.
using InstanceMap = std::unordered_map<std::pair<const Reference*, uint64_t>, uint64_t, ReferencePositionHash>;
// (reference, element) of every instance, by instance index.
using InstanceList = std::vector<std::pair<std::shared_ptr<Reference>, uint64_t>>;

// The instances of a component without one object per instance: the references with a component, each
// with the index of its first instance. Instances of one reference are consecutive, in element order.
class InstanceNumbering {
public:
    explicit InstanceNumbering(const Component& component);

    uint64_t size() const { return total_; }
    // The instance index of an element of a reference; false when the reference is none of the
    // component's (with a component) or the element is out of range.
    bool find(const Reference* reference, uint64_t repetition_index, uint64_t& instance_index) const;
    // The reference and element of an instance; false for an index beyond the last instance.
    bool at(uint64_t instance_index, std::shared_ptr<Reference>& reference, uint64_t& repetition_index) const;

private:
    struct Entry {
        std::shared_ptr<Reference> reference;
        uint64_t first = 0;
        uint64_t count = 0;
    };
    std::vector<Entry> entries_;
    std::unordered_map<const Reference*, std::size_t> positions_;
    uint64_t total_ = 0;
};

// A terminal of an extracted net: the position of its reference in the component's list (all bits set for
// the component itself), the terminal's name and the name of the port owning it (empty for none).
struct TerminalRecord {
    static constexpr uint64_t OWN = ~uint64_t(0);
    uint64_t reference_index = OWN;
    std::string terminal_name;
    std::string port_name;
};

// Pairs of components taken as equal during one comparison of two hierarchies: a pair met again (shared
// sub-components, reference cycles) is not compared twice.
struct ComponentComparison {
    struct PairHash {
        std::size_t operator()(const std::pair<const void*, const void*>& p) const noexcept {
            return std::hash<const void*>()(p.first) * 31 + std::hash<const void*>()(p.second);
        }
    };
    std::unordered_set<std::pair<const void*, const void*>, PairHash> pairs;
    // Why parts could not be compared (models, parametric data or media failing): such parts count as
    // unequal.
    ErrorHandler error;
};

using StructureMap = std::map<Layer, StructureList>;
using LabelMap = std::map<Layer, std::vector<std::shared_ptr<Label>>>;
using LayerSet = std::unordered_set<Layer, LayerHash>;
using LayerMap = std::unordered_map<Layer, Layer, LayerHash>;
// Component names skipped by flattened queries.
using NameSet = std::unordered_set<std::string>;

// Memo key of a hierarchy walk: an object and an index (-1 for the whole object).
using MemoKey = std::pair<const void*, int64_t>;
struct MemoKeyHash {
    std::size_t operator()(const MemoKey& key) const noexcept;
};

// What one walk through a hierarchy carries: the boxes and hulls found so far (for one set of flags and
// one layer filter) and the components being visited. A component met again below itself is a reference
// cycle: the walk throws HierarchyCycle naming it.
struct HierarchyWalk {
    std::unordered_map<MemoKey, IntBox, MemoKeyHash> bounds;
    std::unordered_map<MemoKey, std::vector<IntPoint>, MemoKeyHash> points;
    std::unordered_set<const Component*> path;
};

class HierarchyCycle : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Levels of references that a recursive walk of a hierarchy follows: far deeper than real layouts, shallow
// enough for the call stack of every walk. Deeper hierarchies can be built and read; walking them fails.
constexpr std::size_t HIERARCHY_MAX_DEPTH = 1000;

// Thrown by a recursive hierarchy walk that would go deeper than HIERARCHY_MAX_DEPTH.
class HierarchyTooDeep : public std::runtime_error {
public:
    HierarchyTooDeep();
};

// One level of a recursive hierarchy walk: the levels open on this thread are counted, and opening one
// beyond HIERARCHY_MAX_DEPTH throws HierarchyTooDeep.
class HierarchyLevel {
public:
    HierarchyLevel();
    ~HierarchyLevel();
    HierarchyLevel(const HierarchyLevel&) = delete;
    HierarchyLevel& operator=(const HierarchyLevel&) = delete;
};

// Copies of the ports, 3D ports and terminals a query selected, in the frame of the component asked.
struct QueryResults {
    std::vector<std::shared_ptr<Port>> ports;
    std::vector<std::shared_ptr<Port3D>> ports3d;
    std::vector<std::shared_ptr<Terminal>> terminals;
};

// A piece of a slice profile: its length along the cut, its midpoint relative to the cut's centre and the
// layer of the structure it comes from (database units).
struct SlicePiece {
    int64_t width = 0;
    int64_t offset = 0;
    Layer layer;
};

// A cell of the design hierarchy: structures and labels by layer, references to other components,
// ports, 3D ports, terminals and models by name, virtual connections and nets, bound to a technology.
// Contents are shared objects: a Python wrapper and the entry it came from are one object.
class Component : public BaseType {
public:
    std::string pda_id;
    std::string name;
    std::vector<std::shared_ptr<Reference>> references;
    StructureMap structures;
    LabelMap labels;
    std::map<std::string, std::shared_ptr<Port>> ports;
    std::map<std::string, std::shared_ptr<Port3D>> ports3d;
    std::map<std::string, std::shared_ptr<Terminal>> terminals;
    std::map<std::string, std::shared_ptr<Model>> models;
    std::vector<VirtualConnection> virtual_connections;
    std::vector<std::vector<VirtualNetMember>> virtual_nets;
    std::string active_optical_model_name;
    std::string active_electrical_model_name;
    std::shared_ptr<Technology> technology;
    std::shared_ptr<ParametricData> parametric_data;

    Component(std::string component_name, std::shared_ptr<Technology> component_technology);
    Component(const Component&) = delete;
    Component& operator=(const Component&) = delete;
    ~Component() override;

    // pda_id when set, else the object id text (made on first use).
    std::string identifier() override;

    // Exchanges the contents and properties; type, Python object, object id and pda_id stay.
    void swap(Component& other);

    // No structure or label on any layer, and every reference empty. Ports, terminals and models do
    // not count.
    bool is_empty() const;

    // A copy through the copy map (one copy per source in one operation): contents copied; referenced
    // components copied when `deep`, else shared; the technology copied when `copy_technology`. Empty
    // when a part could not be copied (the failure reported in `map.error`).
    static std::shared_ptr<Component> copy(const std::shared_ptr<Component>& source, bool deep, bool copy_technology,
                                           DeepCopyMap& map, const GeometryContext& context);

    // Removal by identity; layers left empty are erased.
    void remove_structures(const ObjectSet& removed);
    void remove_structures(const ObjectSet& removed, const Layer& layer);
    void remove_labels(const ObjectSet& removed);
    void remove_labels(const ObjectSet& removed, const Layer& layer);
    // Removes the references and the virtual connections and net members that name them.
    void remove_references(const ReferenceSet& removed);
    // All three removals; structures and labels from one layer only when `layer` is given.
    void remove(const ObjectSet& structures, const ObjectSet& labels, const ReferenceSet& references,
                const Layer* layer);
    // The port, 3D port and terminal named `item_name`, in that order, each when present.
    std::vector<std::shared_ptr<BaseType>> named_items(const std::string& item_name) const;
    // Removes the connections and net members naming the references, then nets of fewer than two members.
    void remove_reference_links(const ReferenceSet& removed);

    // Every component reachable through references, each once.
    void collect_dependencies(DependencyMap& dependencies) const;
    DependencyMap dependencies() const;
    // Adds the dependencies named `name` to `found`; false when there is none.
    static bool add_named(const DependencyMap& dependencies, const std::string& name,
                          std::unordered_set<std::shared_ptr<Component>>& found);
    // The first component in depth-first order (children in reference order) that reaches itself.
    std::shared_ptr<Component> detect_dependency_cycle();
    // Sets the technology of this component and its dependencies that use `old_technology` (all when
    // it is empty).
    void replace_technology(const std::shared_ptr<Technology>& new_technology,
                            const std::shared_ptr<Technology>& old_technology);

    uint64_t structure_count() const;
    uint64_t label_count() const;

    // Box of the contents through the hierarchy, structures and labels on layers of `layers` (all when
    // null), ports and terminals of this component only; an empty box (Box::empty) when nothing counts.
    IntBox bounds(bool include_ports, bool include_labels, const LayerSet* layers, HierarchyWalk& walk,
                  const GeometryContext& context, ErrorHandler& error) const;
    // The same for one call; all zeros when nothing counts.
    IntBox bounding_box(bool include_ports, bool include_labels, const LayerSet* layers,
                        const GeometryContext& context, ErrorHandler& error) const;
    // What this component's own ports (their mouths), 3D ports (centres) and terminals add to its bounds;
    // Box::empty when they add nothing.
    IntBox port_bounds(const GeometryContext& context, ErrorHandler& error) const;
    // Convex hull of the structures' outer boundaries and (optionally) label origins, hierarchy included.
    std::vector<IntPoint> convex_hull(bool include_labels, const LayerSet* layers, HierarchyWalk& walk,
                                      const GeometryContext& context, ErrorHandler& error) const;

    // Copies of the contents down to `depth` levels of references (negative: all), placed in this
    // component's frame: own contents first (layer order), then each reference's. Components named in
    // `skip` add none of their own contents; their references are still walked. `layer` null: all layers.
    void get_polygons(const Layer* layer, int32_t depth, const NameSet& skip, HierarchyWalk& walk,
                      const GeometryContext& context, ErrorHandler& error, std::vector<Polygon>& out) const;
    void get_structures(const Layer& layer, int32_t depth, const NameSet& skip, HierarchyWalk& walk,
                        const GeometryContext& context, ErrorHandler& error,
                        std::vector<std::shared_ptr<Structure>>& out) const;
    void get_structures_by_layer(int32_t depth, const NameSet& skip, HierarchyWalk& walk,
                                 const GeometryContext& context, ErrorHandler& error, StructureMap& out) const;
    void get_labels(const Layer& layer, int32_t depth, const NameSet& skip, HierarchyWalk& walk, ErrorHandler& error,
                    std::vector<std::shared_ptr<Label>>& out) const;
    void get_labels_by_layer(int32_t depth, const NameSet& skip, HierarchyWalk& walk, ErrorHandler& error,
                             LabelMap& out) const;

    // Appends copies of what the steps [first, last) select: all steps but the last match names of referenced
    // components (an index counts instances of one name, repetitions included), the last one port and
    // terminal names; the any-depth step lets the following steps match at every level.
    void query(const QueryStep* first, const QueryStep* last, QueryResults& results, const GeometryContext& context,
               ErrorHandler& error) const;

    // Appends the ports where the geometry (whole hierarchy) carries the cross-section of one of the
    // specifications, within `region`: an end face as wide as a profile narrower than the port, confirmed by
    // every profile on its layer. Then the whole output is sorted by centre, facing pairs at one centre are
    // dropped (when `skip_internal_connections`) and ports the component has are left out.
    void detect_ports(const std::vector<std::shared_ptr<PortSpec>>& specs, const IntBox& region,
                      bool skip_internal_connections, double minimal_turn_angle, std::vector<Port>& output,
                      const GeometryContext& context, ErrorHandler& error) const;
    // The regions of a port search within `bounds`: `bounds` itself without a side (null), else strips
    // `margin` wide inside the sides of the bounding box (ports included) named by the side ("xy", "x", "y",
    // "-x", "+x", "-y", "+y"; another text is a refused value), each cut to `bounds`.
    std::vector<IntBox> detection_regions(const IntBox& bounds, const char* side, int64_t margin,
                                          const GeometryContext& context, ErrorHandler& error) const;

    // Layers of structures and/or labels of this component and all its dependencies.
    LayerSet layers(bool include_structures, bool include_labels) const;
    // Renames layers in one pass (a swap swaps; chains do not compose); merged layers keep the source
    // layers' order. With `include_dependencies`, every component of the hierarchy once.
    void remap_layers(const LayerMap& layer_map, bool include_dependencies);
    void remap_label_layers(const LayerMap& layer_map, bool include_dependencies);
    // Keeps (keep) or drops (!keep) exactly the listed layers.
    void filter_layers(const LayerSet& layer_set, bool keep, bool include_dependencies);
    void filter_label_layers(const LayerSet& layer_set, bool keep, bool include_dependencies);
    // Replaces the references by placed copies of everything below them; virtual connections and nets go.
    void flatten(const GeometryContext& context, ErrorHandler& error);
    // Cuts the component to a box: references inside stay, crossing ones are flattened (arrays expanded
    // first), outside ones go; structures are cut, labels, ports and terminals outside dropped.
    void set_bounds(const IntBox& box, const GeometryContext& context, ErrorHandler& error);
    // Pieces of the structures (down to `depth`) on the segment of `length` across axis `axis` (0: the
    // line x = center.x, 1: y = center.y) centred on `center`; none for another axis.
    std::vector<SlicePiece> slice_profile(int axis, const IntPoint& center, int64_t length, int32_t depth,
                                          const GeometryContext& context, ErrorHandler& error) const;
    // The component's SVG group (`body_only`) or a whole document with the groups of the referenced components
    // in its definitions; written to `out`, which is returned. `top_level` draws ports and terminals in the
    // component's own style (and counts them in the document's bounds); `depth` levels of references below are
    // drawn as uses (negative: all). Partial mode names groups by their PDA ids and defines no referenced
    // component; a component without a PDA id gives an error and empty text.
    std::string& to_svg(std::string& out, SvgSymbolMap& symbols, bool partial, bool body_only, bool top_level,
                        bool show_labels, int64_t depth, bool light_page, const ConfigSettings& settings,
                        ErrorHandler& error) const;
    // Electrical planar ports, or optical planar ports plus 3D ports.
    uint64_t port_count(bool electrical) const;

    // Name-keyed contents. A port name is a key of `ports` or of `ports3d`, never of both.
    void add_port(std::shared_ptr<Port> port, const std::string& port_name);
    void add_port3d(std::shared_ptr<Port3D> port, const std::string& port_name);
    std::string new_port_name(std::shared_ptr<Port> port);
    std::string new_port3d_name(std::shared_ptr<Port3D> port);
    void rename_port(const std::string& old_name, const std::string& new_name);
    void add_terminal(std::shared_ptr<Terminal> terminal, const std::string& terminal_name, bool add_structure,
                      const Layer& layer);
    std::string new_terminal_name(std::shared_ptr<Terminal> terminal, bool add_structure, const Layer& layer);
    void rename_terminal(const std::string& old_name, const std::string& new_name);
    void add_model(std::shared_ptr<Model> model, const std::string& model_name, bool set_optical, bool set_electrical);
    std::string new_model_name(std::shared_ptr<Model> model, bool set_optical, bool set_electrical);
    void rename_model(const std::string& old_name, const std::string& new_name);
    // The same under a given name, or (null) a new automatic one; the name used.
    std::string place_port(std::shared_ptr<Port> port, const char* name);
    std::string place_port3d(std::shared_ptr<Port3D> port, const char* name);
    std::string place_terminal(std::shared_ptr<Terminal> terminal, const char* name, bool add_structure,
                               const Layer& layer);
    std::string place_model(std::shared_ptr<Model> model, const char* name, bool set_optical, bool set_electrical);
    // Takes the named planar or 3D port out (none when there is no such port).
    std::shared_ptr<BaseType> take_port(const std::string& port_name);
    // The planar ports of one classification, by name.
    std::map<std::string, std::shared_ptr<Port>> planar_ports(bool electrical) const;
    // Takes the named model out (none when there is no such model); an active name naming it is cleared.
    std::shared_ptr<Model> remove_model(const std::string& model_name);
    // The model named by the active name of a classification (0 optical, 1 electrical), or none.
    std::shared_ptr<Model> active_model(int classification) const;

    // Evaluation through the active model: electrical when a frequency is below 6e12 Hz (for time
    // steppers the carrier frequency when positive, else 1 / time step), optical otherwise. Empty with
    // the error "No active [electrical ]model found in component '<name>'." when there is no such model;
    // the model reports its own failures. `kwargs` is a dict of the embedding language or null.
    static std::shared_ptr<SMatrix> s_matrix(const std::shared_ptr<Component>& component,
                                             const std::vector<double>& frequencies, bool show_progress,
                                             ScriptObject* model_kwargs, ErrorHandler& error);
    static std::shared_ptr<TimeStepper> setup_time_stepper(const std::shared_ptr<Component>& component,
                                                           double time_step, double carrier_frequency,
                                                           bool show_progress, ScriptObject* time_stepper_kwargs,
                                                           ErrorHandler& error);

    // Instances: references in order, each expanded over its elements; references without a component
    // have none. Both containers are emptied first; a count beyond memory throws std::bad_alloc.
    void instance_maps(InstanceMap& map, InstanceList& list) const;
    // One single reference per instance; `map` receives the instance index of each (reference, element).
    std::vector<Reference> instances(InstanceMap& map) const;

    bool add_virtual_connection_by_instance(uint64_t first_instance, const std::string& first_port,
                                            uint64_t second_instance, const std::string& second_port,
                                            ErrorHandler& error);
    // Removes every connection with an end equal to the given one; true when one was removed.
    bool remove_virtual_connection(const ConnectionEnd& end);
    bool remove_virtual_connection_by_instance(uint64_t instance, const std::string& port_name);
    // ((instance, port), (instance, port)) of the connections whose ends are both instances.
    std::vector<std::pair<std::pair<uint64_t, std::string>, std::pair<uint64_t, std::string>>>
    virtual_connections_by_instance() const;
    // Copies of the connections that do not validate (no warnings).
    std::vector<VirtualConnection> invalid_virtual_connections() const;

    // Erases every net holding a member equal to the given one.
    bool remove_virtual_net(const VirtualNetMember& member);
    // Takes every equal member out of every net, then erases nets of fewer than two members.
    bool remove_virtual_net_member(const VirtualNetMember& member);
    bool remove_virtual_net_by_instance(uint64_t instance, const std::string& terminal_name,
                                        const std::string& port_name);

    // Content equality through the whole hierarchy; properties, pda_id and ids are not compared. Virtual
    // connection ends and net members name references by their position in each component's list.
    bool operator==(const Component& other) const;
    bool equals(const Component& other, ComponentComparison& comparison) const;
    bool operator!=(const Component& other) const { return !(*this == other); }

    std::string str(bool repr) const override;

    static void write_lmx(LmxStream& stream, std::string& buffer, const std::shared_ptr<Component>& component,
                          ErrorHandler& error);
    static std::shared_ptr<Component> read_lmx(LmxStream& stream, ErrorHandler& error);
    // The object-store record: contents embedded, the technology named by its store identifier. Null
    // JSON (to_json) or an empty pointer (from_json) with the error set; the reader lets the JSON
    // library's exceptions for missing keys and wrong types through.
    static nlohmann::json to_json(Store& store, const std::shared_ptr<Component>& component, ErrorHandler& error);
    static std::shared_ptr<Component> from_json(Store& store, const nlohmann::json& json,
                                                const GeometryContext& context, ErrorHandler& error);
};

// Descriptions used in netlist warnings: an instance port of a netlist's instance list, and a terminal
// of an extracted net. Planar ports are placed with the context's grid.
void describe_instance_port(std::ostream& out, const std::vector<Reference>& instances, const InstancePort& port,
                            const GeometryContext& context);
void describe_terminal(std::ostream& out, const Component& component, const TerminalRecord& terminal);

// 0 when the boxes do not overlap (or only touch, unless `touching`), else 1 when both flags are set and 2
// otherwise.
int classify_box_overlap(const IntBox& a, bool a_flag, const IntBox& b, bool b_flag, bool touching);

// The text's length as 8 little-endian bytes, then its bytes.
void append_sized_string(std::string& key, const std::string& text);

// Orders of points (x, then y) and of point lists (lexicographic, a prefix first).
bool point_less(const DoublePoint& a, const DoublePoint& b);
bool point_list_less(const std::vector<DoublePoint>& a, const std::vector<DoublePoint>& b);

}  // namespace lumo
