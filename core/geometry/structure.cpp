#include "geometry/structure.h"

#include <cmath>
#include <limits>
#include <numbers>

#include "base/deep_copy.h"
#include "geometry/boolean.h"
#include "geometry/polygon.h"

namespace lumo {

Structure::Structure(Structure&& other) noexcept : BaseType(other.type_id), kind(other.kind) {
    properties = std::move(other.properties);
}

namespace {

IntPoint negated(const IntPoint& p) {
    constexpr int64_t low = std::numeric_limits<int64_t>::min(), high = std::numeric_limits<int64_t>::max();
    return {p.x == low ? high : -p.x, p.y == low ? high : -p.y};
}

}  // namespace

Int128 Structure::area(const GeometryContext& context, ErrorHandler& error) const { return to_polygon(context, error).area(context, error); }

int64_t Structure::perimeter(const GeometryContext& context, ErrorHandler& error) const { return to_polygon(context, error).perimeter(context, error); }

IntBox Structure::bounds(const GeometryContext& context, ErrorHandler& error) const { return to_polygon(context, error).bounds(context, error); }

bool Structure::is_empty(const GeometryContext& context, ErrorHandler& error) const {
    const IntBox box = bounds(context, error);
    if (box.min.x == box.max.x || box.min.y == box.max.y) return true;
    return area(context, error) == 0;
}

void Structure::translate(const IntPoint& offset, const GeometryContext& context, ErrorHandler& error) { transform(offset, 0.0, 1.0, false, context, error); }

void Structure::rotate(double rotation, const IntPoint& centre, const GeometryContext& context, ErrorHandler& error) {
    if (centre.x != 0 || centre.y != 0) transform(negated(centre), 0.0, 1.0, false, context, error);
    transform(centre, rotation, 1.0, false, context, error);
}

void Structure::scale(double factor, const IntPoint& centre, const GeometryContext& context, ErrorHandler& error) {
    if (centre.x != 0 || centre.y != 0) transform(negated(centre), 0.0, 1.0, false, context, error);
    transform(centre, 0.0, factor, false, context, error);
}

void Structure::mirror(const IntPoint& axis_end, const IntPoint& axis_origin, const GeometryContext& context, ErrorHandler& error) {
    const double dx = double(axis_end.x) - double(axis_origin.x);
    const double dy = double(axis_end.y) - double(axis_origin.y);
    const IntPoint minus_origin = negated(axis_origin);
    if (axis_end == axis_origin) return;
    if (axis_end.y == axis_origin.y) {
        translate(minus_origin, context, error);
        transform(axis_origin, 0.0, 1.0, true, context, error);
    } else if (axis_end.x == axis_origin.x) {
        translate(minus_origin, context, error);
        rotate(-90.0, IntPoint{0, 0}, context, error);
        transform(axis_origin, 90.0, 1.0, true, context, error);
    } else {
        const double angle = std::atan2(dy, dx) * 180.0 / std::numbers::pi;
        translate(minus_origin, context, error);
        rotate(-angle, IntPoint{0, 0}, context, error);
        transform(axis_origin, angle, 1.0, true, context, error);
    }
}

std::vector<Interval> Structure::slice(Axis cut, int64_t position, const GeometryContext& context, ErrorHandler& error) {
    return to_polygon(context, error).slice(cut, position, context, error);
}

bool Structure::operator==(const Structure& other) const {
    if (this == &other) return true;
    return kind == other.kind && equals(other);
}

bool Structure::same_geometry(const Structure& other, const GeometryContext& context, ErrorHandler& error) const {
    if (this == &other) return true;
    const bool empty = is_empty(context, error);
    if (empty != other.is_empty(context, error)) return false;
    if (empty) return boxes_equal(bounds(context, error), other.bounds(context, error));
    const Polygon b = other.to_polygon(context, error);
    const Polygon a = to_polygon(context, error);
    ErrorHandler boolean_error;
    const std::vector<Polygon> difference = polygon_pair_boolean(a, b, BooleanOperation::SymmetricDifference, context, boolean_error);
    if (boolean_error.level >= 2) {
        error.set_error(boolean_error.message);
        return false;
    }
    return difference.empty();
}

std::shared_ptr<Structure> Structure::copy(const std::shared_ptr<Structure>& structure, DeepCopyMap& map,
                                           const GeometryContext& context) {
    if (!structure) return nullptr;
    if (auto existing = map.find<Structure>(structure.get())) return existing;
    std::shared_ptr<Structure> result = structure->clone(context);
    map.record(structure.get(), result);
    return result;
}

}  // namespace lumo
