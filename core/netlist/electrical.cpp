// Electrical connectivity of a layout hierarchy: conductors flattened into the root's frame, cut by
// device markers, merged into islands across connected layers, and terminals attached to the islands
// they touch.

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <sstream>

#include <boost/geometry.hpp>
#include <boost/geometry/index/rtree.hpp>
#include <boost/iterator/function_output_iterator.hpp>

#include "design/model.h"
#include "design/port.h"
#include "design/terminal.h"
#include "geometry/boolean.h"
#include "geometry/index_box.h"
#include "geometry/structure.h"
#include "netlist/connectivity.h"
#include "netlist/netlist_cache.h"

namespace lumo {

bool layer_pair_set_contains(const LayerPairSet& pairs, const Layer& a, const Layer& b) {
    if (a == b) return false;
    return pairs.contains(make_connection(a, b));
}

bool operator<(const ExtractedTerminal& a, const ExtractedTerminal& b) {
    const uint64_t ra = uint64_t(a.reference_ordinal) + 1, rb = uint64_t(b.reference_ordinal) + 1;
    if (ra != rb) return ra < rb;
    if (a.repetition_index != b.repetition_index) return a.repetition_index < b.repetition_index;
    if (a.terminal != b.terminal) return a.terminal < b.terminal;
    return a.port < b.port;
}


const LayerPairSet& selected_connected_layers(const Component& component, const ConnectivityOptions& options) {
    static const LayerPairSet none;
    if (options.connected_layers) return *options.connected_layers;
    return component.technology ? component.technology->connected_layers : none;
}

OrderedLayerSet effective_conductive_layers(const Component& component, const ConnectivityOptions& options) {
    OrderedLayerSet result;
    if (options.conductive_layers) {
        result = *options.conductive_layers;
    } else if (component.technology) {
        result = declared_layers(*component.technology, false);
        for (const auto& [a, b] : selected_connected_layers(component, options)) {
            result.insert(a);
            result.insert(b);
        }
    }
    for (const Layer& layer : options.excluded_layers) result.erase(layer);
    return result;
}

OrderedLayerSet effective_device_layers(const Component& component, const ConnectivityOptions& options) {
    if (options.device_layers) return *options.device_layers;
    if (component.technology) return declared_layers(*component.technology, true);
    return {};
}

namespace {

void write_layer(std::ostream& out, const Layer& layer) { out << '(' << layer.layer << ", " << layer.datatype << ')'; }

// A packed R-tree over boxes, queried for the entries whose boxes meet a box (touching counts).
class ShapeIndex {
public:
    ShapeIndex() = default;
    explicit ShapeIndex(std::vector<std::pair<IntBox, uint64_t>> entries) : entries_(std::move(entries)) {
        std::vector<Value> values;
        values.reserve(entries_.size());
        for (std::size_t i = 0; i < entries_.size(); i++) values.emplace_back(index_box(entries_[i].first), i);
        tree_ = Tree(values.begin(), values.end());
    }

    // Calls sink(index) for every entry whose box meets `box`.
    template <class Sink>
    void query(const IntBox& box, Sink&& sink) const {
        tree_.query(boost::geometry::index::intersects(index_box(box)),
                    boost::make_function_output_iterator([&](const Value& value) {
                        const auto& entry = entries_[value.second];
                        if (boxes_touch(entry.first, box)) sink(entry.second);
                    }));
    }

private:
    using Value = std::pair<IndexBox, std::size_t>;
    using Tree = boost::geometry::index::rtree<Value, boost::geometry::index::rstar<16>>;
    std::vector<std::pair<IntBox, uint64_t>> entries_;
    Tree tree_;
};

struct ConductorShape {
    Layer layer;
    Polygon polygon;
    IntBox box;
    bool is_rectangle = false;
};

struct TerminalProbe {
    Layer layer;
    Polygon polygon;
    IntBox box;
    bool is_rectangle = false;
    bool degenerate = false;
    IntPoint center;
    ExtractedTerminal member;
};

struct TransformStep {
    IntPoint offset;
    double rotation = 0.0;
    double magnification = 1.0;
    bool x_reflection = false;
};

struct MemoEntry {
    Polygon polygon;
    bool on_grid = false;
    bool positive = false;
};

bool polygon_is_rectangle(const Polygon& polygon, const IntBox& box) {
    if (!polygon.holes.empty() || polygon.vertices.size() != 4) return false;
    unsigned corners = 0;
    for (const IntPoint& p : polygon.vertices) {
        const bool low_x = p.x == box.min.x, high_x = p.x == box.max.x;
        const bool low_y = p.y == box.min.y, high_y = p.y == box.max.y;
        if (!(low_x || high_x) || !(low_y || high_y)) return false;
        corners |= 1u << ((high_x ? 1 : 0) + (high_y ? 2 : 0));
    }
    return corners == 15;
}

bool ring_on_grid(const Ring& ring, int64_t grid) {
    if (grid <= 1) return true;
    for (const IntPoint& p : ring)
        if (p.x % grid != 0 || p.y % grid != 0) return false;
    return true;
}

// The number of quarter turns of a rotation within 1e-16 of a multiple of 90 degrees.
std::optional<int> quarter_turns(double rotation) {
    const double turns = std::round(rotation / 90.0);
    if (!(std::fabs(rotation - turns * 90.0) <= 1e-16)) return std::nullopt;
    const double reduced = std::fmod(turns, 4.0);
    return (int(reduced) % 4 + 4) % 4;
}

struct IntMatrix {
    int64_t a = 1, b = 0, c = 0, d = 1;  // [[a, b], [c, d]]
};

IntMatrix step_matrix(int turns, bool reflection) {
    static const int64_t cosines[4] = {1, 0, -1, 0}, sines[4] = {0, 1, 0, -1};
    const int64_t cs = cosines[turns], sn = sines[turns];
    // Rotation times (reflection across x: y -> -y).
    const int64_t f = reflection ? -1 : 1;
    return {cs, -sn * f, sn, cs * f};
}

IntMatrix multiply(const IntMatrix& m, const IntMatrix& n) {
    return {m.a * n.a + m.b * n.c, m.a * n.b + m.b * n.d, m.c * n.a + m.d * n.c, m.c * n.b + m.d * n.d};
}

class Extractor {
public:
    Extractor(const Component& root, const ConnectivityOptions& options, const OrderedLayerSet& conductive,
              const OrderedLayerSet& device, const LayerPairSet& active, const GeometryContext& context,
              ErrorHandler& error)
        : root_(root), options_(options), conductive_(conductive), device_(device), active_(active),
          context_(context), error_(error) {
        for (const auto& component : options.black_boxes) black_boxes_.insert(component.get());
        for (const auto& component : options.conductive_components) conductive_components_.insert(component.get());
    }

    void walk(const Component& component, bool probes, int64_t ordinal, uint64_t repetition, bool is_root);
    void cut_device_markers();
    void build_islands();
    ExtractionResult finish(bool collect_conductors);

private:
    bool memo_polygon(const Structure& structure, bool memoize, MemoEntry& entry);
    void add_conductor(const Structure& structure, const Layer& layer, std::vector<ConductorShape>& out);
    void add_probe(const Structure& structure, const Layer& layer, bool memoize, ExtractedTerminal member);
    bool apply_chain(Polygon& polygon, bool on_grid);
    bool conductors_connect(const ConductorShape& a, const ConductorShape& b);
    uint64_t root_of(uint64_t i);

    const Component& root_;
    const ConnectivityOptions& options_;
    const OrderedLayerSet& conductive_;
    const OrderedLayerSet& device_;
    const LayerPairSet& active_;
    const GeometryContext& context_;
    ErrorHandler& error_;
    std::unordered_set<const Component*> black_boxes_, conductive_components_;
    std::unordered_set<const Component*> path_;
    std::unordered_map<const Structure*, MemoEntry> memo_;
    std::vector<TransformStep> chain_;

    std::vector<ConductorShape> conductors_;
    std::vector<ConductorShape> markers_;
    std::vector<TerminalProbe> probes_;
    std::vector<uint64_t> parents_;
    ShapeIndex conductor_index_;
};

bool Extractor::memo_polygon(const Structure& structure, bool memoize, MemoEntry& entry) {
    if (memoize) {
        if (auto it = memo_.find(&structure); it != memo_.end()) {
            entry = it->second;
            return true;
        }
    }
    entry.polygon = structure.to_polygon(context_, error_);
    if (!error_.ok()) return false;
    entry.on_grid = ring_on_grid(entry.polygon.vertices, context_.grid);
    for (const Ring& hole : entry.polygon.holes) entry.on_grid = entry.on_grid && ring_on_grid(hole, context_.grid);
    entry.positive = entry.polygon.area(context_, error_) > 0;
    if (!error_.ok()) return false;
    if (memoize) memo_.emplace(&structure, entry);
    return true;
}

bool Extractor::apply_chain(Polygon& polygon, bool on_grid) {
    if (chain_.empty()) return true;
    bool exact = on_grid;
    const int64_t grid = std::max<int64_t>(context_.grid, 1);
    IntMatrix matrix;
    Int128 ox = 0, oy = 0;
    for (const TransformStep& step : chain_) {
        if (!exact) break;
        const std::optional<int> turns = quarter_turns(step.rotation);
        if (step.magnification != 1.0 || !turns || step.offset.x % grid != 0 || step.offset.y % grid != 0) {
            exact = false;
            break;
        }
        ox += Int128(matrix.a) * step.offset.x + Int128(matrix.b) * step.offset.y;
        oy += Int128(matrix.c) * step.offset.x + Int128(matrix.d) * step.offset.y;
        matrix = multiply(matrix, step_matrix(*turns, step.x_reflection));
    }
    if (exact) {
        bool overflow = false;
        auto place = [&](Ring& ring) {
            for (IntPoint& p : ring) {
                const Int128 x = Int128(matrix.a) * p.x + Int128(matrix.b) * p.y + ox;
                const Int128 y = Int128(matrix.c) * p.x + Int128(matrix.d) * p.y + oy;
                overflow = overflow || x > INT64_MAX || x < INT64_MIN || y > INT64_MAX || y < INT64_MIN;
                p = {int64_t(x), int64_t(y)};
            }
            if (matrix.a * matrix.d - matrix.b * matrix.c < 0) std::reverse(ring.begin(), ring.end());
        };
        place(polygon.vertices);
        for (Ring& hole : polygon.holes) place(hole);
        polygon.clear_cache();
        if (overflow) {
            error_.set_error("Transformed polygon coordinates are out of range.");
            return false;
        }
        return true;
    }
    for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
        polygon.transform(it->offset, it->rotation, it->magnification, it->x_reflection, context_, error_);
        if (!error_.ok()) return false;
    }
    return true;
}

void Extractor::add_conductor(const Structure& structure, const Layer& layer, std::vector<ConductorShape>& out) {
    MemoEntry entry;
    if (!memo_polygon(structure, true, entry) || !entry.positive) return;
    ConductorShape shape{layer, std::move(entry.polygon), {}, false};
    if (!apply_chain(shape.polygon, entry.on_grid)) return;
    shape.box = shape.polygon.box();
    shape.is_rectangle = polygon_is_rectangle(shape.polygon, shape.box);
    out.push_back(std::move(shape));
}

void Extractor::add_probe(const Structure& structure, const Layer& layer, bool memoize, ExtractedTerminal member) {
    MemoEntry entry;
    if (!memo_polygon(structure, memoize, entry)) return;
    TerminalProbe probe;
    probe.layer = layer;
    probe.polygon = std::move(entry.polygon);
    probe.degenerate = !entry.positive;
    if (!apply_chain(probe.polygon, entry.on_grid)) return;
    probe.box = probe.polygon.box();
    probe.is_rectangle = !probe.degenerate && polygon_is_rectangle(probe.polygon, probe.box);
    probe.center = {int64_t((Int128(probe.box.min.x) + probe.box.max.x) / 2),
                    int64_t((Int128(probe.box.min.y) + probe.box.max.y) / 2)};
    probe.member = std::move(member);
    probes_.push_back(std::move(probe));
}

void Extractor::walk(const Component& component, bool probes, int64_t ordinal, uint64_t repetition, bool is_root) {
    const HierarchyLevel level;
    if (!path_.insert(&component).second) {
        error_.set_error("Cyclic component hierarchy encountered during connectivity extraction.");
        return;
    }
    struct Leave {
        std::unordered_set<const Component*>& path;
        const Component* component;
        ~Leave() { path.erase(component); }
    } leave{path_, &component};

    bool black_box = black_boxes_.contains(&component);
    if (!black_box && !is_root && !conductive_components_.contains(&component)) {
        const std::shared_ptr<Model> model = component.active_model(1);
        black_box = model && model->has_port_map();
    }

    if (black_box) {
        for (const auto& [name, terminal] : component.terminals) {
            if (!terminal || !terminal->structure || !conductive_.contains(terminal->routing_layer)) continue;
            add_conductor(*terminal->structure, terminal->routing_layer, conductors_);
            if (!error_.ok()) return;
        }
    } else {
        for (const auto& [layer, structures] : component.structures) {
            const bool is_conductor = conductive_.contains(layer);
            if (!is_conductor && !device_.contains(layer)) continue;
            for (const auto& structure : structures) {
                if (!structure) continue;
                add_conductor(*structure, layer, is_conductor ? conductors_ : markers_);
                if (!error_.ok()) return;
            }
        }
    }

    if (probes) {
        for (const auto& [name, terminal] : component.terminals) {
            if (!terminal || !terminal->structure || !conductive_.contains(terminal->routing_layer)) continue;
            add_probe(*terminal->structure, terminal->routing_layer, true, {ordinal, name, repetition, std::string()});
            if (!error_.ok()) return;
        }
        for (const auto& [port_name, port] : component.ports) {
            if (!port) continue;
            // What building the terminals reports reaches the caller: a port whose terminals cannot be
            // built must not silently drop out of the nets.
            auto built = port->terminals(context_, error_);
            if (!error_.ok()) return;
            std::vector<std::pair<std::string, std::shared_ptr<Terminal>>> sorted(built.begin(), built.end());
            std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
            for (const auto& [name, terminal] : sorted) {
                if (!terminal || !terminal->structure || !conductive_.contains(terminal->routing_layer)) continue;
                add_probe(*terminal->structure, terminal->routing_layer, false, {ordinal, name, repetition, port_name});
                if (!error_.ok()) return;
            }
        }
    }

    if (black_box) return;
    for (std::size_t r = 0; r < component.references.size(); r++) {
        const auto& reference = component.references[r];
        if (!reference || !reference->component) continue;
        const uint64_t count = reference->repetition.count();
        for (uint64_t j = 0; j < count; j++) {
            const IntPoint offset = reference->repetition.offset(j, error_);
            if (!error_.ok()) return;
            chain_.push_back({reference->origin + offset, reference->rotation, reference->scaling, reference->x_reflection});
            walk(*reference->component, is_root, is_root ? int64_t(r) : -1, j, false);
            chain_.pop_back();
            if (!error_.ok()) return;
        }
    }
}

std::vector<std::pair<IntBox, uint64_t>> box_entries(const std::vector<ConductorShape>& shapes) {
    std::vector<std::pair<IntBox, uint64_t>> entries;
    entries.reserve(shapes.size());
    for (std::size_t i = 0; i < shapes.size(); i++) entries.emplace_back(shapes[i].box, i);
    return entries;
}

bool boxes_overlap_closed(const IntBox& a, const IntBox& b) {
    return a.min.x <= b.max.x && b.min.x <= a.max.x && a.min.y <= b.max.y && b.min.y <= a.max.y;
}

void Extractor::cut_device_markers() {
    if (markers_.empty()) return;
    const ShapeIndex marker_index(box_entries(markers_));
    std::vector<std::pair<IntBox, uint64_t>> probe_entries;
    for (std::size_t i = 0; i < probes_.size(); i++)
        if (!probes_[i].degenerate) probe_entries.emplace_back(probes_[i].box, i);
    const ShapeIndex probe_index(std::move(probe_entries));

    std::vector<ConductorShape> cut;
    cut.reserve(conductors_.size());
    for (ConductorShape& conductor : conductors_) {
        std::vector<Polygon> found;
        marker_index.query(conductor.box, [&](uint64_t m) { found.push_back(markers_[m].polygon); });
        if (found.empty()) {
            cut.push_back(std::move(conductor));
            continue;
        }
        std::vector<std::size_t> kept;
        probe_index.query(conductor.box, [&](uint64_t p) {
            if (probes_[p].layer == conductor.layer) kept.push_back(std::size_t(p));
        });
        if (!kept.empty()) {
            std::sort(kept.begin(), kept.end());
            std::vector<Polygon> guards;
            for (std::size_t i : kept) guards.push_back(probes_[i].polygon);
            found = polygon_boolean(found, guards, BooleanOperation::Difference, context_, error_);
            if (!error_.ok()) return;
        }
        std::vector<Polygon> pieces = polygon_boolean(std::vector<Polygon>{conductor.polygon}, found,
                                                      BooleanOperation::Difference, context_, error_);
        if (!error_.ok()) return;
        for (Polygon& piece : pieces) {
            if (!(piece.area(context_, error_) > 0)) continue;
            ConductorShape shape{conductor.layer, std::move(piece), {}, false};
            shape.box = shape.polygon.box();
            shape.is_rectangle = polygon_is_rectangle(shape.polygon, shape.box);
            cut.push_back(std::move(shape));
        }
    }
    conductors_ = std::move(cut);
}

uint64_t Extractor::root_of(uint64_t i) {
    uint64_t root = i;
    while (parents_[root] != root) root = parents_[root];
    while (parents_[i] != root) {
        const uint64_t next = parents_[i];
        parents_[i] = root;
        i = next;
    }
    return root;
}

bool Extractor::conductors_connect(const ConductorShape& a, const ConductorShape& b) {
    bool touching = true;
    if (a.layer != b.layer) {
        if (!layer_pair_set_contains(active_, a.layer, b.layer)) return false;
        touching = options_.connect_by_abutment;
    }
    const int overlap = classify_box_overlap(a.box, a.is_rectangle, b.box, b.is_rectangle, touching);
    if (overlap == 0) return false;
    if (overlap == 1) return true;
    if (touching) return polygons_intersect(a.polygon, b.polygon);
    ErrorHandler quiet;
    for (const Polygon& piece : polygon_pair_boolean(a.polygon, b.polygon, BooleanOperation::Intersection, context_, quiet))
        if (piece.area(context_, quiet) > 0) return true;
    return false;
}

void Extractor::build_islands() {
    parents_.resize(conductors_.size());
    std::iota(parents_.begin(), parents_.end(), uint64_t(0));
    conductor_index_ = ShapeIndex(box_entries(conductors_));
    std::vector<uint64_t> found;
    for (uint64_t i = 0; i < conductors_.size(); i++) {
        found.clear();
        conductor_index_.query(conductors_[i].box, [&](uint64_t j) {
            if (j > i) found.push_back(j);
        });
        std::sort(found.begin(), found.end());
        for (uint64_t j : found) {
            uint64_t ri = root_of(i), rj = root_of(j);
            if (ri == rj || !conductors_connect(conductors_[i], conductors_[j])) continue;
            if (ri < rj) parents_[rj] = ri;
            else parents_[ri] = rj;
        }
    }
}

ExtractionResult Extractor::finish(bool collect_conductors) {
    ExtractionResult result;
    // Members of each island, by island root.
    std::unordered_map<uint64_t, std::vector<ExtractedTerminal>> members;
    std::vector<ExtractedTerminal> lone;
    std::vector<uint64_t> roots;
    std::vector<uint64_t> found;
    for (TerminalProbe& probe : probes_) {
        found.clear();
        conductor_index_.query(probe.box, [&](uint64_t index) {
            const ConductorShape& u = conductors_[index];
            if (u.layer != probe.layer) return;
            bool touches = false;
            if (probe.degenerate) {
                // Polygon::contains reports no error.
                ErrorHandler quiet;
                touches = boxes_overlap_closed(u.box, {probe.center, probe.center}) && u.polygon.contains(probe.center, quiet);
            } else {
                const int overlap = classify_box_overlap(u.box, u.is_rectangle, probe.box, probe.is_rectangle, true);
                touches = overlap == 1 || (overlap == 2 && polygons_intersect(u.polygon, probe.polygon));
            }
            if (touches) found.push_back(root_of(index));
        });
        std::sort(found.begin(), found.end());
        found.erase(std::unique(found.begin(), found.end()), found.end());
        if (found.size() > 1) {
            error_.report(1, "Terminal probe '" + probe.member.terminal +
                                 "' touches multiple disconnected conductor islands and will be ignored.");
        } else if (found.size() == 1) {
            auto [it, fresh] = members.try_emplace(found[0]);
            if (fresh) roots.push_back(found[0]);
            it->second.push_back(std::move(probe.member));
        } else if (probe.member.port.empty()) {
            lone.push_back(std::move(probe.member));
        }
    }

    struct Net {
        std::vector<ExtractedTerminal> members;
        std::optional<uint64_t> island;
    };
    std::vector<Net> nets;
    nets.reserve(roots.size() + lone.size());
    for (uint64_t root : roots) {
        auto& list = members[root];
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
        nets.push_back({std::move(list), root});
    }
    for (ExtractedTerminal& member : lone) nets.push_back({{std::move(member)}, std::nullopt});
    std::stable_sort(nets.begin(), nets.end(),
                     [](const Net& a, const Net& b) { return a.members.front() < b.members.front(); });

    std::unordered_map<uint64_t, std::size_t> island_net;
    if (collect_conductors) {
        result.conductors.resize(nets.size());
        for (std::size_t n = 0; n < nets.size(); n++)
            if (nets[n].island) island_net.emplace(*nets[n].island, n);
        for (uint64_t i = 0; i < conductors_.size(); i++) {
            auto it = island_net.find(root_of(i));
            if (it == island_net.end()) continue;
            result.conductors[it->second].emplace_back(conductors_[i].layer, std::move(conductors_[i].polygon));
        }
    }
    result.nets.reserve(nets.size());
    for (Net& net : nets) result.nets.push_back(std::move(net.members));
    return result;
}

}  // namespace

ExtractionResult extract_electrical_connectivity(const Component& component, const ConnectivityOptions& options,
                                                 const GeometryContext& context, ErrorHandler& error,
                                                 bool collect_conductors) {
    const OrderedLayerSet conductive = effective_conductive_layers(component, options);
    LayerPairSet active;
    if (component.technology) {
        for (const auto& [a, b] : selected_connected_layers(component, options))
            if (conductive.contains(a) && conductive.contains(b) &&
                !layer_pair_set_contains(options.excluded_layer_connections, a, b))
                active.insert(make_connection(a, b));
    }
    if (conductive.empty()) return {};
    const OrderedLayerSet device = effective_device_layers(component, options);
    for (const Layer& layer : device) {
        if (!conductive.contains(layer)) continue;
        std::ostringstream text;
        text << "Layer ";
        write_layer(text, layer);
        text << " is both conductive and a device layer. A device marker removes the conductor beneath it, so it "
                "cannot be a conductor itself.";
        error.set_error(text.str());
        return {};
    }
    Extractor extractor(component, options, conductive, device, active, context, error);
    extractor.walk(component, true, -1, 0, true);
    if (!error.ok()) return {};
    extractor.cut_device_markers();
    if (!error.ok()) return {};
    extractor.build_islands();
    if (!error.ok()) return {};
    ExtractionResult result = extractor.finish(collect_conductors);
    if (!error.ok()) return {};
    return result;
}

std::shared_ptr<const ExtractionResult> cached_electrical_connectivity(const Component& component,
                                                                       const ConnectivityOptions& options,
                                                                       const GeometryContext& context,
                                                                       ErrorHandler& error, bool replay_warnings,
                                                                       bool* uncached) {
    auto& cache = connectivity_cache();
    const uint64_t snapshot = cache.generation();
    std::string bytes;
    std::optional<NetlistCacheKey> key;
    if (connectivity_cache_key(component, options, context, bytes)) {
        key.emplace(std::move(bytes));
    } else if (uncached) {
        *uncached = true;
    }
    std::shared_ptr<const ExtractionResult> result;
    if (key) result = cache.lookup(*key);
    if (!result) {
        ErrorHandler local;
        ExtractionResult fresh = extract_electrical_connectivity(component, options, context, local, false);
        if (!local.ok()) {
            if (error.ok()) error.set_error(local.message);
            return nullptr;
        }
        fresh.warnings = std::move(local.warnings);
        auto value = std::make_shared<const ExtractionResult>(std::move(fresh));
        result = key ? cache.put(*key, std::move(value), snapshot) : std::move(value);
    }
    if (replay_warnings)
        for (std::string text : result->warnings) error.report(1, text);
    return result;
}

namespace {

void describe_member(std::ostream& out, const Component& component, const ExtractedTerminal& member) {
    TerminalRecord record;
    record.reference_index = member.reference_ordinal < 0 ? TerminalRecord::OWN : uint64_t(member.reference_ordinal);
    record.terminal_name = member.terminal;
    record.port_name = member.port;
    describe_terminal(out, component, record);
}

void warn_nonconductive_terminals(const Component& component, const OrderedLayerSet& conductive, ErrorHandler& error) {
    std::vector<std::pair<ExtractedTerminal, Layer>> found;
    auto scan = [&](const Component& owner, int64_t ordinal) {
        for (const auto& [name, terminal] : owner.terminals)
            if (terminal && terminal->structure && !conductive.contains(terminal->routing_layer))
                found.push_back({{ordinal, name, 0, std::string()}, terminal->routing_layer});
    };
    scan(component, -1);
    std::unordered_set<const Reference*> seen;
    for (std::size_t r = 0; r < component.references.size(); r++) {
        const auto& reference = component.references[r];
        if (!reference || !reference->component || !seen.insert(reference.get()).second) continue;
        scan(*reference->component, int64_t(r));
    }
    if (found.empty()) return;
    std::ostringstream text;
    if (found.size() == 1) {
        text << "Terminal ";
        describe_member(text, component, found[0].first);
        text << " is on layer ";
        write_layer(text, found[0].second);
        text << ", which is not conductive in this extraction, so it is not reported.";
    } else {
        text << "These terminals are not reported because their layers are not conductive in this extraction: ";
        for (std::size_t i = 0; i < found.size(); i++) {
            if (i) text << ", ";
            describe_member(text, component, found[i].first);
            text << " on layer ";
            write_layer(text, found[i].second);
        }
        text << '.';
    }
    error.report(1, text.str());
}

}  // namespace

std::vector<std::vector<VirtualNetMember>> extract_connectivity(const Component& component,
                                                                const ConnectivityOptions& options,
                                                                const GeometryContext& context, ErrorHandler& error,
                                                                bool* uncached) {
    if (!options.conductive_layers) {
        OrderedLayerSet declared, undeclared;
        if (component.technology) declared = declared_layers(*component.technology, false);
        for (const auto& [a, b] : selected_connected_layers(component, options)) {
            if (!declared.contains(a)) undeclared.insert(a);
            if (!declared.contains(b)) undeclared.insert(b);
        }
        if (!component.technology || (undeclared.empty() && declared.empty()))
            error.report(1, "Electrical connectivity extraction found no conductive layers. Declare them in "
                            "'LayerSpec.conductive' or pass 'conductive_layers' explicitly.");
        if (!undeclared.empty()) {
            std::ostringstream text;
            text << "Connected layer pairs use undeclared conductive layer" << (undeclared.size() > 1 ? "s" : "");
            bool first = true;
            for (const Layer& layer : undeclared) {
                text << (first ? " " : ", ");
                write_layer(text, layer);
                first = false;
            }
            text << ", which extraction treats as conductive. Declare them in 'LayerSpec.conductive'.";
            error.report(1, text.str());
        }
    }
    const OrderedLayerSet conductive = effective_conductive_layers(component, options);
    if (!conductive.empty()) warn_nonconductive_terminals(component, conductive, error);

    auto result = cached_electrical_connectivity(component, options, context, error, true, uncached);
    if (!result) return {};

    std::vector<const ExtractedTerminal*> dangling;
    for (const auto& net : result->nets)
        if (net.size() == 1 && net[0].port.empty()) dangling.push_back(&net[0]);
    if (!dangling.empty()) {
        std::ostringstream text;
        if (dangling.size() == 1) {
            text << "Terminal ";
            describe_member(text, component, *dangling[0]);
            text << " is dangling: it forms a net with no other terminal.";
        } else {
            text << "These terminals are dangling, each forming a net with no other terminal: ";
            for (std::size_t i = 0; i < dangling.size(); i++) {
                if (i) text << ", ";
                describe_member(text, component, *dangling[i]);
            }
            text << '.';
        }
        error.report(1, text.str());
    }

    std::vector<std::vector<VirtualNetMember>> nets;
    nets.reserve(result->nets.size());
    for (const auto& net : result->nets) {
        std::vector<VirtualNetMember> converted;
        converted.reserve(net.size());
        for (const ExtractedTerminal& member : net) {
            VirtualNetMember out;
            if (member.reference_ordinal >= 0) {
                if (uint64_t(member.reference_ordinal) >= component.references.size()) {
                    error.set_error("Cached connectivity contains an invalid root reference ordinal.");
                    return {};
                }
                out.reference = component.references[member.reference_ordinal];
            }
            out.terminal_name = member.terminal;
            out.repetition_index = member.repetition_index;
            out.port_name = member.port;
            converted.push_back(std::move(out));
        }
        nets.push_back(std::move(converted));
    }
    return nets;
}

std::vector<NetConductors> extract_net_conductors(const Component& component, const ConnectivityOptions& options,
                                                  const GeometryContext& context, ErrorHandler& error) {
    ErrorHandler local;
    ExtractionResult result = extract_electrical_connectivity(component, options, context, local, true);
    if (!local.ok()) {
        if (error.ok()) error.set_error(local.message);
        return {};
    }
    return std::move(result.conductors);
}

}  // namespace lumo
