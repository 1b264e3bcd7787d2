/*
 * Carries out the work behind the wrapper templates that does not depend on the wrapper type. The
 * templates reduce a Python object to its lumo::BaseType pointer and pass it here for its text,
 * properties and id, so a wrapper without a core object is turned down here with a RuntimeError.
 * The opposite direction starts from a core object and picks the converter by its type_id. Setters
 * follow the Python slot convention: 0 on success, -1 with the exception set.
 */
#include "wrapper.h"

#include "expression.h"
#include "extrusion_spec.h"
#include "label.h"
#include "layer_spec.h"
#include "mask_spec.h"
#include "orvix.h"
#include "py_native.h"
#include "structures.h"
#include "geometry/circle.h"
#include "geometry/polygon.h"
#include "geometry/rectangle.h"

// The UTF-8 buffer belongs to the Python string, so it is copied out. Passing the size keeps
// embedded null characters. An object that is not a str fails with the exception set.
bool python_to_utf8(PyObject* object, std::string& text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(object, &size);
    if (!data) return false;
    text.assign(data, static_cast<std::size_t>(size));
    return true;
}

PyObject* base_str(lumo::BaseType* object, bool repr) {
    if (!object) {
        PyErr_SetString(PyExc_RuntimeError, "Invalid object.");
        return nullptr;
    }
    const std::string text = object->str(repr);
    // Texts that call into Python (media of the sister package) may fail.
    if (PyErr_Occurred()) return nullptr;
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

namespace {

// Objects made without their initialiser may hold no core object.
bool check_object(const lumo::BaseType* object) {
    if (object) return true;
    PyErr_SetString(PyExc_RuntimeError, "Invalid object.");
    return false;
}

}  // namespace

PyObject* base_get_properties(lumo::BaseType* object) {
    if (!check_object(object)) return nullptr;
    // Stored in the object before it is wrapped, so that Python gets the same Properties the
    // object holds.
    if (!object->properties) object->properties = lumo::make_properties();
    return properties_to_python(object->properties);
}

int base_set_properties(lumo::BaseType* object, PyObject* value) {
    if (!check_object(object)) return -1;
    // Python calls a setter with a null value for `del`.
    if (!value) {
        PyErr_SetString(PyExc_AttributeError, "Attribute 'properties' cannot be deleted.");
        return -1;
    }
    // Must precede as_wrapper, which is an unchecked cast.
    if (!PyObject_TypeCheck(value, &properties_type)) {
        PyErr_SetString(PyExc_TypeError, "Value must be an instance of 'Properties'.");
        return -1;
    }
    const auto& source = as_wrapper<PropertiesObject>(value)->object;
    if (!object->properties) object->properties = lumo::make_properties();
    // Entries are assigned into the existing Properties rather than swapping the pointer, so
    // wrappers handed out earlier still refer to this object's properties and two objects do not
    // share one set. Assigning an object's own properties back changes nothing.
    if (source && source.get() != object->properties.get()) object->properties->entries = source->entries;
    return 0;
}

PyObject* base_get_id(lumo::BaseType* object) {
    if (!check_object(object)) return nullptr;
    const std::string text = object->id_text();
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

int base_set_id(lumo::BaseType* object, PyObject* value) {
    if (!check_object(object)) return -1;
    if (!value) {
        PyErr_SetString(PyExc_AttributeError, "Attribute '_id' cannot be deleted.");
        return -1;
    }
    std::string text;
    if (!python_to_utf8(value, text)) return -1;
    lumo::ObjectId id;
    std::string message;
    // Parsed into a local, so malformed text leaves the old id in place.
    if (!lumo::parse_object_id(text, id, message)) {
        PyErr_SetString(PyExc_RuntimeError, message.c_str());
        return -1;
    }
    object->id = id;
    // Makes ensure_id return early instead of replacing the assigned id with a random one.
    object->has_id = true;
    return 0;
}

PyObject* base_type_to_python(std::shared_ptr<lumo::BaseType> object) {
    if (!object) return nullptr;
    switch (object->type_id) {
        case lumo::PropertiesType:
            return properties_to_python(std::static_pointer_cast<lumo::Properties>(std::move(object)));
        case lumo::NativeType: {
            // The type id alone does not prove that the object is a PyNative, so the cast is
            // checked; a mismatch gives null.
            auto native = std::dynamic_pointer_cast<PyNative>(object);
            return native ? native->object(true) : nullptr;
        }
        case lumo::MediumType: {
            auto medium = std::dynamic_pointer_cast<OrvixBaseModel>(object);
            return medium ? medium->model(true) : nullptr;
        }
        // From here on the casts are unchecked: type_id must agree with the real class of the
        // object.
        case lumo::ExpressionType:
            return expression_to_python(std::static_pointer_cast<lumo::Expression>(std::move(object)));
        case lumo::LayerSpecType:
            return layer_spec_to_python(std::static_pointer_cast<lumo::LayerSpec>(std::move(object)));
        case lumo::MaskSpecType:
            return mask_spec_to_python(std::static_pointer_cast<lumo::MaskSpec>(std::move(object)));
        case lumo::ExtrusionSpecType:
            return extrusion_spec_to_python(std::static_pointer_cast<lumo::ExtrusionSpec>(std::move(object)));
        case lumo::LabelType:
            return label_to_python(std::static_pointer_cast<lumo::Label>(std::move(object)));
        case lumo::RectangleType:
            return rectangle_to_python(std::static_pointer_cast<lumo::Rectangle>(std::move(object)));
        case lumo::CircleType:
            return circle_to_python(std::static_pointer_cast<lumo::Circle>(std::move(object)));
        case lumo::PolygonType:
            return polygon_to_python(std::static_pointer_cast<lumo::Polygon>(std::move(object)));
        // No exception is set here, so a caller must set one before returning this null to Python
        // as a failure.
        default:
            return nullptr;
    }
}
