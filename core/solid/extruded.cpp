/*
 * Compares, copies, measures and prints a face swept along one axis. The face is held by shared
 * pointer, so equality looks through the pointer and a deep copy has to replace it. Bounds are
 * found in the plane of the face first and then placed on the three coordinates by the axis
 * number.
 */
#include "solid/extruded.h"

#include <algorithm>
#include <sstream>

#include "base/deep_copy.h"
#include "base/number_format.h"
#include "geometry/boolean.h"
#include "geometry/polygon.h"

namespace lumo {

std::string axis_to_string(ExtrusionAxis axis) {
    switch (axis) {
        case ExtrusionAxis::X: return "x";
        case ExtrusionAxis::Y: return "y";
        case ExtrusionAxis::Z: return "z";
    }
    return std::string();
}

bool Extruded::operator==(const Extruded& other) const {
    // operator== has no error channel: parts that cannot be compared count as unequal.
    ErrorHandler error;
    return equals(other, error);
}

bool Extruded::equals(const Extruded& other, ErrorHandler& error) const {
    if (this == &other) return true;
    if (!media_equal(medium, other.medium, error)) return false;
    // Equal pointers, two null ones included, pass without a comparison; a null face against a
    // real one is unequal, which also keeps the dereference away from null.
    if (face != other.face && (!face || !other.face || !(*face == *other.face))) return false;
    return limits == other.limits && dilations == other.dilations && axis == other.axis;
}

std::shared_ptr<Structure3D> Extruded::copy_at(bool deep, DeepCopyMap& map, const GeometryContext& context,
                                               unsigned&, ErrorHandler&) const {
    if (auto existing = map.find<Structure3D>(this)) return existing;
    // The copy constructor shares the face; a deep copy then puts a copy of it in its place, made
    // through the same map that records this solid.
    auto result = std::make_shared<Extruded>(*this);
    if (deep) result->face = Structure::copy(face, map, context);
    map.record(this, result);
    return result;
}

IntBox3 Extruded::bounds_at(const GeometryContext& context, unsigned&, ErrorHandler& error) const {
    const int a = static_cast<int>(axis);
    if (a < 0 || a > 2) {
        error.set_error("Unrecognized extrusion axis.");
        return IntBox3::empty();
    }
    IntBox planar = IntBox::empty();
    if (face) {
        // Dilations of -300 and 200 measure the face grown by 200; with -300 and 0 the face's
        // plain bounds are enough.
        const int64_t dilation = std::max(dilations[0], dilations[1]);
        if (dilation == 0) {
            planar = face->bounds(context, error);
        } else {
            const std::vector<Polygon> grown =
                offset_polygons({face->to_polygon(context, error)}, dilation, false, context, error);
            for (const Polygon& polygon : grown) planar.merge(polygon.bounds(context, error));
        }
    }
    IntBox3 box;
    // Writes one coordinate's range, picked by number. For axis Y (1) the sorted limits land on y,
    // the planar x range on (1 + 1) % 3 = 2, which is z, and the planar y range on (1 + 2) % 3 =
    // 0, which is x.
    auto set = [&](int coordinate, int64_t low, int64_t high) {
        int64_t IntPoint3::*member = coordinate == 0 ? &IntPoint3::x : coordinate == 1 ? &IntPoint3::y : &IntPoint3::z;
        box.min.*member = low;
        box.max.*member = high;
    };
    set(a, std::min(limits[0], limits[1]), std::max(limits[0], limits[1]));
    set((a + 1) % 3, planar.min.x, planar.max.x);
    set((a + 2) % 3, planar.min.y, planar.max.y);
    return box;
}

void Extruded::write_text(std::string& out, bool repr, unsigned&) const {
    std::ostringstream text;
    const std::string letter = axis_to_string(axis);
    if (repr) {
        text << "Extruded(face=" << (face ? face->str(true) : std::string("None")) << ", limits=";
        write_vector2(text, {double(limits[0]) * 1e-5, double(limits[1]) * 1e-5});
        text << ", dilations=";
        write_vector2(text, {double(dilations[0]) * 1e-5, double(dilations[1]) * 1e-5});
        text << ", axis=" << letter << ", medium=";
        // The medium is appended straight to out, so the buffered text must go there first.
        out += text.str();
        write_medium_text(out, medium);
        out += ')';
        return;
    }
    text << "Extruded " << (face ? face->str(false) : std::string("None")) << ", with " << letter << " between "
         << double(limits[0]) / double(DATABASE_UNIT) << " and " << double(limits[1]) / double(DATABASE_UNIT);
    out += text.str();
}

}  // namespace lumo
