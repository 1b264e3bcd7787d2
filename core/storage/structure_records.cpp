// Stream and JSON records of planar structures of any kind.

#include <nlohmann/json.hpp>

#include "geometry/circle.h"
#include "geometry/polygon.h"
#include "geometry/rectangle.h"
#include "geometry/structure.h"
#include "storage/json_records.h"
#include "storage/lmx_stream.h"

namespace lumo {

namespace {

// Kinds recognised by type id whose classes are not part of this library.
void report_unavailable(unsigned type_id, ErrorHandler& error) {
    error.set_error("Structure type '" + type_name(type_id) + "' is not supported.");
}


}  // namespace

std::shared_ptr<Structure> Structure::read_lmx(LmxStream& stream, ErrorHandler& error) {
    const uint8_t tag = stream.peek_type_tag();
    switch (tag) {
        case RectangleType:
            return Rectangle::read_lmx(stream, error);
        case CircleType:
            return Circle::read_lmx(stream, error);
        case PolygonType:
            return Polygon::read_lmx(stream, error);
        case PathType:
            report_unavailable(tag, error);
            return nullptr;
        default:
            error.set_error("Expected structure type, found '" + type_name(tag) + "'.");
            return nullptr;
    }
}

nlohmann::json Structure::to_json(const std::shared_ptr<Structure>& structure) {
    if (!structure) return nullptr;
    switch (structure->kind) {
        case RectangleKind:
            return Rectangle::to_json(std::static_pointer_cast<Rectangle>(structure));
        case CircleKind:
            return Circle::to_json(std::static_pointer_cast<Circle>(structure));
        case PolygonKind:
            return Polygon::to_json(std::static_pointer_cast<Polygon>(structure));
        default:
            return nullptr;
    }
}

std::shared_ptr<Structure> Structure::from_json(const nlohmann::json& json, ErrorHandler& error) {
    const uint8_t type = json_type_id(json.at("type"));
    switch (type) {
        case RectangleType:
            return Rectangle::from_json(json, error);
        case CircleType:
            return Circle::from_json(json, error);
        case PolygonType:
            return Polygon::from_json(json, error);
        case PathType:
            report_unavailable(type, error);
            return nullptr;
        default:
            error.set_error("Expected structure type, found '" + type_name(type) + "'.");
            return nullptr;
    }
}

}  // namespace lumo
