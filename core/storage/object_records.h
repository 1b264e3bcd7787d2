#pragma once

// Member objects of records whose class is known only at run time (a planar structure of any kind),
// written through the registered record functions of their type.

#include <cstdint>
#include <memory>

#include "base/error_handler.h"

namespace lumo {

class LmxStream;
class Structure;

// The stream offset of the structure's record, written once per object; 0 for none. A kind without
// records reports "Structure type '<name>' is not supported." and gives 0.
uint64_t write_structure_object(LmxStream& stream, const std::shared_ptr<Structure>& structure, ErrorHandler& error);

}  // namespace lumo
