#include "bindings/circuit/update_kwargs.h"

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/deep_copy.h"
#include "bindings/base/py_native.h"
#include "bindings/base/python_holder.h"
#include "bindings/circuit/parametric_data.h"
#include "storage/lmx_stream.h"

namespace lumo::py {

namespace {

const char* const JSON_KEYS[PyUpdateKwargs::COUNT] = {"technology", "component", "model", "s_matrix", "time_stepper"};

// Whether a key applies to one array element: (name, index) keys only to their index, any other key to all.
// -1 when the test raised.
int key_applies(PyObject* key, uint64_t index) {
    if (!PyTuple_Check(key) || PyTuple_GET_SIZE(key) != 2 || !PyLong_Check(PyTuple_GET_ITEM(key, 1))) return 1;
    const unsigned long long element = PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(key, 1));
    if (element == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        // A negative or oversized index names no element.
        PyErr_Clear();
        return 0;
    }
    return element == index ? 1 : 0;
}

// The entries of a dict that apply to an element; null when none apply or the filtering raised.
PyObject* entries_for(PyObject* dict, uint64_t index) {
    PyRef result(PyDict_New());
    if (!result) return nullptr;
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(dict, &position, &key, &value)) {
        const int applies = key_applies(key, index);
        if (applies < 0 || (applies && PyDict_SetItem(result.get(), key, value) < 0)) return nullptr;
    }
    if (PyDict_GET_SIZE(result.get()) == 0) return nullptr;
    return result.release();
}

}  // namespace

PyUpdateKwargs::PyUpdateKwargs(const std::array<PyObject*, COUNT>& values) : dicts(values) {
    for (PyObject* dict : dicts) Py_XINCREF(dict);
}

PyUpdateKwargs::~PyUpdateKwargs() {
    for (PyObject*& dict : dicts) release_held_reference(dict);
}

std::shared_ptr<UpdateKwargs> PyUpdateKwargs::copy(bool deep, DeepCopyMap& map) const {
    if (!deep) return std::make_shared<PyUpdateKwargs>(dicts);
    std::array<PyRef, COUNT> copies;
    std::array<PyObject*, COUNT> values{};
    for (std::size_t i = 0; i < COUNT; i++) {
        if (!dicts[i]) continue;
        copies[i] = PyRef(deepcopy_with_memo(dicts[i], map));
        if (!copies[i]) return nullptr;
        values[i] = copies[i].get();
    }
    return std::make_shared<PyUpdateKwargs>(values);
}

bool PyUpdateKwargs::equals(const std::shared_ptr<UpdateKwargs>& other) const {
    const auto* o = dynamic_cast<const PyUpdateKwargs*>(other.get());
    if (!o) return false;
    for (std::size_t i = 0; i < COUNT; i++) {
        if (!dicts[i] || !o->dicts[i]) {
            if (dicts[i] || o->dicts[i]) return false;
            continue;
        }
        const int equal = PyObject_RichCompareBool(dicts[i], o->dicts[i], Py_EQ);
        if (equal < 0) PyErr_Clear();
        if (equal != 1) return false;
    }
    return true;
}

std::shared_ptr<UpdateKwargs> PyUpdateKwargs::for_instance(uint64_t index) const {
    // Filtering never fails: a Python error leaves that dict out.
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    std::array<PyRef, COUNT> filtered;
    std::array<PyObject*, COUNT> values{};
    for (std::size_t i = 0; i < COUNT; i++) {
        if (!dicts[i]) continue;
        filtered[i] = PyRef(entries_for(dicts[i], index));
        if (!filtered[i]) PyErr_Clear();
        values[i] = filtered[i].get();
    }
    PyErr_Restore(type, value, traceback);
    return std::make_shared<PyUpdateKwargs>(values);
}

bool PyUpdateKwargs::write_lmx(std::string& buffer, LmxStream& stream, ErrorHandler& error) const {
    uint8_t present = 0;
    for (std::size_t i = 0; i < COUNT; i++)
        if (dicts[i]) present |= uint8_t(1u << i);
    write_byte(buffer, present);
    for (PyObject* dict : dicts)
        if (dict && !PyNative(dict).write_lmx(stream, buffer, error)) return false;
    return true;
}

std::shared_ptr<UpdateKwargs> PyUpdateKwargs::read_lmx(LmxStream& stream, ErrorHandler& error) const {
    const uint8_t present = stream.read_byte();
    if (!stream.input_ok() || present >= (1u << COUNT)) return nullptr;
    std::array<std::shared_ptr<Native>, COUNT> natives;
    std::array<PyObject*, COUNT> values{};
    const PyNative reader;
    for (std::size_t i = 0; i < COUNT; i++) {
        if (!(present & (1u << i))) continue;
        natives[i] = reader.read_lmx(stream, error);
        auto* native = static_cast<PyNative*>(natives[i].get());
        if (!native || !native->held() || !PyDict_Check(native->held())) return nullptr;
        values[i] = native->held();
    }
    return std::make_shared<PyUpdateKwargs>(values);
}

bool PyUpdateKwargs::to_json(nlohmann::json& out, Store* store, ErrorHandler& error) const {
    out = nlohmann::json::object();
    for (std::size_t i = 0; i < COUNT; i++) {
        nlohmann::json value;
        if (dicts[i] && !PyNative(dicts[i]).to_json(value, store, error)) return false;
        out[JSON_KEYS[i]] = std::move(value);
    }
    return true;
}

std::shared_ptr<UpdateKwargs> PyUpdateKwargs::from_json(const nlohmann::json& json, Store* store,
                                                        ErrorHandler& error) const {
    if (!json.is_object()) return nullptr;
    std::array<std::shared_ptr<Native>, COUNT> natives;
    std::array<PyObject*, COUNT> values{};
    const PyNative reader;
    for (std::size_t i = 0; i < COUNT; i++) {
        auto it = json.find(JSON_KEYS[i]);
        if (it == json.end() || it->is_null()) continue;
        natives[i] = reader.from_json(*it, store, error);
        auto* native = static_cast<PyNative*>(natives[i].get());
        if (!native || !native->held() || !PyDict_Check(native->held())) return nullptr;
        values[i] = native->held();
    }
    return std::make_shared<PyUpdateKwargs>(values);
}

PyObject* check_update_dict(PyObject* value, const char* name) {
    if (!PyDict_Check(value)) {
        PyErr_Format(PyExc_TypeError, "Value assigned to '%s' must be a dictionary.", name);
        return nullptr;
    }
    if (PyDict_GET_SIZE(value) == 0) return nullptr;
    Py_INCREF(value);
    return value;
}

}  // namespace lumo::py
