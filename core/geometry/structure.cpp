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

Int128 Structure::area(ErrorHandler& error) const { return to_polygon(error).area(error); }

int64_t Structure::perimeter(ErrorHandler& error) const { return to_polygon(error).perimeter(error); }

IntBox Structure::bounds(ErrorHandler& error) const { return to_polygon(error).bounds(error); }

bool Structure::is_empty(ErrorHandler& error) const {
    const IntBox box = bounds(error);
    if (box.min.x == box.max.x || box.min.y == box.max.y) return true;
    return area(error) == 0;
}

void Structure::translate(const IntPoint& offset, ErrorHandler& error) { transform(offset, 0.0, 1.0, false, error); }

namespace {

// Runs several steps on a copy first, so that the structure changes only when every step keeps it in
// the coordinate range; otherwise the first step's error is reported.
template <class Steps>
void apply_all_or_none(Structure& structure, Steps steps, ErrorHandler& error) {
    const std::shared_ptr<Structure> trial = structure.clone();
    ErrorHandler trial_error;
    if (!steps(*trial, trial_error)) {
        error.set_error(trial_error.message);
        return;
    }
    steps(structure, error);
}

// Each step stops the sequence when it reports an error.
bool moved(Structure& structure, const IntPoint& translation, double rotation, double magnification,
           bool x_reflection, ErrorHandler& error) {
    if (!error.ok()) return false;
    structure.transform(translation, rotation, magnification, x_reflection, error);
    return error.ok();
}

}  // namespace

void Structure::rotate(double rotation, const IntPoint& centre, ErrorHandler& error) {
    if (centre.x == 0 && centre.y == 0) {
        transform(centre, rotation, 1.0, false, error);
        return;
    }
    apply_all_or_none(*this, [&](Structure& s, ErrorHandler& e) {
        return moved(s, negated(centre), 0.0, 1.0, false, e) && moved(s, centre, rotation, 1.0, false, e);
    }, error);
}

void Structure::scale(double factor, const IntPoint& centre, ErrorHandler& error) {
    if (centre.x == 0 && centre.y == 0) {
        transform(centre, 0.0, factor, false, error);
        return;
    }
    apply_all_or_none(*this, [&](Structure& s, ErrorHandler& e) {
        return moved(s, negated(centre), 0.0, 1.0, false, e) && moved(s, centre, 0.0, factor, false, e);
    }, error);
}

void Structure::mirror(const IntPoint& axis_end, const IntPoint& axis_origin, ErrorHandler& error) {
    if (axis_end == axis_origin) return;
    const double dx = double(axis_end.x) - double(axis_origin.x);
    const double dy = double(axis_end.y) - double(axis_origin.y);
    const IntPoint minus_origin = negated(axis_origin);
    // The same steps as translate, rotate about the origin and transform, in one sequence.
    auto translated = [](Structure& s, const IntPoint& offset, ErrorHandler& e) {
        if (!e.ok()) return false;
        s.translate(offset, e);
        return e.ok();
    };
    apply_all_or_none(*this, [&](Structure& s, ErrorHandler& e) {
        if (axis_end.y == axis_origin.y)
            return translated(s, minus_origin, e) && moved(s, axis_origin, 0.0, 1.0, true, e);
        const double angle = axis_end.x == axis_origin.x ? 90.0 : std::atan2(dy, dx) * 180.0 / std::numbers::pi;
        return translated(s, minus_origin, e) && moved(s, {0, 0}, -angle, 1.0, false, e) &&
               moved(s, axis_origin, angle, 1.0, true, e);
    }, error);
}

std::vector<Interval> Structure::slice(int axis, int64_t position, ErrorHandler& error) {
    return to_polygon(error).slice(axis, position, error);
}

bool Structure::operator==(const Structure& other) const {
    if (this == &other) return true;
    return kind == other.kind && equals(other);
}

bool Structure::same_geometry(const Structure& other, ErrorHandler& error) const {
    if (this == &other) return true;
    const bool empty = is_empty(error);
    if (empty != other.is_empty(error)) return false;
    if (empty) return boxes_equal(bounds(error), other.bounds(error));
    const Polygon b = other.to_polygon(error);
    const Polygon a = to_polygon(error);
    ErrorHandler boolean_error;
    const std::vector<Polygon> difference = polygon_pair_boolean(a, b, BOOLEAN_XOR, boolean_error);
    if (boolean_error.level >= 2) {
        error.set_error(boolean_error.message);
        return false;
    }
    return difference.empty();
}

std::shared_ptr<Structure> Structure::copy(const std::shared_ptr<Structure>& structure, DeepCopyMap& map) {
    if (!structure) return nullptr;
    if (auto existing = map.find<Structure>(structure.get())) return existing;
    std::shared_ptr<Structure> result = structure->clone();
    map.record(structure.get(), result);
    return result;
}

}  // namespace lumo
