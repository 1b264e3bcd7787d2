/*
 * Turns a run-time type id into its class's function table, with read_lmx as presence test.
 */
#include "storage/records.h"

namespace lumo {

const RecordFunctions* find_record_functions(unsigned type_id) {
    const RecordFunctions* found = nullptr;
    visit_registered(type_id, [&]<class E>() { found = &record_functions<typename E::Class>(); });
    return found && found->read_lmx ? found : nullptr;
}

}  // namespace lumo
