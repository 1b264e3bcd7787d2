/*
 * Lays out repetition arrays and turns an arrayed reference into single references, besides
 * constructing, moving, comparing and printing references. Element offsets come from the
 * repetition, and element_origin adds them to the reference's origin, so get_repetition and
 * get_repetition_element place an element in the same way. Sums and products of coordinates are
 * formed in 128 bits and clamped, so a far element sticks at the edge of the 64-bit range instead
 * of wrapping around. Comparison descends into components with one shared ComponentComparison. The
 * component is held by shared pointer, so expanding an array does not duplicate it.
 */
#include "design/reference.h"

#include <cmath>
#include <new>
#include <sstream>

#include "base/number_format.h"
#include "design/component.h"
#include "design/element_origin.h"
#include "design/update_kwargs.h"
#include "geometry/exact.h"
#include "geometry/transform.h"

namespace lumo {

namespace {

// steps * spacing, clamped to the coordinate range (`overflow` set when it is).
int64_t clamped_product(uint32_t steps, int64_t spacing, bool& overflow) {
    // A 32-bit count times a 64-bit spacing needs at most 96 bits, so the product is exact before
    // it is clamped.
    return clamp_to_int64(Int128(steps) * spacing, overflow);
}

}  // namespace

// Elements run along a row first: with 3 columns and 2 rows, index 4 gives column 4 % 3 = 1 and
// row 4 / 3 = 1, so the offset is (spacing.x, spacing.y). An array with zero columns or rows has
// no valid index and takes the error path.
IntPoint Repetition::offset(uint64_t index, ErrorHandler& error) const {
    if (columns != 0 && rows != 0 && index < count()) {
        bool overflow = false;
        // Both casts keep the value, since the column is below columns and the row below rows,
        // which are 32-bit themselves.
        return {clamped_product(uint32_t(index % columns), spacing.x, overflow),
                clamped_product(uint32_t(index / columns), spacing.y, overflow)};
    }
    error.set_error("Index larger than the maximum repetition index");
    return {0, 0};
}

std::vector<IntPoint> Repetition::offsets() const {
    std::vector<IntPoint> result;
    // Without this test, reserve would throw std::length_error for an oversized array; callers see
    // std::bad_alloc instead.
    if (count() > result.max_size()) throw std::bad_alloc();
    result.reserve(count());
    bool overflow = false;
    // Rows must be the outer loop so that position i in the result is the element that offset(i)
    // describes.
    for (uint32_t row = 0; row < rows; row++)
        for (uint32_t column = 0; column < columns; column++)
            result.push_back({clamped_product(column, spacing.x, overflow), clamped_product(row, spacing.y, overflow)});
    return result;
}

std::vector<IntPoint> Repetition::corner_offsets() const {
    // This must come before the subtractions below, because columns - 1 on an unsigned zero would
    // wrap to 4294967295.
    if (columns == 0 || rows == 0) return {};
    bool overflow = false;
    const int64_t last_x = clamped_product(columns - 1, spacing.x, overflow);
    const int64_t last_y = clamped_product(rows - 1, spacing.y, overflow);
    // A single row or column has coinciding corners, so these cases return each corner once. For
    // 3x1 with spacing.x 10 the result is (0, 0) and (20, 0).
    if (columns == 1 && rows == 1) return {{0, 0}};
    if (columns == 1) return {{0, 0}, {0, last_y}};
    if (rows == 1) return {{0, 0}, {last_x, 0}};
    return {{0, 0}, {0, last_y}, {last_x, 0}, {last_x, last_y}};
}

std::string Repetition::str(bool repr) const {
    std::ostringstream out;
    if (repr) {
        out << "Repetition(columns=" << columns << ", rows=" << rows << ", spacing=";
        write_vector2(out, {from_database(spacing.x), from_database(spacing.y)});
        out << ')';
    } else {
        out << columns << 'x' << rows << " repetition";
    }
    return out.str();
}

Reference::Reference(std::shared_ptr<Component> reference_component, const IntPoint& reference_origin,
                     double reference_rotation, double reference_scaling, bool reference_x_reflection)
    : BaseType(ReferenceType),
      component(std::move(reference_component)),
      origin(reference_origin),
      rotation(reference_rotation),
      scaling(reference_scaling),
      x_reflection(reference_x_reflection) {}

Reference::Reference(std::shared_ptr<Component> reference_component, const IntPoint& reference_origin,
                     double reference_rotation, double reference_scaling, bool reference_x_reflection,
                     const Repetition& reference_repetition)
    : BaseType(ReferenceType),
      component(std::move(reference_component)),
      origin(reference_origin),
      rotation(reference_rotation),
      scaling(reference_scaling),
      x_reflection(reference_x_reflection),
      repetition(reference_repetition) {}

// Rotation, scaling and reflection keep their member defaults: 0 degrees, factor 1, not mirrored.
Reference::Reference(std::shared_ptr<Component> reference_component, const IntPoint& reference_origin,
                     const Repetition& reference_repetition)
    : BaseType(ReferenceType),
      component(std::move(reference_component)),
      origin(reference_origin),
      repetition(reference_repetition) {}

Reference::Reference(Reference&& other) noexcept
    : BaseType(ReferenceType),
      component(std::move(other.component)),
      origin(other.origin),
      rotation(other.rotation),
      scaling(other.scaling),
      x_reflection(other.x_reflection),
      repetition(other.repetition),
      update_kwargs(std::move(other.update_kwargs)) {
    // The base part starts out fresh and is then exchanged, so the new object takes over the
    // source's identity and the source is left with the fresh base.
    BaseType::swap(other);
}

Reference& Reference::operator=(Reference&& other) noexcept {
    // Self-assignment has to stop here, since moving the shared pointers onto themselves is not
    // guaranteed to keep them.
    if (this == &other) return *this;
    // The source receives this object's former base part, while its component and update arguments
    // are moved away and become null. Its placement values stay as they were.
    BaseType::swap(other);
    component = std::move(other.component);
    origin = other.origin;
    rotation = other.rotation;
    scaling = other.scaling;
    x_reflection = other.x_reflection;
    repetition = other.repetition;
    update_kwargs = std::move(other.update_kwargs);
    return *this;
}

Reference::~Reference() = default;

// Appends to `out` without clearing it, so one vector can collect the elements of several
// references. The new references have the default 1x1 repetition.
void Reference::get_repetition(std::vector<Reference>& out) const {
    uint64_t index = 0;
    for (const IntPoint& offset : repetition.offsets()) {
        out.emplace_back(component, element_origin(*this, offset), rotation, scaling, x_reflection);
        // The counter advances only when there are update arguments, but that condition is the
        // same throughout the loop, so it equals the element index whenever it is used.
        if (update_kwargs) out.back().update_kwargs = update_kwargs->for_instance(index++);
    }
}

std::vector<Reference> Reference::get_repetition() const {
    std::vector<Reference> result;
    if (repetition.count() > result.max_size()) throw std::bad_alloc();
    result.reserve(repetition.count());
    get_repetition(result);
    return result;
}

Reference Reference::get_repetition_element(uint64_t index, ErrorHandler& error) const {
    // For a bad index the offset is (0, 0), so the result sits at the reference's own origin;
    // callers must look at `error` to tell this from element 0.
    Reference element(component, element_origin(*this, repetition.offset(index, error)), rotation, scaling,
                      x_reflection);
    if (update_kwargs) element.update_kwargs = update_kwargs->for_instance(index);
    return element;
}

// The sum is taken in 128 bits before clamping: an origin at the largest int64_t with an offset of
// 10 stays at the largest value.
IntPoint element_origin(const Reference& reference, const IntPoint& offset) {
    bool overflow = false;
    return {clamp_to_int64(Int128(reference.origin.x) + offset.x, overflow),
            clamp_to_int64(Int128(reference.origin.y) + offset.y, overflow)};
}

std::string Reference::component_name() const { return component ? component->name : std::string(); }

bool Reference::is_empty() const { return !component || component->is_empty(); }

bool Reference::operator==(const Reference& other) const {
    // One comparison object lives for the whole call and is handed down through the nested
    // component comparisons.
    ComponentComparison comparison;
    return equals(other, comparison);
}

bool Reference::equals(const Reference& other, ComponentComparison& comparison) const {
    if (this == &other) return true;
    if (origin != other.origin) return false;
    // The negated `<` makes a NaN scaling compare unequal; `>=` would let it through. The
    // inexpensive placement tests come before the component comparison, which may have to look at
    // contents.
    if (x_reflection != other.x_reflection || !(std::fabs(scaling - other.scaling) < 1e-16) ||
        repetition.columns != other.repetition.columns || repetition.rows != other.repetition.rows ||
        repetition.spacing != other.repetition.spacing)
        return false;
    if (!equal_modulo(rotation, other.rotation, 360.0)) return false;
    // The same pointer, or null on both sides, passes at once. With only one component present the
    // references differ, and contents are compared only when both exist.
    if (component != other.component && !(component && other.component && component->equals(*other.component, comparison)))
        return false;
    // Equal pointers cover the case where neither side has update arguments. After that, a null
    // pointer on this side means a difference.
    if (update_kwargs == other.update_kwargs) return true;
    return update_kwargs && update_kwargs->equals(other.update_kwargs);
}

std::string Reference::str(bool repr) const {
    std::ostringstream out;
    const DoublePoint user_origin{from_database(origin.x), from_database(origin.y)};
    if (repr) {
        out << "Reference(component=\"" << component_name() << "\", origin=";
        write_vector2(out, user_origin);
        out << ", rotation=" << rotation << ", scaling=" << scaling
            << ", x_reflection=" << (x_reflection ? "True" : "False") << ", repetition=" << repetition.str(true)
            << ')';
    } else {
        out << "Reference to \"" << component_name() << "\" at ";
        write_vector2(out, user_origin);
        // The test is against 1, not above 1, so an empty array is also mentioned, for example as
        // "0x2 repetition".
        if (repetition.count() != 1) out << " in a " << repetition.str(false);
    }
    return out.str();
}

std::shared_ptr<Reference> make_reference(std::shared_ptr<Component> component) {
    return std::make_shared<Reference>(std::move(component), IntPoint{0, 0}, 0.0, 1.0, false);
}

}  // namespace lumo
