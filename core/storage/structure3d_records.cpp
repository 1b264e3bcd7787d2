// Records of solids of any kind: dispatch on the record's type.

#include <nlohmann/json.hpp>

#include "solid/constructive_solid.h"
#include "solid/extruded.h"
#include "solid/polyhedron.h"
#include "storage/json_records.h"
#include "storage/lmx_stream.h"
#include "storage/records.h"

namespace lumo {

namespace {

// Reads and writes solids whose concrete class is known only at run time, by handing each one to
// the record code of its own class. The stream side looks that code up by type id, while the JSON
// side names the three classes directly and passes the depth counter on to constructive solids
// alone. Both readers use the same report for a type that is not a solid and then give null.
void report_not_solid(unsigned type_id, ErrorHandler& error) {
    error.set_error("Expected 3D structure type, found '" + type_name(type_id) + "'.");
}

}  // namespace

std::shared_ptr<Structure3D> Structure3D::read_lmx(LmxStream& stream, ErrorHandler& error) {
    // Only a peek: the id chooses the class whose reader then takes over the stream.
    const uint8_t type_id = stream.peek_type_tag();
    // Tested before the id is used, so that a short stream is reported as such and not as a wrong
    // type.
    if (!stream.input_ok()) {
        error.set_error("Unable to read Structure3D record: truncated or corrupt stream.");
        return nullptr;
    }
    if (!in_family<Structure3D>(type_id)) {
        report_not_solid(type_id, error);
        return nullptr;
    }
    // The family test above is what makes the unchecked cast and the untested lookup result valid.
    // A null from the class's reader stays null through the cast.
    return std::static_pointer_cast<Structure3D>(find_record_functions(type_id)->read_lmx(stream, error));
}

// Gives 0 both for a null solid and for an unknown type; only the second sets an error.
uint64_t write_structure3d_object(LmxStream& stream, const std::shared_ptr<Structure3D>& solid, ErrorHandler& error) {
    if (!solid) return 0;
    if (!in_family<Structure3D>(solid->type_id)) {
        error.set_error("Unrecognized 3D structure type.");
        return 0;
    }
    return find_record_functions(solid->type_id)->write_object(stream, solid, false, error);
}

// A null solid becomes JSON null. The casts are unchecked, so kind must agree with the object's
// real class.
nlohmann::json structure3d_to_json(const std::shared_ptr<Structure3D>& solid, unsigned& depth, ErrorHandler& error) {
    if (!solid) return nullptr;
    switch (solid->kind) {
        case Structure3DKind::Polyhedron: return Polyhedron::to_json(std::static_pointer_cast<Polyhedron>(solid), error);
        case Structure3DKind::Extruded: return Extruded::to_json(std::static_pointer_cast<Extruded>(solid), error);
        case Structure3DKind::ConstructiveSolid:
            return ConstructiveSolid::to_json(std::static_pointer_cast<ConstructiveSolid>(solid), depth, error);
    }
    return nullptr;
}

std::shared_ptr<Structure3D> structure3d_from_json(const nlohmann::json& json, const GeometryContext& context,
                                                   unsigned& depth, ErrorHandler& error) {
    // A missing "type" key throws here instead of going through the error handler.
    const uint8_t type_id = json_type_id(json.at("type"));
    switch (type_id) {
        case PolyhedronType: return Polyhedron::from_json(json, error);
        case ExtrudedType: return Extruded::from_json(json, context, error);
        case ConstructiveSolidType: return ConstructiveSolid::from_json(json, context, depth, error);
        default: report_not_solid(type_id, error); return nullptr;
    }
}

}  // namespace lumo
