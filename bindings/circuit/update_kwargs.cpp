/*
 * Keeps five dictionaries of update arguments as owned Python references and narrows them to one
 * element of an array. for_instance passes each dictionary through instance_update_dict and
 * returns a new record with the filtered results, leaving the original untouched. For storage,
 * part hands out one dictionary at a time, check_part tests what comes back, and from_parts builds
 * a record from the tested parts. Filtering reports trouble as warnings and drops Python errors,
 * while copying and checking pass theirs to an error handler.
 */
#include "bindings/circuit/update_kwargs.h"

#include "base/deep_copy.h"
#include "bindings/base/guard.h"
#include "bindings/base/py_native.h"
#include "bindings/base/python_holder.h"
#include "bindings/circuit/parametric_data.h"

namespace lumo::py {

namespace {

// Indexed like `dicts`: check_part picks the name for its message by part index, so both orders
// must change together.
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
        // Key and value are borrowed from the items list, which keeps them alive even if a warning
        // handler empties the dict.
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
            // All ones is also a valid index, so only a pending error tells a failed conversion
            // from a real value.
            if (element == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
                // A negative or oversized index names no element.
                PyErr_Clear();
                continue;
            }
            if (element != index) continue;
            name = PyTuple_GET_ITEM(key, 0);
        }
        // For index 2, {"a": 1, ("a", 2): 5, ("a", 3): 7} gives {"a": 5}: the second entry
        // overwrites the first and the third is skipped. With ("a", 2) listed before "a", the
        // result would be {"a": 1}.
        if (PyDict_SetItem(result.get(), name, value) < 0) {
            PyErr_Clear();
            warn("Fatal error creating instance updates and kwargs dictionaries.");
            return nullptr;
        }
    }
    return result.release();
}

PyUpdateKwargs::PyUpdateKwargs(const std::array<PyObject*, COUNT>& values) : dicts(values) {
    for (PyObject* dict : dicts) Py_XINCREF(dict);
}

PyUpdateKwargs::~PyUpdateKwargs() {
    for (PyObject*& dict : dicts) release_held_reference(dict);
}

std::shared_ptr<UpdateKwargs> PyUpdateKwargs::copy(bool deep, DeepCopyMap& map) const {
    return captured(map.error, [&]() -> std::shared_ptr<UpdateKwargs> {
        // A shallow copy shares the dict objects, so a change made inside one of them shows in
        // both records.
        if (!deep) return std::make_shared<PyUpdateKwargs>(dicts);
        // Starts with null slots, so when a deep copy fails midway the destructor releases just
        // the dicts copied so far.
        auto result = std::make_shared<PyUpdateKwargs>();
        for (std::size_t i = 0; i < COUNT; i++)
            if (dicts[i] && !(result->dicts[i] = deepcopy_with_memo(dicts[i], map))) return nullptr;
        return result;
    });
}

bool PyUpdateKwargs::equals(const std::shared_ptr<UpdateKwargs>& other) const {
    const auto* o = dynamic_cast<const PyUpdateKwargs*>(other.get());
    if (!o) return false;
    for (std::size_t i = 0; i < COUNT; i++)
        if (!same_python_value(dicts[i], o->dicts[i])) return false;
    return true;
}

std::shared_ptr<UpdateKwargs> PyUpdateKwargs::for_instance(uint64_t index) const {
    // Filtering never fails; an error pending before the call stays pending.
    KeptPythonError kept;
    auto result = std::make_shared<PyUpdateKwargs>();
    // The order of the warnings: time-stepper and S-matrix arguments first, technology updates last.
    for (std::size_t i = COUNT; i-- > 0;) result->dicts[i] = instance_update_dict(dicts[i], index);
    PyErr_Clear();
    return result;
}

std::shared_ptr<Native> PyUpdateKwargs::part(std::size_t index) const {
    return dicts[index] ? make_py_native(dicts[index]) : nullptr;
}

bool PyUpdateKwargs::check_part(std::size_t index, std::shared_ptr<Native>& value, bool from_stream,
                                ErrorHandler& error) const {
    return captured(error, [&]() -> bool {
        auto* native = dynamic_cast<PyNative*>(value.get());
        PyObject* dict = native ? native->held() : nullptr;
        if (!dict) {
            // A reader that failed has reported why.
            if (native) fail_unless_raised(PyExc_RuntimeError, "Missing base object.");
            return false;
        }
        // The dicts are filtered and applied as dicts.
        if (!PyDict_Check(dict))
            return fail_with_format(PyExc_TypeError, "Value assigned to '%s' must be a dictionary.", NAMES[index]);
        // The reset part arrives in from_parts as a null pointer, which leaves its slot null.
        if (from_stream && PyDict_GET_SIZE(dict) == 0) value.reset();
        return true;
    });
}

std::shared_ptr<UpdateKwargs> PyUpdateKwargs::from_parts(const Parts& parts, ErrorHandler&) const {
    // These pointers are borrowed from `parts`; the record's constructor adds its own references.
    // A part that is null or not a PyNative leaves its slot null.
    std::array<PyObject*, COUNT> values{};
    for (std::size_t i = 0; i < COUNT; i++)
        if (auto* native = dynamic_cast<PyNative*>(parts[i].get())) values[i] = native->held();
    return std::make_shared<PyUpdateKwargs>(values);
}

PyObject* check_update_dict(PyObject* value, const char* name) {
    if (!PyDict_Check(value))
        return fail_with_format(PyExc_TypeError, "Value assigned to '%s' must be a dictionary.", name);
    // Null is also the result for a wrong type, so a caller must check for a pending Python error
    // to tell the two apart.
    if (PyDict_GET_SIZE(value) == 0) return nullptr;
    Py_INCREF(value);
    return value;
}

}  // namespace lumo::py
