// Stream and JSON records of polygons.

#include <limits>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/properties.h"
#include "geometry/polygon.h"
#include "storage/json_records.h"
#include "storage/lmx_stream.h"
#include "storage/record_functions.h"
#include "storage/record_helpers.h"

namespace lumo {

// Saves polygons to the binary stream and to JSON and rebuilds them from either. Both forms hold
// the outer ring and then the holes, and the stream reader has to take the fields in exactly the
// order in which the writer appended them. Rings go out to JSON as flat coordinate lists, while
// input may also be a list of pairs. A truncated stream gives a null polygon with the error set; a
// missing JSON key surfaces as an exception of the JSON library.
void Polygon::write_lmx(LmxStream& stream, std::string& buffer, const std::shared_ptr<Polygon>& polygon,
                        ErrorHandler& error) {
    stream.write_type_tag(buffer, *polygon, 0, error);
    write_points(buffer, polygon->vertices);
    write_varint64(buffer, polygon->holes.size());
    for (const auto& hole : polygon->holes) write_points(buffer, hole);
}

std::shared_ptr<Polygon> Polygon::read_lmx(LmxStream& stream, ErrorHandler& error) {
    std::shared_ptr<Properties> properties;
    if (!stream.read_type_tag(PolygonType, 0, properties, error)) return nullptr;
    Ring outer = stream.read_points();
    const uint64_t count = stream.read_varint64();
    std::vector<Ring> holes;
    // The stream state is tested on every pass, so a corrupt count of 2^40 ends the loop once the
    // input runs out instead of adding rings up to that count.
    for (uint64_t i = 0; i < count && stream.input_ok(); i++) holes.push_back(stream.read_points());
    if (!stream.input_ok()) {
        error.set_error("Unable to read Polygon record: truncated or corrupt stream.");
        return nullptr;
    }
    auto polygon = std::make_shared<Polygon>(std::move(outer), std::move(holes), stream.geometry);
    polygon->properties = std::move(properties);
    return polygon;
}

nlohmann::json points_to_json(const Ring& points) {
    nlohmann::json result = nlohmann::json::array();
    for (const auto& p : points) {
        result.push_back(p.x);
        result.push_back(p.y);
    }
    return result;
}

// The first element alone decides the layout: [[0,0],[10,0]] and [0,0,10,0] give the same two
// points. A value that is not an array, or is empty, gives an empty ring.
Ring points_from_json(const nlohmann::json& value) {
    Ring result;
    if (!value.is_array() || value.empty()) return result;
    if (value[0].is_array()) {
        result.reserve(value.size());
        for (const auto& point : value) result.push_back({json_int64(point.at(0)), json_int64(point.at(1))});
        return result;
    }
    // Integer division drops an unpaired last number: five values give two points.
    const std::size_t count = value.size() / 2;
    result.reserve(count);
    for (std::size_t i = 0; i < count; i++)
        result.push_back({json_int64(value[2 * i]), json_int64(value[2 * i + 1])});
    return result;
}

nlohmann::json Polygon::to_json(const std::shared_ptr<Polygon>& polygon) {
    nlohmann::json holes = nlohmann::json::array();
    for (const auto& hole : polygon->holes) holes.push_back(points_to_json(hole));
    return {
        {"type", static_cast<int>(polygon->type_id)},
        {"type_version", "0.0"},
        {"vertices", points_to_json(polygon->vertices)},
        {"holes", std::move(holes)},
        {"properties", properties_json(polygon->properties)},
    };
}

std::shared_ptr<Polygon> Polygon::from_json(const nlohmann::json& json, const GeometryContext& context,
                                            ErrorHandler& error) {
    if (!expect_json_type(json, PolygonType, error)) return nullptr;
    Ring outer = points_from_json(json.at("vertices"));
    std::vector<Ring> holes;
    const nlohmann::json& hole_list = json.at("holes");
    // Iterating a JSON null would add no holes and iterating an object would walk its values, so
    // the type is checked before the loop.
    if (!hole_list.is_array()) hole_list.get<nlohmann::json::array_t>();  // raises the library's type error
    for (const auto& hole : hole_list) holes.push_back(points_from_json(hole));
    auto polygon = std::make_shared<Polygon>(std::move(outer), std::move(holes), context);
    read_json_properties(json, *polygon, error);
    return polygon;
}

}  // namespace lumo

LUMORA_RECORD_FUNCTIONS(Polygon)
