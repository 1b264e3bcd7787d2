// Parametric data held as Python objects, the shared parametric attributes and the deep-copy memo.

#include "bindings/circuit/parametric_data.h"

#include <sstream>

#include <nlohmann/json.hpp>

#include "bindings/base/converters.h"
#include "bindings/base/guard.h"
#include "bindings/base/module_state.h"
#include "bindings/base/py_native.h"
#include "bindings/base/python_holder.h"
#include "bindings/base/type_registry.h"
#include "bindings/circuit/model.h"
#include "bindings/circuit/random_variable.h"
#include "bindings/circuit/time_stepper.h"
#include "design/component.h"
#include "design/model.h"
#include "design/time_stepper.h"
#include "storage/lmx_stream.h"
#include "technology/technology.h"

namespace lumo::py {

namespace {

// Moves the pending Python error into the collector (its message) and clears it.
void collect_python_error(ErrorHandler& error) {
    // PyErr_Fetch clears the pending error and hands over owned references, so all three are
    // released below. The value may be null, in which case the fallback text is reported.
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    std::string text = "Python error.";
    if (value) {
        PyRef message(PyObject_Str(value));
        // Calling str() on an exception can itself raise. That second error is cleared so that
        // none is left pending once the message has moved to the collector.
        if (!message || !python_to_utf8(message.get(), text)) PyErr_Clear();
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    error.set_error(std::move(text));
}

// The value's record as a native value in a fresh stream without properties or configuration: its
// content bytes.
bool native_content_bytes(PyObject* value, std::string& bytes, ErrorHandler& error) {
    // The stream is backed by memory and lives only for this call. With properties and
    // configuration left out, two values compare by their content alone.
    LmxStream stream(std::make_shared<std::stringstream>(), LmxStream::Write, error);
    stream.store_properties = false;
    stream.store_config = false;
    PyNative native(value);
    return native.write_lmx(stream, bytes, error);
}

}  // namespace

bool call_update(PyObject* object, PyObject* args, PyObject* kwargs) {
    // When the lookup of "update" fails, the call is skipped and the lookup's own error stays
    // pending. With null `args` and kwargs {"a": 1} this runs object.update(a=1), since
    // PyObject_Call needs a real tuple even for no arguments.
    PyRef update(PyObject_GetAttrString(object, "update"));
    PyRef positional(args ? Py_NewRef(args) : PyTuple_New(0));
    PyRef result(update && positional ? PyObject_Call(update.get(), positional.get(), kwargs) : nullptr);
    return bool(result);
}

bool same_python_value(PyObject* a, PyObject* b) {
    // PyObject_RichCompareBool must not be given null, so absent values are settled first: two
    // absent values are equal, one absent value is not.
    if (!a || !b) return !a && !b;
    // This call treats identical objects as equal without asking __eq__, so the same NaN object
    // equals itself here. A result of -1 means the comparison raised; the error is cleared and the
    // values count as different.
    const int equal = PyObject_RichCompareBool(a, b, Py_EQ);
    if (equal < 0) PyErr_Clear();
    return equal == 1;
}

PyObject* held_native_object(const std::shared_ptr<Native>& native) {
    // dynamic_cast of a null pointer gives null, so an empty pointer and a native value of another
    // kind both take the error path.
    auto* held = dynamic_cast<PyNative*>(native.get());
    if (!held) return fail_unless_raised(PyExc_RuntimeError, "Missing base object.");
    return held->object(true);
}

PyParametricData::PyParametricData(PyObject* function_, PyObject* kwargs_, PyObject* random_variables_)
    : function(function_), kwargs(kwargs_), random_variables(random_variables_) {
    Py_XINCREF(function);
    Py_XINCREF(kwargs);
    Py_XINCREF(random_variables);
}

PyParametricData::~PyParametricData() {
    // Every reference the record holds ends here, whether taken by the constructor, a setter or a
    // record reader. Copying the class is deleted, so two records never release the same
    // reference.
    for (PyObject* held : {function, kwargs, random_variables}) release_held_reference(held);
}

std::shared_ptr<PyParametricData> make_py_parametric_data(PyObject* function, PyObject* kwargs,
                                                          PyObject* random_variables) {
    return std::make_shared<PyParametricData>(function, kwargs, random_variables);
}

std::string PyParametricData::function_name() const {
    std::string name;
    // An absent function or one that is not a str gives an empty name. A failed conversion does
    // too, with its Python error cleared because this method has no way to report one.
    if (function && PyUnicode_Check(function) && !python_to_utf8(function, name)) {
        PyErr_Clear();
        name.clear();
    }
    return name;
}

std::shared_ptr<ParametricData> PyParametricData::copy(bool deep, DeepCopyMap& map) const {
    return captured(map.error, [&]() -> std::shared_ptr<ParametricData> {
        // A shallow copy is a new record around the same Python objects, so an edit made inside
        // the shared dict or list shows in both records.
        if (!deep) return make_py_parametric_data(function, kwargs, random_variables);
        PyRef kwargs_copy, variables_copy;
        // The deep copies are new references owned by the PyRefs. The new record takes its own
        // references, so the PyRefs can drop theirs on return. The function is shared even in a
        // deep copy.
        if (kwargs && !(kwargs_copy = PyRef(deepcopy_with_memo(kwargs, map)))) return nullptr;
        if (random_variables && !(variables_copy = PyRef(deepcopy_with_memo(random_variables, map)))) return nullptr;
        if (PyErr_Occurred()) return nullptr;
        return make_py_parametric_data(function, kwargs_copy.get(), variables_copy.get());
    });
}

bool PyParametricData::equals(const std::shared_ptr<ParametricData>& other, ErrorHandler& error) const {
    return captured(error, [&]() -> bool {
        // A null `other` or a record of another kind fails the cast and compares unequal without
        // an error.
        auto* data = dynamic_cast<const PyParametricData*>(other.get());
        if (!data) return false;
        if (!same_python_value(function, data->function) ||
            !same_python_value(random_variables, data->random_variables))
            return false;
        // Past this line both dicts are present. If exactly one is absent the records differ; if
        // both are, they are equal, as function and random variables already matched.
        if (!kwargs || !data->kwargs) return !kwargs && !data->kwargs;
        std::string a, b;
        // Keyword arguments are compared by the bytes of their records, not by Python ==. A value
        // that cannot be written makes the comparison false, and the Python error moves into the
        // collector instead of staying pending.
        if (!native_content_bytes(kwargs, a, error) || !native_content_bytes(data->kwargs, b, error)) {
            collect_python_error(error);
            return false;
        }
        return a == b;
    });
}

bool PyParametricData::write_lmx(std::string& buffer, LmxStream& stream, ErrorHandler& error) const {
    // A Python error left pending by one of the parts makes the write fail, even when the record
    // writer itself reports success.
    return captured(error, [&] { return write_parametric_record(*this, buffer, stream, error) && !PyErr_Occurred(); });
}

std::shared_ptr<ParametricData> PyParametricData::read_lmx(LmxStream& stream, ErrorHandler& error) const {
    return captured(error, [&]() -> std::shared_ptr<ParametricData> {
        // The object this is called on serves only as a factory: a fresh record is filled through
        // its set and add methods, and this one stays unchanged. A failed read drops the partly
        // filled record.
        auto result = std::make_shared<PyParametricData>();
        if (!read_parametric_record(stream, *result, error) || PyErr_Occurred()) return nullptr;
        return result;
    });
}

bool PyParametricData::to_json(nlohmann::json& out, Store* store, ErrorHandler& error) const {
    return captured(error, [&] { return parametric_record_to_json(*this, out, store, error); });
}

bool PyParametricData::each_kwarg(const KwargVisitor& visit, ErrorHandler& error) const {
    return captured(error, [&] {
        // Absent keyword arguments, or an object that is not a dict, visit nothing and count as
        // success.
        if (!kwargs || !PyDict_Check(kwargs)) return true;
        return for_each_dict_item(kwargs, [&](PyObject* key_object, PyObject* value) -> bool {
            std::string key;
            if (!PyUnicode_Check(key_object) || !python_to_utf8(key_object, key)) {
                // A failed key conversion may have left its own error, which is cleared so that
                // the TypeError below is the one reported.
                PyErr_Clear();
                return fail_with(PyExc_TypeError, "'parametric_kwargs' keys must be str.");
            }
            // The PyNative is a temporary that ends with this call, so a visitor must not keep its
            // address.
            return visit(key, PyNative(value));
        });
    });
}

bool PyParametricData::each_random_variable(const VariableVisitor& visit, ErrorHandler& error) const {
    return captured(error, [&]() -> bool {
        if (!random_variables || !PySequence_Check(random_variables)) return true;
        // Iterating over a tuple keeps the items alive and their number fixed, even if the visitor
        // runs Python code that changes the stored list.
        PyRef items(PySequence_Tuple(random_variables));
        if (!items) return false;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); i++) {
            PyObject* item = PyTuple_GET_ITEM(items.get(), i);
            if (!is_random_variable(item))
                return fail_with(PyExc_TypeError, "'random_variables' items must be RandomVariable instances.");
            // The visit stops at the first refusal, and also when a visitor returns true but
            // leaves a Python error pending.
            if (!visit(shared_core_of<RandomVariable>(item)) || PyErr_Occurred()) return false;
        }
        return true;
    });
}

std::shared_ptr<ParametricData> PyParametricData::from_json(const nlohmann::json& json, Store* store,
                                                            ErrorHandler& error) const {
    return captured(error, [&]() -> std::shared_ptr<ParametricData> {
        // As in read_lmx, the result is a new record and this one is left alone; null is returned
        // when the JSON cannot be read.
        auto result = std::make_shared<PyParametricData>();
        return parametric_record_from_json(json, store, *result, error) ? result : nullptr;
    });
}

uint8_t PyParametricData::present_parts() const {
    // One bit is set for each part that is not null. With a function and random variables but no
    // keyword arguments, the result is PARAMETRIC_FUNCTION | PARAMETRIC_VARIABLES.
    return uint8_t((function ? PARAMETRIC_FUNCTION : 0) | (kwargs ? PARAMETRIC_KWARGS : 0) |
                   (random_variables ? PARAMETRIC_VARIABLES : 0));
}

bool PyParametricData::function_text(std::string& text, ErrorHandler&) const {
    // PyUnicode_Check reads the object's type, so `function` must not be null here. Callers check
    // PARAMETRIC_FUNCTION in present_parts first.
    if (PyUnicode_Check(function) && python_to_utf8(function, text)) return true;
    return fail_unless_raised(PyExc_TypeError, "'parametric_function' must be a string or None.");
}

std::shared_ptr<Native> PyParametricData::part_value(ParametricPart part, ErrorHandler&) const {
    // Any part other than PARAMETRIC_KWARGS yields the random variables, so this must not be asked
    // for the function, which goes through function_text.
    return make_py_native(part == PARAMETRIC_KWARGS ? kwargs : random_variables);
}

bool PyParametricData::set_function(const std::string& name, ErrorHandler&) {
    return (function = utf8_to_python(name)) != nullptr;
}

bool PyParametricData::set_part(ParametricPart part, const std::shared_ptr<Native>& value, ErrorHandler&) {
    PyRef held(held_native_object(value));
    if (!held) return false;
    // A value read from a record passes the same checks as one assigned from Python. The parsers
    // keep their own reference or build a new list, so `held` can be released on return.
    return part == PARAMETRIC_KWARGS ? parse_parametric_kwargs(held.get(), kwargs)
                                     : parse_random_variables(held.get(), random_variables);
}

bool PyParametricData::add_kwarg(const std::string& key, const std::shared_ptr<Native>& value, ErrorHandler&) {
    // The dict is made on the first entry, so a record without keyword arguments keeps it absent.
    if (!kwargs && !(kwargs = PyDict_New())) return false;
    PyRef held(held_native_object(value));
    // PyDict_SetItemString takes its own reference, and `held` releases the one obtained above. A
    // repeated key replaces the earlier value.
    return held && PyDict_SetItemString(kwargs, key.c_str(), held.get()) == 0;
}

bool PyParametricData::add_random_variable(std::shared_ptr<RandomVariable> variable, ErrorHandler&) {
    auto python_variable = std::dynamic_pointer_cast<PyRandomVariable>(std::move(variable));
    if (!python_variable || (!random_variables && !(random_variables = PyList_New(0)))) return false;
    PyRef item(random_variable_to_python(std::move(python_variable)));
    // PyList_Append takes its own reference to the item, so the PyRef still releases the one it
    // holds.
    return item && PyList_Append(random_variables, item.get()) == 0;
}

bool parse_parametric_kwargs(PyObject* value, PyObject*& out) {
    out = nullptr;
    if (!value || value == Py_None) return true;
    if (!PyDict_Check(value))
        return fail_with(PyExc_TypeError, "Value assigned to 'parametric_kwargs' must be a dictionary.");
    // The dict itself is kept, not a copy, so later edits by the caller reach the record.
    Py_INCREF(value);
    out = value;
    return true;
}

bool parse_random_variables(PyObject* value, PyObject*& out) {
    out = nullptr;
    if (!value || value == Py_None) return true;
    PyRef list(PyList_New(0));
    const auto add = [&](PyObject* item) -> bool {
        if (!is_random_variable(item))
            return fail_with(PyExc_TypeError, "Items in 'random_variables' must be instances of RandomVariable.");
        // A stored variable has no parent; random_variables_getter sets the owner each time the
        // list is read.
        set_random_variable_parent(item, nullptr);
        return PyList_Append(list.get(), item) == 0;
    };
    if (!list ||
        !for_each_item(value, "Value assigned to 'random_variables' must be an iterable of RandomVariable instances.",
                       add))
        return false;
    // `out` stays null for an empty list, and the PyRef frees that list. An assigned [] is thus
    // stored as absent and reads back as a new empty list.
    if (PyList_GET_SIZE(list.get()) > 0) out = list.release();
    return true;
}

PyParametricData& owner_parametric_data(std::shared_ptr<ParametricData>& slot) {
    // The cast fails for an empty slot and for a record of another kind; the latter is replaced
    // and its contents are not carried over.
    auto* data = dynamic_cast<PyParametricData*>(slot.get());
    if (!data) {
        auto fresh = std::make_shared<PyParametricData>();
        // The pointer is taken before the move, since `fresh` is empty afterwards. The returned
        // reference stays valid only while the slot keeps this record.
        data = fresh.get();
        slot = std::move(fresh);
    }
    return *data;
}

bool is_random_variable_owner(PyObject* object) {
    // A time stepper is not an owner here, although object_parametric_data does give it a record.
    return PyObject_TypeCheck(object, &python_type<Technology>()) ||
           PyObject_TypeCheck(object, &python_type<Component>()) || is_model(object);
}

// The returned pointer is borrowed from the owner's slot and must not be deleted. Since a missing
// record is attached, merely reading a parametric attribute can create one.
PyParametricData* object_parametric_data(PyObject* object) {
    if (PyObject_TypeCheck(object, &python_type<Technology>())) {
        Technology* technology = initialised_core<Technology>(object);
        return technology ? &owner_parametric_data(technology->parametric_data) : nullptr;
    }
    if (PyObject_TypeCheck(object, &python_type<Component>())) {
        Component* component = initialised_core<Component>(object);
        return component ? &owner_parametric_data(component->parametric_data) : nullptr;
    }
    // Models and time steppers hold their data in a core object their initialiser makes.
    const auto backed = [](const auto& core, const char* type) -> PyParametricData* {
        if (core) return &owner_parametric_data(core->parametric_data);
        return fail_with_format(PyExc_RuntimeError,
                                "%s instance is not initialized. Ensure derived __init__ calls super().__init__(...).",
                                type);
    };
    if (is_model(object)) return backed(model_from_python(object), "Model");
    if (is_time_stepper(object)) return backed(time_stepper_from_python(object), "TimeStepper");
    return fail_with(PyExc_RuntimeError, "Object does not support parametric data.");
}

PyObject* parametric_function_getter(PyObject* self) {
    PyParametricData* data = object_parametric_data(self);
    return data ? Py_NewRef(data->function ? data->function : Py_None) : nullptr;
}

namespace {

// These are named arrays because a string literal cannot be a template argument, and set_held
// takes the attribute name as one.
constexpr char FUNCTION_NAME[] = "parametric_function";
constexpr char KWARGS_NAME[] = "parametric_kwargs";
constexpr char VARIABLES_NAME[] = "random_variables";

bool parse_function_name(PyObject* value, PyObject*& out) {
    if (value != Py_None && !PyUnicode_Check(value))
        return fail_with(PyExc_TypeError, "'parametric_function' must be a string or None.");
    out = value == Py_None ? nullptr : Py_NewRef(value);
    return true;
}

// The setter of one object the owner's record holds: a deletion is refused, and the new value is read
// (`parse` gives a new reference or absent) before the stored one is released, so a refused value keeps it.
template <PyObject* PyParametricData::*Member, bool (*Parse)(PyObject*, PyObject*&), const char* Name>
bool set_held(PyObject* self, PyObject* value) {
    if (refuse_deletion(value, Name)) return false;
    PyParametricData* data = object_parametric_data(self);
    PyObject* parsed = nullptr;
    if (!data || !Parse(value, parsed)) return false;
    // Py_XSETREF stores the new value before releasing the old one. Releasing may run Python code
    // that reads this attribute again, which must not find a freed object.
    Py_XSETREF(data->*Member, parsed);
    return true;
}

}  // namespace

bool parametric_function_setter(PyObject* self, PyObject* value) {
    return set_held<&PyParametricData::function, parse_function_name, FUNCTION_NAME>(self, value);
}

PyObject* parametric_kwargs_getter(PyObject* self) {
    PyParametricData* data = object_parametric_data(self);
    if (!data) return nullptr;
    // A stored dict is returned itself, so changing it changes the record. When absent, the caller
    // gets a new dict that is not stored, and filling it has no effect until it is assigned back.
    return data->kwargs ? Py_NewRef(data->kwargs) : PyDict_New();
}

bool parametric_kwargs_setter(PyObject* self, PyObject* value) {
    return set_held<&PyParametricData::kwargs, parse_parametric_kwargs, KWARGS_NAME>(self, value);
}

PyObject* random_variables_getter(PyObject* self) {
    PyParametricData* data = object_parametric_data(self);
    if (!data) return nullptr;
    PyObject* variables = data->random_variables;
    if (!variables) return PyList_New(0);
    if (PyList_Check(variables)) {
        // Items are checked again on each read because the stored list itself is handed out, so
        // Python code may have put other objects in it since the assignment.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(variables); i++) {
            PyObject* item = PyList_GET_ITEM(variables, i);
            if (!is_random_variable(item))
                return fail_with_format(PyExc_TypeError,
                                        "Item 'random_variables[%zd]' is not a RandomVariable instance.", i);
            set_random_variable_parent(item, self);
        }
    }
    return Py_NewRef(variables);
}

bool random_variables_setter(PyObject* self, PyObject* value) {
    return set_held<&PyParametricData::random_variables, parse_random_variables, VARIABLES_NAME>(self, value);
}

PyObject* parse_deepcopy_memo(PyObject* args, PyObject* kwargs) {
    PyObject* memo = Py_None;
    if (!parse_arguments(args, kwargs, "|O:__deepcopy__", {"memo"}, &memo)) return nullptr;
    if (memo == Py_None) return PyDict_New();
    if (!PyDict_Check(memo)) return fail_with(PyExc_TypeError, "Deepcopy memo must be a dictionary.");
    // parse_arguments with "O" gives a borrowed reference, so one is added for the caller to own,
    // as with the new dict above.
    Py_INCREF(memo);
    return memo;
}

bool memo_set_copy(PyObject* memo, PyObject* source, PyObject* copy) {
    // The key is the object's address as a Python int, which is what id() gives in CPython. An
    // object at address 0x1000 gets the key 4096, where copy.deepcopy will look for it.
    PyRef key(PyLong_FromVoidPtr(source));
    return key && PyDict_SetItem(memo, key.get(), copy) == 0;
}

PyObject* deep_copy_memo(DeepCopyMap& map) {
    PyObject* given = python_of(map.memo);
    if (given && !PyDict_Check(given)) return fail_with(PyExc_TypeError, "Deepcopy memo must be a dictionary.");
    // The reference is added before the PyRef takes over, so the map's memo survives its release.
    // A given dict is extended in place and keeps the entries added here.
    PyRef memo(given ? (Py_INCREF(given), given) : PyDict_New());
    if (!memo) return nullptr;
    // Objects already copied in this operation map to their copies.
    for (const ObjectTypeId type : {TechnologyType, ComponentType, ReferenceType, ModelType, TimeStepperType}) {
        for (const auto& [source, copy] : map.tables[type]) {
            // A source without a Python peer has no id to use as a key, and an entry without a
            // copy has nothing to map to.
            if (!source->peer || !copy) continue;
            PyRef copy_object;
            if (type == ModelType)
                copy_object.reset(copied_model_python_object(std::static_pointer_cast<Model>(copy)));
            else if (type == TimeStepperType)
                copy_object.reset(copied_time_stepper_python_object(std::static_pointer_cast<TimeStepper>(copy)));
            else
                copy_object.reset(to_python(copy));
            // A null result with a Python error ends the operation. Without one, the copy simply
            // has no Python object to offer and is left out of the memo.
            if (!copy_object) {
                if (PyErr_Occurred()) return nullptr;
                continue;
            }
            if (!memo_set_copy(memo.get(), python_of(source->peer), copy_object.get()))
                return nullptr;
        }
    }
    return memo.release();
}

PyObject* deepcopy_with_memo(PyObject* value, DeepCopyMap& map) {
    // The memo is brought up to date before each call, so a value that refers back to an already
    // copied component or model gets that copy instead of a second one.
    PyRef memo(deep_copy_memo(map));
    if (!memo) return nullptr;
    return PyObject_CallFunctionObjArgs(module_state().orvix.deepcopy, value, memo.get(), nullptr);
}

void drop_memo_entry(DeepCopyMap& map, PyObject* object) {
    PyObject* memo = python_of(map.memo);
    if (!memo || !object || !PyDict_Check(memo)) return;
    // Pending error state is set aside before any Python call, because the lookup below can raise
    // errors of its own.
    KeptPythonError kept;
    PyRef key(PyLong_FromVoidPtr(object));
    // An object that was not in the memo raises KeyError, which is cleared: removing a missing
    // entry counts as done.
    if (!key || PyDict_DelItem(memo, key.get()) < 0) PyErr_Clear();
}

}  // namespace lumo::py
