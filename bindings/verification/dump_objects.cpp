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
        if (object && cache_.size() < SHARED_STRING_COUNT) {
            Py_INCREF(object);
            cache_.emplace(text, object);
        }
        return object;
    }

private:
    static PyObject* decode(const std::string& text) {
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

PyObject* new_container(const DumpJson& value) {
    return value.is_array() ? PyList_New(Py_ssize_t(value.size())) : PyDict_New();
}

}  // namespace

PyObject* dump_to_python(DumpJson&& dump) {
    StringCache strings;
    if (!dump.is_structured()) return scalar_to_python(dump, strings);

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
        PyObject* borrowed = item.get();
        if (key) {
            if (PyDict_SetItem(frame.object, key.get(), item.get()) < 0) return nullptr;
        } else {
            PyList_SET_ITEM(frame.object, Py_ssize_t(index), item.release());
        }
        if (nested) stack.push_back({child, borrowed});
    }
    return root.release();
}

}  // namespace lumo::py
