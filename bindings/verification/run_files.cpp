/*
 * Gathers what a verification run needs from its Python arguments: a component is exported to
 * files in the working directory, and anything else is converted to a path. prepare_run_files
 * resolves both inputs first, then exports the layout, then writes the schematic, reusing the
 * prepared components when both inputs are one component. Core steps collect errors and warnings
 * in one ErrorHandler, while conversions set Python exceptions directly; the last lines of
 * prepare_run_files merge the two into one outcome.
 */
#include "bindings/verification/run_files.h"

#include "bindings/base/config.h"
#include "bindings/base/guard.h"
#include "bindings/base/type_registry.h"
#include "design/component.h"
#include "layout/gds_writer.h"
#include "verification/spice_writer.h"

namespace lumo::py {

namespace {

bool is_component(PyObject* object) { return PyObject_TypeCheck(object, &python_type<lumo::Component>()); }

std::shared_ptr<lumo::Component> core_component(PyObject* object) {
    std::shared_ptr<lumo::Component> component = shared_core_of<lumo::Component>(object);
    if (!component) PyErr_SetString(PyExc_RuntimeError, "Invalid object.");
    return component;
}

}  // namespace

bool path_from_python(PyObject* object, std::string& path) {
    PyObject* bytes = nullptr;
    if (!PyUnicode_FSConverter(object, &bytes)) return false;
    // The converter hands over a new bytes reference, which `held` releases on return; the copy
    // uses the explicit size.
    PyRef held(bytes);
    path.assign(PyBytes_AS_STRING(bytes), std::size_t(PyBytes_GET_SIZE(bytes)));
    return true;
}

// With nothing pending it returns true at once. Fetching clears the exception, which str() and the
// warning call need, and a warning filter set to "error" makes the last line return false with
// that new exception pending.
bool warn_pending_exception(const char* context) {
    if (!PyErr_Occurred()) return true;
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    PyRef type_ref(type), value_ref(value), traceback_ref(traceback);
    PyRef text(value ? PyObject_Str(value) : PyUnicode_FromString(""));
    if (!text) return false;
    const char* name = type ? reinterpret_cast<PyTypeObject*>(type)->tp_name : "Exception";
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "%s: %s: %U", context, name, text.get()) == 0;
}

bool prepare_run_files(PyObject* source, PyObject* schematic, const layout::PreExportCallback& callback,
                       const WorkDir& work_dir, VerificationRequest& request) {
    const bool lvs = request.check == VerificationCheck::LVS;
    std::shared_ptr<lumo::Component> source_component;
    if (is_component(source)) {
        source_component = core_component(source);
        if (!source_component) return false;
    } else if (!path_from_python(source, request.layout)) {
        return false;
    }
    std::shared_ptr<lumo::Component> schematic_component;
    if (lvs) {
        if (schematic == Py_None && !source_component) {
            PyErr_SetString(PyExc_TypeError, "'schematic' is required when 'source' is a file.");
            return false;
        }
        // Without a schematic the source component is its own design intent, and the comparison of
        // the two pointers below can then spare a second export.
        PyObject* intent = schematic == Py_None ? source : schematic;
        if (is_component(intent)) {
            schematic_component = core_component(intent);
            if (!schematic_component) return false;
        } else if (!path_from_python(intent, request.schematic)) {
            return false;
        }
    }

    const GeometryContext context = geometry_context();
    ErrorHandler error;
    layout::PreparedComponents prepared;
    layout::PreparationMap map;
    bool ok = true;
    if (source_component) {
        request.layout = work_dir.file("layout.gds");
        ok = layout::prepare_layout_export({source_component.get()}, prepared, map, callback, context, error) &&
             layout::write_gds_library(request.layout, prepared, map, true, 0, "LIBRARY", context, error);
        if (ok) request.top_cell = prepared.front()->name;
    }
    if (ok && schematic_component) {
        if (schematic_component != source_component) {
            // `prepared` and `map` still describe the layout's component; they are emptied so that
            // the SPICE writer sees the schematic's cells alone.
            prepared.clear();
            map.clear();
            ok = layout::prepare_layout_export({schematic_component.get()}, prepared, map, callback, context, error);
        }
        request.schematic = work_dir.file("schematic.cir");
        if (ok && prepared.empty()) {
            error.set_error("No component to write as a SPICE schematic.");
            ok = false;
        } else if (ok) {
            request.schematic_placements = DumpJson::object();
            SpiceWriter writer(map, context, error, request.schematic_placements);
            ok = write_spice_subcircuit(writer, *prepared.front()) &&
                 write_run_file(request.schematic, writer.text, error);
            // Netlist extraction reports through the collector; an exception raised by Python code it reached
            // is not lost with a successful schematic, but issued as a warning.
            if (ok && error.script_error) {
                ErrorHandler failure = std::move(error);
                // The fresh handler takes over the warnings alone, so the final raise_errors does
                // not fail the run for an exception that becomes a warning just below.
                error = ErrorHandler();
                for (std::string& warning : failure.warnings) error.warning(std::move(warning));
                raise_errors(failure);
            }
            if (ok && PyErr_Occurred() && !warn_pending_exception("Netlist extraction for the SPICE schematic"))
                return false;
        }
    }
    if (PyErr_Occurred()) return false;
    if (!ok && error.ok()) error.set_error("Unable to prepare the component for export.");
    // raise_errors returns true when it raised, hence the negation; a failure without a message
    // got a generic one above.
    return !raise_errors(error);
}

}  // namespace lumo::py
