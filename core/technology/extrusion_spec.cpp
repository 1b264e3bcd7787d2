/*
 * Describes a medium extruded between two heights through an optional mask, with side walls that
 * tilt about a reference height. The reference is kept as a plain coordinate, and whether it is
 * the bottom, top or middle is worked out from the limits when needed, for instance for printing.
 * The side-wall offset feeds the range check, which keeps the derived coordinates within bounds as
 * well as the stored ones. Two free functions turn a refinement into a scale and a step count.
 */
#include "technology/extrusion_spec.h"

#include <climits>
#include <cmath>
#include <limits>
#include <locale>
#include <numbers>
#include <sstream>

#include "base/deep_copy.h"

namespace lumo {

// The map is asked first, so a spec reached twice in one deep copy yields a single copy. The mask
// is copied through the same map and keeps its own sharing.
std::shared_ptr<ExtrusionSpec> ExtrusionSpec::copy(DeepCopyMap& map) const {
    if (auto existing = map.find<ExtrusionSpec>(this)) return existing;
    std::shared_ptr<MaskSpec> mask = mask_spec ? mask_spec->copy(map) : nullptr;
    auto result = std::make_shared<ExtrusionSpec>(media, limits, sidewall_angle, reference, std::move(mask));
    map.record(this, result);
    result->copy_properties(*this);
    return result;
}

// Division truncates toward zero: limits 0 and 5 give 2, and -5 and 0 give -2.
int64_t ExtrusionSpec::middle() const {
    // The sum of two 64-bit limits may not fit in 64 bits; the half always does.
    return static_cast<int64_t>((static_cast<__int128>(limits[0]) + limits[1]) / 2);
}

// The order decides ties: with limits 0 and 1 the middle is also 0, and a reference of 0 is
// reported as the bottom.
ReferenceKind ExtrusionSpec::reference_kind() const {
    if (reference == limits[0]) return ReferenceKind::Bottom;
    if (reference == limits[1]) return ReferenceKind::Top;
    if (reference == middle()) return ReferenceKind::Middle;
    return ReferenceKind::Explicit;
}

int64_t ExtrusionSpec::reference_for(ReferenceKind kind) const {
    switch (kind) {
        case ReferenceKind::Bottom: return limits[0];
        case ReferenceKind::Top: return limits[1];
        case ReferenceKind::Middle: return middle();
        case ReferenceKind::Explicit: break;
    }
    return reference;
}

// Zero at the reference and growing linearly away from it: at 45 degrees with reference 220, the
// offset at z = 0 is 220. Below the reference its sign follows the angle, above it is reversed.
int64_t ExtrusionSpec::sidewall_offset(int64_t z) const {
    // The height difference in integers (doubles only past the 64-bit range).
    int64_t difference = 0;
    const double height = __builtin_sub_overflow(reference, z, &difference) ? double(reference) - double(z)
                                                                           : double(difference);
    const double offset = std::tan(sidewall_angle / 180.0 * std::numbers::pi) * height;
    if (std::isnan(offset)) return 0;
    // llround has no defined result outside the 64-bit range, so large offsets are clamped first;
    // 9.2e18 lies just below 2^63.
    if (offset >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (offset <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return std::llround(offset);
}

bool ExtrusionSpec::check_range(ErrorHandler& error) const {
    const auto within = [](int64_t value) {
        return value >= -EXTRUSION_COORDINATE_LIMIT && value <= EXTRUSION_COORDINATE_LIMIT;
    };
    const char* name = nullptr;
    // The first failure names the parameter. The offset is linear in z, so its extremes are at the
    // limits and testing those two suffices. It comes last because it depends on the other values.
    if (!within(limits[0]) || !within(limits[1])) name = "limits";
    else if (!within(reference)) name = "reference";
    else if (!within(sidewall_offset(limits[0])) || !within(sidewall_offset(limits[1]))) name = "sidewall_angle";
    return !name || error.refuse(ErrorKind::value, "'" + std::string(name) + "' is out of range.");
}

// Falls as the refinement grows: 6 and below give 1 / 1.4 + 1.1, about 1.81, and 20 gives about
// 1.24. From 27.5 on the lower bound of 1.2 holds.
double auto_scale_from_refinement(double refinement) {
    // NaN passes through both bounds.
    const double scale = 1.0 / (0.4 * (6.0 > refinement ? 6.0 : refinement) - 1.0) + 1.1;
    return 1.2 > scale ? 1.2 : scale;
}

// The result is even and at least 2. For 20, x is 1.44, its square 2.07 truncates to 2, and the
// result is 6. The range is tested in doubles because the cast would be undefined beyond it.
std::optional<int32_t> layer_steps_from_refinement(double refinement) {
    const double x = (refinement - 4.0) * 0.09;
    const double squared = std::trunc(x * x);
    if (!(squared >= 0.0 && 2.0 * squared + 2.0 <= double(INT32_MAX))) return std::nullopt;  // NaN included
    return 2 * static_cast<int32_t>(squared) + 2;
}

std::set<Layer> ExtrusionSpec::mask_layers() const {
    std::set<Layer> layers;
    if (mask_spec) mask_spec->collect_layers(layers);
    return layers;
}

bool ExtrusionSpec::operator==(const ExtrusionSpec& other) const {
    // operator== has no error channel: parts that cannot be compared count as unequal.
    ErrorHandler error;
    return equals(other, error);
}

// Properties are not compared. The media come last because only their comparison can report an
// error. The negated angle test makes NaN unequal, except when a spec is compared with itself.
bool ExtrusionSpec::equals(const ExtrusionSpec& other, ErrorHandler& error) const {
    if (this == &other) return true;
    if (limits != other.limits || reference != other.reference) return false;
    if (!(std::fabs(sidewall_angle - other.sidewall_angle) < 1e-16)) return false;
    // Equal pointers, both null included, skip the comparison of contents.
    if (mask_spec != other.mask_spec) {
        if (!mask_spec || !other.mask_spec || !(*mask_spec == *other.mask_spec)) return false;
    }
    return media.equals(other.media, error);
}

std::string ExtrusionSpec::str(bool repr) const {
    std::ostringstream out;
    // Keeps the decimal point and digit grouping independent of the global locale.
    out.imbue(std::locale::classic());
    if (!repr) {
        out << "ExtrusionSpec for range " << from_database(limits[0]) << " to " << from_database(limits[1]);
        return out.str();
    }
    out << "ExtrusionSpec(mask_spec=" << (mask_spec ? mask_spec->str(true) : std::string("None"))
        << ", medium=" << media.str() << ", limits=(" << from_database(limits[0]) << ", "
        << from_database(limits[1]) << "), sidewall_angle=" << sidewall_angle << ", reference=";
    if (const char* name = reference_kind_name(reference_kind())) out << '"' << name << "\")";
    else out << from_database(reference) << ')';
    return out.str();
}

const char* reference_kind_name(ReferenceKind kind) {
    switch (kind) {
        case ReferenceKind::Bottom: return "bottom";
        case ReferenceKind::Top: return "top";
        case ReferenceKind::Middle: return "middle";
        case ReferenceKind::Explicit: break;
    }
    return nullptr;
}

// On failure kind is left untouched. Explicit is not in the list because it has no name:
// reference_kind_name returns null for it, which must not be compared with a string.
bool parse_reference_kind(const std::string& text, ReferenceKind& kind) {
    for (ReferenceKind named : {ReferenceKind::Bottom, ReferenceKind::Top, ReferenceKind::Middle})
        if (text == reference_kind_name(named)) {
            kind = named;
            return true;
        }
    return false;
}

}  // namespace lumo
