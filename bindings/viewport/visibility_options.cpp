// Parsing of the visibility options of the viewport requests.

#include "bindings/viewport/visibility_options.h"

#include "viewport/requests/visibility.h"

namespace lumo::py {

namespace {

// Byte objects are iterable too: b"\x01\x02" would pass for the indices 1 and 2, so callers ask
// this before taking an iterator.
bool is_text(PyObject* value) {
    return PyUnicode_Check(value) || PyBytes_Check(value) || PyByteArray_Check(value);
}

// The next item of an iterator, null at the end or after an error (PyErr_Occurred tells which).
PyRef next_item(PyObject* iterator) { return PyRef(PyIter_Next(iterator)); }

}  // namespace

// Takes an iterable of exactly two integers. Up to three items are read, so a longer or endless
// iterable is told from a pair without running through it. The key is written only on success.
bool parse_hidden_layer(PyObject* item, uint64_t& key) {
    PyRef iterator(PyObject_GetIter(item));
    if (!iterator) return false;
    PyRef values[3];
    int count = 0;
    for (; count < 3; count++) {
        values[count] = next_item(iterator.get());
        if (!values[count]) break;
    }
    // A null item means the end or an error. This test must precede the count test, or an
    // exception raised by the iterator would be replaced by the TypeError.
    if (PyErr_Occurred()) return false;
    if (count != 2) {
        PyErr_SetString(PyExc_TypeError, "Each hidden layer must contain 2 integers.");
        return false;
    }
    const unsigned long long layer = PyLong_AsUnsignedLongLong(values[0].get());
    // The error value is also what 2^64 - 1 converts to, so the error indicator decides.
    if (layer == (unsigned long long)-1 && PyErr_Occurred()) return false;
    const unsigned long long datatype = PyLong_AsUnsignedLongLong(values[1].get());
    if (datatype == (unsigned long long)-1 && PyErr_Occurred()) return false;
    // Wider values would spoil the key: layer bits above 31 would land on the datatype, and
    // datatype bits above 31 would be shifted out.
    if (layer > 0xFFFFFFFFull || datatype > 0xFFFFFFFFull) {
        PyErr_SetString(PyExc_ValueError, "Hidden layer values must fit uint32.");
        return false;
    }
    // Layer 1 with datatype 2 gives 1 + 2 * 4294967296 = 8589934593.
    key = uint64_t(layer) | uint64_t(datatype) << 32;
    return true;
}

bool parse_hidden_layers(PyObject* value, std::vector<uint64_t>& keys, uint64_t limit) {
    if (!value || value == Py_None) return true;
    PyRef iterator(PyObject_GetIter(value));
    if (!iterator) return false;
    while (PyRef item = next_item(iterator.get())) {
        // Keys already in the vector on entry count towards the limit.
        if (keys.size() >= limit) {
            PyErr_SetString(PyExc_ValueError, "Hidden layers must not contain more than 1024 items.");
            return false;
        }
        uint64_t key = 0;
        if (!parse_hidden_layer(item.get(), key)) return false;
        keys.push_back(key);
    }
    // The loop also stops when the iterator raises; keys parsed before that stay in the vector.
    return !PyErr_Occurred();
}

// Appends to `out` without clearing it and counts the items of this call alone. The value must not
// be null, and None fails as not iterable, so parse_visibility_filters skips both for the cells.
bool parse_index_sequence(PyObject* value, std::vector<uint64_t>& out, const char* label) {
    if (is_text(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be a sequence of unsigned integers.", label);
        return false;
    }
    PyRef iterator(PyObject_GetIter(value));
    if (!iterator) return false;
    size_t count = 0;
    while (PyRef item = next_item(iterator.get())) {
        if (++count > VIEWPORT_MAX_HIDDEN_ITEMS) {
            PyErr_Format(PyExc_ValueError, "%s must not contain more than %zu items.", label,
                         size_t(VIEWPORT_MAX_HIDDEN_ITEMS));
            return false;
        }
        const size_t index = PyLong_AsSize_t(item.get());
        if (index == size_t(-1) && PyErr_Occurred()) return false;
        out.push_back(uint64_t(index));
    }
    return !PyErr_Occurred();
}

bool parse_visibility_filters(PyObject* hidden_cells, PyObject* hidden_references, ViewportVisibility& visibility) {
    if (hidden_cells && hidden_cells != Py_None &&
        !parse_index_sequence(hidden_cells, visibility.hidden_cells, "Hidden cells"))
        return false;
    if (!hidden_references || hidden_references == Py_None) return true;
    if (is_text(hidden_references)) {
        PyErr_SetString(PyExc_TypeError, "Hidden references must be a sequence of placement paths.");
        return false;
    }
    PyRef iterator(PyObject_GetIter(hidden_references));
    if (!iterator) return false;
    uint64_t total = 0;
    while (PyRef item = next_item(iterator.get())) {
        if (visibility.hidden_references.size() >= VIEWPORT_MAX_HIDDEN_ITEMS) {
            PyErr_SetString(PyExc_ValueError, "Hidden references must not contain more than 1024 paths.");
            return false;
        }
        std::vector<uint64_t> path;
        if (!parse_index_sequence(item.get(), path, "Hidden reference paths")) return false;
        // The total never exceeds the maximum, so the subtraction cannot wrap. With a maximum of
        // 65536 and 65000 IDs stored, a path of 536 fits and one of 537 fails.
        if (path.size() > VIEWPORT_MAX_PATH_IDS - total) {
            PyErr_SetString(PyExc_ValueError, "Hidden references must not contain more than 65536 total IDs.");
            return false;
        }
        // Counted before the move, which empties the path.
        total += path.size();
        visibility.hidden_references.push_back(std::move(path));
    }
    return !PyErr_Occurred();
}

}  // namespace lumo::py
