/*
 * Copies, compares, prints and edits a technology: named layer and port specifications, an ordered
 * extrusion list, layer connections, background media and parametric data. copy() passes one
 * DeepCopyMap down to the specifications, so an object reached twice can be recognised.
 * exchange_contents() trades the data of two technologies by swapping fields inside the
 * specification objects that both sides have, so pointers held elsewhere to those objects see the
 * new data, and the other technology ends up with the old.
 */
#include "technology/technology.h"

#include <algorithm>
#include <cmath>
#include <locale>
#include <sstream>

#include "base/deep_copy.h"
#include "base/parametric_data.h"
#include "base/properties.h"
#include "base/units.h"

namespace lumo {

// A shallow copy: the containers are new, but their entries point to the same specifications, so a
// change made to one through either technology shows in both. copy() makes separate ones.
Technology::Technology(const Technology& other)
    : BaseType(other),
      pda_id(other.pda_id),
      name(other.name),
      version(other.version),
      layers(other.layers),
      extrusion_specs(other.extrusion_specs),
      ports(other.ports),
      connected_layers(other.connected_layers),
      background_media(other.background_media),
      parametric_data(other.parametric_data) {}

Technology::Technology(Technology&& other) noexcept
    : BaseType(TechnologyType),
      pda_id(std::move(other.pda_id)),
      name(std::move(other.name)),
      version(std::move(other.version)),
      layers(std::move(other.layers)),
      extrusion_specs(std::move(other.extrusion_specs)),
      ports(std::move(other.ports)),
      connected_layers(std::move(other.connected_layers)),
      background_media(std::move(other.background_media)),
      parametric_data(std::move(other.parametric_data)) {
    // The base was constructed fresh above, so this exchange leaves the source with a fresh base
    // part.
    BaseType::swap(other);
}

// Members go in reverse order: parametric data, media, connections, ports, extrusions, layers, texts.
Technology::~Technology() = default;

std::shared_ptr<Technology> Technology::copy(DeepCopyMap& map) const {
    if (auto existing = map.find<Technology>(this)) return existing;
    auto result = std::make_shared<Technology>();
    // Recorded while still empty, so that anything copied below that refers back to this
    // technology finds the result instead of starting another copy.
    map.record(this, result);
    result->name = name;
    result->version = version;
    result->background_media = background_media.copy(map.error);
    for (const auto& [layer_name, spec] : layers)
        result->layers.emplace_hint(result->layers.end(), layer_name, spec ? spec->copy(map) : nullptr);
    result->extrusion_specs.reserve(extrusion_specs.size());
    for (const auto& spec : extrusion_specs) result->extrusion_specs.push_back(spec ? spec->copy(map) : nullptr);
    for (const auto& [port_name, spec] : ports)
        result->ports.emplace_hint(result->ports.end(), port_name, spec ? spec->copy(map) : nullptr);
    result->connected_layers = connected_layers;
    if (parametric_data) {
        result->parametric_data = parametric_data->copy(true, map);
        if (!result->parametric_data) {
            // Without this, a later lookup in the same map would return the incomplete copy. The
            // entries recorded by the specifications stay in the map.
            map.erase(this);
            return nullptr;
        }
    }
    result->copy_properties(*this);
    return result;
}

namespace {

// Walks both maps in step, which needs ordered maps and the size check first. Two null entries
// under one name are equal, a null and an object are not, and equal() is called only with two
// objects.
template <class Map, class Equal>
bool maps_equal(const Map& a, const Map& b, Equal equal) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        if (i->first != j->first) return false;
        if (!i->second || !j->second) {
            if (i->second || j->second) return false;
            continue;
        }
        if (!equal(*i->second, *j->second)) return false;
    }
    return true;
}

void write_connection(std::ostream& out, const LayerConnection& c) {
    out << "((" << c.first.layer << ", " << c.first.datatype << "), (" << c.second.layer << ", "
        << c.second.datatype << "))";
}

}  // namespace

bool add_connection(std::set<LayerConnection>& connections, const Layer& a, const Layer& b, ErrorHandler& error) {
    if (a == b)
        return error.refuse(ErrorKind::value,
                            "A layer cannot be connected to itself. Set 'LayerSpec.conductive' instead.");
    connections.insert(make_connection(a, b));
    return true;
}

// Several names may hold the same layer, so the loop does not stop at the first match. A layer
// without a specification is connected all the same, and a refused pair changes nothing.
bool Technology::connect_layers(const Layer& a, const Layer& b, ErrorHandler& error) {
    if (!add_connection(connected_layers, a, b, error)) return false;
    for (auto& entry : layers)
        if (entry.second && (entry.second->layer == a || entry.second->layer == b)) entry.second->conductive = true;
    return true;
}

// Out-of-range positions are clamped, not refused. With three entries, -1 inserts before the last
// one, -10 at the front and 7 at the end.
void Technology::insert_extrusion_spec(int64_t index, std::shared_ptr<ExtrusionSpec> spec) {
    const auto size = static_cast<int64_t>(extrusion_specs.size());
    if (index < 0) index = std::max<int64_t>(0, index + size);
    index = std::min(index, size);
    extrusion_specs.insert(extrusion_specs.begin() + index, std::move(spec));
}

// Negative positions count from the end. With three entries, -1 gives 2 and -3 gives 0, while 3
// and -4 give nothing; an empty list has no valid position.
std::optional<std::size_t> Technology::extrusion_spec_position(int64_t index) const {
    const auto size = static_cast<int64_t>(extrusion_specs.size());
    if (index >= size || index < -size) return std::nullopt;
    return std::size_t(index < 0 ? index + size : index);
}

bool Technology::pop_extrusion_spec(int64_t index, std::shared_ptr<ExtrusionSpec>& spec) {
    const std::optional<std::size_t> position = extrusion_spec_position(index);
    if (!position) return false;
    spec = std::move(extrusion_specs[*position]);
    extrusion_specs.erase(extrusion_specs.begin() + std::ptrdiff_t(*position));
    return true;
}

// In the electrical case the wavelength does not count: the start value is the tolerance, lowered
// to the thinnest extrusion below it. With a tolerance of 100, extrusions 220 and 50 thick and a
// refinement of 20, v is 50 and 50 / 20 = 2.5 rounds to 3. Zero thickness is skipped because it
// would pull the result to 0.
int64_t Technology::solver_extrusion_tolerance(bool electrical, double wavelength, double refinement,
                                               int64_t tolerance) const {
    double u = wavelength * double(DATABASE_UNIT) / refinement;
    if (electrical) {
        double v = double(tolerance);
        for (const auto& spec : extrusion_specs) {
            const double thickness = std::fabs(double(spec->limits[1] - spec->limits[0]));
            if (thickness > 0 && thickness < v) v = thickness;
        }
        u = v / refinement;
    }
    const double rounded = std::round(u);
    // A step below one database unit, an infinity from a zero refinement or a NaN falls back to
    // the given tolerance.
    return rounded >= 1 && std::isfinite(rounded) ? int64_t(rounded) : tolerance;
}

// The conductive flags that connect_layers() set stay as they are.
void Technology::disconnect_layers(const Layer& a, const Layer& b) {
    if (a != b) connected_layers.erase(make_connection(a, b));
}

std::set<Layer> Technology::extrusion_layers() const {
    std::set<Layer> result;
    for (const auto& spec : extrusion_specs)
        if (spec)
            for (const Layer& layer : spec->mask_layers()) result.insert(layer);
    return result;
}

// The background comes first, then the extrusions in list order, and a medium used by several of
// them appears several times. The limits may come in either order. Ends are inclusive, so an
// extrusion from 0 to 220 counts for the range from 220 to 500.
std::vector<std::shared_ptr<Medium>> Technology::media_across(const std::array<int64_t, 2>& limits,
                                                              unsigned classification) const {
    std::vector<std::shared_ptr<Medium>> media;
    if (auto background = background_media.get(classification)) media.push_back(std::move(background));
    const int64_t lo = std::min(limits[0], limits[1]);
    const int64_t hi = std::max(limits[0], limits[1]);
    for (const auto& extrusion : extrusion_specs) {
        if (!extrusion || extrusion->limits[1] < lo || hi < extrusion->limits[0]) continue;
        if (auto medium = extrusion->media.get(classification)) media.push_back(std::move(medium));
    }
    return media;
}

bool Technology::operator==(const Technology& other) const {
    // operator== has no error channel: parts that cannot be compared count as unequal.
    ErrorHandler error;
    return equals(other, error);
}

bool Technology::equals(const Technology& other, ErrorHandler& error) const {
    if (this == &other) return true;
    if (name != other.name || version != other.version) return false;
    if (extrusion_specs.size() != other.extrusion_specs.size()) return false;
    if (!maps_equal(layers, other.layers, [](const LayerSpec& a, const LayerSpec& b) { return a == b; })) return false;
    if (!maps_equal(ports, other.ports, [](const PortSpec& a, const PortSpec& b) { return a == b; })) return false;
    if (connected_layers != other.connected_layers) return false;
    if (!background_media.equals(other.background_media, error)) return false;
    for (std::size_t i = 0; i < extrusion_specs.size(); i++) {
        const ExtrusionSpec* a = extrusion_specs[i].get();
        const ExtrusionSpec* b = other.extrusion_specs[i].get();
        // Covers the same object on both sides as well as two null entries.
        if (a == b) continue;
        if (!a || !b || !a->equals(*b, error)) return false;
    }
    if (parametric_data == other.parametric_data) return true;
    if (!parametric_data) return false;
    // An error reported along the way makes the result false even if the comparison itself
    // returned true.
    return parametric_data->equals(other.parametric_data, error) && error.ok();
}

std::string Technology::str(bool repr) const {
    if (!repr) {
        std::string text = name.empty() ? "Unnamed technology" : name;
        if (!version.empty()) text += " " + version;
        return text;
    }
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << "Technology(name=\"" << name << "\", version=\"" << version << "\", layers={";
    bool first = true;
    for (const auto& [layer_name, spec] : layers) {
        if (!first) out << ", ";
        first = false;
        out << '"' << layer_name << "\": " << (spec ? spec->str(true) : std::string("None"));
    }
    out << "}, extrusion_specs=[";
    for (std::size_t i = 0; i < extrusion_specs.size(); i++) {
        if (i > 0) out << ", ";
        out << (extrusion_specs[i] ? extrusion_specs[i]->str(true) : std::string("None"));
    }
    out << "], ports={";
    first = true;
    for (const auto& [port_name, spec] : ports) {
        if (!first) out << ", ";
        first = false;
        out << '"' << port_name << "\": " << (spec ? spec->str(true) : std::string("None"));
    }
    out << "}, connected_layers={";
    first = true;
    for (const LayerConnection& connection : connected_layers) {
        if (!first) out << ", ";
        first = false;
        write_connection(out, connection);
    }
    out << "}, background_medium=" << background_media.str() << ')';
    return out.str();
}

namespace {

// This and the overloads below trade data but leave the rest of the base part in place, so each
// object remains the one others point to. A field added to one of these types must be added here
// too, or it would stay behind in an exchange.
void swap_contents(LayerSpec& a, LayerSpec& b) {
    std::swap(a.layer, b.layer);
    a.description.swap(b.description);
    std::swap(a.color, b.color);
    std::swap(a.pattern, b.pattern);
    std::swap(a.conductive, b.conductive);
    std::swap(a.device_marker, b.device_marker);
    std::swap(a.min_width, b.min_width);
    std::swap(a.min_spacing, b.min_spacing);
    a.properties.swap(b.properties);
}

void swap_contents(PortSpec& a, PortSpec& b) {
    a.description.swap(b.description);
    std::swap(a.width, b.width);
    std::swap(a.limits, b.limits);
    std::swap(a.default_radius, b.default_radius);
    std::swap(a.num_modes, b.num_modes);
    std::swap(a.added_solver_modes, b.added_solver_modes);
    std::swap(a.polarization, b.polarization);
    std::swap(a.target_neff, b.target_neff);
    a.path_profiles.swap(b.path_profiles);
    a.electrical_spec.swap(b.electrical_spec);
    a.properties.swap(b.properties);
}

void swap_contents(MaskSpec& a, MaskSpec& b) {
    std::swap(a.mask_type, b.mask_type);
    std::swap(a.operation, b.operation);
    a.operands0.swap(b.operands0);
    a.operands1.swap(b.operands1);
    std::swap(a.layer, b.layer);
    std::swap(a.dilation, b.dilation);
    std::swap(a.translation, b.translation);
    a.properties.swap(b.properties);
}

void swap_contents(ExtrusionSpec& a, ExtrusionSpec& b) {
    swap_media(a.media, b.media);
    std::swap(a.limits, b.limits);
    std::swap(a.sidewall_angle, b.sidewall_angle);
    std::swap(a.reference, b.reference);
    a.properties.swap(b.properties);
    // With a mask on both sides, the mask objects also stay in place and trade contents. Otherwise
    // the pointers are swapped, which moves a lone mask to the other side.
    if (a.mask_spec && b.mask_spec) swap_contents(*a.mask_spec, *b.mask_spec);
    else a.mask_spec.swap(b.mask_spec);
}

// Swaps the contents of objects under common names; entries under one side's names only change sides.
template <class Map>
void exchange_named(Map& current, Map& fresh) {
    // Iterators are collected first because extracting an entry during the walk would invalidate
    // the loop's own iterator. With names a, b here and b, c in fresh, b trades contents, a moves
    // to fresh and c moves here.
    std::vector<typename Map::iterator> only_current, only_fresh;
    for (auto it = current.begin(); it != current.end(); ++it) {
        auto match = fresh.find(it->first);
        if (match == fresh.end()) {
            only_current.push_back(it);
        } else if (it->second && match->second) {
            swap_contents(*it->second, *match->second);
        } else {
            it->second.swap(match->second);
        }
    }
    // Must run before anything moves: entries already handed over to fresh would be missing from
    // current and be sent straight back.
    for (auto it = fresh.begin(); it != fresh.end(); ++it)
        if (!current.count(it->first)) only_fresh.push_back(it);
    // Moving whole map nodes keeps the specification objects, and no insertion can collide, since
    // each name was absent on the receiving side.
    for (auto it : only_current) fresh.insert(current.extract(it));
    for (auto it : only_fresh) current.insert(fresh.extract(it));
}

}  // namespace

void exchange_layer_specs(LayerSpecMap& current, LayerSpecMap& fresh) { exchange_named(current, fresh); }

void exchange_port_specs(PortSpecMap& current, PortSpecMap& fresh) { exchange_named(current, fresh); }

// Pairs specifications by position, then moves the tail of the longer list. With two here and five
// in fresh, two pairs trade contents, three move over and fresh keeps two. For equal lengths the
// tail is empty.
void exchange_extrusion_specs(ExtrusionSpecList& current, ExtrusionSpecList& fresh) {
    const std::size_t common = std::min(current.size(), fresh.size());
    for (std::size_t i = 0; i < common; i++) {
        if (current[i] && fresh[i]) swap_contents(*current[i], *fresh[i]);
        else current[i].swap(fresh[i]);
    }
    ExtrusionSpecList& longer = fresh.size() > common ? fresh : current;
    ExtrusionSpecList& shorter = fresh.size() > common ? current : fresh;
    shorter.insert(shorter.end(), std::make_move_iterator(longer.begin() + std::ptrdiff_t(common)),
                   std::make_move_iterator(longer.end()));
    // Drops the emptied pointers that the move left behind, so it has to follow the insertion.
    longer.resize(common);
}

void swap_media(Media& a, Media& b) {
    a.slots[0].swap(b.slots[0]);
    a.slots[1].swap(b.slots[1]);
}

// Works in both directions: afterwards fresh holds the former contents, so a second call with the
// same object puts them back.
void Technology::exchange_contents(Technology& fresh) {
    name.swap(fresh.name);
    version.swap(fresh.version);
    exchange_layer_specs(layers, fresh.layers);
    exchange_extrusion_specs(extrusion_specs, fresh.extrusion_specs);
    exchange_port_specs(ports, fresh.ports);
    connected_layers.swap(fresh.connected_layers);
    swap_media(background_media, fresh.background_media);
    parametric_data.swap(fresh.parametric_data);
    properties.swap(fresh.properties);
}

}  // namespace lumo
