/*
 * Turns results data into plain Python objects in two ways. PythonMarkerList builds a list of
 * dictionaries, one for each marker passed to add, and take then hands that list to the caller.
 * dump_to_python converts a whole JSON value and empties its containers as it goes, so the JSON
 * and the Python copy are not both held in full. Both share short strings through a StringCache
 * and keep the cyclic collector off meanwhile. Everything here calls the Python C API, so the
 * interpreter lock must be held, also when these objects are destroyed.
 */
#include "bindings/verification/dump_objects.h"

#include <string>
#include <unordered_map>
#include <vector>

namespace lumo::py {

namespace {

// Strings up to this length are shared (keys, kinds, category and cell names).
constexpr std::size_t SHARED_STRING_LENGTH = 48;
// At most this many distinct strings are shared.
constexpr std::size_t SHARED_STRING_COUNT = 1 << 16;

// Holds one reference of its own to each cached string, dropped in the destructor. Copying is
// deleted because two caches would release the same references twice.
class StringCache {
public:
    StringCache() = default;
    StringCache(const StringCache&) = delete;
    StringCache& operator=(const StringCache&) = delete;
    ~StringCache() {
        for (auto& [text, object] : cache_) Py_DECREF(object);
    }

    // A new reference.
    PyObject* get(const std::string& text) {
        if (text.size() > SHARED_STRING_LENGTH) return decode(text);
        auto found = cache_.find(text);
        if (found != cache_.end()) {
            Py_INCREF(found->second);
            return found->second;
        }
        PyObject* object = decode(text);
        // Once the cache is full, new strings are still decoded and returned, just not shared;
        // nothing is evicted.
        if (object && cache_.size() < SHARED_STRING_COUNT) {
            // The reference from decode goes to the caller, so the cache needs a second one.
            Py_INCREF(object);
            cache_.emplace(text, object);
        }
        return object;
    }

private:
    static PyObject* decode(const std::string& text) {
        // With "replace", bytes that are not valid UTF-8 become replacement characters instead of
        // raising an exception.
        return PyUnicode_DecodeUTF8(text.data(), Py_ssize_t(text.size()), "replace");
    }

    std::unordered_map<std::string, PyObject*> cache_;
};

// A scalar as a new reference; null for containers (no exception) and on failure (exception set).
PyObject* scalar_to_python(const DumpJson& value, StringCache& strings) {
    switch (value.type()) {
        case DumpJson::value_t::null:
            Py_RETURN_NONE;
        case DumpJson::value_t::boolean:
            return PyBool_FromLong(value.get<bool>());
        case DumpJson::value_t::number_integer:
            return PyLong_FromLongLong(value.get<int64_t>());
        case DumpJson::value_t::number_unsigned:
            // Unsigned values have their own case because those above the int64_t range, such as
            // 2^63, would turn negative as signed ones.
            return PyLong_FromUnsignedLongLong(value.get<uint64_t>());
        case DumpJson::value_t::number_float:
            return PyFloat_FromDouble(value.get<double>());
        case DumpJson::value_t::string:
            return strings.get(value.get_ref<const std::string&>());
        case DumpJson::value_t::binary:
            PyErr_SetString(PyExc_RuntimeError, "Unsupported value in a results dump.");
            return nullptr;
        default:
            return nullptr;
    }
}

// The cyclic garbage collector stays off while a dump is converted: the new containers hold no cycles,
// and collections triggered by millions of them would take most of the time.
class CollectorPause {
public:
    // PyGC_Disable returns the earlier state, so a pause inside another one, or under a caller who
    // had turned the collector off, does not turn it on at its end.
    CollectorPause() : enabled_(PyGC_Disable()) {}
    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;
    ~CollectorPause() {
        if (enabled_) PyGC_Enable();
    }

private:
    int enabled_;
};

// Expects an array or an object. A list gets its full length with empty slots, each to be filled
// once with PyList_SET_ITEM; a dictionary starts empty.
PyObject* new_container(const DumpJson& value) {
    return value.is_array() ? PyList_New(Py_ssize_t(value.size())) : PyDict_New();
}

}  // namespace

// The pause is the first member, so it is destroyed last: the collector stays off from
// construction until the strings and the list are released.
struct PythonMarkerList::State {
    CollectorPause pause;
    StringCache strings;
    PyRef list{PyList_New(0)};
    PyRef polygon{PyUnicode_InternFromString("polygon")};
    PyRef edge{PyUnicode_InternFromString("edge")};
    PyRef edge_pair{PyUnicode_InternFromString("edge_pair")};
    // Keys, made once.
    PyRef kind{PyUnicode_InternFromString("kind")};
    PyRef hull{PyUnicode_InternFromString("hull")};
    PyRef holes{PyUnicode_InternFromString("holes")};
    PyRef edge_key{PyUnicode_InternFromString("edge")};
    PyRef edges{PyUnicode_InternFromString("edges")};
    PyRef symmetric{PyUnicode_InternFromString("symmetric")};
    PyRef category{PyUnicode_InternFromString("category")};
    PyRef cell{PyUnicode_InternFromString("cell")};

    // The member initializers cannot report a failed allocation, so add checks here before it uses
    // them.
    bool ready() const {
        for (const PyRef* ref : {&list, &polygon, &edge, &edge_pair, &kind, &hull, &holes, &edge_key, &edges,
                                 &symmetric, &category, &cell})
            if (!*ref) return false;
        return true;
    }
};

PythonMarkerList::PythonMarkerList() : state_(std::make_unique<State>()) {}

PythonMarkerList::~PythonMarkerList() = default;

PyObject* PythonMarkerList::take() {
    // A null result must come with an exception; this sets one if none is pending.
    if (!state_->list && !PyErr_Occurred()) PyErr_NoMemory();
    return state_->list.release();
}

bool PythonMarkerList::add(const ResultsMarker& marker, ErrorHandler& error) {
    State& s = *state_;
    const std::vector<double>& c = marker.coordinates;
    // Points [x, y] from c[first] up to c[end].
    auto points = [&](std::size_t first, std::size_t end) -> PyObject* {
        // Clamping both ends keeps short coordinate lists in bounds: they give fewer points. An
        // odd last value is dropped: 5 coordinates make 2 points, from c[0] to c[3].
        end = std::min(end, c.size());
        first = std::min(first, end);
        PyRef list(PyList_New(Py_ssize_t((end - first) / 2)));
        if (!list) return nullptr;
        for (std::size_t k = first, i = 0; k + 1 < end; k += 2, i++) {
            PyObject* point = PyList_New(2);
            if (!point) return nullptr;
            // The list owns the point before its coordinates exist, so an early return frees both.
            PyList_SET_ITEM(list.get(), Py_ssize_t(i), point);
            PyObject* x = PyFloat_FromDouble(c[k]);
            if (!x) return nullptr;
            PyList_SET_ITEM(point, 0, x);
            PyObject* y = PyFloat_FromDouble(c[k + 1]);
            if (!y) return nullptr;
            PyList_SET_ITEM(point, 1, y);
        }
        return list.release();
    };
    // Takes over the reference to value, also on failure, and treats null as a failure. Callers
    // can therefore pass a freshly made object directly, but a shared one needs Py_NewRef.
    auto set = [](PyObject* dict, const PyRef& key, PyObject* value) {
        PyRef held(value);
        return value && PyDict_SetItem(dict, key.get(), value) == 0;
    };
    auto failed = [&]() {
        error.set_error("Unable to convert the markers of the results database.");
        return false;
    };
    if (!s.ready()) return failed();
    PyRef dict(PyDict_New());
    if (!dict) return failed();
    switch (marker.kind) {
        case ResultsMarker::Kind::Polygon:
            if (!set(dict.get(), s.kind, Py_NewRef(s.polygon.get())) || !set(dict.get(), s.hull, points(0, c.size())) ||
                !set(dict.get(), s.holes, PyList_New(0)))
                return failed();
            break;
        case ResultsMarker::Kind::Edge:
            if (!set(dict.get(), s.kind, Py_NewRef(s.edge.get())) || !set(dict.get(), s.edge_key, points(0, 4)))
                return failed();
            break;
        case ResultsMarker::Kind::EdgePair: {
            PyRef edges(PyList_New(2));
            if (!edges) return failed();
            for (Py_ssize_t side = 0; side < 2; side++) {
                // Side 0 reads coordinates 0 to 3 and side 1 reads 4 to 7, two points each.
                PyObject* edge_points = points(std::size_t(side) * 4, std::size_t(side) * 4 + 4);
                if (!edge_points) return failed();
                PyList_SET_ITEM(edges.get(), side, edge_points);
            }
            if (!set(dict.get(), s.kind, Py_NewRef(s.edge_pair.get())) ||
                !set(dict.get(), s.edges, edges.release()) ||
                !set(dict.get(), s.symmetric, Py_NewRef(Py_None)))
                return failed();
            break;
        }
    }
    // Appending comes last, so a marker that fails part way leaves the list as it was.
    if (!set(dict.get(), s.category, s.strings.get(*marker.category)) ||
        !set(dict.get(), s.cell, s.strings.get(*marker.cell)) || PyList_Append(s.list.get(), dict.get()) < 0)
        return failed();
    return true;
}

PyObject* dump_to_python(DumpJson&& dump) {
    StringCache strings;
    if (!dump.is_structured()) return scalar_to_python(dump, strings);
    const CollectorPause pause;

    // Containers under construction, innermost last: no recursion however deep the dump.
    struct Frame {
        DumpJson* value;
        PyObject* object;  // borrowed: owned by its parent, or by `root`
        std::size_t next = 0;
    };
    PyRef root(new_container(dump));
    if (!root) return nullptr;
    std::vector<Frame> stack{{&dump, root.get()}};
    while (!stack.empty()) {
        Frame& frame = stack.back();
        DumpJson& value = *frame.value;
        // Setting the finished value to null leaves its entry in the parent, whose size and
        // remaining indexes stay valid. An empty container arrives here on its first visit.
        if (frame.next >= value.size()) {
            // Converted: its JSON is released now.
            value = nullptr;
            stack.pop_back();
            continue;
        }
        const std::size_t index = frame.next++;
        DumpJson* child;
        PyRef key;
        if (value.is_array()) {
            child = &value[index];
        } else {
            // Stepping to an entry by index needs an object type with random access iterators.
            auto& entry = *(value.get_ref<DumpJson::object_t&>().begin() + std::ptrdiff_t(index));
            key.reset(strings.get(entry.first));
            if (!key) return nullptr;
            child = &entry.second;
        }
        PyRef item;
        const bool nested = child->is_structured();
        if (nested) {
            item.reset(new_container(*child));
        } else {
            item.reset(scalar_to_python(*child, strings));
            *child = nullptr;
        }
        if (!item) return nullptr;
        // Read before release empties item. The pointer stays valid because the parent holds the
        // object and gets no further entries until this child is popped.
        PyObject* borrowed = item.get();
        if (key) {
            // PyDict_SetItem adds its own reference and item drops its own, while PyList_SET_ITEM
            // below takes over the one it is given.
            if (PyDict_SetItem(frame.object, key.get(), item.get()) < 0) return nullptr;
        } else {
            PyList_SET_ITEM(frame.object, Py_ssize_t(index), item.release());
        }
        // For {"a": [1]} the root frame pushes the list, which stores 1 in slot 0 and is popped,
        // then the root is popped. The push may move the stack's storage, so frame must not be
        // used after it.
        if (nested) stack.push_back({child, borrowed});
    }
    return root.release();
}

}  // namespace lumo::py
