#include "bindings/circuit/update_kwargs.h"

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/deep_copy.h"
#include "bindings/base/guard.h"
#include "bindings/base/py_native.h"
#include "bindings/base/python_holder.h"
#include "bindings/circuit/parametric_data.h"
#include "storage/lmx_stream.h"

namespace lumo::py {

namespace {

const char* const JSON_KEYS[PyUpdateKwargs::COUNT] = {"technology", "component", "model", "s_matrix", "time_stepper"};

const char* const NAMES[PyUpdateKwargs::COUNT] = {"technology_updates", "component_updates", "model_updates",
                                                  "s_matrix_kwargs", "time_stepper_kwargs"};

// Issues a UserWarning; a warning turned into an error is dropped (filtering never fails), but an
// interrupt is signalled again so that it is raised at the next check.
void warn(const char* text, PyObject* key = nullptr) {
    const int failed = key ? PyErr_WarnFormat(PyExc_UserWarning, 1, text, key) : PyErr_WarnEx(PyExc_UserWarning, text, 1);
    if (failed < 0) {
        if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) PyErr_SetInterrupt();
        PyErr_Clear();
    }
}

}  // namespace

PyObject* instance_update_dict(PyObject* dict, uint64_t index) {
    if (!dict || !PyDict_Check(dict)) return nullptr;
    // A snapshot: warnings may run code that changes the dict.
    PyRef items(PyDict_Items(dict));
    PyRef result(items ? PyDict_New() : nullptr);
    if (!result) {
        PyErr_Clear();
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); i++) {
        PyObject* key = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), i), 0);
        PyObject* value = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), i), 1);
        PyObject* name = key;
        if (!PyUnicode_Check(key)) {
            if (!PyTuple_Check(key) || PyTuple_GET_SIZE(key) != 2 || !PyUnicode_Check(PyTuple_GET_ITEM(key, 0)) ||
                !PyLong_Check(PyTuple_GET_ITEM(key, 1))) {
                warn("Invalid key for reference updates or kwargs dictionary: %R. Keys must be a string or a 2-tuple "
                     "with string and integer.",
                     key);
                continue;
            }
            const unsigned long long element = PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(key, 1));
            if (element == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
                // A negative or oversized index names no element.
                PyErr_Clear();
                continue;
            }
            if (element != index) continue;
            name = PyTuple_GET_ITEM(key, 0);
        }
        if (PyDict_SetItem(result.get(), name, value) < 0) {
            PyErr_Clear();
            warn("Fatal error creating instance updates and kwargs dictionaries.");
            return nullptr;
        }
    }
    return result.release();
}

namespace {

// A native value read for one field: its Python object, or null with RuntimeError "Missing base object."
// (the native value is kept alive by `holder`).
PyObject* held_value(const std::shared_ptr<Native>& native) {
    auto* value = dynamic_cast<PyNative*>(native.get());
    if (!value) return nullptr;
    if (!value->held()) return fail_unless_raised(PyExc_RuntimeError, "Missing base object.");
    return value->held();
}

}  // namespace

PyUpdateKwargs::PyUpdateKwargs(const std::array<PyObject*, COUNT>& values) : dicts(values) {
    for (PyObject* dict : dicts) Py_XINCREF(dict);
}

PyUpdateKwargs::~PyUpdateKwargs() {
    for (PyObject*& dict : dicts) release_held_reference(dict);
}

std::shared_ptr<UpdateKwargs> PyUpdateKwargs::copy(bool deep, DeepCopyMap& map) const {
    return captured(map.error, [&]() -> std::shared_ptr<UpdateKwargs> {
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
    });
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
    // Filtering never fails; an error pending before the call stays pending.
    KeptPythonError kept;
    std::array<PyRef, COUNT> filtered;
    std::array<PyObject*, COUNT> values{};
    // The order of the warnings: time-stepper and S-matrix arguments first, technology updates last.
    for (std::size_t i = COUNT; i-- > 0;) {
        filtered[i] = PyRef(instance_update_dict(dicts[i], index));
        values[i] = filtered[i].get();
    }
    PyErr_Clear();
    return std::make_shared<PyUpdateKwargs>(values);
}

bool PyUpdateKwargs::write_lmx(std::string& buffer, LmxStream& stream, ErrorHandler& error) const {
    return captured(error, [&]() -> bool {
        uint8_t present = 0;
        for (std::size_t i = 0; i < COUNT; i++)
            if (dicts[i]) present |= uint8_t(1u << i);
        write_byte(buffer, present);
        for (PyObject* dict : dicts)
            if (dict && !PyNative(dict).write_lmx(stream, buffer, error)) return false;
        return true;
    });
}

std::shared_ptr<UpdateKwargs> PyUpdateKwargs::read_lmx(LmxStream& stream, ErrorHandler& error) const {
    return captured(error, [&]() -> std::shared_ptr<UpdateKwargs> {
        const uint8_t present = stream.read_byte();
        if (!stream.input_ok() || present >= (1u << COUNT)) return nullptr;
        std::array<PyRef, COUNT> checked;
        std::array<PyObject*, COUNT> values{};
        const PyNative reader;
        for (std::size_t i = 0; i < COUNT; i++) {
            if (!(present & (1u << i))) continue;
            const std::shared_ptr<Native> native = reader.read_lmx(stream, error);
            PyObject* value = held_value(native);
            if (!value) return nullptr;
            // An empty dict reads back absent.
            checked[i] = PyRef(check_update_dict(value, NAMES[i]));
            if (PyErr_Occurred()) return nullptr;
            values[i] = checked[i].get();
        }
        return std::make_shared<PyUpdateKwargs>(values);
    });
}

bool PyUpdateKwargs::to_json(nlohmann::json& out, Store* store, ErrorHandler& error) const {
    return captured(error, [&]() -> bool {
        out = nlohmann::json::object();
        for (std::size_t i = 0; i < COUNT; i++) {
            nlohmann::json value;
            if (dicts[i] && !PyNative(dicts[i]).to_json(value, store, error)) return false;
            out[JSON_KEYS[i]] = std::move(value);
        }
        return true;
    });
}

std::shared_ptr<UpdateKwargs> PyUpdateKwargs::from_json(const nlohmann::json& json, Store* store,
                                                        ErrorHandler& error) const {
    return captured(error, [&]() -> std::shared_ptr<UpdateKwargs> {
        std::array<std::shared_ptr<Native>, COUNT> natives;
        std::array<PyObject*, COUNT> values{};
        const PyNative reader;
        for (std::size_t i = 0; i < COUNT; i++) {
            // Records written before time-stepper arguments existed lack that key.
            if (i == COUNT - 1 && !json.contains(JSON_KEYS[i])) continue;
            const nlohmann::json& item = json.at(JSON_KEYS[i]);
            if (item.is_null()) continue;
            natives[i] = reader.from_json(item, store, error);
            values[i] = held_value(natives[i]);
            if (!values[i]) return nullptr;
            // Empty dicts stay; anything but a dict is refused (the dicts are filtered and applied as dicts).
            if (!PyDict_Check(values[i]))
                return fail_with_format(PyExc_TypeError, "Value assigned to '%s' must be a dictionary.", NAMES[i]);
        }
        return std::make_shared<PyUpdateKwargs>(values);
    });
}

PyObject* check_update_dict(PyObject* value, const char* name) {
    if (!PyDict_Check(value))
        return fail_with_format(PyExc_TypeError, "Value assigned to '%s' must be a dictionary.", name);
    if (PyDict_GET_SIZE(value) == 0) return nullptr;
    Py_INCREF(value);
    return value;
}

}  // namespace lumo::py
