#pragma once

#include "verification/request.h"

namespace lumo {

// Copies the placements the schematic writer recorded into the subcircuit instances of the LVS dump's
// schematic: instance "<k>" of circuit C gets element k of the list recorded for C (names compared without
// regard to ASCII case). Other dumps and instances stay as they are.
void attach_schematic_placements(DumpJson& dump, const DumpJson& schematic_placements);

}  // namespace lumo
