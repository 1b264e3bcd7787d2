/*
 * Appends byte keys that describe an object by its content. The public functions share one
 * template, which lets the object append its own key and falls back to its serialized record when
 * it declines. The caller's key map is handed on unchanged to the object.
 */
#include "storage/content_keys.h"

#include <sstream>
#include <type_traits>

#include "design/port.h"
#include "design/port3d.h"
#include "design/terminal.h"
#include "geometry/structure.h"
#include "storage/content_bytes.h"
#include "storage/object_records.h"

namespace lumo {

namespace {

// The record of the object alone in a fresh stream (no properties, no configuration).
template <class T>
bool record_bytes(const std::shared_ptr<T>& object, std::string& bytes, ErrorHandler& error) {
    if constexpr (std::is_same_v<T, Structure>) {
        return content_detail::content_bytes(
            [&](LmxStream& stream) { write_structure_object(stream, object, error); }, nullptr, bytes, error);
    } else {
        return to_lmx_bytes(object, bytes, error);
    }
}

// On false the key already holds the marker byte and perhaps more, so the caller has to discard
// it.
template <class T>
bool append_optional_key(std::string& key, const std::shared_ptr<T>& object, KeyMap& keyed) {
    // The marker keeps a missing object distinct from a present one.
    key.push_back(object ? '\1' : '\0');
    if (!object) return true;
    if (object->append_key(key, keyed)) return true;
    // A value whose record cannot be written has no content key (false); the caller needs no reason.
    ErrorHandler error;
    std::string bytes;
    if (!record_bytes(object, bytes, error)) return false;
    const uint64_t size = bytes.size();
    // The length goes first, lowest byte first, so the record's end is known and later parts can't
    // blend into it. A size of 300 gives 0x2C, 0x01 and six zero bytes.
    for (int i = 0; i < 8; i++) key.push_back(static_cast<char>(size >> (8 * i)));
    key += bytes;
    return true;
}

}  // namespace

bool append_structure_key(std::string& key, const std::shared_ptr<Structure>& structure, KeyMap& keyed) {
    return append_optional_key(key, structure, keyed);
}

bool append_terminal_key(std::string& key, const std::shared_ptr<Terminal>& terminal, KeyMap& keyed) {
    return append_optional_key(key, terminal, keyed);
}

bool append_port_key(std::string& key, const std::shared_ptr<Port>& port, KeyMap& keyed) {
    return append_optional_key(key, port, keyed);
}

bool append_port3d_key(std::string& key, const std::shared_ptr<Port3D>& port, KeyMap& keyed) {
    return append_optional_key(key, port, keyed);
}

}  // namespace lumo
