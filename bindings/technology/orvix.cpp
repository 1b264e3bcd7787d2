#include "bindings/technology/orvix.h"

#include <initializer_list>

#include <nlohmann/json.hpp>

#include "bindings/base/module_state.h"
#include "bindings/base/python_holder.h"
#include "base/text_encoding.h"
#include "base/units.h"

namespace lumo::py {

namespace {

PyObject* attribute_path(PyObject* root, std::initializer_list<const char*> names) {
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
    PyObject* module = PyImport_ImportModule(name);
    if (module || !PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) return module;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback) PyException_SetTraceback(value, traceback);
    PyRef cause(value);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    PyRef missing(PyObject_GetAttrString(cause.get(), "name"));
    if (!missing || !PyUnicode_Check(missing.get()) || PyUnicode_CompareWithASCIIString(missing.get(), name) != 0) {
        PyErr_Clear();
        PyErr_SetObject(PyExc_ModuleNotFoundError, cause.get());  // a module inside the package is missing
        return nullptr;
    }
    PyErr_Format(PyExc_ModuleNotFoundError,
                 "lumora needs the package '%s', which is not installed in this environment. Install it with: %s",
                 name, install);
    PyObject *new_type, *new_value, *new_traceback;
    PyErr_Fetch(&new_type, &new_value, &new_traceback);
    PyErr_NormalizeException(&new_type, &new_value, &new_traceback);
    PyObject_SetAttrString(new_value, "name", missing.get());
    PyException_SetCause(new_value, Py_NewRef(cause.get()));
    PyException_SetContext(new_value, cause.release());
    PyErr_Restore(new_type, new_value, new_traceback);
    return nullptr;
}

}  // namespace

bool import_orvix() {
    OrvixHandles& orvix = module_state().orvix;
    if (!(orvix.empty_tuple = PyTuple_New(0))) return false;
    if (!(orvix.module = import_required(
              "orvix", "pip install ./standins/orvix (run in lumora's source tree; Orvix is lumora's "
                       "sister simulation package)"))) return false;
    if (!(orvix.trimesh = import_required("trimesh", "pip install trimesh"))) return false;
    PyRef copy(PyImport_ImportModule("copy"));
    if (!copy || !(orvix.deepcopy = PyObject_GetAttrString(copy.get(), "deepcopy"))) return false;
    if (!(orvix.base_model = attribute_path(orvix.module, {"components", "base", "OrvixBaseModel"}))) return false;
    PyRef medium_class(PyObject_GetAttrString(orvix.module, "Medium"));
    if (!medium_class || !(orvix.default_medium = PyObject_CallNoArgs(medium_class.get()))) return false;
    if (!(orvix.pec = PyObject_GetAttrString(orvix.module, "PEC"))) return false;
    return true;
}

PyObject* orvix_material_library_item(const char* material, const char* variant) {
    PyRef library(PyObject_GetAttrString(module_state().orvix.module, "material_library"));
    if (!library) return nullptr;
    PyObject* current = library.get();
    PyRef entry;
    for (const char* key : {material, variant}) {
        if (!PyMapping_Check(current)) {
            PyErr_SetString(PyExc_RuntimeError, "Material item is not a mapping object.");
            return nullptr;
        }
        entry = PyRef(PyMapping_GetItemString(current, key));
        if (!entry) return nullptr;
        current = entry.get();
    }
    return entry.release();
}

PyObject* orvix_make_medium(double permittivity) {
    PyRef medium_class(PyObject_GetAttrString(module_state().orvix.module, "Medium"));
    if (!medium_class) return nullptr;
    PyRef kwargs(Py_BuildValue("{sd}", "permittivity", permittivity));
    if (!kwargs) return nullptr;
    return PyObject_Call(medium_class.get(), module_state().orvix.empty_tuple, kwargs.get());
}

PyObject* orvix_layer_refinement_spec(const ExtrusionSpec& spec, int32_t steps, bool electrical) {
    const std::shared_ptr<Medium> medium = spec.media.get(electrical ? ElectricalMedium : OpticalMedium);
    auto* orvix_medium = dynamic_cast<OrvixBaseModel*>(medium.get());
    if (!orvix_medium) {
        PyErr_SetString(PyExc_RuntimeError, "Invalid medium type for extrusion specification.");
        return nullptr;
    }
    PyObject* model = orvix_medium->model(false);
    if (!model) return nullptr;
    PyObject* module = module_state().orvix.module;
    bool metal = false;
    PyRef is_pec(PyObject_GetAttrString(model, "is_pec"));
    if (is_pec) {
        const int truth = PyObject_IsTrue(is_pec.get());
        if (truth < 0) return nullptr;
        metal = truth == 1;
    } else {
        PyErr_Clear();
    }
    if (!metal) {
        PyRef lossy(PyObject_GetAttrString(module, "LossyMetalMedium"));
        if (!lossy) return nullptr;
        const int instance = PyObject_IsInstance(model, lossy.get());
        if (instance < 0) return nullptr;
        metal = instance == 1;
    }
    const bool stepped = metal && steps > 0;
    const double bottom = from_database(spec.limits[0]);
    const double top = from_database(spec.limits[1]);
    PyRef corner_class(PyObject_GetAttrString(module, "CornerFinderSpec"));
    PyRef grid_class(PyObject_GetAttrString(module, "GridRefinement"));
    PyRef layer_class(PyObject_GetAttrString(module, "LayerRefinementSpec"));
    if (!corner_class || !grid_class || !layer_class) return nullptr;
    PyRef corner_kwargs(Py_BuildValue("{ss}", "medium", metal ? "metal" : "dielectric"));
    if (!corner_kwargs) return nullptr;
    PyRef corner(PyObject_Call(corner_class.get(), module_state().orvix.empty_tuple, corner_kwargs.get()));
    if (!corner) return nullptr;
    PyRef grid_kwargs(stepped ? Py_BuildValue("{sisd}", "num_cells", 2, "dl", 2.0 * (top - bottom) / steps)
                              : Py_BuildValue("{si}", "num_cells", 2));
    if (!grid_kwargs) return nullptr;
    PyRef grid(PyObject_Call(grid_class.get(), module_state().orvix.empty_tuple, grid_kwargs.get()));
    if (!grid) return nullptr;
    PyRef kwargs(Py_BuildValue("{si s(dd) ss sO sO sO}", "axis", 2, "bounds", bottom, top, "bounds_snapping",
                               stepped ? "bounds" : "lower", "corner_finder", corner.get(), "corner_refinement",
                               grid.get(), "refinement_inside_sim_only", Py_False));
    if (!kwargs) return nullptr;
    if (stepped) {
        PyRef minimum(PyFloat_FromDouble(steps - 0.1));
        if (!minimum || PyDict_SetItemString(kwargs.get(), "min_steps_along_axis", minimum.get()) < 0) return nullptr;
    }
    PyRef from_layer_bounds(PyObject_GetAttrString(layer_class.get(), "from_layer_bounds"));
    if (!from_layer_bounds) return nullptr;
    return PyObject_Call(from_layer_bounds.get(), module_state().orvix.empty_tuple, kwargs.get());
}

OrvixBaseModel::OrvixBaseModel(PyObject* model) {
    Py_XINCREF(model);
    python_object = reinterpret_cast<_object*>(model);
}

OrvixBaseModel::~OrvixBaseModel() {
    PyObject* held_model = held();
    python_object = nullptr;
    release_held_reference(held_model);
}

PyObject* OrvixBaseModel::model(bool new_reference) const {
    PyObject* o = held();
    if (!o) {
        PyErr_SetString(PyExc_RuntimeError, "Missing base model.");
        return nullptr;
    }
    if (new_reference) Py_INCREF(o);
    return o;
}

std::shared_ptr<OrvixBaseModel> make_orvix_base_model(PyObject* model) {
    return std::make_shared<OrvixBaseModel>(model);
}

bool is_orvix_model(PyObject* object) {
    ModuleState* state = find_module_state();
    if (!state || !state->orvix.base_model || !object) return false;
    const int result = PyObject_IsInstance(object, state->orvix.base_model);
    if (result < 0) PyErr_Clear();
    return result == 1;
}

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
    if (keep_bytes) medium->cached_bytes.assign(data, length);
    return medium;
}

std::string OrvixBaseModel::str(bool) const {
    if (!module_state().package_helpers.orvix_to_str && !import_package_helpers()) return std::string();
    PyObject* o = held();
    if (!o) return "<null>";
    PyRef text(PyObject_CallOneArg(module_state().package_helpers.orvix_to_str, o));
    std::string result;
    if (text && !python_to_utf8(text.get(), result)) result.clear();
    return result;
}

std::shared_ptr<lumo::Medium> OrvixBaseModel::copy(bool deep) const {
    PyObject* o = held();
    if (!o) return nullptr;
    PyRef method(PyObject_GetAttrString(o, "copy"));
    if (!method) return nullptr;
    PyRef result(PyObject_CallOneArg(method.get(), deep ? Py_True : Py_False));
    if (!result || PyErr_Occurred()) return nullptr;
    auto medium = make_orvix_base_model(result.get());
    medium->cached_bytes = bytes();
    return medium;
}

bool OrvixBaseModel::equals(const lumo::Medium& other) const {
    const auto* model = dynamic_cast<const OrvixBaseModel*>(&other);
    if (!model) return false;
    if (model == this) return true;
    return bytes() == model->bytes();
}

uint64_t OrvixBaseModel::hash() const {
    uint64_t h = 0;
    for (unsigned char byte : bytes()) h ^= (h << 6) + (h >> 2) + 0x517cc1b727220a95ull + byte;
    return h;
}

bool OrvixBaseModel::to_json(nlohmann::json& out) const {
    const std::string& data = bytes();
    if (PyErr_Occurred()) return false;
    // Bytes that begin with two zero bytes hold JSON text; any other form travels as Base64.
    if (data.size() >= 2 && data[0] == '\0' && data[1] == '\0') out = nlohmann::json::parse(data.begin() + 2, data.end());
    else out = lumo::base64_encode(data);
    return true;
}

std::shared_ptr<lumo::Medium> OrvixBaseModel::from_json(const nlohmann::json& value) const {
    if (value.is_string()) {
        const std::string data = lumo::base64_decode(value.get<std::string>());
        return from_serialized(data.data(), data.size(), true);
    }
    std::string data(2, '\0');
    try {
        data += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::ignore);
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
    return from_serialized(data.data(), data.size(), false);
}

bool OrvixBaseModel::to_bytes(std::vector<uint8_t>& out) const {
    const std::string& data = bytes();
    out.assign(data.begin(), data.end());
    return !out.empty();
}

std::shared_ptr<lumo::Medium> OrvixBaseModel::from_bytes(const std::vector<uint8_t>& data) const {
    return from_serialized(reinterpret_cast<const char*>(data.data()), data.size(), true);
}

}  // namespace lumo::py
