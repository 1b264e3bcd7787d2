// Stream and JSON records of circles.

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/json_numbers.h"
#include "base/properties.h"
#include "geometry/circle.h"
#include "storage/json_records.h"
#include "storage/lmx_stream.h"
#include "storage/record_functions.h"
#include "storage/record_helpers.h"

namespace lumo {

namespace {

// Each bit says that one optional field follows the radius in the stream. The values are part of
// the stored format: write_lmx and read_lmx test the same bits, so renumbering one would misread
// records already written.
constexpr uint8_t HAS_INNER_RADIUS = 1, HAS_SECTOR = 2, HAS_ROTATION = 4, HAS_MIN_EVALS = 8;


// Integers (and booleans) clamped to the unsigned 32-bit range, floating-point numbers truncated;
// a negative count means no bound.
uint32_t json_min_evals(const nlohmann::json& value) {
    // The limit is 4294967295, held in 64 bits so that std::min compares the wide value before it
    // is narrowed.
    constexpr uint64_t top = std::numeric_limits<uint32_t>::max();
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_number_unsigned()) return static_cast<uint32_t>(std::min<uint64_t>(value.get<uint64_t>(), top));
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // The negated test also catches NaN, for which each comparison is false; it gives 0 here
        // instead of reaching the cast.
        if (!(d > 0.0)) return 0;
        // Converting a double outside the target range is undefined behaviour, so large values and
        // infinity are clamped before the cast. For example, 7.9 becomes 7 and 1e12 becomes
        // 4294967295.
        return d >= double(top) ? uint32_t(top) : static_cast<uint32_t>(d);
    }
    const int64_t i = value.get<int64_t>();  // raises the library's type error for other kinds
    // A negative value must be turned into 0 before the unsigned cast, which would otherwise wrap
    // it to a huge count: -3 gives 0, 5000000000 gives 4294967295.
    return i < 0 ? 0 : static_cast<uint32_t>(std::min<uint64_t>(uint64_t(i), top));
}

}  // namespace

// Writes the type tag, the flags byte, center and radius, then the optional fields that differ
// from zero. A plain circle thus costs no bytes for its inner radius, sector, rotation or
// evaluation bound.
void Circle::write_lmx(LmxStream& stream, std::string& buffer, const std::shared_ptr<Circle>& circle,
                       ErrorHandler& error) {
    const Circle& c = *circle;
    stream.write_type_tag(buffer, *circle, 0, error);
    uint8_t flags = 0;
    // One nonzero coordinate is enough to store the whole point. Zero is what read_lmx fills in
    // for an absent field, so leaving zeros out loses nothing.
    if (c.inner_radius.x != 0 || c.inner_radius.y != 0) flags |= HAS_INNER_RADIUS;
    if (c.sector.x != 0.0 || c.sector.y != 0.0) flags |= HAS_SECTOR;
    if (c.rotation != 0.0) flags |= HAS_ROTATION;
    if (c.min_evals != 0) flags |= HAS_MIN_EVALS;
    write_byte(buffer, flags);
    write_point(buffer, c.center);
    write_point(buffer, c.radius);
    // The optional fields carry no labels, so their order here must stay the order in which
    // read_lmx takes them.
    if (flags & HAS_INNER_RADIUS) write_point(buffer, c.inner_radius);
    if (flags & HAS_SECTOR) write_double_point(buffer, c.sector);
    if (flags & HAS_ROTATION) write_double(buffer, c.rotation);
    if (flags & HAS_MIN_EVALS) write_varint32(buffer, c.min_evals);
}

// Mirrors write_lmx field by field and returns null on a tag of the wrong kind or a failed read.
std::shared_ptr<Circle> Circle::read_lmx(LmxStream& stream, ErrorHandler& error) {
    std::shared_ptr<Properties> properties;
    if (!stream.read_type_tag(CircleType, 0, properties, error)) return nullptr;
    const uint8_t flags = stream.read_byte();
    // Each field is read in a statement of its own because the order in which function arguments
    // are evaluated is unspecified; reading inside the constructor call could mix up the fields.
    const IntPoint center = stream.read_point();
    const IntPoint radius = stream.read_point();
    const IntPoint inner = (flags & HAS_INNER_RADIUS) ? stream.read_point() : IntPoint{0, 0};
    const DoublePoint sector = (flags & HAS_SECTOR) ? stream.read_double_point() : DoublePoint{0.0, 0.0};
    const double rotation = (flags & HAS_ROTATION) ? stream.read_double() : 0.0;
    const uint32_t min_evals = (flags & HAS_MIN_EVALS) ? stream.read_varint32() : 0;
    // One check after the last read covers all of them. Until it passes, the values above may be
    // meaningless, so no circle is built from them.
    if (!stream.input_ok()) {
        error.set_error("Unable to read Circle record: truncated or corrupt stream.");
        return nullptr;
    }
    // The constructor takes radius, inner radius, then center, while the stream holds center
    // first; swapping two of these points would still compile.
    auto circle = std::make_shared<Circle>(radius, inner, center, sector, rotation, min_evals);
    circle->properties = std::move(properties);
    return circle;
}

// Unlike the stream record, this one writes zero fields too, since from_json requires every member
// except the properties through `at`.
nlohmann::json Circle::to_json(const std::shared_ptr<Circle>& circle) {
    nlohmann::json radius, inner, center, sector;
    point_to_json(radius, circle->radius);
    point_to_json(inner, circle->inner_radius);
    point_to_json(center, circle->center);
    double_point_to_json(sector, circle->sector);
    return {
        {"type", static_cast<int>(circle->type_id)},
        {"type_version", "0.0"},
        {"radius", std::move(radius)},
        {"inner_radius", std::move(inner)},
        {"center", std::move(center)},
        {"sector", std::move(sector)},
        {"rotation", circle->rotation},
        {"min_evals", circle->min_evals},
        {"properties", properties_json(circle->properties)},
    };
}

// A wrong type gives null, while a missing member makes `at` throw the JSON library's exception,
// which is not caught here.
std::shared_ptr<Circle> Circle::from_json(const nlohmann::json& json, ErrorHandler& error) {
    if (!expect_json_type(json, CircleType, error)) return nullptr;
    const IntPoint radius = point_from_json(json.at("radius"));
    const IntPoint inner = point_from_json(json.at("inner_radius"));
    const IntPoint center = point_from_json(json.at("center"));
    const DoublePoint sector = double_point_from_json(json.at("sector"));
    const double rotation = json_double(json.at("rotation"));
    const uint32_t min_evals = json_min_evals(json.at("min_evals"));
    auto circle = std::make_shared<Circle>(radius, inner, center, sector, rotation, min_evals);
    read_json_properties(json, *circle, error);
    return circle;
}

}  // namespace lumo

LUMORA_RECORD_FUNCTIONS(Circle)
