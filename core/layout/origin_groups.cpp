/*
 * Builds the byte keys that tell origin groups apart, and brings rings to a form in which they can
 * be compared. A group's key takes the geometry or the reference layout, and both end with the
 * properties; small helpers append the numbers, tags and length-prefixed strings to one growing
 * string. Component names are a hash of such bytes, so a change to the order, width or tags of the
 * fields changes names as well. The ring code stands apart and works in place on the points.
 */
#include "layout/origin_groups.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "base/fnv_hash.h"

namespace lumo::layout {

namespace {

void append_byte(std::string& key, uint8_t value) { key.push_back(char(value)); }

// The bit pattern is kept, so no precision is lost, but 0.0 and -0.0 give different keys.
void append_double(std::string& key, double value) { append_be64(key, std::bit_cast<uint64_t>(value)); }

// The length goes first so that neighbouring strings cannot run together: "ab", "c" and "a", "bc"
// give different bytes.
void append_string(std::string& key, const std::string& text) {
    append_be64(key, text.size());
    key.append(text);
}

// The tag byte keeps the integer 1 and the double 1.0 apart. Tags 0 to 2 are taken here; 3 marks a
// list in append_properties_key.
void append_scalar(std::string& key, const PropertyScalar& value) {
    if (const auto* i = std::get_if<int64_t>(&value)) {
        append_byte(key, 0);
        append_be64(key, uint64_t(*i));
    } else if (const auto* d = std::get_if<double>(&value)) {
        append_byte(key, 1);
        append_double(key, *d);
    } else {
        append_byte(key, 2);
        append_string(key, std::get<std::string>(value));
    }
}

}  // namespace

void append_be64(std::string& key, uint64_t value) {
    char bytes[8];
    // Filled from the last byte back: 258 gives six zero bytes, then 1 and 2.
    for (int k = 7; k >= 0; k--) {
        bytes[k] = char(value & 0xff);
        value >>= 8;
    }
    key.append(bytes, 8);
}

void append_properties_key(std::string& key, const Properties* properties) {
    // A null pointer and an empty set give the same key, a single zero count.
    if (!properties || properties->entries.empty()) {
        append_be64(key, 0);
        return;
    }
    // Sorting pointers makes the key independent of the container's own order without copying the
    // lists.
    std::vector<const std::pair<const std::string, PropertyList>*> entries;
    entries.reserve(properties->entries.size());
    for (const auto& entry : properties->entries) entries.push_back(&entry);
    // Bytewise (unsigned) order; a prefix sorts first.
    std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) {
        const std::string &x = a->first, &y = b->first;
        const int c = std::memcmp(x.data(), y.data(), std::min(x.size(), y.size()));
        return c != 0 ? c < 0 : x.size() < y.size();
    });
    append_be64(key, entries.size());
    for (const auto* entry : entries) {
        append_string(key, entry->first);
        append_be64(key, entry->second.size());
        for (const PropertyValue& value : entry->second) {
            if (const auto* list = std::get_if<std::vector<PropertyScalar>>(&value)) {
                append_byte(key, 3);
                append_be64(key, list->size());
                for (const PropertyScalar& element : *list) append_scalar(key, element);
            } else {
                std::visit(
                    [&](const auto& v) {
                        if constexpr (!std::is_same_v<std::decay_t<decltype(v)>, std::vector<PropertyScalar>>)
                            append_scalar(key, PropertyScalar(v));
                    },
                    value);
            }
        }
    }
}

// The first byte is 0 or 1 here and 2 in append_reference_key, so keys of the two kinds cannot be
// equal.
void append_geometry_key(std::string& key, const GeometryDescription& description) {
    append_byte(key, description.is_rectangle ? 1 : 0);
    append_byte(key, description.is_circle ? 1 : 0);
    append_be64(key, description.layer.layer);
    append_be64(key, description.layer.datatype);
    append_be64(key, description.points.size());
    for (const IntPoint& p : description.points) {
        append_be64(key, uint64_t(p.x));
        append_be64(key, uint64_t(p.y));
    }
    append_properties_key(key, description.properties.get());
}

void append_reference_key(std::string& key, const std::string& name, double rotation, double magnification,
                          bool x_reflection, const Properties* properties) {
    append_byte(key, 2);
    append_string(key, name);
    append_double(key, rotation);
    append_double(key, magnification);
    append_byte(key, x_reflection ? 1 : 0);
    append_properties_key(key, properties);
}

// The cell number and the origins stay out of the key, so equal elements of different cells share
// one.
std::string group_key(const OriginGroup& group) {
    std::string key;
    if (group.kind == OriginGroupKind::Geometry)
        append_geometry_key(key, group.geometry);
    else
        append_reference_key(key, group.name, group.rotation, group.magnification, group.x_reflection,
                             group.properties().get());
    return key;
}

uint64_t compact_hash(const std::string& bytes) {
    // FNV-1a from a basis of its own, so that names stay those of earlier files.
    return fnv1a64(bytes.data(), bytes.size(), 0x14650fb0739d0383ull);
}

std::string compact_component_name(const std::string& signature) {
    static const char digits[] = "0123456789abcdef";
    uint64_t hash = compact_hash(signature);
    std::string name = "_LUMORA_COMPACT_0000000000000000";
    // Digits are set from the right and the rest stay 0: a hash of 0x1f ends the name in 001f. A
    // 64-bit hash has at most 16 digits, so the prefix is never reached.
    for (std::size_t k = name.size(); hash != 0; hash >>= 4) name[--k] = digits[hash & 15];
    return name;
}

bool normal_form(std::vector<IntPoint>& ring, IntPoint& reference_vertex) {
    const std::size_t n = ring.size();
    if (n == 0) return false;
    IntPoint* const points = ring.data();
    std::size_t r = 0;
    for (std::size_t k = 1; k < n; k++)
        if (points[k].x < points[r].x || (points[k].x == points[r].x && points[k].y < points[r].y)) r = k;
    const IntPoint base = points[r];
    bool overflow = false;
    // The whole ring is tested before a point moves, which is what leaves it unchanged on failure.
    for (std::size_t k = 0; k < n; k++) {
        int64_t dx, dy;
        overflow |= __builtin_sub_overflow(points[k].x, base.x, &dx) | __builtin_sub_overflow(points[k].y, base.y, &dy);
    }
    if (overflow) return false;
    // Forward k-th point: ring[(r + k) % n]; backward: ring[(r + n - k) % n].
    bool backward = false;
    // Walks both ways from the smallest vertex until the points differ; if they never do, both
    // directions read the same and forward is kept. For (5,5), (1,2), (5,2) the forward neighbour
    // (5,2) wins, giving (0,0), (4,0), (4,3).
    for (std::size_t k = 1, f = r, b = r; k < n; k++) {
        f = f + 1 == n ? 0 : f + 1;
        b = b == 0 ? n - 1 : b - 1;
        if (points[f].x != points[b].x || points[f].y != points[b].y) {
            backward = points[b].x < points[f].x || (points[b].x == points[f].x && points[b].y < points[f].y);
            break;
        }
    }
    // Two partial reversals do this in place: with n = 4 and r = 1, p0 p1 p2 p3 becomes p1 p0 p3
    // p2.
    if (backward) {
        // ring[r], ring[r - 1], ..., ring[0], ring[n - 1], ..., ring[r + 1].
        std::reverse(points, points + r + 1);
        std::reverse(points + r + 1, points + n);
    } else if (r != 0) {
        std::rotate(points, points + r, points + n);
    }
    for (std::size_t k = 0; k < n; k++) points[k] = {points[k].x - base.x, points[k].y - base.y};
    reference_vertex = base;
    return true;
}

}  // namespace lumo::layout
