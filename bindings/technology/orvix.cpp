/*
 * Connects the layout core to the Orvix simulation package through the Python C API.
 * OrvixApi::import_orvix fills a table of owned references to modules, classes and prepared
 * objects; the builders for media, pulses and layer refinement call through that table, so the
 * import has to succeed first. OrvixBaseModel wraps one Orvix model as a core Medium, and its
 * equality, hash and stored forms rest on the serialised bytes that bytes() obtains through the
 * package helpers and keeps in cached_bytes. The PyObject* builders leave a failure as the pending
 * Python error, while the Medium overrides that take an ErrorHandler pass it there.
 */
#include "bindings/technology/orvix.h"

#include <cmath>
#include <initializer_list>
#include <numbers>

#include <nlohmann/json.hpp>

#include "bindings/base/guard.h"
#include "bindings/base/module_state.h"
#include "bindings/base/python_holder.h"
#include "base/units.h"
#include "storage/cbor.h"

namespace lumo::py {

namespace {

// Follows the names one attribute at a time, as in root.a.b, and returns a new reference to the
// last object. The first name that cannot be read ends the walk with null and Python's own error
// pending. An empty list gives root itself.
PyObject* attribute_path(PyObject* root, std::initializer_list<const char*> names) {
    // The caller's reference to root is only borrowed, so one is added for PyRef to release when
    // the walk moves on.
    Py_INCREF(root);
    PyRef current(root);
    for (const char* name : names) {
        PyRef next(PyObject_GetAttrString(current.get(), name));
        if (!next) return nullptr;
        current = std::move(next);
    }
    return current.release();
}

// Imports a package the module needs at start-up. When the package itself is missing, the
// ModuleNotFoundError names it and says what to install (the original error is kept as its cause).
PyObject* import_required(const char* name, const char* install) {
    // Success and errors other than ModuleNotFoundError go straight back to the caller; only a
    // missing module is worth rewording.
    PyObject* module = PyImport_ImportModule(name);
    if (module || !PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) return module;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    // A fetched error may still be a bare type and argument. Normalising turns it into an
    // exception instance, which the attribute read and the chaining below need.
    PyErr_NormalizeException(&type, &value, &traceback);
    // Fetching separates the traceback from the exception, so it is attached again for the chained
    // cause to show where the import failed.
    if (traceback) PyException_SetTraceback(value, traceback);
    PyRef cause(value);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    // The exception's name attribute tells which module was missing. If trimesh is installed but
    // needs an absent numpy, the name is "numpy", and advice to install trimesh would mislead, so
    // the first error is raised again unchanged.
    PyRef missing(PyObject_GetAttrString(cause.get(), "name"));
    if (!missing || !PyUnicode_Check(missing.get()) || PyUnicode_CompareWithASCIIString(missing.get(), name) != 0) {
        PyErr_Clear();
        PyErr_SetObject(PyExc_ModuleNotFoundError, cause.get());  // a module inside the package is missing
        return nullptr;
    }
    PyErr_Format(PyExc_ModuleNotFoundError,
                 "lumora needs the package '%s', which is not installed in this environment. Install it with: %s",
                 name, install);
    // PyErr_Format sets only a message. The new error is fetched back so that its name, cause and
    // context can be filled in before it is restored.
    PyObject *new_type, *new_value, *new_traceback;
    PyErr_Fetch(&new_type, &new_value, &new_traceback);
    PyErr_NormalizeException(&new_type, &new_value, &new_traceback);
    PyObject_SetAttrString(new_value, "name", missing.get());
    // PyException_SetCause and PyException_SetContext each steal a reference, so the first gets an
    // extra one and the second gets the one PyRef held.
    PyException_SetCause(new_value, Py_NewRef(cause.get()));
    PyException_SetContext(new_value, cause.release());
    PyErr_Restore(new_type, new_value, new_traceback);
    return nullptr;
}

// The field's object: an attribute (or a path of attributes) of `root`. False with the Python error.
bool take(PyObject*& field, PyObject* root, std::initializer_list<const char*> names) {
    // The field is overwritten without releasing an earlier reference, so it must be null on
    // entry, as in a new or cleared table.
    field = attribute_path(root, names);
    return field != nullptr;
}

// LUMORA_ORVIX_CLASSES as a table: the group, member and name of each class.
enum class ClassGroup { Shapes, Simulation, Impedance };

// The pointer to member lets one table drive both the import and OrvixApi::clear.
struct ClassRow {
    ClassGroup group;
    PyObject* OrvixApi::*field;
    const char* name;
};

// A class added to the LUMORA_ORVIX_CLASSES list gets its row here, and with it its release in
// clear(), without further edits.
constexpr ClassRow class_rows[] = {
#define LUMORA_ORVIX_CLASS_ROW(group, field, name) {ClassGroup::group, &OrvixApi::field, name},
    LUMORA_ORVIX_CLASSES(LUMORA_ORVIX_CLASS_ROW)
#undef LUMORA_ORVIX_CLASS_ROW
};

// The classes of one group, in list order.
bool take_classes(OrvixApi& api, ClassGroup group) {
    // Reads from api.module, which must already be imported. Stops at the first class that is
    // missing, leaving the earlier fields set.
    for (const ClassRow& row : class_rows)
        if (row.group == group && !take(api.*row.field, api.module, {row.name})) return false;
    return true;
}

// A keyword-only call (the keyword dictionary is stolen); new reference or null with the Python error.
PyObject* call_with_keywords(PyObject* callable, PyObject* empty_tuple, PyObject* keywords) {
    // Taking ownership first frees the dictionary on each way out. Null means that Py_BuildValue
    // failed, and its error is still pending.
    PyRef kwargs(keywords);
    if (!kwargs) return nullptr;
    return PyObject_Call(callable, empty_tuple, kwargs.get());
}

}  // namespace

// Fills the table step by step and stops at the first failure with the Python error pending.
// Fields taken up to then stay set until clear() releases them. The order matters: empty_tuple
// serves the call that makes default_medium, and module is the root of most lookups.
bool OrvixApi::import_orvix() {
    if (!(empty_tuple = PyTuple_New(0))) return false;
    if (!(module = import_required(
              "orvix", "pip install ./standins/orvix (run in lumora's source tree; Orvix is lumora's "
                       "sister simulation package)"))) return false;
    if (!(trimesh = import_required("trimesh", "pip install trimesh"))) return false;
    if (!take(trimesh_class, trimesh, {"Trimesh"})) return false;
    {
        // Only the function is kept; the reference to the standard copy module is dropped at the
        // end of the block.
        PyRef copy(PyImport_ImportModule("copy"));
        if (!copy || !take(deepcopy, copy.get(), {"deepcopy"})) return false;
    }
    {
        // Importing a package does not by itself load its submodules, so this one is imported by
        // its full name instead of being reached through attributes.
        PyRef mode(PyImport_ImportModule("orvix.plugins.mode"));
        if (!mode || !take(mode_solver, mode.get(), {"ModeSolver"})) return false;
    }
    if (!take(logging, module, {"config", "logging"})) return false;
    if (!take(base_model, module, {"components", "base", "OrvixBaseModel"})) return false;
    if (!take(complex_poly_slab_base, module, {"components", "geometry", "polyslab", "ComplexPolySlabBase"}))
        return false;
    if (!take_classes(*this, ClassGroup::Shapes)) return false;
    if (!take(triangle_mesh_from_triangles, module, {"TriangleMesh", "from_triangles"})) return false;
    if (!take(grid_spec_auto, module, {"GridSpec", "auto"})) return false;
    if (!take(layer_refinement_from_layer_bounds, module, {"LayerRefinementSpec", "from_layer_bounds"})) return false;
    if (!take_classes(*this, ClassGroup::Simulation)) return false;
    if (!take(gaussian_pulse_from_frequency_range, module, {"GaussianPulse", "from_frequency_range"})) return false;
    // Medium() without arguments is built once here and kept, which needs both medium and
    // empty_tuple to be set.
    if (!take(medium, module, {"Medium"}) || !(default_medium = PyObject_Call(medium, empty_tuple, nullptr)))
        return false;
    if (!take(lossy_metal_medium, module, {"LossyMetalMedium"})) return false;
    if (!take(material_library, module, {"material_library"})) return false;
    // material_library_item looks materials up by key, so a library without item access is refused
    // at import and not at the first lookup.
    if (!PyMapping_Check(material_library))
        return fail_with(PyExc_RuntimeError, "Object 'orvix.material_library' does not support mapping interface. "
                                             "Default materials will not be available.");
    if (!take(pec, module, {"PEC"})) return false;
    {
        // Builds BoundarySpec.all_sides(Periodic()) once. Each step runs only if the one before it
        // gave an object, so the first error is the one still pending at the single test below.
        PyRef all_sides(attribute_path(module, {"BoundarySpec", "all_sides"}));
        PyRef periodic_class(all_sides ? PyObject_GetAttrString(module, "Periodic") : nullptr);
        PyRef periodic(periodic_class ? PyObject_CallNoArgs(periodic_class.get()) : nullptr);
        if (!periodic || !(periodic_boundary = PyObject_CallOneArg(all_sides.get(), periodic.get()))) return false;
    }
    return take_classes(*this, ClassGroup::Impedance);
}

// Py_CLEAR sets a field to null before dropping its reference, so a partly filled or already
// cleared table is accepted. Fields outside the class list are named by hand: a new one has to be
// added here or its reference is never released.
void OrvixApi::clear() {
    for (PyObject** field :
         {&module, &trimesh, &trimesh_class, &logging, &gaussian_pulse_from_frequency_range, &mode_solver,
          &complex_poly_slab_base, &base_model, &triangle_mesh_from_triangles, &grid_spec_auto,
          &layer_refinement_from_layer_bounds, &periodic_boundary, &medium, &lossy_metal_medium, &default_medium,
          &material_library, &pec, &deepcopy, &empty_tuple})
        Py_CLEAR(*field);
    for (const ClassRow& row : class_rows) Py_CLEAR(this->*row.field);
}

// Looks up library[material][variant] and returns a new reference. A missing key leaves the
// mapping's error pending, but an unset library gives null without setting an exception.
PyObject* OrvixApi::material_library_item(const char* material, const char* variant) const {
    if (!material_library) return nullptr;
    PyRef item(PyMapping_GetItemString(material_library, material));
    if (!item) return nullptr;
    if (!PyMapping_Check(item.get())) return fail_with(PyExc_TypeError, "Material item is not a mapping object.");
    return PyMapping_GetItemString(item.get(), variant);
}

PyObject* OrvixApi::make_medium(double permittivity) const {
    return call_with_keywords(medium, empty_tuple, Py_BuildValue("{sd}", "permittivity", permittivity));
}

// source_band turns the frequency list into limits and a count. num_freqs is written once the band
// is accepted, before the package is called, so it can be set even when the result is null.
PyObject* OrvixApi::gaussian_pulse(const std::vector<double>& frequencies, long& num_freqs) const {
    SourceBand band;
    ErrorHandler refused;
    if (!source_band(frequencies, band, refused)) return fail_from(refused);
    num_freqs = band.count;
    return call_with_keywords(gaussian_pulse_from_frequency_range, empty_tuple,
                              Py_BuildValue("{sdsd}", "fmin", band.fmin, "fmax", band.fmax));
}

// Picks the extrusion's medium for the classification, decides whether it counts as metal, then
// builds the corner finder, the corner refinement and the layer specification from them. Axis 2 is
// the layer normal, with the extrusion limits converted from database units.
PyObject* OrvixApi::layer_refinement_spec(const ExtrusionSpec& spec, int32_t min_steps, unsigned classification) const {
    // Holding the shared pointer keeps the medium alive, and with it the borrowed model, during
    // the Python calls below.
    const std::shared_ptr<Medium> chosen = spec.media.get(classification);
    const auto* orvix_medium = dynamic_cast<const OrvixBaseModel*>(chosen.get());
    if (!orvix_medium) return fail_with(PyExc_RuntimeError, "Invalid medium type for extrusion specification.");
    PyObject* model = orvix_medium->model(false);
    if (!model) return nullptr;
    PyRef is_pec(PyObject_GetAttrString(model, "is_pec"));
    if (!is_pec) return nullptr;
    // An error of the truth test is raised, not taken for "metal".
    const int truth = PyObject_IsTrue(is_pec.get());
    if (truth < 0) return nullptr;
    bool metal = truth == 1;
    if (!metal) {
        // A lossy metal counts as metal even though its is_pec is false. A negative result is an
        // exception raised by the check and is passed on.
        const int instance = PyObject_IsInstance(model, lossy_metal_medium);
        if (instance < 0) return nullptr;
        metal = instance == 1;
    }
    // Step control needs a metal and a positive min_steps, which also keeps the division below
    // away from zero.
    const bool stepped = metal && min_steps > 0;
    const double lower = from_database(spec.limits[0]);
    const double upper = from_database(spec.limits[1]);
    PyRef corner_finder(call_with_keywords(corner_finder_spec, empty_tuple,
                                           Py_BuildValue("{ss}", "medium", metal ? "metal" : "dielectric")));
    if (!corner_finder) return nullptr;
    // With steps, the cell size at corners is twice the layer thickness divided by min_steps:
    // limits 0 and 0.5 with 10 steps give dl = 0.1. Otherwise only the cell count of 2 is passed.
    PyRef corner_refinement(call_with_keywords(
        grid_refinement, empty_tuple,
        stepped ? Py_BuildValue("{sisd}", "num_cells", 2, "dl", (upper - lower) * 2 / min_steps)
                : Py_BuildValue("{si}", "num_cells", 2)));
    if (!corner_refinement) return nullptr;
    // The stepped form snaps both bounds and sends min_steps - 0.1, so 10 goes out as 9.9; the
    // subtraction also makes it the double that the "d" code reads. The plain form snaps the lower
    // bound only. The "O" codes add their own references, so the PyRefs still release theirs.
    PyObject* keywords =
        stepped ? Py_BuildValue("{sis(dd)sssdsOsOsO}", "axis", 2, "bounds", lower, upper, "bounds_snapping", "bounds",
                                "min_steps_along_axis", min_steps - 0.1, "corner_finder", corner_finder.get(),
                                "corner_refinement", corner_refinement.get(), "refinement_inside_sim_only", Py_False)
                : Py_BuildValue("{sis(dd)sssOsOsO}", "axis", 2, "bounds", lower, upper, "bounds_snapping", "lower",
                                "corner_finder", corner_finder.get(), "corner_refinement", corner_refinement.get(),
                                "refinement_inside_sim_only", Py_False);
    return call_with_keywords(layer_refinement_from_layer_bounds, empty_tuple, keywords);
}

// A zero offset returns the same object with a new reference, not a copy, so callers must not
// change the result in place.
PyObject* orvix_translated(PyObject* geometry, const std::array<double, 3>& offset) {
    if (offset[0] == 0 && offset[1] == 0 && offset[2] == 0) return Py_NewRef(geometry);
    return PyObject_CallMethod(geometry, "translated", "ddd", offset[0], offset[1], offset[2]);
}

// Takes degrees and passes radians: 90 becomes pi/2 and -90 becomes -pi/2. Whole turns such as 0,
// -360 or 720 return the same object with a new reference.
PyObject* orvix_rotated(PyObject* geometry, double angle, int axis) {
    const double turns = std::fmod(std::fabs(angle), 360.0);
    if (turns < 1e-16 || 360.0 - turns < 1e-16) return Py_NewRef(geometry);
    return PyObject_CallMethod(geometry, "rotated", "di", angle / 180.0 * std::numbers::pi, axis);
}

std::shared_ptr<OrvixBaseModel> make_orvix_base_model(PyObject* model) {
    return std::make_shared<OrvixBaseModel>(model);
}

// Answers false before the module state or the import exists. An exception from the instance check
// is cleared, so callers get a plain yes or no.
bool is_orvix_model(PyObject* object) {
    const ModuleState* state = find_module_state();
    if (!state || !state->orvix.base_model || !object) return false;
    const int result = PyObject_IsInstance(object, state->orvix.base_model);
    if (result < 0) PyErr_Clear();
    return result == 1;
}

// A failure leaves the cache empty and the Python error pending, so the next call tries again. The
// returned reference is to the member itself and lives no longer than this medium.
const std::string& OrvixBaseModel::bytes() const {
    if (!cached_bytes.empty()) return cached_bytes;
    if (!module_state().package_helpers.orvix_to_bytes && !import_package_helpers()) return cached_bytes;
    PyObject* o = held();
    if (!o) {
        PyErr_SetString(PyExc_RuntimeError, "Invalid orvix base model: no object.");
        return cached_bytes;
    }
    PyRef result(PyObject_CallOneArg(module_state().package_helpers.orvix_to_bytes, o));
    if (!result || PyErr_Occurred()) return cached_bytes;
    Py_buffer view;
    // The buffer's memory may be read only until PyBuffer_Release, so the contents are copied into
    // the cache first.
    if (PyObject_GetBuffer(result.get(), &view, PyBUF_SIMPLE) < 0) return cached_bytes;
    cached_bytes.assign(static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len));
    PyBuffer_Release(&view);
    return cached_bytes;
}

std::shared_ptr<OrvixBaseModel> OrvixBaseModel::from_serialized(const char* data, std::size_t length,
                                                                 bool keep_bytes) {
    if (!module_state().package_helpers.orvix_from_bytes && !import_package_helpers()) return nullptr;
    PyRef bytes_object(PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(length)));
    if (!bytes_object) return nullptr;
    PyRef model(PyObject_CallOneArg(module_state().package_helpers.orvix_from_bytes, bytes_object.get()));
    if (!model || PyErr_Occurred()) return nullptr;
    auto medium = make_orvix_base_model(model.get());
    // Kept bytes spare a later call to the package and are returned unchanged by bytes(). Without
    // them, the first use of bytes() serialises the new model.
    if (keep_bytes) medium->cached_bytes.assign(data, length);
    return medium;
}

// The package is not called with an exception pending (str() of a medium on an error path, such as the second
// medium of a pair after the first one failed): that exception is left as it was.
std::string OrvixBaseModel::str(bool) const {
    KeptPythonError kept;
    if (!module_state().package_helpers.orvix_to_str && !import_package_helpers()) return std::string();
    PyObject* o = held();
    if (!o) return "<null>";
    PyRef text(PyObject_CallOneArg(module_state().package_helpers.orvix_to_str, o));
    std::string result;
    if (text && !python_to_utf8(text.get(), result)) result.clear();
    return result;
}

// Calls the model's own copy method with the deep flag and wraps the result in a new medium.
std::shared_ptr<lumo::Medium> OrvixBaseModel::copy(bool deep, ErrorHandler& error) const {
    return captured(error, [&]() -> std::shared_ptr<lumo::Medium> {
        PyObject* o = held();
        if (!o) return nullptr;
        PyRef method(PyObject_GetAttrString(o, "copy"));
        if (!method) return nullptr;
        PyRef result(PyObject_CallOneArg(method.get(), deep ? Py_True : Py_False));
        if (!result || PyErr_Occurred()) return nullptr;
        auto medium = make_orvix_base_model(result.get());
        // The copy takes over the byte form, so it compares equal to the original without being
        // serialised. If the original has no bytes yet, they are fetched here.
        medium->cached_bytes = bytes();
        return medium;
    });
}

// Two media are equal when their serialised bytes match. Another kind of medium is unequal without
// an error, and comparing a medium with itself skips serialising.
bool OrvixBaseModel::equals(const lumo::Medium& other, ErrorHandler& error) const {
    const auto* model = dynamic_cast<const OrvixBaseModel*>(&other);
    if (!model) return false;
    if (model == this) return true;
    // A byte form that cannot be had makes the media unequal, with its Python error reported.
    const std::string& mine = bytes();
    if (capture_python_error(error)) return false;
    const std::string& theirs = model->bytes();
    if (capture_python_error(error)) return false;
    return mine == theirs;
}

// Hashes the same bytes that equals compares, so equal media hash alike. On failure the value
// comes from empty bytes, and the caller must look at the collector.
uint64_t OrvixBaseModel::hash(ErrorHandler& error) const {
    const uint64_t h = medium_bytes_hash(bytes());
    capture_python_error(error);
    return h;
}

bool OrvixBaseModel::to_json(nlohmann::json& out, ErrorHandler& error) const {
    const std::string& data = bytes();
    // The error is tested before out is written, so a failure leaves the caller's value as it was.
    if (capture_python_error(error)) return false;
    out = medium_bytes_to_json(data);
    return true;
}

std::shared_ptr<lumo::Medium> OrvixBaseModel::from_json(const nlohmann::json& value, ErrorHandler& error) const {
    return captured(error, [&] { return python_from_json(value); });
}

std::shared_ptr<lumo::Medium> OrvixBaseModel::python_from_json(const nlohmann::json& value) const {
    std::string data;
    ErrorHandler refused;
    if (!medium_bytes_from_json(value, data, refused)) return fail_from(refused);
    // Only a JSON string hands its decoded bytes over as the cache; after any other JSON form the
    // package is asked for the bytes when they are first needed.
    return from_serialized(data.data(), data.size(), value.is_string());
}

// The view points into cached_bytes and the scratch string stays unused, so the view must not
// outlive this medium.
std::string_view OrvixBaseModel::byte_form(std::string&, ErrorHandler& error) const {
    const std::string& data = bytes();
    capture_python_error(error);
    return data;
}

bool OrvixBaseModel::to_bytes(std::vector<uint8_t>& out, ErrorHandler& error) const {
    std::string unused;
    const std::string_view data = byte_form(unused, error);
    out.assign(data.begin(), data.end());
    // Empty output means failure, with the reason in the collector.
    return !out.empty();
}

// Both readers may run in core work that released the interpreter lock (loading a file).
std::shared_ptr<lumo::Medium> OrvixBaseModel::from_bytes(const std::vector<uint8_t>& data, ErrorHandler& error) const {
    InterpreterLock lock;
    // The bytes read are kept as the cache, so writing the medium again gives the same data
    // without calling the package.
    return captured(error, [&] { return from_serialized(reinterpret_cast<const char*>(data.data()), data.size(), true); });
}

std::shared_ptr<lumo::Medium> OrvixBaseModel::from_cbor(const std::vector<uint8_t>& data, ErrorHandler& error) const {
    InterpreterLock lock;
    return captured(error, [&]() -> std::shared_ptr<lumo::Medium> {
        nlohmann::json value;
        lumo::ErrorHandler decoding;
        // The decoder reports to its own collector; its message becomes a Python error so that
        // captured handles it like the other failures.
        if (!lumo::cbor_to_json(data, value, decoding)) return fail_with(PyExc_RuntimeError, decoding.message.c_str());
        return python_from_json(value);
    });
}

}  // namespace lumo::py
