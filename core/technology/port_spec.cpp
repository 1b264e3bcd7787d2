/*
 * Builds, copies, mirrors, merges and compares the cross-section of a port with its optional
 * electrical part and mode impedances. A deep copy runs from PortSpec through ElectricalSpec to
 * the Interpolator with one DeepCopyMap. Matching two ports goes through profile_intervals(),
 * which reduces the profiles to sorted, merged intervals per layer, so profiles that are split
 * differently but cover the same range match there, though not in operator==. Offsets are widened
 * or saturated rather than left to wrap around.
 */
#include "technology/port_spec.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <locale>
#include <sstream>
#include <unordered_set>

#include "base/deep_copy.h"
#include "base/interpolator.h"
#include "base/number_format.h"

namespace lumo {

namespace {

constexpr int64_t INT64_LOWEST = std::numeric_limits<int64_t>::lowest();
constexpr int64_t INT64_HIGHEST = std::numeric_limits<int64_t>::max();

// Saturates instead of wrapping: an offset near the maximum plus a positive shift leaves the
// 64-bit range, and the cast keeps the value only once both checks have passed.
int64_t clamp_to_int64(__int128 value) {
    if (value > INT64_HIGHEST) return INT64_HIGHEST;
    if (value < INT64_LOWEST) return INT64_LOWEST;
    return static_cast<int64_t>(value);
}

// The lowest value has no positive counterpart in 64 bits, so it becomes the highest one instead
// of overflowing.
int64_t negated(int64_t value) { return value == INT64_LOWEST ? INT64_HIGHEST : -value; }

// Covers the same three fields as ProfileEqual. Hashing a field that is not compared there would
// put equal profiles in different buckets and make lookups in symmetric() miss.
struct ProfileHash {
    std::size_t operator()(const PathProfile& p) const {
        uint64_t h = hash_combine(fnv1a_value(p.width), fnv1a_value(p.offset));
        return hash_combine(h, LayerHash()(p.layer));
    }
};

struct ProfileEqual {
    bool operator()(const PathProfile& a, const PathProfile& b) const {
        return a.width == b.width && a.offset == b.offset && a.layer == b.layer;
    }
};

std::vector<IntPoint> mirrored(const std::vector<IntPoint>& points) {
    std::vector<IntPoint> result;
    result.reserve(points.size());
    for (const IntPoint& p : points) result.push_back({negated(p.x), p.y});
    return result;
}

void print_scaled_points(std::ostream& out, const std::vector<IntPoint>& points) {
    std::vector<DoublePoint> scaled;
    scaled.reserve(points.size());
    for (const IntPoint& p : points) scaled.push_back({from_database(p.x), from_database(p.y)});
    print_points(out, scaled);
}

void print_profile(std::ostream& out, const PathProfile& p) {
    out << '(' << from_database(p.width) << ", " << from_database(p.offset) << ", (" << p.layer.layer << ", "
        << p.layer.datatype << "))";
}

}  // namespace

std::string unnamed_profile_name(std::size_t index) { return '\xFF' + std::to_string(index); }

// The electrical part itself is not recorded in the map, so two ports that share one receive a
// copy each; just the impedance goes through the map.
std::shared_ptr<ElectricalSpec> ElectricalSpec::copy(DeepCopyMap& map) const {
    auto result = make_electrical_spec();
    result->voltage_path = voltage_path;
    result->current_path = current_path;
    if (impedance) result->impedance = impedance->copy(map);
    return result;
}

std::shared_ptr<ElectricalSpec> ElectricalSpec::inverted() const {
    auto result = make_electrical_spec();
    result->voltage_path = mirrored(voltage_path);
    result->current_path = mirrored(current_path);
    if (impedance) {
        DeepCopyMap map;
        result->impedance = impedance->copy(map);
    }
    return result;
}

std::string ElectricalSpec::str() const {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << "voltage_path=";
    print_scaled_points(out, voltage_path);
    out << ", current_path=";
    print_scaled_points(out, current_path);
    out << ", impedance=" << (impedance ? impedance->str(true) : std::string("None"));
    return out.str();
}

PortSpec::PortSpec(PortSpec&& other) noexcept
    : BaseType(PortSpecType),
      description(std::move(other.description)),
      width(other.width),
      limits(other.limits),
      default_radius(other.default_radius),
      num_modes(other.num_modes),
      added_solver_modes(other.added_solver_modes),
      polarization(other.polarization),
      target_neff(other.target_neff),
      path_profiles(std::move(other.path_profiles)),
      electrical_spec(std::move(other.electrical_spec)) {
    BaseType::swap(other);
}

// The first key is enough: strings compare by unsigned bytes, so automatic keys sort last and a
// single user name comes before them. An empty name counts as a user name.
bool PortSpec::has_named_profiles() const {
    if (path_profiles.empty()) return false;
    const std::string& first = path_profiles.begin()->first;
    // The cast matters where char is signed: there the byte reads as -1 and would differ from 0xFF
    // every time.
    return first.empty() || static_cast<unsigned char>(first[0]) != 0xFF;
}

std::shared_ptr<PortSpec> PortSpec::copy(DeepCopyMap& map) const {
    if (auto existing = map.find<PortSpec>(this)) return existing;
    auto result = std::make_shared<PortSpec>(description, width, limits, default_radius, num_modes,
                                             added_solver_modes, polarization, target_neff, path_profiles, nullptr);
    // Recorded before the nested copies, so a lookup of this object during them finds the result
    // instead of starting a second copy.
    map.record(this, result);
    if (electrical_spec) result->electrical_spec = electrical_spec->copy(map);
    result->copy_properties(*this);
    return result;
}

void PortSpec::set_num_modes(uint32_t modes) {
    num_modes = modes;
    if (electrical_spec && electrical_spec->impedance)
        electrical_spec->impedance = electrical_spec->impedance->with_value_count(modes);
}

std::vector<PathProfile> PortSpec::profiles_on(const Layer& layer) const {
    std::vector<PathProfile> result;
    for (const auto& entry : path_profiles)
        if (entry.second.layer == layer) result.push_back(entry.second);
    return result;
}

// For three modes, one value is repeated to three and three values are kept, while two are
// refused. Callers must test the result for null.
std::shared_ptr<Interpolator> impedance_for_modes(const Interpolator& impedance, uint32_t num_modes,
                                                  ErrorHandler& error) {
    const std::size_t count = impedance.y.size();
    if (count != 1 && count != num_modes) {
        error.set_error("'impedance' interpolator must have a single value or one value per mode.");
        return nullptr;
    }
    std::shared_ptr<Interpolator> copy = impedance.with_value_count(num_modes);
    // A single value repeated per mode is no scalar any longer.
    if (count == 1) copy->scalar_value = false;
    return copy;
}

// Each mode holds the same value at both sample points, 0 and 1, so interpolation between them
// stays at that value.
std::shared_ptr<Interpolator> constant_impedance(std::complex<double> value, uint32_t num_modes) {
    auto constant = make_interpolator();
    constant->x.resize(1, 2);
    constant->x << 0.0, 1.0;
    constant->y.assign(num_modes, InterpolatorValue{{value, value}, false});
    return constant;
}

// Looks for a profile of equal width and layer at the opposite offset: 500 and -500 pass, 500
// alone does not. Names play no part, and duplicates collapse in the set, so two equal profiles at
// 500 need only one at -500. No profiles at all also count as symmetric.
bool PortSpec::symmetric() const {
    // Profiles on the centre line mirror onto themselves.
    if (std::all_of(path_profiles.begin(), path_profiles.end(), [](const auto& entry) { return entry.second.offset == 0; }))
        return true;
    std::unordered_set<PathProfile, ProfileHash, ProfileEqual> values;
    values.reserve(path_profiles.size());
    for (const auto& entry : path_profiles) values.insert(entry.second);
    for (const PathProfile& p : values) {
        if (p.offset == 0) continue;
        // No 64-bit offset mirrors the lowest one, and the negation below would overflow on it.
        if (p.offset == INT64_LOWEST) return false;
        if (!values.count(PathProfile{p.width, -p.offset, p.layer})) return false;
    }
    return true;
}

PortSpec PortSpec::inverted() const {
    PathProfileMap profiles;
    for (const auto& [name, p] : path_profiles)
        profiles.emplace_hint(profiles.end(), name, PathProfile{p.width, negated(p.offset), p.layer});
    return PortSpec(description, width, limits, default_radius, num_modes, added_solver_modes, polarization,
                    target_neff, std::move(profiles), electrical_spec ? electrical_spec->inverted() : nullptr);
}

PortSpec PortSpec::combined_with(const PortSpec& other, int64_t offset) const {
    std::shared_ptr<ElectricalSpec> electrical;
    if (electrical_spec) {
        DeepCopyMap map;
        electrical = electrical_spec->copy(map);
    }
    PortSpec result(description, width, limits, default_radius, num_modes, added_solver_modes, polarization,
                    target_neff, {}, std::move(electrical));
    // One running index numbers both sets, so no key repeats and no profile is dropped by emplace:
    // after two profiles from here, the other's start at position 2.
    std::size_t k = 0;
    for (const auto& entry : path_profiles) result.path_profiles.emplace(unnamed_profile_name(k++), entry.second);
    for (const auto& [name, p] : other.path_profiles) {
        const int64_t shifted = clamp_to_int64(static_cast<__int128>(p.offset) + offset);
        result.path_profiles.emplace(unnamed_profile_name(k++), PathProfile{p.width, shifted, p.layer});
    }
    return result;
}

// Half sizes round up. A window of 2001 gives h = 1001; a width of 501 at offset 1000 gives d =
// 251, so the profile spans [749, 1251] and is stored as [749, 1001]. The sums use 128 bits
// because offset and half width together can exceed 64.
ProfileIntervals PortSpec::profile_intervals(int64_t window) const {
    const __int128 h = (static_cast<__int128>(window) + 1) / 2;
    ProfileIntervals table;
    for (const auto& entry : path_profiles) {
        const PathProfile& p = entry.second;
        const __int128 d = (static_cast<__int128>(p.width) + 1) / 2;
        const __int128 low = static_cast<__int128>(p.offset) - d;
        const __int128 high = static_cast<__int128>(p.offset) + d;
        // Strict on both sides, so a profile that only touches the window edge is left out.
        // Testing before table[] also means no layer gets an empty list, which the merge below
        // relies on when it keeps at least one element.
        if (!(high > -h && low < h)) continue;
        table[p.layer].emplace_back(clamp_to_int64(std::max(low, -h)), clamp_to_int64(std::min(high, h)));
    }
    for (auto& [layer, list] : table) {
        // After sorting, an interval can only join the last merged one, and touching ends join
        // too: [0, 10], [5, 8], [10, 20], [25, 30] become [0, 20], [25, 30]. The max stops the
        // contained [5, 8] from shortening [0, 10].
        std::sort(list.begin(), list.end());
        std::size_t last = 0;
        for (std::size_t i = 1; i < list.size(); i++) {
            if (list[i].first <= list[last].second) {
                list[last].second = std::max(list[last].second, list[i].second);
            } else {
                list[++last] = list[i];
            }
        }
        list.resize(last + 1);
    }
    return table;
}

bool PortSpec::profile_matches(const std::shared_ptr<PortSpec>& other) const {
    if (!other) return false;
    if (other.get() == this) return true;
    if (num_modes != other->num_modes || added_solver_modes != other->added_solver_modes ||
        polarization != other->polarization || is_electrical() != other->is_electrical())
        return false;
    // Both sides are cut at the same window; with each port's own width, identical profiles could
    // end at different places.
    const int64_t window = std::max(width, other->width);
    const ProfileIntervals mine = profile_intervals(window);
    const ProfileIntervals theirs = other->profile_intervals(window);
    if (mine.size() != theirs.size()) return false;
    for (const auto& [layer, list] : theirs) {
        auto it = mine.find(layer);
        if (it == mine.end() || it->second != list) return false;
    }
    return true;
}

bool PortSpec::operator==(const PortSpec& other) const {
    if (this == &other) return true;
    if (width != other.width || limits != other.limits || default_radius != other.default_radius ||
        num_modes != other.num_modes || added_solver_modes != other.added_solver_modes ||
        polarization != other.polarization)
        return false;
    // Negated so that a NaN makes two different objects unequal. From 1 upwards neighbouring
    // doubles lie at least 2.2e-16 apart, so there only identical values pass.
    if (!(std::fabs(target_neff - other.target_neff) < 1e-16)) return false;
    if (path_profiles.size() != other.path_profiles.size()) return false;
    for (auto a = path_profiles.begin(), b = other.path_profiles.begin(); a != path_profiles.end(); ++a, ++b) {
        if (a->first != b->first || a->second.width != b->second.width || a->second.offset != b->second.offset ||
            a->second.layer != b->second.layer)
            return false;
    }
    const ElectricalSpec* e = electrical_spec.get();
    const ElectricalSpec* f = other.electrical_spec.get();
    if (!e || !f) return !e && !f;
    if (e == f) return true;
    if (e->voltage_path != f->voltage_path || e->current_path != f->current_path) return false;
    if (!e->impedance || !f->impedance) return !e->impedance && !f->impedance;
    return *e->impedance == *f->impedance;
}

std::string PortSpec::str(bool repr) const {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    if (!repr) {
        if (is_electrical()) out << "Electrical ";
        out << "PortSpec \"" << description << '"';
        return out.str();
    }
    out << "PortSpec(description=\"" << description << "\", width=" << from_database(width) << ", limits=("
        << from_database(limits[0]) << ", " << from_database(limits[1]) << "), num_modes=" << num_modes
        << ", added_solver_modes=" << added_solver_modes << ", polarization=\"";
    print_polarization(out, polarization);
    out << "\", target_neff=" << target_neff << ", default_radius=" << from_database(default_radius)
        << ", path_profiles=";
    // Named profiles print as a mapping in braces, unnamed ones as a plain list, since their
    // automatic keys are not valid text. An empty map prints as [].
    const bool named = has_named_profiles();
    out << (named ? '{' : '[');
    bool first = true;
    for (const auto& [name, p] : path_profiles) {
        if (!first) out << ", ";
        first = false;
        if (named) out << '"' << name << "\": ";
        print_profile(out, p);
    }
    out << (named ? '}' : ']');
    if (electrical_spec) out << ", " << electrical_spec->str();
    out << ')';
    return out.str();
}

}  // namespace lumo
