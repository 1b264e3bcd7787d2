#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "solid/structure3d.h"

namespace lumo {

using Triangle = std::array<uint64_t, 3>;

// The closed-mesh test of a triangle list: an even number of triangles, and every edge used by exactly two
// triangles, once in each direction. Vertex positions, index ranges and intersections are not examined;
// an empty list is closed.
bool triangles_closed(const std::vector<Triangle>& triangles);

// A solid given by its boundary: triangles over a list of vertices (database units). The order of a
// triangle's indices gives its outward normal (counter-clockwise seen from outside). Indices are not
// checked against the vertex list, and unused or repeated vertices are allowed.
class Polyhedron : public Structure3D {
public:
    std::vector<IntPoint3> vertices;
    std::vector<Triangle> triangles;

    explicit Polyhedron(std::shared_ptr<Medium> solid_medium)
        : Structure3D(PolyhedronType, Structure3DKind::Polyhedron, std::move(solid_medium)) {}
    Polyhedron(std::vector<IntPoint3> mesh_vertices, std::vector<Triangle> mesh_triangles,
               std::shared_ptr<Medium> solid_medium)
        : Structure3D(PolyhedronType, Structure3DKind::Polyhedron, std::move(solid_medium)),
          vertices(std::move(mesh_vertices)),
          triangles(std::move(mesh_triangles)) {}
    Polyhedron(const Polyhedron& other) = default;
    ~Polyhedron() override = default;

    // The closed-mesh test of the triangles (triangles_closed).
    bool is_valid() const { return triangles_closed(triangles); }

    // Same object, or equal media and identical lists; false, with the error reported, when the media
    // cannot be compared.
    bool equals(const Polyhedron& other, ErrorHandler& error) const;
    // As equals(), a failure counting as unequal.
    bool operator==(const Polyhedron& other) const;
    bool operator!=(const Polyhedron& other) const { return !(*this == other); }

    // ASCII PLY (vertices in user units, "%g" of six significant digits; LF line ends). An empty path
    // writes "polyhedron_<address as 16 upper-case hex digits>.ply" in the working directory. The file is
    // replaced only when it is written completely; false when it cannot be written.
    bool write_ply(const std::string& path) const;
    // The file name write_ply uses for an empty path.
    std::string default_ply_name() const;
    // The PLY text (for tests and callers that write elsewhere).
    std::string ply_text() const;

    std::shared_ptr<Structure3D> copy_at(bool deep, DeepCopyMap& map, const GeometryContext& context,
                                         unsigned& depth, ErrorHandler& error) const override;
    IntBox3 bounds_at(const GeometryContext& context, unsigned& depth, ErrorHandler& error) const override;
    void write_text(std::string& out, bool repr, unsigned& depth) const override;

    static void write_lmx(LmxStream& stream, std::string& buffer, const std::shared_ptr<Polyhedron>& polyhedron,
                          ErrorHandler& error);
    static std::shared_ptr<Polyhedron> read_lmx(LmxStream& stream, ErrorHandler& error);
    static nlohmann::json to_json(const std::shared_ptr<Polyhedron>& polyhedron, ErrorHandler& error);
    static std::shared_ptr<Polyhedron> from_json(const nlohmann::json& json, ErrorHandler& error);
};

}  // namespace lumo
