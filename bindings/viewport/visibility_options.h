#pragma once

// The visibility options shared by the viewport requests: hidden_layers, hidden_cells and
// hidden_references. Each parser returns false with the Python exception set.

#include <cstdint>
#include <vector>

#include "bindings/base/frame.h"

namespace lumo {
struct ViewportVisibility;
}

namespace lumo::py {

// (layer, datatype) items as keys layer | datatype << 32; null or None gives none. At most `limit` items.
bool parse_hidden_layers(PyObject* value, std::vector<uint64_t>& keys, uint64_t limit);
bool parse_hidden_layer(PyObject* item, uint64_t& key);
// At most 1024 unsigned integers; `label` names the option in the messages.
bool parse_index_sequence(PyObject* value, std::vector<uint64_t>& out, const char* label);
bool parse_visibility_filters(PyObject* hidden_cells, PyObject* hidden_references, ViewportVisibility& visibility);

}  // namespace lumo::py
