// Records of version-6 files for solids: polyhedra, extruded faces and constructive solids.

#include "base/properties.h"
#include "geometry/structure.h"
#include "solid/constructive_solid.h"
#include "solid/extruded.h"
#include "solid/polyhedron.h"
#include "storage/lmx6_stream.h"

namespace lumo {

namespace {

// The last operation code (symmetric difference) and extrusion axis (z).
constexpr uint8_t LAST_OPERATION = uint8_t(SolidOperation::SymmetricDifference);
constexpr uint8_t LAST_AXIS = uint8_t(ExtrusionAxis::Z);
// Triangle indices are sums modulo 2^63.
constexpr uint64_t INDEX_MASK = (uint64_t(1) << 63) - 1;

}  // namespace

std::shared_ptr<Polyhedron> read_lmx6_polyhedron(Lmx6Stream& stream, std::shared_ptr<Medium> medium, ErrorHandler&) {
    if (stream.read_flag()) {
        stream.mark_absent();
        return nullptr;
    }
    // Vertices and index triples are stored as steps from the one before (each index on its own), each
    // vertex and each triple in at least three bytes. Coordinate sums wrap as the current format's do.
    const uint64_t vertex_count = stream.read_count(3);
    std::vector<IntPoint3> vertices;
    vertices.reserve(vertex_count);
    uint64_t x = 0, y = 0, z = 0;
    for (uint64_t i = 0; i < vertex_count && stream.input_ok(); i++) {
        x += static_cast<uint64_t>(stream.read_svarint());
        y += static_cast<uint64_t>(stream.read_svarint());
        z += static_cast<uint64_t>(stream.read_svarint());
        vertices.push_back({int64_t(x), int64_t(y), int64_t(z)});
    }
    const uint64_t triangle_count = stream.read_count(3);
    std::vector<Triangle> triangles;
    triangles.reserve(triangle_count);
    // Index steps are unsigned, and an unsigned value keeps 63 bits: a step to a smaller index, written
    // wrapped, reads as 2^63 minus the difference. Sums are kept modulo 2^63, which gives the stored index
    // both ways.
    Triangle triangle{0, 0, 0};
    for (uint64_t i = 0; i < triangle_count && stream.input_ok(); i++) {
        for (uint64_t& index : triangle) index = (index + stream.read_varint()) & INDEX_MASK;
        triangles.push_back(triangle);
    }
    if (!stream.input_ok()) return nullptr;
    auto polyhedron = std::make_shared<Polyhedron>(std::move(vertices), std::move(triangles), std::move(medium));
    read_lmx6_properties(*polyhedron, stream);
    return polyhedron;
}

std::shared_ptr<Extruded> read_lmx6_extruded(Lmx6Stream& stream, std::shared_ptr<Medium> medium, ErrorHandler& error) {
    const uint8_t flags = stream.read_byte();
    if (!stream.input_ok()) return nullptr;
    auto face = stream.read<Structure>(Lmx6Type::Structure, error);
    if (!face) return nullptr;
    const IntPoint limits = stream.read_vector2();
    const IntPoint dilations = (flags & 1) ? stream.read_vector2() : IntPoint{0, 0};
    const uint8_t axis = stream.read_byte();
    if (!stream.input_ok()) return nullptr;
    if (axis > LAST_AXIS) {
        error.set_error(LMX6_INVALID_VALUE);
        return nullptr;
    }
    auto extruded = std::make_shared<Extruded>(std::move(face), std::array<int64_t, 2>{limits.x, limits.y},
                                               std::array<int64_t, 2>{dilations.x, dilations.y}, ExtrusionAxis(axis),
                                               std::move(medium));
    read_lmx6_properties(*extruded, stream);
    return extruded;
}

std::shared_ptr<ConstructiveSolid> read_lmx6_constructive_solid(Lmx6Stream& stream, std::shared_ptr<Medium> medium,
                                                                ErrorHandler& error) {
    if (stream.read_flag()) {
        stream.mark_absent();
        return nullptr;
    }
    // Operands are read through the stream's references, which bound their nesting and refuse cycles; an
    // operand that gives no solid (absent or failed) leaves no solid to build.
    Structure3DSet operands[2];
    for (Structure3DSet& set : operands) {
        const uint64_t count = stream.read_count(1);
        for (uint64_t i = 0; i < count && stream.input_ok(); i++) {
            auto member = stream.read<Structure3D>(Lmx6Type::Structure3D, error);
            if (!member) return nullptr;
            set.insert(member);
        }
    }
    const uint8_t operation = stream.read_byte();
    if (!stream.input_ok()) return nullptr;
    if (operation > LAST_OPERATION) {
        error.set_error(LMX6_INVALID_VALUE);
        return nullptr;
    }
    auto solid = std::make_shared<ConstructiveSolid>(std::move(operands[0]), std::move(operands[1]),
                                                     SolidOperation(operation), std::move(medium));
    read_lmx6_properties(*solid, stream);
    return solid;
}

std::shared_ptr<Structure3D> read_lmx6_structure3d(Lmx6Stream& stream, ErrorHandler& error) {
    // The medium is resolved before the kind is looked at.
    const uint8_t kind = stream.read_byte();
    if (!stream.input_ok()) return nullptr;
    auto medium = stream.read<Medium>(Lmx6Type::Medium, error);
    if (!medium) return nullptr;
    switch (kind) {
        case uint8_t(Structure3DKind::Polyhedron): return read_lmx6_polyhedron(stream, std::move(medium), error);
        case uint8_t(Structure3DKind::Extruded): return read_lmx6_extruded(stream, std::move(medium), error);
        case uint8_t(Structure3DKind::ConstructiveSolid):
            return read_lmx6_constructive_solid(stream, std::move(medium), error);
        default: break;
    }
    error.set_error("Unexpected structure3d type: invalid or currupted file.");
    return nullptr;
}

}  // namespace lumo
