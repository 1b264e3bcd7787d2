/*
 * Writes a structure of any kind through the record functions found for its run-time type.
 */
#include "storage/object_records.h"

#include "geometry/structure.h"
#include "storage/lmx_stream.h"
#include "storage/records.h"

namespace lumo {

uint64_t write_structure_object(LmxStream& stream, const std::shared_ptr<Structure>& structure, ErrorHandler& error) {
    if (!structure) return 0;
    // The family test comes first, so an id outside the structure family gets the same error as a
    // kind without records.
    const RecordFunctions* functions =
        in_family<Structure>(structure->type_id) ? find_record_functions(structure->type_id) : nullptr;
    if (!functions) {
        error.set_error("Structure type '" + type_name(structure->type_id) + "' is not supported.");
        return 0;
    }
    return functions->write_object(stream, structure, false, error);
}

}  // namespace lumo
