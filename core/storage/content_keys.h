#pragma once

// Content keys of optional shared objects: a presence byte, then the object's own key bytes or, when it
// has none, the size (8 bytes, little-endian) and bytes of its record alone.

#include <memory>
#include <string>

#include "base/base_type.h"

namespace lumo {

class Port;
class Port3D;
class Structure;
class Terminal;

// False when the object has no key of its own and its record cannot be written (bytes already
// appended stay).
bool append_structure_key(std::string& key, const std::shared_ptr<Structure>& structure, KeyMap& keyed);
bool append_terminal_key(std::string& key, const std::shared_ptr<Terminal>& terminal, KeyMap& keyed);
bool append_port_key(std::string& key, const std::shared_ptr<Port>& port, KeyMap& keyed);
bool append_port3d_key(std::string& key, const std::shared_ptr<Port3D>& port, KeyMap& keyed);

}  // namespace lumo
