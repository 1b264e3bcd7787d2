#pragma once

// Origin groups of the compact import: one record per distinct element or single placement of a cell,
// identified by its group key (fixed bytes, also hashed into the names of synthetic components).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/properties.h"
#include "base/units.h"
#include "technology/layer.h"

namespace lumo::layout {

// A polygon (ring relative to its origin in compact groups) or a circle (one point: radius, outline
// point count), in database units.
struct GeometryDescription {
    bool is_rectangle = false;
    bool is_circle = false;
    Layer layer;
    std::vector<IntPoint> points;
    std::shared_ptr<Properties> properties;
};

enum class OriginGroupKind : uint8_t { Geometry = 0, Reference = 1 };

struct OriginGroup {
    OriginGroupKind kind = OriginGroupKind::Geometry;
    uint64_t cell = 0;
    GeometryDescription geometry;
    // Reference groups: the placed cell and how it is placed (the properties are geometry.properties).
    std::string name;
    double rotation = 0.0;
    double magnification = 1.0;
    bool x_reflection = false;
    // Origins held in memory (database units for geometry, file units for references).
    std::vector<IntPoint> origins;

    const std::shared_ptr<Properties>& properties() const { return geometry.properties; }
};

// Key bytes appended to `key`.
void append_properties_key(std::string& key, const Properties* properties);
void append_geometry_key(std::string& key, const GeometryDescription& description);
void append_reference_key(std::string& key, const std::string& name, double rotation, double magnification,
                          bool x_reflection, const Properties* properties);
std::string group_key(const OriginGroup& group);

// 64-bit value as 8 bytes, most significant first.
void append_be64(std::string& key, uint64_t value);

// FNV-1a over the bytes with the basis 0x14650fb0739d0383.
uint64_t compact_hash(const std::string& bytes);
// "_LUMORA_COMPACT_" and the hash in 16 lower-case hexadecimal digits.
std::string compact_component_name(const std::string& signature);

// Brings a ring to its normal form: relative to its smallest vertex (by x, then y; the earliest), in the
// lexicographically smaller direction. False (ring unchanged) when a relative coordinate leaves 64 bits.
bool normal_form(std::vector<IntPoint>& ring, IntPoint& reference_vertex);

}  // namespace lumo::layout
