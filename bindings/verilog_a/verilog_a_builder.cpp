// The _VerilogABuilder type: identifiers, texts, signal primitives and the translators of the Verilog-A builder
// for the package's Python emitters. Core errors raise ValueError (NotImplementedError for interpolators the
// export cannot write).

#include "bindings/verilog_a/verilog_a_builder.h"

#include <new>
#include <optional>
#include <string>

#include "base/expression.h"
#include "base/interpolator.h"
#include "bindings/base/converters.h"
#include "bindings/base/guard.h"
#include "bindings/base/plain_type.h"
#include "bindings/base/type_registry.h"
#include "bindings/base/wrapper.h"
#include "fitting/pole_residue_matrix.h"

namespace lumo::py {

namespace {

// The shared_ptr lives in memory that Python allocates and frees, so its constructor and
// destructor do not run by themselves: new_verilog_a_builder constructs it in place and
// builder_dealloc destroys it.
struct VerilogABuilderObject {
    PyObject_HEAD
    std::shared_ptr<VerilogABuilder> builder;
    // Strong reference to the Python class used for the signals that this builder returns.
    PyObject* signal_class;
};

// An unchecked cast: self must be an object made by new_verilog_a_builder. Methods reached through
// the type's table meet this, since Python checks the type of self first.
VerilogABuilderObject& builder_object(PyObject* self) { return *reinterpret_cast<VerilogABuilderObject*>(self); }
VerilogABuilder& builder_of(PyObject* self) { return *builder_object(self).builder; }

// The result, or null with ValueError when the call collected an error.
PyObject* checked(PyObject* result, const ErrorHandler& error, PyObject* exception = PyExc_ValueError) {
    // Callers build the Python result before looking at the collector, so a result may exist
    // although the core reported an error; it is released here. A null result already has its
    // Python exception, which is left alone.
    if (!result || error.ok()) return result;
    Py_DECREF(result);
    PyErr_SetString(exception, error.message.c_str());
    return nullptr;
}

PyObject* text(const std::string& value) { return PyUnicode_FromStringAndSize(value.data(), Py_ssize_t(value.size())); }

// Copies the str by its length, so embedded null characters survive. False means the exception of
// the encoding call is pending, for example for a lone surrogate.
bool utf8(PyObject* object, std::string& out) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(object, &size);
    if (!data) return false;
    out.assign(data, std::size_t(size));
    return true;
}

// Keeps "no carrier given" (null, from None or an omitted argument) apart from an empty string,
// which would be stored as a value. The result is true in both cases.
bool optional_text(const char* value, std::optional<std::string>& out) {
    if (value) out = value;
    return true;
}

// One str argument.
template <void (VerilogABuilder::*Store)(const std::string&)>
PyObject* store_text(PyObject* self, PyObject* args) {
    // The pointer refers to the buffer of the argument, which args keeps alive during the call.
    // Format "s" refuses text with embedded null characters.
    const char* value = nullptr;
    if (!PyArg_ParseTuple(args, "s", &value)) return nullptr;
    (builder_of(self).*Store)(value);
    Py_RETURN_NONE;
}

// The member function is a template argument, so each instantiation is a plain C function that
// fits the method table. One body serves unique, node and variable, which take a requested name
// and return the identifier to be used in its place.
template <std::string (VerilogABuilder::*Make)(const std::string&)>
PyObject* make_name(PyObject* self, PyObject* args) {
    const char* value = nullptr;
    if (!PyArg_ParseTuple(args, "s", &value)) return nullptr;
    return text((builder_of(self).*Make)(value));
}

PyObject* builder_select(PyObject* self, PyObject* args) {
    const char *condition, *if_true, *if_false, *name;
    if (!PyArg_ParseTuple(args, "ssss:select", &condition, &if_true, &if_false, &name)) return nullptr;
    return text(builder_of(self).select(condition, if_true, if_false, name));
}

PyObject* builder_fit_frequency_range(PyObject* self, PyObject* args) {
    double minimum = 0, maximum = 0;
    if (!PyArg_ParseTuple(args, "dd:fit_frequency_range", &minimum, &maximum)) return nullptr;
    builder_of(self).fit_frequency_range(minimum, maximum);
    Py_RETURN_NONE;
}

// Uses the builder just for its signal class; the sum is made by a free function that does not get
// the module under construction.
PyObject* builder_sum_signals(PyObject* self, PyObject* args) {
    PyObject* signals = nullptr;
    if (!PyArg_ParseTuple(args, "O", &signals)) return nullptr;
    std::vector<VerilogASignal> values;
    if (!verilog_a_signals_from_python(signals, values)) return nullptr;
    return verilog_a_signal_to_python(builder_object(self).signal_class, sum_signals(values));
}

PyObject* builder_multiply_signal(PyObject* self, PyObject* args) {
    Py_complex constant{};
    PyObject* signal = nullptr;
    // Format "D" also takes ints and floats, which arrive with a zero imaginary part.
    if (!PyArg_ParseTuple(args, "DO:multiply_signal", &constant, &signal)) return nullptr;
    VerilogASignal value;
    if (!verilog_a_signal_from_python(signal, value)) return nullptr;
    ErrorHandler error;
    const VerilogASignal result = multiply_signal(constant.real, constant.imag, value, error);
    // The signal is converted even when the multiplication collected an error; checked then
    // releases it and raises ValueError.
    return checked(verilog_a_signal_to_python(builder_object(self).signal_class, result), error);
}

PyObject* builder_multiply_dynamic(PyObject* self, PyObject* args) {
    PyObject *a = nullptr, *b = nullptr;
    if (!PyArg_ParseTuple(args, "OO:multiply_dynamic", &a, &b)) return nullptr;
    VerilogASignal first, second;
    if (!verilog_a_signal_from_python(a, first) || !verilog_a_signal_from_python(b, second)) return nullptr;
    // This product has no error collector, so the failures left are those of converting signals
    // between Python and C++.
    return verilog_a_signal_to_python(builder_object(self).signal_class, multiply_dynamic(first, second));
}

PyObject* builder_polar(PyObject* self, PyObject* args) {
    const char *amplitude, *phase;
    if (!PyArg_ParseTuple(args, "ss:polar", &amplitude, &phase)) return nullptr;
    return verilog_a_signal_to_python(builder_object(self).signal_class, polar(amplitude, phase));
}

PyObject* builder_low_pass(PyObject* self, PyObject* args) {
    const char *input, *name;
    double coefficient = 0, time_step = 0;
    if (!PyArg_ParseTuple(args, "sdds:low_pass", &input, &coefficient, &time_step, &name)) return nullptr;
    ErrorHandler error;
    const std::string result = builder_of(self).low_pass(input, coefficient, time_step, name, error);
    return checked(text(result), error);
}

PyObject* builder_delay_signal(PyObject* self, PyObject* args) {
    PyObject* signal = nullptr;
    double delay = 0;
    const char *name, *carrier = nullptr;
    // The carrier is optional: omitted and None both reach the core as an empty optional.
    if (!PyArg_ParseTuple(args, "Ods|z:delay_signal", &signal, &delay, &name, &carrier)) return nullptr;
    VerilogASignal value;
    if (!verilog_a_signal_from_python(signal, value)) return nullptr;
    std::optional<std::string> carrier_frequency;
    optional_text(carrier, carrier_frequency);
    ErrorHandler error;
    // Goes through the builder rather than a free function, unlike the arithmetic above, so the
    // call can add declarations and equations to the module.
    const VerilogASignal result = builder_of(self).delay_signal(value, delay, name, carrier_frequency, error);
    return checked(verilog_a_signal_to_python(builder_object(self).signal_class, result), error);
}

PyObject* builder_white_noise(PyObject* self, PyObject* args) {
    PyObject* power = nullptr;
    const char* name;
    if (!PyArg_ParseTuple(args, "Os:white_noise", &power, &name)) return nullptr;
    std::string power_text;
    // A str is taken as a ready expression and inserted as it is. Any other object must convert to
    // a float, which format_real turns into text.
    if (PyUnicode_Check(power)) {
        if (!utf8(power, power_text)) return nullptr;
    } else {
        const double value = PyFloat_AsDouble(power);
        if (value == -1.0 && PyErr_Occurred()) return nullptr;
        ErrorHandler error;
        power_text = format_real(value, error);
        // The error must be tested before white_noise is called, since the text would otherwise
        // reach the builder. That is why checked, which acts on a finished result, does not fit
        // here.
        if (!error.ok()) {
            PyErr_SetString(PyExc_ValueError, error.message.c_str());
            return nullptr;
        }
    }
    return text(builder_of(self).white_noise(power_text, name));
}

PyObject* builder_interpolate(PyObject* self, PyObject* args) {
    PyObject* interpolator = nullptr;
    const char *input, *name;
    if (!PyArg_ParseTuple(args, "O!ss:interpolate", &python_type<Interpolator>(), &interpolator, &input, &name))
        return nullptr;
    // "O!" has checked the type, but the wrapper may still have no usable core object; null ends
    // the call before the builder is touched.
    const Interpolator* source = initialised_core<Interpolator>(interpolator);
    if (!source) return nullptr;
    ErrorHandler error;
    VerilogASignal out;
    const VerilogAInterpolation status = builder_of(self).interpolate(*source, input, name, out, error);
    // This status has to be handled before checked, which would turn the same message into
    // ValueError. NotImplementedError lets Python code tell an interpolator that cannot be
    // exported from bad input.
    if (status == VerilogAInterpolation::Unsupported) {
        PyErr_SetString(PyExc_NotImplementedError, error.message.c_str());
        return nullptr;
    }
    return checked(verilog_a_signal_to_python(builder_object(self).signal_class, out), error);
}

// Converts all arguments before it calls the builder, so an argument of the wrong type leaves the
// module under construction unchanged.
PyObject* builder_pole_residue(PyObject* self, PyObject* args) {
    PyObject *signals, *keys, *matrix, *kinds;
    const char *name, *carrier = nullptr;
    if (!PyArg_ParseTuple(args, "OOO!Os|z:pole_residue", &signals, &keys, &python_type<PoleResidueMatrix>(), &matrix,
                          &kinds, &name, &carrier))
        return nullptr;
    const PoleResidueMatrix* source = initialised_core<PoleResidueMatrix>(matrix);
    if (!source) return nullptr;
    std::vector<VerilogASignal> inputs;
    if (!verilog_a_signals_from_python(signals, inputs)) return nullptr;
    // Gives a list or tuple whose items can be read by index. The items are borrowed, so key_items
    // must outlive the loop that reads them.
    PyRef key_items(PySequence_Fast(keys, "Keys must be a sequence."));
    if (!key_items) return nullptr;
    PyRef kind_items(PySequence_Fast(kinds, "Output kinds must be a sequence."));
    if (!kind_items) return nullptr;
    std::vector<std::string> key_texts(std::size_t(PySequence_Fast_GET_SIZE(key_items.get())));
    for (std::size_t i = 0; i < key_texts.size(); i++) {
        PyObject* key = PySequence_Fast_GET_ITEM(key_items.get(), Py_ssize_t(i));
        if (!PyUnicode_Check(key)) {
            PyErr_SetString(PyExc_TypeError, "Keys must be strings.");
            return nullptr;
        }
        if (!utf8(key, key_texts[i])) return nullptr;
    }
    std::vector<bool> output_kinds;
    // The size is read on each pass because testing the truth of an item can run Python code, and
    // a list passed in is used directly rather than copied.
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(kind_items.get()); i++) {
        // Any object with a truth value is accepted: (1, 0, True) gives true, false, true. A
        // negative result means that the test itself raised an exception.
        const int truth = PyObject_IsTrue(PySequence_Fast_GET_ITEM(kind_items.get(), i));
        if (truth < 0) return nullptr;
        output_kinds.push_back(truth != 0);
    }
    std::optional<std::string> carrier_frequency;
    optional_text(carrier, carrier_frequency);
    ErrorHandler error;
    std::vector<VerilogASignal> outputs;
    // The bool alone decides here; on false the outputs are dropped and the collected message is
    // raised.
    if (!builder_of(self).pole_residue(inputs, key_texts, *source, output_kinds, name,
                                       carrier_frequency, outputs, error)) {
        PyErr_SetString(PyExc_ValueError, error.message.c_str());
        return nullptr;
    }
    return verilog_a_signals_to_python(builder_object(self).signal_class, outputs);
}

// Follows the pattern of pole_residue: convert the inputs, let the builder append to the module,
// then return the output signals as a tuple. The name is the text the builder receives for naming
// what it creates.
PyObject* builder_expression(PyObject* self, PyObject* args) {
    PyObject *expression, *signals;
    const char* name;
    if (!PyArg_ParseTuple(args, "O!Os:expression", &python_type<Expression>(), &expression, &signals, &name))
        return nullptr;
    const Expression* source = initialised_core<Expression>(expression);
    if (!source) return nullptr;
    std::vector<VerilogASignal> inputs;
    if (!verilog_a_signals_from_python(signals, inputs)) return nullptr;
    ErrorHandler error;
    std::vector<VerilogASignal> outputs;
    if (!builder_of(self).expression(*source, inputs, name, outputs, error)) {
        PyErr_SetString(PyExc_ValueError, error.message.c_str());
        return nullptr;
    }
    return verilog_a_signals_to_python(builder_object(self).signal_class, outputs);
}

// The destructor is called by hand because tp_free releases raw memory. It has to come before
// tp_free; otherwise this object's share of the builder would never be given back.
void builder_dealloc(PyObject* self) {
    VerilogABuilderObject& object = builder_object(self);
    object.builder.~shared_ptr();
    Py_CLEAR(object.signal_class);
    Py_TYPE(self)->tp_free(self);
}

// The type keeps a pointer to this table, so it must have static storage. The last entry ends the
// table, and new methods go before it.
PyMethodDef builder_methods[] = {
    LUMORA_METHOD("unique", make_name<&VerilogABuilder::unique>, "Return a unique, simulator-safe identifier."),
    LUMORA_METHOD("node", make_name<&VerilogABuilder::node>, "Declare a unique electrical node."),
    LUMORA_METHOD("variable", make_name<&VerilogABuilder::variable>, "Declare a unique real variable."),
    LUMORA_METHOD("declare", store_text<&VerilogABuilder::declare>, "Add a module declaration."),
    LUMORA_METHOD("equation", store_text<&VerilogABuilder::equation>, "Add an analog block statement."),
    LUMORA_METHOD("function", store_text<&VerilogABuilder::function>, "Add an analog function."),
    LUMORA_METHOD("select", builder_select, "Declare a variable assigned one of two expressions."),
    LUMORA_METHOD("fit_frequency_range", builder_fit_frequency_range, "Record the frequency range of a fitted model."),
    LUMORA_METHOD("sum_signals", builder_sum_signals, "Sum signals."),
    LUMORA_METHOD("multiply_signal", builder_multiply_signal, "Scale a signal by a complex constant."),
    LUMORA_METHOD("multiply_dynamic", builder_multiply_dynamic, "Multiply two complex signals."),
    LUMORA_METHOD("polar", builder_polar, "Complex signal from amplitude and phase expressions."),
    LUMORA_METHOD("low_pass", builder_low_pass, "First-order low-pass filter state."),
    LUMORA_METHOD("delay_signal", builder_delay_signal, "Delay a signal."),
    LUMORA_METHOD("white_noise", builder_white_noise, "White noise source expression."),
    LUMORA_METHOD("interpolate", builder_interpolate, "Analog functions evaluating an interpolator."),
    LUMORA_METHOD("pole_residue", builder_pole_residue, "State equations of a pole-residue matrix."),
    LUMORA_METHOD("expression", builder_expression, "Signals of an Expression's TinyExpr expressions."),
    LUMORA_TABLE_END,
};

}  // namespace

// Accepts any object with the two attributes; its class is not checked. On false a Python error is
// pending and the signal may be partly written.
bool verilog_a_signal_from_python(PyObject* object, VerilogASignal& signal) {
    PyRef real(PyObject_GetAttrString(object, "real"));
    if (!real) return false;
    if (!PyUnicode_Check(real.get())) {
        PyErr_SetString(PyExc_TypeError, "Signal attribute 'real' must be a str.");
        return false;
    }
    if (!utf8(real.get(), signal.real)) return false;
    PyRef imag(PyObject_GetAttrString(object, "imag"));
    if (!imag) return false;
    // Cleared first so that a signal object used before does not keep an old imaginary part. An
    // object with real "x" and imag None becomes {"x", ""}, the form that
    // verilog_a_signal_to_python takes for a real signal.
    signal.imag.clear();
    if (imag.get() == Py_None) return true;
    if (!PyUnicode_Check(imag.get())) {
        PyErr_SetString(PyExc_TypeError, "Signal attribute 'imag' must be a str or None.");
        return false;
    }
    return utf8(imag.get(), signal.imag);
}

bool verilog_a_signals_from_python(PyObject* object, std::vector<VerilogASignal>& signals, const char* message) {
    PyRef items(PySequence_Fast(object, message));
    if (!items) return false;
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(items.get());
    // Replaces earlier contents with empty signals, one per item. When an item fails, the vector
    // keeps the converted ones before it, so callers must not use it after false.
    signals.assign(std::size_t(size), VerilogASignal());
    for (Py_ssize_t i = 0; i < size; i++)
        if (!verilog_a_signal_from_python(PySequence_Fast_GET_ITEM(items.get(), i), signals[std::size_t(i)]))
            return false;
    return true;
}

// The inverse of verilog_a_signal_from_python. {"x", ""} calls the class with "x" alone, leaving
// imag to the class's own default, and {"x", "y"} calls it with both. Returns a new reference, or
// null with the exception of the failed step.
PyObject* verilog_a_signal_to_python(PyObject* signal_class, const VerilogASignal& signal) {
    PyRef real(text(signal.real));
    if (!real) return nullptr;
    if (signal.imag.empty()) return PyObject_CallOneArg(signal_class, real.get());
    PyRef imag(text(signal.imag));
    return imag ? PyObject_CallFunctionObjArgs(signal_class, real.get(), imag.get(), nullptr) : nullptr;
}

PyObject* verilog_a_signals_to_python(PyObject* signal_class, const std::vector<VerilogASignal>& signals) {
    // The conversion function returns null for a signal that fails, which must end the whole tuple
    // with that exception pending.
    return tuple_of(signals,
                    [&](const VerilogASignal& signal) { return verilog_a_signal_to_python(signal_class, signal); });
}

PyObject* new_verilog_a_builder(const std::shared_ptr<VerilogABuilder>& builder, PyObject* signal_class) {
    // Allocates through the type directly, since Python code has no constructor to call.
    PyObject* self = verilog_a_builder_type.tp_alloc(&verilog_a_builder_type, 0);
    if (!self) return nullptr;
    VerilogABuilderObject& object = builder_object(self);
    // tp_alloc gives zeroed memory, not a constructed shared_ptr, so the copy is built in place.
    // From here on builder_dealloc can destroy the object.
    new (&object.builder) std::shared_ptr<VerilogABuilder>(builder);
    // Takes a reference of its own, so the object may outlive the caller's reference to the class.
    object.signal_class = Py_NewRef(signal_class);
    return self;
}

// The size must be that of the whole struct, since tp_alloc reserves room for the shared_ptr and
// the class pointer from it.
PyTypeObject verilog_a_builder_type = make_plain_type({.name = "extension._VerilogABuilder",
                                                        .doc = "Verilog-A module under construction.",
                                                        .size = sizeof(VerilogABuilderObject),
                                                        .dealloc = builder_dealloc,
                                                        .methods = builder_methods});

}  // namespace lumo::py
