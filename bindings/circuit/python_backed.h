#pragma once

// Wrapper types whose core objects are implemented by Python subclasses (models, time steppers): the
// core holds a counted reference to its Python object, which keeps the shared pointer to the core. The
// cyclic collector sees that reference while the wrapper is the core's only holder, so a pair that
// nothing else holds is freed; a core still held elsewhere (a component's model) keeps its object.

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/base_type.h"
#include "bindings/base/guard.h"
#include "bindings/base/type_registry.h"
#include "bindings/base/wrapper.h"
#include "bindings/circuit/parametric_data.h"
#include "circuit/script_class.h"
#include "storage/class_backed.h"

namespace lumo::py {

// The core of a backed object, null before its base initialiser ran.
template <class Core>
Core* backed_core(PyObject* self) {
    return static_cast<Core*>(reinterpret_cast<Wrapper*>(self)->object.get());
}

// Installs a new core in the object, the core taking a reference to the object.
void attach_backed_core(PyObject* self, std::shared_ptr<BaseType> core);

// The error of a fault of a kind (circuit/script_class.h), RuntimeError or TypeError.
Failure fail_class(const ScriptClassKind& kind, ScriptClassFault fault, const std::string& name = {});
// The error of a fault of a call into a backed object (circuit/script_class.h).
Failure fail_call(BackedCallFault fault, const std::string& name = {});

// The core of a backed object when it is a `Core`, else null with the NotInitialized fault of `kind` naming
// the member.
template <class Core>
Core* initialized_core(PyObject* self, const ScriptClassKind& kind, const char* member) {
    Core* core = dynamic_cast<Core*>(backed_core<BaseType>(self));
    if (!core) fail_class(kind, ScriptClassFault::NotInitialized, member);
    return core;
}

// The start of a backed type's initialiser: the PositionalArguments fault of `kind` for positional
// arguments, else the object's core (a new `Made` when it has none that is a `Core`) and in `stored` a copy
// of the keyword arguments; null with a Python error.
template <class Core, class Made>
Core* begin_backed_init(PyObject* self, PyObject* args, PyObject* kwargs, const ScriptClassKind& kind,
                        PyRef& stored);
// Makes `stored` the keyword arguments of the record in `slot`, whose function becomes "__init__" when it
// has none; 0, or -1 with a Python error.
int finish_backed_init(std::shared_ptr<ParametricData>& slot, PyRef stored);

// The parametric data of a backed core (null for none) when it holds keyword arguments, and a function
// when `needs_function`; null with the MissingData fault of `kind` otherwise.
template <class Core>
PyParametricData* stored_data(const Core* core, const ScriptClassKind& kind, bool needs_function = false) {
    PyParametricData* data = core ? python_data(core->parametric_data) : nullptr;
    if (!data || !data->kwargs || (needs_function && !data->function))
        return fail_class(kind, ScriptClassFault::MissingData);
    return data;
}

// The base class's own `method`, which its subclasses must implement: NotImplementedError.
template <RequiredMethod method>
PyObject* required_method(PyObject*, PyObject*, PyObject*) {
    return fail_with(PyExc_NotImplementedError, required_method_text(method).c_str());
}

// Takes `name` out of a keyword dict: the value (a new reference), or null when absent or with a Python error.
PyObject* pop_keyword(PyObject* kwargs, const char* name);

// The initialiser of a backed type without arguments of its own.
template <class Core, class Made, const ScriptClassKind& kind>
int init_backed(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyRef stored;
    Core* core = begin_backed_init<Core, Made>(self, args, kwargs, kind, stored);
    return core ? finish_backed_init(core->parametric_data, std::move(stored)) : -1;
}

// == and != of backed objects by their cores' `equals`; NotImplemented for other operators and for objects
// that are not instances of `Type`. An object whose initialiser never ran equals none, except that with
// `same_core_equal` two objects of one core (or both without) are equal without a comparison.
template <class Core, class Type, bool same_core_equal>
PyObject* compare_backed(PyObject* self, PyObject* other, int op) {
    if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(other, &python_type<Type>())) Py_RETURN_NOTIMPLEMENTED;
    Core* core = backed_core<Core>(self);
    Core* other_core = backed_core<Core>(other);
    bool equal = same_core_equal && core == other_core;
    if (!equal && core && other_core) {
        ErrorHandler error;
        equal = core->equals(*other_core, error);
        if (PyErr_Occurred() || raise_errors(error)) return nullptr;
    }
    return PyBool_FromLong((op == Py_EQ) == equal);
}

// Drops the core's reference to its Python object (from the core's destructor; nothing once the
// interpreter is going away).
void release_backing_reference(BaseType& core) noexcept;

// Type slots for such wrapper types (with Py_TPFLAGS_HAVE_GC and Py_TPFLAGS_BASETYPE).
int backed_traverse(PyObject* self, visitproc visit, void* arg);
int backed_clear(PyObject* self);
void backed_dealloc(PyObject* self);
// A wrapper type as make_wrapper_type builds it, subclassable, with the slots above, the generic
// allocation (the initialiser creates the core), `repr` and backed_str.
PyTypeObject make_backed_type(const char* name, const char* doc, PyMethodDef* methods, PyGetSetDef* getset,
                              initproc init, richcmpfunc compare, reprfunc repr);

// Arguments of call_python: a Python object (borrowed), a number, frequencies (an array).
inline PyObject* python_argument(PyObject* value) { return Py_NewRef(value); }
inline PyObject* python_argument(double value) { return PyFloat_FromDouble(value); }
PyObject* python_argument(const std::vector<double>& values);

// callable(*arguments, **kwargs) with each argument converted (kwargs may be null); a new reference, or
// null with a Python error.
template <class... Args>
PyObject* call_python(PyObject* callable, PyObject* kwargs, const Args&... arguments) {
    PyRef args(PyTuple_New(sizeof...(Args)));
    [[maybe_unused]] Py_ssize_t index = 0;
    bool converted = bool(args);
    ((converted = converted && [&](PyObject* item) {
          if (item) PyTuple_SET_ITEM(args.get(), index++, item);
          return item != nullptr;
      }(python_argument(arguments))),
     ...);
    return converted ? PyObject_Call(callable, args.get(), kwargs) : nullptr;
}

// object.<name>(*arguments, **kwargs) as call_python makes the call.
template <class... Args>
PyObject* call_method(PyObject* object, const char* name, PyObject* kwargs, const Args&... arguments) {
    PyRef method(PyObject_GetAttrString(object, name));
    return method ? call_python(method.get(), kwargs, arguments...) : nullptr;
}

// Runs the record's parametric function again: self.<function>(*args, **(stored kwargs | kwargs)), with no
// positional arguments when `args` is null; a new reference to self, or null with a Python error.
PyObject* rerun_parametric_function(PyObject* self, const PyParametricData& data, PyObject* args, PyObject* kwargs);
// A new instance of self's class from keyword arguments (copy.deepcopy of them with `memo` when given); a
// new reference, or null with a Python error (the MissingData fault of `kind` when the copy is not a dict).
PyObject* call_own_class(PyObject* self, PyObject* kwargs, const ScriptClassKind& kind, PyObject* memo = nullptr);

// The __name__ of an object's class; false with the NoClass or NoClassName fault of `kind`.
bool python_class_name(PyObject* object, const ScriptClassKind& kind, std::string& name);

// "<Class>(key=repr, ..., last)" from a keyword dict and an optional last part (a str); RuntimeError with
// the faults of `kind` (InvalidClassName, InvalidKwargs, InvalidKwargsKey) or "Invalid value repr.".
PyObject* keyword_repr(PyObject* self, PyObject* kwargs, const ScriptClassKind& kind, PyObject* last = nullptr);

// The __name__ of the object's class, the str of backed objects.
PyObject* backed_str(PyObject* self);
// keyword_repr of the stored keyword arguments, or "<Class>(<uninitialized>)" without them (the
// InvalidClassName fault when the class has no str __name__).
PyObject* backed_repr(PyObject* self, PyObject* kwargs, const ScriptClassKind& kind);

// The Python object a backed core holds (null when it has none).
inline PyObject* held_object(const BaseType& core) { return python_of(core.peer); }
// A new reference to it; RuntimeError `missing` for no core or a core without an object.
PyObject* held_object_reference(const BaseType* core, const char* missing);
// The object of a core made by a copy: its own (a new reference), else RuntimeError `missing` for a backed
// core (`backed`) and null without an error for other cores.
PyObject* copied_object_reference(const BaseType& core, bool backed, const char* missing);

// The copy made by a backed core's object (its __copy__, or __deepcopy__ with the map's memo): the core of
// the result; null with RuntimeError `kind.no_object` when the core has no object, the WrongCopy fault of
// `kind` when the result is not a `type` instance with a core.
std::shared_ptr<BaseType> python_class_copy(const BaseType& source, bool deep, DeepCopyMap& map, PyTypeObject* type,
                                            const ScriptClassKind& kind);

// Both cores hold objects that are instances of `type`.
bool backed_instances(const BaseType& core, const BaseType& other, PyTypeObject* type);

// The class name of a backed core's object; false with the NoClass fault of `kind` (or python_class_name's
// errors).
bool backed_class_name(const BaseType& core, const ScriptClassKind& kind, std::string& name);

// An instance of the class registered under `name` (in `registry`), called with the record's keyword
// arguments; a new reference, or null with the registry's faults of `kind` (registry not a dict, class not
// registered, no parametric data, failed call, result not an instance of `type`).
PyObject* call_registered_class(const ScriptClassKind& kind, PyObject* registry, PyTypeObject* type,
                                const std::string& name, const PyParametricData* data);

// call_registered_class's result as a core that gets the record's random variables; empty with the
// NotInitialized fault when its base initialiser never ran.
template <class T, class FromPython>
std::shared_ptr<T> rebuild_python_backed(const ScriptClassKind& kind, PyObject* registry, PyTypeObject* type,
                                         const std::string& name, const PyParametricData* data,
                                         FromPython from_python) {
    PyRef object(call_registered_class(kind, registry, type, name, data));
    if (!object) return nullptr;
    std::shared_ptr<T> core = from_python(object.get());
    auto* rebuilt = core ? dynamic_cast<PyParametricData*>(core->parametric_data.get()) : nullptr;
    if (!rebuilt) return fail_class(kind, ScriptClassFault::NotInitialized);
    Py_XINCREF(data->random_variables);
    Py_XSETREF(rebuilt->random_variables, data->random_variables);
    return core;
}

// What PythonBacked takes of a core kind implemented by Python subclasses of `Type`: the record kind
// `Core` (Model, TimeStepper), the texts of `kind` and `Rebuild(name, data)` (an object of the registered
// class named in a record; empty with a Python error).
template <class CoreType, class Type, const ScriptClassKind& K, auto Rebuild>
struct BackedKind {
    using Core = CoreType;
    static constexpr const ScriptClassKind& kind = K;
    static constexpr const char* write_failure = K.write_failure;
    static constexpr const char* read_failure = K.read_failure;
    static constexpr auto rebuild = Rebuild;
    static PyTypeObject* type() { return &python_type<Type>(); }
};

// A core kind implemented by Python subclasses (PyModel, PyLumpedModel, PyTimeStepper): the class's part of
// copies, records and comparisons (ClassBacked), each through the functions above with a Python exception
// captured into the error collector. `Kind` is a BackedKind.
template <class Base, class Kind>
class PythonBacked : public ClassBacked<Base, Kind> {
public:
    using Core = typename Kind::Core;

    ~PythonBacked() override { release_backing_reference(*this); }

    bool comparable(const Core& other) const override {
        if (Kind::kind.same_kind_only && !dynamic_cast<const PythonBacked*>(&other)) return false;
        return backed_instances(*this, other, Kind::type());
    }

    bool backing_class_name(std::string& name, ErrorHandler& error) const override {
        return captured(error, [&] { return backed_class_name(*this, Kind::kind, name); });
    }

    std::shared_ptr<Core> class_copy(bool deep, DeepCopyMap& map) const override {
        return std::static_pointer_cast<Core>(captured(map.error, [&] {
            return python_class_copy(*this, deep, map, Kind::type(), Kind::kind);
        }));
    }

    void forget_class_copy(DeepCopyMap& map) const override { drop_memo_entry(map, held_object(*this)); }

    bool accepts_data(const ParametricData& data) const override {
        return dynamic_cast<const PyParametricData*>(&data) != nullptr;
    }

    std::shared_ptr<Core> rebuild(const std::string& name, const ParametricData* data,
                                  ErrorHandler& error) const override {
        return captured(error, [&] { return Kind::rebuild(name, static_cast<const PyParametricData*>(data)); });
    }
};

template <class Core, class Made>
Core* begin_backed_init(PyObject* self, PyObject* args, PyObject* kwargs, const ScriptClassKind& kind,
                        PyRef& stored) {
    if (PyTuple_GET_SIZE(args) > 0) return fail_class(kind, ScriptClassFault::PositionalArguments);
    stored = PyRef(kwargs ? PyDict_Copy(kwargs) : PyDict_New());
    if (!stored) return nullptr;
    // A core of another kind (an initialiser of a base class ran first) is replaced.
    if (!dynamic_cast<Core*>(backed_core<BaseType>(self))) attach_backed_core(self, std::make_shared<Made>());
    return static_cast<Core*>(backed_core<BaseType>(self));
}

}  // namespace lumo::py
