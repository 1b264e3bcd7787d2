#pragma once

// Connectivity of a component hierarchy: electrical nets extracted from conductor geometry, the optical
// port connectivity of a netlist's instances, and the netlist built from both and the declared virtual
// connections and nets.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error_handler.h"
#include "base/geometry_context.h"
#include "base/units.h"
#include "design/component.h"
#include "design/reference.h"
#include "geometry/polygon.h"
#include "technology/layer.h"
#include "technology/technology.h"

namespace lumo {

class Port;
class Port3D;

using OrderedLayerSet = std::set<Layer>;
using LayerPairSet = std::set<LayerConnection>;
using ComponentPointerSet = std::unordered_set<std::shared_ptr<Component>>;

// Options of one extraction. Absent optional sets leave the decision to the technology; present empty
// ones disable what they govern.
struct ConnectivityOptions {
    std::optional<OrderedLayerSet> conductive_layers;
    std::optional<LayerPairSet> connected_layers;
    std::optional<OrderedLayerSet> device_layers;
    OrderedLayerSet excluded_layers;
    LayerPairSet excluded_layer_connections;
    bool connect_by_abutment = true;
    ComponentPointerSet black_boxes;
    ComponentPointerSet conductive_components;
};

// True for the pair (smaller layer first) in the set; false for a layer paired with itself.
bool layer_pair_set_contains(const LayerPairSet& pairs, const Layer& a, const Layer& b);

// A member of an extracted net: reference position in the root's list (-1 for the root itself).
struct ExtractedTerminal {
    int64_t reference_ordinal = -1;
    std::string terminal;
    uint64_t repetition_index = 0;
    std::string port;

    bool operator==(const ExtractedTerminal& other) const = default;
};
// Root members first, then by reference, element, terminal and port.
bool operator<(const ExtractedTerminal& a, const ExtractedTerminal& b);

using NetConductors = std::vector<std::pair<Layer, Polygon>>;

struct ExtractionResult {
    std::vector<std::vector<ExtractedTerminal>> nets;
    // Per net, when asked for: the polygons of the island it occupies, root coordinates.
    std::vector<NetConductors> conductors;
    std::vector<std::string> warnings;
};

// The technology's layers flagged conductive (or, with `device`, as device markers).
OrderedLayerSet declared_layers(const Technology& technology, bool device);

OrderedLayerSet effective_conductive_layers(const Component& component, const ConnectivityOptions& options);
OrderedLayerSet effective_device_layers(const Component& component, const ConnectivityOptions& options);
const LayerPairSet& selected_connected_layers(const Component& component, const ConnectivityOptions& options);

// Computes without any cache.
ExtractionResult extract_electrical_connectivity(const Component& component, const ConnectivityOptions& options,
                                                 const GeometryContext& context, ErrorHandler& error,
                                                 bool collect_conductors);
// Through the connectivity cache; empty after an error. `uncached` (optional) is set when no key could be
// formed.
std::shared_ptr<const ExtractionResult> cached_electrical_connectivity(const Component& component,
                                                                       const ConnectivityOptions& options,
                                                                       const GeometryContext& context,
                                                                       ErrorHandler& error, bool replay_warnings,
                                                                       bool* uncached);
// The physical nets with the declaration, non-conductive and dangling warnings.
std::vector<std::vector<VirtualNetMember>> extract_connectivity(const Component& component,
                                                                const ConnectivityOptions& options,
                                                                const GeometryContext& context, ErrorHandler& error,
                                                                bool* uncached);
// Conductor polygons per net of extract_connectivity (same options, same order); never cached.
std::vector<NetConductors> extract_net_conductors(const Component& component, const ConnectivityOptions& options,
                                                  const GeometryContext& context, ErrorHandler& error);

struct InstancePortHash {
    std::size_t operator()(const InstancePort& port) const noexcept;
};
struct InstancePortEqual {
    bool operator()(const InstancePort& a, const InstancePort& b) const noexcept {
        return a.instance_index == b.instance_index && a.num_modes == b.num_modes && a.port_name == b.port_name;
    }
};
using InstancePortMap = std::unordered_map<InstancePort, std::string, InstancePortHash, InstancePortEqual>;
using InstancePortSet = std::unordered_set<InstancePort, InstancePortHash, InstancePortEqual>;
using InstancePortPair = std::pair<InstancePort, InstancePort>;

// A terminal of an instance (or, for instance -1, of the netlist's own component).
struct InstanceTerminal {
    int64_t instance = -1;
    std::string terminal;
    std::string port;
    bool from_port = false;

    bool operator==(const InstanceTerminal& other) const = default;
};
// Plain terminals before port terminals, then by instance (the component's own last), terminal, port.
bool operator<(const InstanceTerminal& a, const InstanceTerminal& b);
struct InstanceTerminalHash {
    std::size_t operator()(const InstanceTerminal& terminal) const noexcept;
};
using InstanceTerminalMap = std::unordered_map<InstanceTerminal, std::string, InstanceTerminalHash>;

struct TerminalShape {
    uint64_t instance = 0;
    std::string terminal;
    std::string port;
    bool from_port = false;
    Layer layer;
    Polygon polygon;
    IntBox box;
};

struct ConnectivityMessage {
    std::string text;
    bool suppressible = false;
};

// The optical connectivity of a netlist's instances.
struct PortConnectivitySummary {
    InstancePortMap ports;
    std::vector<InstancePortPair> connections;
    std::vector<InstancePortPair> butt_couplings;
    InstancePortSet used_ports;
    InstancePortSet unconnected_ports;
    std::vector<TerminalShape> terminal_shapes;
    std::vector<ConnectivityMessage> messages;
};

PortConnectivitySummary compute_port_connectivity(const Component& component, const std::vector<Reference>& instances,
                                                  const GeometryContext& context, ErrorHandler& error);
// Through the port connectivity cache under `key` (null: no key, computed and `uncached` set).
std::shared_ptr<const PortConnectivitySummary> cached_port_connectivity(const Component& component,
                                                                        const std::vector<Reference>& instances,
                                                                        const GeometryContext& context,
                                                                        ErrorHandler& error, bool* uncached,
                                                                        const std::string* key);

struct Netlist {
    std::vector<Reference> instances;
    InstancePortMap ports;
    InstanceTerminalMap terminals;
    std::vector<InstancePortPair> connections;
    std::vector<InstancePortPair> butt_couplings;
    std::vector<InstancePortPair> virtual_connections;
    std::vector<std::vector<InstanceTerminal>> nets;
    std::vector<std::vector<InstanceTerminal>> virtual_nets;
};

// Fills the netlist; after an error it holds at least its instances.
void get_netlist(const Component& component, Netlist& netlist, ErrorHandler& error, bool warn,
                 bool include_virtual_connections, const ConnectivityOptions& options, const GeometryContext& context,
                 bool* uncached);

// (reference address, element, terminal, port) of every extracted net member to its net's index; empty
// for a component without virtual nets or when extraction fails.
using PhysicalNetKey = std::tuple<const Reference*, uint64_t, std::string, std::string>;
std::map<PhysicalNetKey, uint64_t> physical_net_index(const Component& component, const GeometryContext& context);

// Copies of the ports of the component's instances that no connection, butt coupling, virtual connection
// or boundary port takes.
void disconnected_reference_ports(const Component& component, std::vector<std::shared_ptr<Port>>& ports,
                                  std::vector<std::shared_ptr<Port3D>>& ports3d, const GeometryContext& context,
                                  ErrorHandler& error);
// Adds those ports to the component (dependencies first when asked), giving the new names in order.
void add_reference_ports(const std::shared_ptr<Component>& component, std::vector<std::string>& names,
                         bool include_dependencies, const std::shared_ptr<Model>& model,
                         std::set<const Component*>& handled, const GeometryContext& context, ErrorHandler& error);

// Process-wide caches of extraction results and port connectivity summaries.
void clear_all_netlist_caches();
void set_all_netlist_cache_capacities(int64_t capacity);
std::pair<uint64_t, uint64_t> netlist_cache_sizes();

// Cache keys; false when the hierarchy cannot be keyed (a cycle, an object without a record).
bool connectivity_cache_key(const Component& component, const ConnectivityOptions& options,
                            const GeometryContext& context, std::string& key);
bool port_connectivity_cache_key(const Component& component, const GeometryContext& context, std::string& key);

}  // namespace lumo
