// TimeStepper.write_verilog_a: the options and ports of a configured stepper, the package's emitter behind the
// generation callback, and the file written through a temporary beside the target.

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "bindings/base/guard.h"
#include "bindings/circuit/time_stepper.h"
#include "bindings/verilog_a/verilog_a_builder.h"
#include "verilog_a/module_generation.h"

namespace lumo::py {

namespace {

// The instance name the package's emitter gives the stepper.
const char* const INSTANCE = "dut";

// Converts anything PyNumber_Float accepts; on failure it clears the Python exception and returns
// NaN. The caller can therefore store the result without an error check, and the value is first
// looked at when validate_verilog_a_options gets the finished options.
double py_float_or_nan(PyObject* value) {
    PyRef number(PyNumber_Float(value));
    if (!number) {
        PyErr_Clear();
        return std::numeric_limits<double>::quiet_NaN();
    }
    return PyFloat_AS_DOUBLE(number.get());
}

// Returns false with a Python error pending: AttributeError or whatever the lookup raised, or
// TypeError for a value that is not a str.
bool text_attribute(PyObject* object, const char* name, std::string& out) {
    PyRef value(PyObject_GetAttrString(object, name));
    if (!value) return false;
    if (!PyUnicode_Check(value.get())) {
        PyErr_Format(PyExc_TypeError, "Port attribute '%s' must be a str.", name);
        return false;
    }
    Py_ssize_t size = 0;
    // The UTF-8 buffer belongs to the str object held by value, so the text is copied into out
    // before that reference is dropped. Using the reported size keeps embedded null characters.
    const char* data = PyUnicode_AsUTF8AndSize(value.get(), &size);
    if (!data) return false;
    out.assign(data, std::size_t(size));
    return true;
}

// Reads one item of the package's port list by attribute name, so any object with these attributes
// will do. On false the port may be partly filled and a Python error is pending; the caller gives
// up the whole export then.
bool verilog_a_port_from_python(PyObject* object, VerilogAPort& port) {
    std::string classification;
    if (!text_attribute(object, "key", port.key) || !text_attribute(object, "name", port.name) ||
        !text_attribute(object, "classification", classification))
        return false;
    // A classification other than "optical" is not an error here; it gives is_optical = false.
    port.is_optical = classification == "optical";
    PyRef mode(PyObject_GetAttrString(object, "mode"));
    if (!mode) return false;
    const int64_t mode_index = PyLong_AsLongLong(mode.get());
    // -1 is both a legal integer and the failure value of PyLong_AsLongLong, so the pending
    // exception decides which one it is. The impedance below follows the same pattern with -1.0.
    if (mode_index == -1 && PyErr_Occurred()) return false;
    port.mode = VerilogAMode(mode_index);
    PyRef impedance(PyObject_GetAttrString(object, "impedance"));
    if (!impedance) return false;
    // None means that the port has no impedance of its own. The number in port.impedance is then
    // left as it was, so has_impedance must be read first.
    port.has_impedance = impedance.get() != Py_None;
    if (port.has_impedance) {
        port.impedance = PyFloat_AsDouble(impedance.get());
        if (port.impedance == -1.0 && PyErr_Occurred()) return false;
    }
    return true;
}

// The parts of lumora._verilog_a the export calls.
struct PackageEmitter {
    // Strong references, held for as long as the PackageEmitter lives; python_emit borrows them on
    // each callback.
    PyRef ports, emit, signal_class, carrier_context, unsupported;

    // Each lookup runs only when the one before it succeeded. The first failure thus leaves its
    // exception in place, the later members become null, and testing the last member is enough to
    // know that all five were found.
    bool import() {
        PyRef module(PyImport_ImportModule("lumora._verilog_a"));
        if (!module) return false;
        ports.reset(PyObject_GetAttrString(module.get(), "_ports"));
        emit.reset(ports ? PyObject_GetAttrString(module.get(), "_emit_time_stepper") : nullptr);
        signal_class.reset(emit ? PyObject_GetAttrString(module.get(), "_Signal") : nullptr);
        carrier_context.reset(signal_class ? PyObject_GetAttrString(module.get(), "_CarrierContext") : nullptr);
        unsupported.reset(carrier_context ? PyObject_GetAttrString(module.get(), "_UnsupportedCarrierExport") : nullptr);
        return unsupported.get() != nullptr;
    }
};

// Makes one call to the package's emitter: it wraps the builder, the inputs and the carrier as
// Python objects, calls the function and converts the returned signals back. No Python exception
// is left pending on return, because the generator between this function and the method knows only
// the ErrorHandler.
VerilogAEmit python_emit(PyObject* stepper, const PackageEmitter& package, double carrier_frequency,
                         const std::shared_ptr<VerilogABuilder>& builder, const std::vector<VerilogASignal>& inputs,
                         const std::string* carrier, std::vector<VerilogASignal>& outputs, ErrorHandler& error) {
    // Moves the pending Python exception into the collector, from where raise_export_error can
    // raise it again after the generator has returned.
    auto failed = [&] {
        capture_python_error(error);
        return VerilogAEmit::Failed;
    };
    // The Python object shares ownership of the builder, so an emitter that keeps it beyond this
    // call still holds a live one.
    PyRef builder_object(new_verilog_a_builder(builder, package.signal_class.get()));
    if (!builder_object) return failed();
    PyRef signals(verilog_a_signals_to_python(package.signal_class.get(), inputs));
    if (!signals) return failed();
    PyRef context;
    // A null carrier means emission without a carrier, and the emitter then gets None as its
    // context. With a carrier, the context receives its name and the same frequency object for
    // both of the remaining arguments.
    if (carrier) {
        PyRef name(PyUnicode_FromStringAndSize(carrier->data(), Py_ssize_t(carrier->size())));
        PyRef frequency(name ? PyFloat_FromDouble(carrier_frequency) : nullptr);
        if (!frequency) return failed();
        context.reset(PyObject_CallFunctionObjArgs(package.carrier_context.get(), name.get(), frequency.get(),
                                                   frequency.get(), nullptr));
        if (!context) return failed();
    } else {
        context.reset(Py_NewRef(Py_None));
    }
    PyRef instance(PyUnicode_FromString(INSTANCE));
    if (!instance) return failed();
    PyRef result(PyObject_CallFunctionObjArgs(package.emit.get(), stepper, builder_object.get(), signals.get(),
                                              instance.get(), context.get(), nullptr));
    if (!result) {
        // The package's special exception counts as "unsupported" just when a carrier was
        // requested; raised without one it is an ordinary failure. It is cleared here so that the
        // generator continues with no exception pending and decides by the status instead.
        if (carrier && PyErr_ExceptionMatches(package.unsupported.get())) {
            PyErr_Clear();
            return VerilogAEmit::UnsupportedCarrier;
        }
        return failed();
    }
    if (!verilog_a_signals_from_python(result.get(), outputs, "Emitted signals must be a sequence.")) return failed();
    return VerilogAEmit::Emitted;
}

// The first collected error: a captured Python exception again, any other as ValueError.
void raise_export_error(const ErrorHandler& error) {
    // An exception that is already pending is kept, since it is closer to the cause than the
    // collected message.
    if (PyErr_Occurred()) return;
    if (error.script_error)
        raise_errors(error);
    else
        PyErr_SetString(PyExc_ValueError, error.message.c_str());
}

}  // namespace

PyObject* time_stepper_write_verilog_a(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject *path = nullptr, *z0 = nullptr, *field_impedance = nullptr;
    const char *backend = nullptr, *port_convention = nullptr, *module_name = nullptr;
    // The "$" makes everything after path keyword-only. The "z" lets module_name be None, which
    // leaves the pointer null just like an omitted argument.
    if (!parse_arguments(args, kwargs, "O|$sszOO:write_verilog_a",
                         {"path", "backend", "port_convention", "module_name", "z0", "field_impedance"}, &path,
                         &backend, &port_convention, &module_name, &z0, &field_impedance))
        return nullptr;
    // Starts from the option defaults, and an omitted argument keeps its default. None is treated
    // differently for the two numbers: for field_impedance it keeps the default, while for z0 it
    // fails the conversion and becomes NaN.
    VerilogAOptions options;
    if (module_name) options.module_name = module_name;
    if (z0) options.z0 = py_float_or_nan(z0);
    if (field_impedance && field_impedance != Py_None) options.field_impedance = py_float_or_nan(field_impedance);

    // The path goes through pathlib, so str and path objects are both accepted and the result is
    // absolute. Each step is skipped once an earlier one failed, which leaves a single null test
    // at the end.
    PyRef pathlib(PyImport_ImportModule("pathlib"));
    PyRef given(pathlib ? PyObject_CallMethod(pathlib.get(), "Path", "O", path) : nullptr);
    PyRef resolved(given ? PyObject_CallMethod(given.get(), "resolve", nullptr) : nullptr);
    if (!resolved) return nullptr;
    PyRef stem(PyObject_GetAttrString(resolved.get(), "stem"));
    PyRef suffix(stem ? PyObject_GetAttrString(resolved.get(), "suffix") : nullptr);
    if (!suffix) return nullptr;
    // For "/tmp/ring.va" the stem is "ring" and the suffix ".va". Both pointers refer to buffers
    // inside the str objects, which stem and suffix keep alive until the function returns.
    const char* stem_text = PyUnicode_AsUTF8(stem.get());
    const char* suffix_text = stem_text ? PyUnicode_AsUTF8(suffix.get()) : nullptr;
    if (!suffix_text) return nullptr;
    options.stem = stem_text;
    options.suffix = suffix_text;

    ErrorHandler error;
    // The order matters: both names must be resolved into the options before they are validated,
    // and the short circuit stops at the first failure so that its message is the one raised.
    if ((backend && !verilog_a_backend_from_name(backend, options.backend, error)) ||
        (port_convention && !verilog_a_port_convention_from_name(port_convention, options.port_convention, error)) ||
        !validate_verilog_a_options(options, error)) {
        raise_export_error(error);
        return nullptr;
    }
    // Imported after the options were accepted, so bad options are reported without loading the
    // Python package.
    PackageEmitter package;
    if (!package.import()) return nullptr;
    PyRef port_list(PyObject_CallFunction(package.ports.get(), "Os", self, INSTANCE));
    if (!port_list) return nullptr;
    PyRef port_items(PySequence_Fast(port_list.get(), "Ports must be a sequence."));
    if (!port_items) return nullptr;
    // Sized in advance and filled in place, in the order of the Python list; the first bad port
    // ends the export with its own exception.
    std::vector<VerilogAPort> ports(std::size_t(PySequence_Fast_GET_SIZE(port_items.get())));
    for (std::size_t i = 0; i < ports.size(); i++)
        if (!verilog_a_port_from_python(PySequence_Fast_GET_ITEM(port_items.get(), Py_ssize_t(i)), ports[i]))
            return nullptr;
    PyRef carrier(PyObject_GetAttrString(self, "_verilog_a_carrier_frequency"));
    if (!carrier) return nullptr;
    const double carrier_frequency = PyFloat_AsDouble(carrier.get());
    if (carrier_frequency == -1.0 && PyErr_Occurred()) return nullptr;
    // The name of the runtime class, so a Python subclass is passed to the generator under its own
    // name.
    PyRef type_name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "__name__"));
    const char* class_name = type_name ? PyUnicode_AsUTF8(type_name.get()) : nullptr;
    if (!class_name) return nullptr;

    // Captures the locals by reference, so the callback must not be kept beyond this call.
    const VerilogAEmitCallback emit = [&](const std::shared_ptr<VerilogABuilder>& builder,
                                          const std::vector<VerilogASignal>& inputs, const std::string* carrier_name,
                                          std::vector<VerilogASignal>& outputs, ErrorHandler& emit_error) {
        return python_emit(self, package, carrier_frequency, builder, inputs, carrier_name, outputs, emit_error);
    };
    const std::string text = generate_verilog_a_module(options, ports, carrier_frequency, class_name, emit, error);
    // An empty text is the failure signal; the reason is in error, possibly an exception that
    // python_emit captured. Nothing has been written to disk at this point.
    if (text.empty()) {
        raise_export_error(error);
        return nullptr;
    }
    PyObject* native = nullptr;
    // Encodes the path as bytes in the file system encoding. The new bytes object goes straight
    // into native_path, which must stay alive while its buffer is used for writing.
    if (!PyUnicode_FSConverter(resolved.get(), &native)) return nullptr;
    PyRef native_path(native);
    if (!write_verilog_a_file(PyBytes_AS_STRING(native), text)) {
        PyErr_Format(PyExc_OSError, "Unable to write '%S'.", resolved.get());
        return nullptr;
    }
    // Hands the resolved path object to the caller, so Python learns where the file really went
    // when a relative path was given.
    return resolved.release();
}

}  // namespace lumo::py
