// Stream and JSON records of rectangles.

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/json_numbers.h"
#include "base/properties.h"
#include "geometry/rectangle.h"
#include "storage/json_records.h"
#include "storage/lmx_stream.h"
#include "storage/record_functions.h"
#include "storage/record_helpers.h"

namespace lumo {

// Layout after the type tag: center, size, a flag byte, and the rotation only when the flag is 1.
// An unrotated rectangle thus saves the double; a rotation of -0.0 compares equal to 0.0 and reads
// back as plain 0.0.
void Rectangle::write_lmx(LmxStream& stream, std::string& buffer, const std::shared_ptr<Rectangle>& rectangle,
                          ErrorHandler& error) {
    stream.write_type_tag(buffer, *rectangle, 0, error);
    write_point(buffer, rectangle->center);
    write_point(buffer, rectangle->size);
    const bool rotated = rectangle->rotation != 0.0;
    write_byte(buffer, rotated ? 1 : 0);
    if (rotated) write_double(buffer, rectangle->rotation);
}

std::shared_ptr<Rectangle> Rectangle::read_lmx(LmxStream& stream, ErrorHandler& error) {
    std::shared_ptr<Properties> properties;
    if (!stream.read_type_tag(RectangleType, 0, properties, error)) return nullptr;
    const IntPoint center = stream.read_point();
    const IntPoint size = stream.read_point();
    // The double is present only after a nonzero flag; reading it regardless would take bytes that
    // belong to whatever follows.
    const double rotation = stream.read_byte() != 0 ? stream.read_double() : 0.0;
    if (!stream.input_ok()) {
        error.set_error("Unable to read Rectangle record: truncated or corrupt stream.");
        return nullptr;
    }
    // A stored size of (-4, 6) becomes (4, 6): write_lmx puts out the size as it stands, so the
    // sign is removed on reading.
    auto rectangle = std::make_shared<Rectangle>(center, IntPoint{magnitude(size.x), magnitude(size.y)}, rotation);
    rectangle->properties = std::move(properties);
    return rectangle;
}

nlohmann::json Rectangle::to_json(const std::shared_ptr<Rectangle>& rectangle) {
    // Both start as JSON null, which the first push_back in point_to_json turns into an array.
    nlohmann::json center, size;
    point_to_json(center, rectangle->center);
    point_to_json(size, rectangle->size);
    return {
        {"type", static_cast<int>(rectangle->type_id)},
        {"type_version", "0.0"},
        {"center", std::move(center)},
        {"size", std::move(size)},
        {"rotation", rectangle->rotation},
        {"properties", properties_json(rectangle->properties)},
    };
}

std::shared_ptr<Rectangle> Rectangle::from_json(const nlohmann::json& json, ErrorHandler& error) {
    if (!expect_json_type(json, RectangleType, error)) return nullptr;
    // Missing keys or wrong kinds of value throw from here on; guarded_read reports them as an
    // error of the Rectangle record.
    const IntPoint center = point_from_json(json.at("center"));
    const IntPoint size = point_from_json(json.at("size"));
    const double rotation = json_double(json.at("rotation"));
    // Sizes are never negative, as from every other source.
    auto rectangle = std::make_shared<Rectangle>(center, IntPoint{magnitude(size.x), magnitude(size.y)}, rotation);
    read_json_properties(json, *rectangle, error);
    return rectangle;
}

}  // namespace lumo

LUMORA_RECORD_FUNCTIONS(Rectangle)
