// Extruded solids as sister-package geometry: boxes, cylinders, one slab per polygon (holes subtracted)
// or, when the sister package refuses the slabs, triangulated solids.

#include <cmath>

#include "bindings/base/config.h"
#include "bindings/base/converters.h"
#include "bindings/base/guard.h"
#include "bindings/base/module_state.h"
#include "bindings/solid/structure3d.h"
#include "bindings/technology/orvix.h"
#include "geometry/boolean.h"
#include "geometry/circle.h"
#include "geometry/rectangle.h"
#include "solid/extruded.h"
#include "solid/ring_tree.h"

namespace lumo::py {

namespace {

using Point3 = std::array<double, 3>;

// Slabs with this many holes or more are built as triangulated solids.
constexpr std::size_t MAX_SLAB_HOLES = 100;

double user(int64_t value) { return from_database(value); }
// One database step is 1e-5 user units, so 250000 gives 2.5. The wide overload takes sums such as
// a size plus two dilations, which could overflow 64 bits before the conversion.
double user(Int128 value) { return static_cast<double>(value) * 1e-5; }

// A face point (u, v) at height w along the axis.
Point3 place(int axis, double w, double u, double v) {
    // The in-plane axes follow the extrusion axis in cyclic order. For axis 1 with w=5, u=1, v=2
    // the result is (2, 5, 1): u lands on z and v on x. The fallback's vertex mapping uses the
    // same order.
    Point3 p{};
    p[axis] = w;
    p[(axis + 1) % 3] = u;
    p[(axis + 2) % 3] = v;
    return p;
}

PyObject* tuple3(const Point3& p) { return Py_BuildValue("(ddd)", p[0], p[1], p[2]); }

// Keyword call of a sister class; the dictionary (built by Py_BuildValue) is stolen.
PyObject* make(PyObject* cls, PyObject* keywords) { return call_orvix_keywords(cls, keywords); }

// Rotation about the axis, then translation to the centre.
PyObject* rotate_and_place(PyObject* geometry, double rotation, int axis, const Point3& centre) {
    // Takes ownership of the geometry and lets null through, so the result of a constructor call
    // can be passed in unchecked. The shape has to be built around the origin: moving it first
    // would make the rotation swing its centre around the axis.
    if (!geometry) return nullptr;
    PyRef owned(geometry);
    PyRef rotated(orvix_rotated(owned.get(), rotation, axis));
    if (!rotated) return nullptr;
    return orvix_translated(rotated.get(), centre);
}

// Errors of a planar conversion as Python exceptions; true when one is set.
bool planar_failed(const ErrorHandler& error) { return raise_errors(error); }

// Here a is the dilation shared by both limits. It is added on each side, hence twice per
// dimension: a size of 200000 with a=50000 becomes 300000, or 3.0 user units. The absolute value
// keeps the height positive when the limits are given in descending order.
PyObject* rectangle_to_orvix_box(const Rectangle& rectangle, const std::array<int64_t, 2>& limits, int64_t a,
                                 int axis) {
    const OrvixApi& api = module_state().orvix;
    const double l0 = user(limits[0]), l1 = user(limits[1]);
    const Point3 centre = place(axis, (l0 + l1) / 2, user(rectangle.center.x), user(rectangle.center.y));
    const Point3 size = place(axis, std::fabs(l1 - l0), user(2 * Int128(a) + rectangle.size.x),
                              user(2 * Int128(a) + rectangle.size.y));
    PyRef size_tuple(tuple3(size));
    if (!size_tuple) return nullptr;
    // Without rotation the box is created directly at its centre, which saves the rotate and
    // translate wrappers.
    if (rectangle.rotation == 0) {
        PyRef centre_tuple(tuple3(centre));
        if (!centre_tuple) return nullptr;
        return make(api.box, Py_BuildValue("{sOsO}", "center", centre_tuple.get(), "size", size_tuple.get()));
    }
    PyObject* box = make(api.box, Py_BuildValue("{s(ddd)sO}", "center", 0.0, 0.0, 0.0, "size", size_tuple.get()));
    return rotate_and_place(box, rectangle.rotation, axis, centre);
}

// The radii apply to the top plane, so callers pass values that already include the dilation at
// the second limit. The class takes a single radius; for an ellipse the v coordinate is scaled by
// r2/r1, so radii 2 and 1 on axis 2 give the factors (1, 0.5, 1).
PyObject* make_orvix_cylinder(const Point3& centre, double r1, double r2, double length, double angle, int axis) {
    const OrvixApi& api = module_state().orvix;
    PyRef centre_tuple(tuple3(centre));
    if (!centre_tuple) return nullptr;
    PyObject* cylinder = make(api.cylinder, Py_BuildValue("{sOsdsdsdsiss}", "center", centre_tuple.get(), "radius", r1,
                                                          "length", length, "sidewall_angle", angle, "axis", axis,
                                                          "reference_plane", "top"));
    if (!cylinder || r2 / r1 == 1.0) return cylinder;
    PyRef owned(cylinder);
    Point3 factors{1.0, 1.0, 1.0};
    factors[(axis + 2) % 3] = r2 / r1;
    return PyObject_CallMethod(owned.get(), "scaled", "ddd", factors[0], factors[1], factors[2]);
}

// Both operands are borrowed: the "O" format takes new references, and the callers still release
// their own.
PyObject* make_orvix_difference(PyObject* a, PyObject* b) {
    return make(module_state().orvix.clip_operation,
                Py_BuildValue("{sOsOss}", "geometry_a", a, "geometry_b", b, "operation", "difference"));
}

// The parameter e is the dilation at the second limit, matching the "top" reference plane of the
// cylinder; the angle then describes how the wall leans away from that plane.
PyObject* circle_to_orvix_cylinder(const Circle& circle, const std::array<int64_t, 2>& limits, int64_t e, double angle,
                                   int axis) {
    const double l0 = user(limits[0]), l1 = user(limits[1]);
    const Point3 centre = place(axis, (l0 + l1) / 2, user(circle.center.x), user(circle.center.y));
    const double length = std::fabs(l1 - l0);
    const bool rotated = circle.rotation != 0;
    // A rotated shape is made at the origin and moved by rotate_and_place at the end; an unrotated
    // one is made at its centre.
    const Point3 at = rotated ? Point3{0.0, 0.0, 0.0} : centre;
    PyObject* solid = make_orvix_cylinder(at, user(Int128(circle.radius.x) + e), user(Int128(circle.radius.y) + e),
                                          length, angle, axis);
    if (!solid) return nullptr;
    // Dilation grows the material, so it widens the outer radius and narrows the hole. With radius
    // 500000, inner radius 200000 and e=50000 the radii are 5.5 and 1.5. The wall of the hole
    // leans the opposite way, hence the negated angle. If a hole radius drops to zero or below,
    // nothing is subtracted.
    if (circle.inner_radius.x > 0) {
        const Int128 ix = Int128(circle.inner_radius.x) - e;
        const Int128 iy = Int128(circle.inner_radius.y) - e;
        if (ix > 0 && iy > 0) {
            // Ownership moves into a PyRef before the inner cylinder is made, so the outer one is
            // released if that step fails.
            PyRef outer(solid);
            PyRef inner(make_orvix_cylinder(at, user(ix), user(iy), length, -angle, axis));
            if (!inner) return nullptr;
            solid = make_orvix_difference(outer.get(), inner.get());
            if (!solid) return nullptr;
        }
    }
    return rotated ? rotate_and_place(solid, circle.rotation, axis, centre) : solid;
}

// Vertices are the undilated ring; the slab class applies the dilation, which refers to the top
// plane like the cylinder radii. Callers therefore pass the dilation of the second limit and let
// the sidewall angle produce the other end.
PyObject* make_orvix_slab(const Ring& ring, int axis, double angle, int64_t l0, int64_t l1, int64_t dilation) {
    PyRef vertices(grid_points_to_array(ring));
    if (!vertices) return nullptr;
    return make(module_state().orvix.complex_poly_slab_base,
                Py_BuildValue("{sisdsss(dd)sdsO}", "axis", axis, "sidewall_angle", angle, "reference_plane", "top",
                              "slab_bounds", double(l0) / 100000.0, double(l1) / 100000.0, "dilation",
                              double(dilation) / 100000.0, "vertices", vertices.get()));
}

// Geometries of the solids between two faces, each vertex (u, v, w) moved by `arrange`; false with the
// Python error when a conversion fails.
template <class Arrange>
bool append_solids(const std::vector<std::shared_ptr<Polyhedron>>& solids, Arrange&& arrange,
                   std::vector<PyRef>& out) {
    for (const auto& solid : solids) {
        // The vertices are rewritten in the solids themselves, so this may be run only once on a
        // given list. On failure, geometries appended earlier remain in the output.
        for (IntPoint3& v : solid->vertices) v = arrange(v);
        PyObject* geometry = polyhedron_to_orvix_geometry(*solid);
        if (!geometry) return false;
        out.emplace_back(geometry);
    }
    return true;
}

std::vector<std::shared_ptr<Polyhedron>> triangulated_solids(const std::vector<Polygon>& lower,
                                                             const std::vector<Polygon>& upper,
                                                             const std::array<int64_t, 2>& limits,
                                                             int64_t offset_difference,
                                                             const std::shared_ptr<Medium>& medium,
                                                             const GeometryContext& context) {
    // The lower face belongs to limits[0] and the upper to limits[1]. Each is triangulated on its
    // own before the walls between them are built, and the vertices come back as (u, v, w), so
    // callers still have to map them to x, y, z.
    const RingTree lower_tree = RingTree::build(lower);
    const RingTree upper_tree = RingTree::build(upper);
    const auto lower_list = lower_tree.triangulate(context);
    const auto upper_list = upper_tree.triangulate(context);
    return solids_between_faces(lower_tree, upper_tree, *lower_list, *upper_list, limits[0], limits[1],
                                offset_difference, medium, context);
}

// The face as one Polygon; false with the Python error.
bool face_polygon(const Extruded& extruded, const GeometryContext& context, Polygon& polygon) {
    // A solid created without its initialiser has no face, so this is tested before the pointer is
    // used.
    if (!extruded.face) {
        PyErr_SetString(PyExc_RuntimeError, "Extruded structure has no face.");
        return false;
    }
    ErrorHandler error;
    polygon = extruded.face->to_polygon(context, error);
    return !planar_failed(error);
}

double taper_angle(const Extruded& extruded) {
    // Equal limits would divide by zero, so a flat solid gets no taper.
    if (extruded.limits[0] == extruded.limits[1]) return 0.0;
    // The angle is positive when the face shrinks towards the second limit: dilations (0, -100000)
    // over limits (0, 100000) give atan(1), or 45 degrees. The subtractions are widened first
    // because the difference of two 64-bit values may not fit in 64 bits.
    return std::atan(static_cast<double>(Int128(extruded.dilations[0]) - extruded.dilations[1]) /
                     static_cast<double>(Int128(extruded.limits[1]) - extruded.limits[0]));
}

// Each polygon of the face takes one of three routes: a plain slab, a slab with its hole slabs
// subtracted, or triangulated solids when it has too many holes. The output is complete only when
// true is returned.
bool extruded_to_polyslabs(const Extruded& extruded, std::vector<PyRef>& out) {
    const GeometryContext context = geometry_context();
    const int axis = static_cast<int>(extruded.axis);
    const double angle = taper_angle(extruded);
    const auto [l0, l1] = extruded.limits;
    const auto [d0, d1] = extruded.dilations;
    Polygon face;
    if (!face_polygon(extruded, context, face)) return false;
    ErrorHandler error;
    // The union with an empty polygon turns the face into a list of polygons, each with its own
    // outline and holes, which is the form the loop needs.
    std::vector<Polygon> polygons = polygon_pair_boolean(face, Polygon(), BooleanOperation::Union, context, error);
    if (planar_failed(error)) return false;
    for (Polygon& p : polygons) {
        // In cyclic order the y axis puts u on z and v on x, while the slab vertices are given in
        // x, z order. The mirrored quarter turn swaps the two coordinates, so (3, 1) becomes (1,
        // 3).
        if (extruded.axis == ExtrusionAxis::Y) {
            ErrorHandler transform_error;
            p.transform({0, 0}, 90.0, 1.0, true, context, transform_error);
            if (planar_failed(transform_error)) return false;
        }
        if (p.holes.empty()) {
            PyObject* slab = make_orvix_slab(p.vertices, axis, angle, l0, l1, d1);
            if (!slab) return false;
            out.emplace_back(slab);
        } else if (p.holes.size() < MAX_SLAB_HOLES) {
            PyRef holes;
            if (p.holes.size() == 1) {
                // A hole shrinks where the material grows, so both its angle and its dilation are
                // negated. One hole is used as it is; several are first joined in a group so that
                // a single subtraction removes them all.
                holes.reset(make_orvix_slab(p.holes[0], axis, -angle, l0, l1, -d1));
            } else {
                PyRef list(list_of(p.holes, [&](const auto& hole) {
                    return make_orvix_slab(hole, axis, -angle, l0, l1, -d1);
                }));
                if (!list) return false;
                holes.reset(make(module_state().orvix.geometry_group, Py_BuildValue("{sO}", "geometries", list.get())));
            }
            if (!holes) return false;
            PyRef outer(make_orvix_slab(p.vertices, axis, angle, l0, l1, d1));
            if (!outer) return false;
            PyObject* clip = make_orvix_difference(outer.get(), holes.get());
            if (!clip) return false;
            out.emplace_back(clip);
        } else {
            ErrorHandler offset_error;
            const std::vector<Polygon> single{p};
            // A zero dilation reuses the polygon and skips the offset, so its vertices stay
            // exactly as they are at that limit.
            const auto lower = d0 != 0 ? offset_polygons(single, d0, false, context, offset_error) : single;
            const auto upper = d1 != 0 ? offset_polygons(single, d1, false, context, offset_error) : single;
            if (planar_failed(offset_error)) return false;
            const auto solids = triangulated_solids(lower, upper, extruded.limits, int64_t(Int128(d1) - d0),
                                                    extruded.medium, context);
            // Between different limits an empty result means the construction failed. With equal
            // limits there is no volume, so an empty list is accepted and adds nothing.
            if (l0 != l1 && solids.empty()) {
                PyErr_SetString(PyExc_RuntimeError, "Error extruding structure with holes.");
                return false;
            }
            // Maps (u, v, w) to x, y, z. For Y the polygon was already swapped above, so its first
            // coordinate is x here; this differs from the mapping in triangulated_fallback, which
            // works on the unswapped face. The swap and this case must change together.
            const auto arrange = [&](const IntPoint3& v) -> IntPoint3 {
                switch (extruded.axis) {
                    case ExtrusionAxis::X: return {v.z, v.x, v.y};
                    case ExtrusionAxis::Y: return {v.x, v.z, v.y};
                    default: return v;
                }
            };
            if (!append_solids(solids, arrange, out)) return false;
        }
    }
    return true;
}

// The sister package's log level, set to "CRITICAL" while slabs are tried and restored on every path
// (an exception set at that point is kept).
class QuietSisterLog {
public:
    QuietSisterLog() {
        // Borrowed from the module state, so it is not released here. A null pointer leaves saved_
        // empty and turns the whole object into a no-op.
        logging_ = module_state().orvix.logging;
        if (!logging_) return;
        saved_.reset(PyObject_GetAttrString(logging_, "level"));
        if (!saved_) {
            clear_expected();
            return;
        }
        PyRef critical(PyUnicode_FromString("CRITICAL"));
        // Failing to lower the level is not fatal, and the conversion goes on with the usual log
        // output.
        if (!critical || PyObject_SetAttrString(logging_, "level", critical.get()) < 0) clear_expected();
    }
    ~QuietSisterLog() {
        if (!saved_) return;
        // Python calls must not start with an exception pending, so the slab error is set aside
        // while the level is restored and put back when this local goes out of scope.
        KeptPythonError kept;
        if (PyObject_SetAttrString(logging_, "level", saved_.get()) < 0) PyErr_Clear();
    }
    QuietSisterLog(const QuietSisterLog&) = delete;
    QuietSisterLog& operator=(const QuietSisterLog&) = delete;

private:
    static void clear_expected() {
        // Only exceptions derived from Exception are dropped. A KeyboardInterrupt stays pending,
        // and try_slabs looks for it right after construction.
        if (PyErr_ExceptionMatches(PyExc_Exception)) PyErr_Clear();
    }
    PyObject* logging_ = nullptr;
    PyRef saved_;
};

// The slabs of the face, or an empty list when the sister package refused them (its error cleared).
// False only for an error that must not be absorbed (an interrupt, memory exhaustion).
bool try_slabs(const Extruded& extruded, std::vector<PyRef>& out, bool& converted) {
    // The level is restored when this function returns, so the triangulated fallback runs with
    // normal logging.
    QuietSisterLog quiet;
    if (PyErr_Occurred()) return false;
    converted = extruded_to_polyslabs(extruded, out);
    if (converted) return true;
    // Some slabs may already have been added before the failure; without this the fallback would
    // add its solids on top of them.
    out.clear();
    // KeyboardInterrupt does not derive from Exception, so it is passed up instead of starting the
    // fallback.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
    PyErr_Clear();
    return true;
}

bool triangulated_fallback(const Extruded& extruded, std::vector<PyRef>& out) {
    const GeometryContext context = geometry_context();
    Polygon face;
    // An error in the face itself, such as a missing one, was cleared by try_slabs; the conversion
    // is repeated here, and this time its exception reaches the caller.
    if (!face_polygon(extruded, context, face)) return false;
    ErrorHandler error;
    const std::vector<Polygon> single{face};
    // The dilated outlines are computed here for both ends, so no sidewall angle is involved and
    // the two faces may differ in shape.
    const auto lower = offset_polygons(single, extruded.dilations[0], false, context, error);
    const auto upper = offset_polygons(single, extruded.dilations[1], false, context, error);
    if (planar_failed(error)) return false;
    // No medium is given, since the vertices and faces are all that is needed from these solids.
    const auto solids = triangulated_solids(lower, upper, extruded.limits,
                                            int64_t(Int128(extruded.dilations[1]) - extruded.dilations[0]), nullptr,
                                            context);
    if (solids.empty()) {
        PyErr_SetString(PyExc_RuntimeError,
                        "Error converting extruded structure to Orvix geometry. You may try changing the default "
                        "tolerance.");
        return false;
    }
    const int axis = static_cast<int>(extruded.axis);
    const auto arrange = [axis](const IntPoint3& v) {
        IntPoint3 p;
        // Writes through pointers indexed by axis to repeat the cyclic order of place. On axis 1
        // the vertex (u, v, w) = (3, 1, 7) becomes (1, 7, 3).
        int64_t* c[3] = {&p.x, &p.y, &p.z};
        *c[axis] = v.z;
        *c[(axis + 1) % 3] = v.x;
        *c[(axis + 2) % 3] = v.y;
        return p;
    };
    return append_solids(solids, arrange, out);
}

}  // namespace

PyObject* extruded_to_orvix_geometry(const Extruded& extruded) {
    const auto [d0, d1] = extruded.dilations;
    const int axis = static_cast<int>(extruded.axis);
    // Equal dilations keep the walls straight, so a box describes the solid exactly. A tapered
    // rectangle goes on to the slabs.
    if (d0 == d1 && extruded.face && extruded.face->kind == RectangleKind)
        return rectangle_to_orvix_box(static_cast<const Rectangle&>(*extruded.face), extruded.limits, d0, axis);
    // Sectors go to the slabs, and so do ellipses with any dilation, because the offset of an
    // ellipse is not an ellipse. Full circles and rings may be dilated or tapered, as an offset
    // circle is still a circle.
    if (extruded.face && extruded.face->kind == CircleKind) {
        const auto& circle = static_cast<const Circle&>(*extruded.face);
        const bool full = circle.sector.x == circle.sector.y;
        const bool circular = circle.radius.x == circle.radius.y && circle.inner_radius.x == circle.inner_radius.y;
        if (full && ((d0 == 0 && d1 == 0) || circular))
            return circle_to_orvix_cylinder(circle, extruded.limits, d1, taper_angle(extruded), axis);
    }
    std::vector<PyRef> geometries;
    bool converted = false;
    if (!try_slabs(extruded, geometries, converted)) return nullptr;
    // Two results are checked separately: a false return from try_slabs is an error to pass on,
    // while a false converted flag only asks for the fallback.
    if (!converted && !triangulated_fallback(extruded, geometries)) return nullptr;
    // A single geometry is returned directly with its reference handed to the caller; several are
    // wrapped in one group.
    if (geometries.size() == 1) return geometries[0].release();
    PyRef list(list_of(geometries, [](const PyRef& geometry) { return Py_NewRef(geometry.get()); }));
    if (!list) return nullptr;
    return make(module_state().orvix.geometry_group, Py_BuildValue("{sO}", "geometries", list.get()));
}

}  // namespace lumo::py
