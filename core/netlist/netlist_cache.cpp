/*
 * Builds the byte strings that identify a connectivity result and owns the two process-wide caches
 * they index. A key starts with the root address, grid, tolerance and technology layers; a
 * recursive walk then appends the components reached through references, and the connectivity key
 * ends with the extraction options. Lists are preceded by their length and optional parts by a
 * flag byte, so that different inputs do not run together into the same bytes. The key builders
 * return false when the walk cannot finish, and the partly filled string must then not be used.
 */
#include "netlist/netlist_cache.h"

#include <algorithm>
#include <cstring>

#include "design/model.h"
#include "design/port.h"
#include "design/port3d.h"
#include "design/terminal.h"
#include "geometry/structure.h"
#include "netlist/connectivity.h"
#include "storage/content_keys.h"

namespace lumo {

// A function-local static is built on first use, and C++ makes that initialisation thread-safe, so
// callers need no set-up step.
NetlistCache<ExtractionResult>& connectivity_cache() {
    static NetlistCache<ExtractionResult> cache;
    return cache;
}

NetlistCache<PortConnectivitySummary>& port_connectivity_cache() {
    static NetlistCache<PortConnectivitySummary> cache;
    return cache;
}

// Clearing also advances each cache's generation, so a computation begun before the clear gets its
// value back from put without storing it. The caches are cleared one after the other, not in one
// atomic step.
void clear_all_netlist_caches() {
    connectivity_cache().clear();
    port_connectivity_cache().clear();
}

// The limit applies to each cache separately: 64 allows up to 128 results in total. Zero or a
// negative number turns eviction off.
void set_all_netlist_cache_capacities(int64_t capacity) {
    connectivity_cache().set_capacity(capacity);
    port_connectivity_cache().set_capacity(capacity);
}

std::pair<uint64_t, uint64_t> netlist_cache_sizes() {
    const uint64_t first = connectivity_cache().size();
    return {first, port_connectivity_cache().size()};
}

namespace {

// Writes the low byte first whatever the machine's byte order, and eight bytes even for small
// values: 258 becomes 02 01 and six zero bytes.
void put_u64(std::string& key, uint64_t value) {
    char bytes[8];
    for (int i = 0; i < 8; i++) bytes[i] = char((value >> (8 * i)) & 0xff);
    key.append(bytes, 8);
}
void put_i64(std::string& key, int64_t value) { put_u64(key, uint64_t(value)); }
void put_byte(std::string& key, bool value) { key.push_back(value ? '\1' : '\0'); }
// Copies the bit pattern, so no precision is lost to formatting. 0.0 and -0.0 give different keys,
// which costs at most an extra miss.
void put_double(std::string& key, double value) {
    uint64_t bits = 0;
    std::memcpy(&bits, &value, 8);
    put_u64(key, bits);
}
void put_pointer(std::string& key, const void* pointer) { put_u64(key, uint64_t(reinterpret_cast<uintptr_t>(pointer))); }
void put_layer(std::string& key, const Layer& layer) {
    put_u64(key, layer.layer);
    put_u64(key, layer.datatype);
}
void put_layers(std::string& key, const OrderedLayerSet& layers) {
    put_u64(key, layers.size());
    for (const Layer& layer : layers) put_layer(key, layer);
}
void put_pairs(std::string& key, const LayerPairSet& pairs) {
    put_u64(key, pairs.size());
    for (const auto& [a, b] : pairs) {
        put_layer(key, a);
        put_layer(key, b);
    }
}

OrderedLayerSet flagged_layers(const Technology& technology, bool device) {
    OrderedLayerSet result;
    for (const auto& [name, spec] : technology.layers)
        if (spec && (device ? spec->device_marker : spec->conductive)) result.insert(spec->layer);
    return result;
}

// State of one walk: `ordinals` numbers the components whose bytes are complete, while `path`
// holds those still open between the root and the current one.
struct KeyWalk {
    std::unordered_map<const Component*, uint64_t> ordinals;
    std::unordered_set<const Component*> path;
    KeyMap keyed;
    bool geometry = true;
};

bool append_component_key(std::string& key, const Component& component, KeyWalk& walk) {
    const HierarchyLevel level;
    // A finished component is replaced by a marker and its number, so shared subtrees are not
    // repeated. If A references B twice, B is written in full and becomes 0, the second reference
    // writes '\1' and 0, and A becomes 1.
    if (auto it = walk.ordinals.find(&component); it != walk.ordinals.end()) {
        key.push_back('\1');
        put_u64(key, it->second);
        return true;
    }
    // Meeting a component that is still open means it contains itself, directly or through others.
    // The recursion would not end, so no key is made.
    if (!walk.path.insert(&component).second) return false;
    key.push_back('\0');
    put_pointer(key, &component);
    append_sized_string(key, component.name);
    const std::shared_ptr<Model> model = component.active_model(1);
    put_byte(key, model && model->has_port_map());
    if (walk.geometry) {
        std::size_t count = 0;
        for (const auto& entry : component.structures) count += entry.second.size();
        const std::size_t needed = key.size() + 48 * count;
        // Reserving at least twice the capacity keeps the string from being copied again at each
        // component: with capacity 1000 and 1100 needed, 2000 is reserved. The 48 bytes per
        // structure only size the buffer; the string can still grow past them.
        if (needed > key.capacity()) key.reserve(std::max(needed, 2 * key.capacity()));
        put_u64(key, component.structures.size());
        for (const auto& [layer, structures] : component.structures) {
            put_layer(key, layer);
            put_u64(key, structures.size());
            for (const auto& structure : structures)
                if (!append_structure_key(key, structure, walk.keyed)) return false;
        }
    }
    put_u64(key, component.terminals.size());
    for (const auto& [name, terminal] : component.terminals) {
        append_sized_string(key, name);
        if (!append_terminal_key(key, terminal, walk.keyed)) return false;
    }
    put_u64(key, component.ports.size());
    for (const auto& [name, port] : component.ports) {
        append_sized_string(key, name);
        if (!append_port_key(key, port, walk.keyed)) return false;
    }
    put_u64(key, component.ports3d.size());
    for (const auto& [name, port] : component.ports3d) {
        append_sized_string(key, name);
        if (!append_port3d_key(key, port, walk.keyed)) return false;
    }
    put_u64(key, component.references.size());
    for (const auto& reference : component.references) {
        put_byte(key, bool(reference));
        if (!reference) continue;
        put_pointer(key, reference.get());
        put_i64(key, reference->origin.x);
        put_i64(key, reference->origin.y);
        put_double(key, reference->rotation);
        put_double(key, reference->scaling);
        put_byte(key, reference->x_reflection);
        put_u64(key, reference->repetition.columns);
        put_u64(key, reference->repetition.rows);
        put_i64(key, reference->repetition.spacing.x);
        put_i64(key, reference->repetition.spacing.y);
        put_byte(key, bool(reference->component));
        if (reference->component && !append_component_key(key, *reference->component, walk)) return false;
    }
    walk.path.erase(&component);
    walk.ordinals.emplace(&component, walk.ordinals.size());
    return true;
}

bool append_root_key(std::string& key, const Component& component, const GeometryContext& context, bool geometry) {
    put_pointer(key, &component);
    put_i64(key, context.grid);
    put_i64(key, context.tolerance);
    if (component.technology) {
        put_layers(key, flagged_layers(*component.technology, false));
        put_layers(key, flagged_layers(*component.technology, true));
        put_pairs(key, component.technology->connected_layers);
    } else {
        // Three zero counts keep the layout the same as for a technology whose three lists are
        // empty.
        for (int i = 0; i < 3; i++) put_u64(key, 0);
    }
    KeyWalk walk;
    walk.geometry = geometry;
    return append_component_key(key, component, walk);
}

void put_component_set(std::string& key, const ComponentPointerSet& components) {
    std::vector<uintptr_t> addresses;
    addresses.reserve(components.size());
    for (const auto& component : components) addresses.push_back(reinterpret_cast<uintptr_t>(component.get()));
    // Sorting makes the bytes independent of the set's iteration order, so equal sets give equal
    // keys.
    std::sort(addresses.begin(), addresses.end());
    put_u64(key, addresses.size());
    for (uintptr_t address : addresses) put_u64(key, address);
}

}  // namespace

OrderedLayerSet declared_layers(const Technology& technology, bool device) { return flagged_layers(technology, device); }

bool connectivity_cache_key(const Component& component, const ConnectivityOptions& options,
                            const GeometryContext& context, std::string& key) {
    key.clear();
    if (!append_root_key(key, component, context, true)) return false;
    // The flag byte separates an unset option from an empty one: unset writes 0, empty writes 1
    // and a zero count.
    put_byte(key, options.conductive_layers.has_value());
    if (options.conductive_layers) put_layers(key, *options.conductive_layers);
    put_byte(key, options.connected_layers.has_value());
    if (options.connected_layers) put_pairs(key, *options.connected_layers);
    put_byte(key, options.device_layers.has_value());
    if (options.device_layers) put_layers(key, *options.device_layers);
    put_layers(key, options.excluded_layers);
    put_pairs(key, options.excluded_layer_connections);
    put_byte(key, options.connect_by_abutment);
    put_component_set(key, options.black_boxes);
    put_component_set(key, options.conductive_components);
    return true;
}

// Leaves out the structures, so editing only a component's shapes does not change this key, while
// ports, terminals and references still do. The layout differs from connectivity_cache_key, so
// these keys belong in the port cache alone.
bool port_connectivity_cache_key(const Component& component, const GeometryContext& context, std::string& key) {
    key.clear();
    return append_root_key(key, component, context, false);
}

}  // namespace lumo
