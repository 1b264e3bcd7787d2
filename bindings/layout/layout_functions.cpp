/*
 * Connects Python calls for layout files to the core loader and writers: it parses and checks
 * arguments, copies them into C++ values, runs the core operation, and wraps the resulting
 * components as Python objects. Loading runs with the interpreter lock released, so the options,
 * grid and filename must be complete before it starts, and Python objects are touched again only
 * once it has returned. The writers keep the lock, because they may call a Python function for the
 * components they export. Core failures travel in an ErrorHandler, which the loading functions
 * turn into exceptions themselves and the writing functions receive from their caller. Components
 * are held through shared pointers while core code works on them.
 */
#include "bindings/layout/layout_functions.h"

#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/text_encoding.h"
#include "bindings/base/config.h"
#include "bindings/base/converters.h"
#include "bindings/base/guard.h"
#include "bindings/base/type_registry.h"
#include "bindings/technology/layers.h"
#include "bindings/technology/technology.h"
#include "design/component.h"
#include "design/reference.h"
#include "layout/formats.h"
#include "bindings/solid/structure3d.h"
#include "solid/component_extrusion.h"
#include "solid/structure3d.h"
#include "technology/medium.h"
#include "layout/gds_writer.h"
#include "layout/oas_writer.h"

namespace lumo::py {

namespace {

// Copies by stored length, so the text does not depend on a terminating zero and outlives the
// bytes object. The macros do no type check: the argument must be a real, non-null bytes object,
// as PyUnicode_FSConverter produces.
std::string bytes_text(PyObject* bytes) { return std::string(PyBytes_AS_STRING(bytes), PyBytes_GET_SIZE(bytes)); }

// Subclasses of the Component type pass too. No exception is set on a mismatch, so each caller
// raises its own message.
bool is_component(PyObject* object) { return PyObject_TypeCheck(object, &python_type<lumo::Component>()); }

// The core of a Component object; RuntimeError for one whose initialiser never ran.
std::shared_ptr<lumo::Component> core_component(PyObject* object) {
    std::shared_ptr<lumo::Component> component = shared_core_of<lumo::Component>(object);
    if (!component) PyErr_SetString(PyExc_RuntimeError, "Invalid object.");
    return component;
}

// The library_properties argument: none for None; TypeError for anything but a Properties.
bool library_properties_argument(PyObject* object, std::shared_ptr<Properties>& out) {
    // None succeeds without touching `out`, so the null pointer a caller starts with stays null
    // and means that no properties were given.
    if (object == Py_None) return true;
    if (!PyObject_TypeCheck(object, &python_type<Properties>()))
        return fail_with(PyExc_TypeError, "'library_properties' must be a Properties instance.");
    out = shared_core_of<Properties>(object);
    return true;
}

// What write_gds and write_oas return: the component itself, or null with the error raised while writing
// (`failure` when the writer failed without reporting one).
PyObject* written_component(PyObject* self, bool ok, const char* failure, ErrorHandler& error) {
    // The order matters: a pending Python exception wins and must be paired with a null return.
    // Otherwise the generic `failure` text is added only when the writer failed and recorded
    // nothing of level 2 or higher, so a more precise message is not replaced. Even then a new
    // reference to self is returned, and the error stays in `error` for the caller that owns it.
    if (PyErr_Occurred()) return nullptr;
    if (!ok && error.level < 2) error.set_error(failure);
    return Py_NewRef(self);
}

// Components given directly or through iterators, in order.
bool collect_components(PyObject* args, std::vector<std::shared_ptr<lumo::Component>>& components) {
    // An argument is either a component or an iterator of components. A list is iterable but not
    // itself an iterator, so passing one raises TypeError, while iter(list) works. On failure the
    // vector keeps what was gathered so far, possibly with a null at the end, so callers must
    // discard it.
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject* item = PyTuple_GET_ITEM(args, i);
        if (is_component(item)) {
            components.push_back(core_component(item));
            if (!components.back()) return false;
            continue;
        }
        if (!PyIter_Check(item)) {
            PyErr_Format(PyExc_TypeError, "Argument %zd is not a 'Component' instance.", i);
            return false;
        }
        // Each element is a new reference that the PyRef drops at the end of the pass; the shared
        // pointer stored in the vector keeps the core component alive independently.
        while (PyRef element{PyIter_Next(item)}) {
            if (!is_component(element.get())) {
                PyErr_SetString(PyExc_TypeError, "Item in iterable is not a 'Component' instance.");
                return false;
            }
            components.push_back(core_component(element.get()));
            if (!components.back()) return false;
        }
        // PyIter_Next returns null both at the end and when the iterator raises; only the pending
        // exception tells the two apart.
        if (PyErr_Occurred()) return false;
    }
    return true;
}

// The list is created at full length with null slots and filled in order. If a conversion fails
// midway, dropping the partly filled list is valid, since list deallocation accepts null slots.
PyObject* components_to_list(const std::vector<std::shared_ptr<lumo::Component>>& components) {
    PyRef list(PyList_New(Py_ssize_t(components.size())));
    if (!list) return nullptr;
    for (std::size_t k = 0; k < components.size(); k++) {
        PyObject* object = to_python(components[k]);
        if (!object) return nullptr;
        // PyList_SET_ITEM takes over the reference, which is why `object` is not put in a PyRef.
        PyList_SET_ITEM(list.get(), Py_ssize_t(k), object);
    }
    return list.release();
}

// ---- load_layout ----

PyObject* load_layout_function(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject* filename_bytes = nullptr;
    PyObject* technology_object = Py_None;
    PyObject* layers_object = Py_None;
    PyObject* cell_names_object = Py_None;
    // The 'p' format writes a C int, so this cannot be a bool.
    int library_properties = 0;
    PyObject* post_load = Py_None;
    // Null means the argument was omitted and selects Auto. An explicit None is a different value
    // and is rejected below.
    PyObject* compact_object = nullptr;
    PyObject* temp_dir_object = Py_None;
    if (!parse_arguments(args, kwargs, "O&|OOOpOOO:load_layout",
                         {"filename", "technology", "layers", "cell_names", "library_properties", "post_load_function",
                          "compact", "temp_dir"}, PyUnicode_FSConverter, &filename_bytes, &technology_object,
                         &layers_object, &cell_names_object, &library_properties, &post_load, &compact_object,
                         &temp_dir_object))
        return nullptr;
    // The converter returned a new reference through `filename_bytes`; this takes ownership so
    // that every later return releases it.
    PyRef filename_ref(filename_bytes);
    const std::string filename = bytes_text(filename_bytes);

    layout::CompactMode compact = layout::CompactMode::Auto;
    // True and False are matched by identity, so 1 and 0 are not accepted in their place and end
    // in the ValueError below, as does a string other than 'auto'.
    if (compact_object == Py_True) {
        compact = layout::CompactMode::On;
    } else if (compact_object == Py_False) {
        compact = layout::CompactMode::Off;
    } else if (compact_object && !(PyUnicode_Check(compact_object) &&
                                   PyUnicode_CompareWithASCIIString(compact_object, "auto") == 0)) {
        PyErr_SetString(PyExc_ValueError, "'compact' must be True, False, or 'auto'.");
        return nullptr;
    }
    layout::LoadOptions options;
    if (temp_dir_object != Py_None) {
        PyObject* temp_dir_bytes = nullptr;
        if (!PyUnicode_FSConverter(temp_dir_object, &temp_dir_bytes)) return nullptr;
        PyRef temp_dir_ref(temp_dir_bytes);
        options.temp_dir = bytes_text(temp_dir_bytes);
    }
    // Checked before loading, so an unusable callback is reported without first reading the file.
    if (post_load != Py_None && !PyCallable_Check(post_load)) {
        PyErr_SetString(PyExc_TypeError, "'post_load_function' must be callable.");
        return nullptr;
    }
    // The technology has to be settled before the layers, because each layer item is parsed
    // against it.
    options.technology = technology_from_python(technology_object);
    if (!options.technology) return nullptr;
    if (layers_object != Py_None &&
        !for_each_item(layers_object, "Unable to get iterator from argument 'layers'.", [&](PyObject* item) {
            Layer layer;
            if (!try_parse_layer(item, options.technology.get(), layer)) {
                // Drops whatever exception the parser left, so that the caller sees one message
                // naming the 'layers' argument.
                PyErr_Clear();
                PyErr_SetString(PyExc_RuntimeError, "Unable to get layer from 'layers'.");
                return false;
            }
            options.layers.insert(layer);
            return true;
        }))
        return nullptr;
    const auto add_cell_name = [&](PyObject* item) -> bool {
        std::string name;
        if (!PyUnicode_Check(item)) return fail_with(PyExc_TypeError, "Items in 'cell_names' must be strings.");
        if (!python_to_utf8(item, name)) return false;
        options.cell_names.push_back(std::move(name));
        return true;
    };
    if (cell_names_object != Py_None &&
        !for_each_item(cell_names_object, "Unable to get iterator from argument 'cell_names'.", add_cell_name))
        return nullptr;
    // The grid is read once, before the lock is released.
    options.context = geometry_context();

    ErrorHandler load_error;
    layout::LoadedComponents loaded;
    std::shared_ptr<Properties> properties;
    // Nothing in this lambda may use the Python API: other Python threads can run meanwhile. It
    // works on the copied filename and on C++ objects local to this call.
    without_interpreter_lock([&] { loaded = layout::load_layout(filename, compact, options, properties, load_error); });
    if (raise_errors(load_error)) return nullptr;

    // The callbacks run with the lock held again, after the whole file is loaded and before the
    // dictionary is built. The first one that raises ends the call, so the remaining components
    // are not visited and nothing is returned.
    if (post_load != Py_None)
        for (const auto& [name, component] : loaded)
            if (!call_component_callback(post_load, component)) return nullptr;
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    // Keys are the names recorded by the loader, not names read back from the components, so a
    // callback that renames a component does not change its key. PyDict_SetItem takes references
    // of its own, and the PyRefs release theirs after each pass.
    for (const auto& [name, component] : loaded) {
        PyRef key(utf8_to_python(name));
        PyRef value(to_python(component));
        if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
    }
    if (!library_properties) return dict.release();
    // A null pointer from the loader becomes a new Properties object, so a caller who asked for
    // library properties gets one in the tuple even when the loader supplied none.
    PyRef library(to_python(properties ? properties : make_properties()));
    if (!library) return nullptr;
    return PyTuple_Pack(2, dict.get(), library.get());
}

// ---- orvix_structures_from_layout ----

// The top cell of a loaded file: among the cells no other cell places, the first whose name does not
// begin with '$', '.' or '_' (the last one when all do); empty without candidates.
std::string choose_top_cell(const layout::LoadedComponents& loaded, std::size_t& candidates) {
    // Placement is judged by name over all loaded cells. For example, with the cells visited as A,
    // $B, C and C placing A: A is skipped, $B becomes a provisional choice with the count at 1,
    // then C replaces it and settles the choice with the count at 2.
    std::unordered_set<std::string> referenced;
    for (const auto& [name, component] : loaded)
        if (component)
            for (const auto& reference : component->references) referenced.insert(reference->component_name());
    std::string chosen;
    candidates = 0;
    bool found = false;
    for (const auto& [name, component] : loaded) {
        if (referenced.count(name)) continue;
        candidates++;
        // Counting goes on after the choice is settled, because the caller warns when there are
        // two or more candidates.
        if (found) continue;
        chosen = name;
        // An empty name is only provisional too, like one starting with a listed character, and
        // the emptiness test must come before name[0] is examined.
        found = !name.empty() && name[0] != '$' && name[0] != '.' && name[0] != '_';
    }
    return chosen;
}

// Loads one cell with what it places, extrudes it according to the technology, and turns each
// resulting solid into a Python structure. The classification is validated before the file is
// read. A cell that is not among the loaded ones gives an empty list rather than an exception.
PyObject* orvix_structures_from_layout_function(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject* filename_bytes = nullptr;
    PyObject* technology_object = Py_None;
    const char* cell_name = nullptr;
    const char* classification_text = "optical";
    // The 'z' format lets cell_name be None, which leaves a null pointer and leads to the
    // automatic choice; 's' requires classification to be a string.
    if (!parse_arguments(args, kwargs, "O&|Ozs:orvix_structures_from_layout",
                         {"filename", "technology", "cell_name", "classification"}, PyUnicode_FSConverter,
                         &filename_bytes, &technology_object, &cell_name, &classification_text))
        return nullptr;
    PyRef filename_ref(filename_bytes);
    const std::string filename = bytes_text(filename_bytes);
    const std::string classification_name(classification_text);
    unsigned classification = OpticalMedium;
    if (classification_name == "electrical") {
        classification = ElectricalMedium;
    } else if (classification_name != "optical") {
        PyErr_SetString(PyExc_ValueError, "Argument 'classification' must be one of 'electrical' or 'optical'.");
        return nullptr;
    }
    layout::LoadOptions options;
    options.technology = technology_from_python(technology_object);
    if (!options.technology) return nullptr;
    if (cell_name) options.cell_names.push_back(cell_name);
    // Everything the loader needs is copied first: it runs without the interpreter lock.
    options.context = geometry_context();
    // The same snapshot serves loading and extrusion, so a configuration change made by another
    // thread while the lock is released cannot give the two steps different tolerances.
    const GeometryContext context = options.context;

    ErrorHandler load_error;
    layout::LoadedComponents loaded;
    std::shared_ptr<Properties> properties;
    // Compact import is requested here whatever the file size, unlike load_layout, which defaults
    // to Auto.
    without_interpreter_lock(
        [&] { loaded = layout::load_layout(filename, layout::CompactMode::On, options, properties, load_error); });
    if (raise_errors(load_error)) return nullptr;

    std::string chosen;
    if (cell_name) {
        chosen = cell_name;
    } else {
        std::size_t candidates = 0;
        chosen = choose_top_cell(loaded, candidates);
        // A negative result means that the user's warning filters turned the warning into an
        // exception, which then has to end the call.
        if (candidates >= 2 &&
            PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                             "Multiple top-level cells found. Loading '%s'. Specify 'cell_name' to select a "
                             "specific cell.",
                             chosen.c_str()) < 0)
            return nullptr;
    }
    std::shared_ptr<Component> component;
    for (const auto& [name, loaded_component] : loaded)
        if (name == chosen) component = loaded_component;
    PyRef list(PyList_New(0));
    // Covers two cases with one return: if creating the list failed, release() yields null with
    // the exception already set; if only the component is missing, it yields the empty list.
    if (!list || !component) return list.release();

    ErrorHandler error;
    std::vector<std::shared_ptr<ExtrusionSpec>> used;
    const auto solids = extrude_component(*component, 0, 0, context.tolerance, classification, used, context, error);
    if (raise_errors(error)) return nullptr;
    // The solids are converted in the order the extrusion produced them. PyList_Append adds its
    // own reference, unlike PyList_SET_ITEM, so the PyRef must still release the one held here.
    for (const auto& solid : solids) {
        PyRef geometry(structure3d_to_orvix_geometry(solid));
        if (!geometry) return nullptr;
        PyRef structure(make_orvix_structure(geometry.get(), solid->medium));
        if (!structure || PyList_Append(list.get(), structure.get()) < 0) return nullptr;
    }
    return list.release();
}

// ---- write_layout ----

PyObject* write_layout_function(PyObject*, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    // The positional arguments are split by hand because the number of components varies: args[0]
    // is the filename and args[1] onwards are components. The filename therefore has to be
    // positional; giving it by keyword alone ends in the error below.
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    if (n == 0) {
        PyErr_SetString(PyExc_TypeError, "write_layout() missing required argument 'filename' (pos 1)");
        return nullptr;
    }
    PyObject* filename_bytes = nullptr;
    if (!PyUnicode_FSConverter(PyTuple_GET_ITEM(args, 0), &filename_bytes)) return nullptr;
    PyRef filename_ref(filename_bytes);
    const std::string filename = bytes_text(filename_bytes);

    static const char* keywords[] = {"paths_to_polygons", "compression_level",  "fracture_limit",
                                     "library_name",      "library_properties", "pre_export_function", nullptr};
    int paths_to_polygons = 1;
    unsigned char compression_level = 9;
    long long fracture_limit = 0;
    const char* library_name = "LIBRARY";
    PyObject* library_properties = Py_None;
    PyObject* pre_export = Py_None;
    // Parsing the keywords against an empty tuple makes the options keyword-only, so positional
    // components are never mistaken for options.
    PyRef empty(PyTuple_New(0));
    // The names in `keywords`, the format letters and the output pointers correspond by position
    // and must change together. 'p' fills an int, 'b' an unsigned char and 'L' a long long; a
    // mismatch would write the wrong number of bytes.
    if (!empty || !PyArg_ParseTupleAndKeywords(empty.get(), kwargs, "|pbLsOO:write_layout",
                                               const_cast<char**>(keywords), &paths_to_polygons, &compression_level,
                                               &fracture_limit, &library_name, &library_properties, &pre_export))
        return nullptr;
    // The writer takes raw pointers, so `held` owns the components until it returns, even if the
    // callback drops the last Python reference to one.
    std::vector<std::shared_ptr<lumo::Component>> held;
    std::vector<lumo::Component*> components;
    for (Py_ssize_t i = 1; i < n; i++) {
        PyObject* item = PyTuple_GET_ITEM(args, i);
        if (!is_component(item)) {
            // The position counts from one and includes the filename: the first component has i =
            // 1 and is reported as position 2.
            PyErr_Format(PyExc_TypeError, "Argument in positin %zd is not an instance of 'Component'.", i + 1);
            return nullptr;
        }
        held.push_back(core_component(item));
        if (!held.back()) return nullptr;
        components.push_back(held.back().get());
    }
    layout::PreExportCallback callback;
    layout::WriteOptions options;
    if (!pre_export_argument(pre_export, callback) ||
        !library_properties_argument(library_properties, options.library_properties))
        return nullptr;
    options.paths_to_polygons = paths_to_polygons != 0;
    options.compression_level = compression_level;
    options.fracture_limit = uint64_t(fracture_limit);
    options.library_name = library_name;
    // The lock is kept here, since the callback runs Python code. Failures of the writer are
    // reported through `error`, not through the return value.
    layout::write_layout(filename, components, options, std::move(callback), geometry_context(), error);
    Py_RETURN_NONE;
}

// ---- hierarchy names ----

PyObject* find_top_level_function(PyObject*, PyObject* args) {
    // References are compared by component identity, not by name as in choose_top_cell, so two
    // different components that share a name stay distinct. Only direct references of the given
    // components count: if A places B and B places C, then passing just A and C returns both.
    std::vector<std::shared_ptr<lumo::Component>> given;
    if (!collect_components(args, given)) return nullptr;
    std::unordered_set<const lumo::Component*> referenced;
    for (const auto& component : given)
        for (const auto& reference : component->references) referenced.insert(reference->component.get());
    std::unordered_set<const lumo::Component*> seen;
    std::vector<std::shared_ptr<lumo::Component>> top;
    // The insertion drops repeats while keeping the first position: for the arguments A, B, A with
    // A placing B, B is skipped as referenced, the second A is already in `seen`, and the result
    // is [A].
    for (const auto& component : given)
        if (!referenced.count(component.get()) && seen.insert(component.get()).second) top.push_back(component);
    return components_to_list(top);
}

PyObject* set_unique_names_function(PyObject*, PyObject* args) {
    std::vector<std::shared_ptr<lumo::Component>> given;
    if (!collect_components(args, given)) return nullptr;
    return components_to_list(layout::set_unique_names(given));
}

// CPython takes the text before the '--' line as the function's signature for help() and inspect,
// so names and defaults here must be kept in step with the parsing code by hand.
constexpr const char* LOAD_LAYOUT_DOC =
    "load_layout(filename, technology=None, layers=None, cell_names=None, library_properties=False, "
    "post_load_function=None, compact='auto', temp_dir=None)\n--\n\n"
    "Load the cells of a GDSII or OASIS file as components.\n\n"
    "Args:\n"
    "    filename (str or path): File to read.\n"
    "    technology (Technology): Technology of the new components (the configured default when None).\n"
    "    layers (iterable): Layers to load (all when None).\n"
    "    cell_names (iterable of str): Cells to load, each with the cells it places (all when None).\n"
    "    library_properties (bool): Return the library properties too.\n"
    "    post_load_function (callable): Called with every loaded component.\n"
    "    compact (bool or 'auto'): Compact import of large files: repeated elements and placements become\n"
    "        arrayed references; a cell with no shape four times among its first 1024 elements loads as in a\n"
    "        plain load. 'auto': for files of at least 256 MiB.\n"
    "    temp_dir (str or path): Directory for temporary files.\n\n"
    "Returns:\n"
    "    Dictionary of components by cell name, or a tuple of it and the library Properties.";

constexpr const char* ORVIX_STRUCTURES_FROM_LAYOUT_DOC =
    "orvix_structures_from_layout(filename, technology=None, cell_name=None, classification='optical')\n--\n\n"
    "Convert a layout cell to Orvix structures according to a technology specification.\n\n"
    "Args:\n"
    "    filename (str or path): GDSII or OASIS file to load.\n"
    "    technology (Technology): Technology used to create the layout (the configured default when None).\n"
    "    cell_name (str): Cell to convert (the top-level cell when None).\n"
    "    classification (str): 'optical' or 'electrical', selecting the media.\n\n"
    "Returns:\n"
    "    List of Orvix Structure objects, for example for the structures of an Orvix Simulation.";

constexpr const char* WRITE_LAYOUT_DOC =
    "write_layout(filename, *components, paths_to_polygons=True, compression_level=9, fracture_limit=0, "
    "library_name='LIBRARY', library_properties=None, pre_export_function=None)\n--\n\n"
    "Write components and everything they reference to a GDSII or OASIS file (names ending in .oas).\n\n"
    "Args:\n"
    "    filename (str or path): File to write.\n"
    "    *components (Component): Components to write.\n"
    "    paths_to_polygons (bool): Write paths as polygons.\n"
    "    compression_level (int): Compression level of OASIS files.\n"
    "    fracture_limit (int): Polygons with more vertices are written as triangles (off below 5).\n"
    "    library_name (str): Name of the GDSII library.\n"
    "    library_properties (Properties): Library properties of OASIS files.\n"
    "    pre_export_function (callable): Called with a copy of every component before it is written.";

constexpr const char* FIND_TOP_LEVEL_DOC =
    "find_top_level(*components)\n--\n\n"
    "The given components that no other given component references.\n\n"
    "Args:\n"
    "    *components (Component or iterator): Components to examine.\n\n"
    "Returns:\n"
    "    List of components.";

constexpr const char* SET_UNIQUE_NAMES_DOC =
    "set_unique_names(*components)\n--\n\n"
    "Rename components and their dependencies so that all names are non-empty and unique.\n\n"
    "Args:\n"
    "    *components (Component or iterator): Components to rename.\n\n"
    "Returns:\n"
    "    List of the renamed components.";

}  // namespace

// Shared by the post-load and pre-export hooks. The callable's return value is ignored; only an
// exception counts as failure. Call it with the interpreter lock held and with no exception
// pending, because one left from earlier would be taken for a failure of this call.
bool call_component_callback(PyObject* callable, const std::shared_ptr<lumo::Component>& component) {
    PyRef object(to_python(component));
    if (!object) {
        // Guarantees that a false result comes with an exception set, even if the conversion
        // failed silently.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Unable to get the component's Python object.");
        return false;
    }
    PyRef result(PyObject_CallOneArg(callable, object.get()));
    return !PyErr_Occurred();
}

// Checks the hook and adapts it to the core callback type. None leaves `out` as the caller created
// it.
bool pre_export_argument(PyObject* object, layout::PreExportCallback& out) {
    if (object == Py_None) return true;
    if (!PyCallable_Check(object)) return fail_with(PyExc_TypeError, "'pre_export_function' must be callable.");
    // The lambda stores a borrowed pointer and adds no reference. It is valid only while the
    // arguments of the current Python call keep the function alive, so the callback must not be
    // stored beyond the write.
    out = [object](const std::shared_ptr<lumo::Component>& component, ErrorHandler& error) {
        return captured(error, [&] { return call_component_callback(object, component); });
    };
    return true;
}

PyObject* component_write_gds(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    PyObject* filename_bytes = nullptr;
    int paths_to_polygons = 1;
    long long fracture_limit = 0;
    PyObject* pre_export = Py_None;
    if (!parse_arguments(args, kwargs, "|O&pLO:write_gds",
                         {"filename", "paths_to_polygons", "fracture_limit", "pre_export_function"},
                         PyUnicode_FSConverter, &filename_bytes, &paths_to_polygons, &fracture_limit, &pre_export))
        return nullptr;
    // The filename is optional here, so the pointer may still be null; the PyRef then holds
    // nothing, and the empty string below asks for a name made from the component's.
    PyRef filename_ref(filename_bytes);
    const std::string filename = filename_bytes ? bytes_text(filename_bytes) : std::string();
    layout::PreExportCallback callback;
    if (!pre_export_argument(pre_export, callback)) return nullptr;
    // This shared pointer keeps the core component alive during the write, whatever the Python
    // callback does to other references.
    const std::shared_ptr<lumo::Component> component = core_component(self);
    if (!component) return nullptr;
    const bool ok = layout::write_component_gds(component, filename, paths_to_polygons != 0, fracture_limit,
                                                std::move(callback), geometry_context(), error);
    return written_component(self, ok, "Unable to prepare components for GDSII export.", error);
}

const char* const COMPONENT_WRITE_GDS_DOC =
    "write_gds(filename='', paths_to_polygons=True, fracture_limit=0, pre_export_function=None)\n--\n\n"
    "Write this component and everything it references to a GDSII file.\n\n"
    "Args:\n"
    "    filename (str or path): File to write; made from the component's name when empty.\n"
    "    paths_to_polygons (bool): Write paths as polygons.\n"
    "    fracture_limit (int): Polygons with more vertices are written as triangles (off below 5).\n"
    "    pre_export_function (callable): Called with a copy of every component before it is written.\n\n"
    "Returns:\n"
    "    This component.";

// Follows the same steps as component_write_gds, with a compression level and library properties
// in place of the fracture limit. Both optional objects are checked before the writer is called,
// so a wrong type leaves the output untouched.
PyObject* component_write_oas(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    PyObject* filename_bytes = nullptr;
    int paths_to_polygons = 1;
    // The 'b' format stores exactly one unsigned char and raises OverflowError for integers
    // outside 0 to 255.
    unsigned char compression_level = 9;
    PyObject* library_properties = Py_None;
    PyObject* pre_export = Py_None;
    if (!parse_arguments(args, kwargs, "|O&pbOO:write_oas",
                         {"filename", "paths_to_polygons", "compression_level", "library_properties",
                          "pre_export_function"}, PyUnicode_FSConverter, &filename_bytes, &paths_to_polygons,
                         &compression_level, &library_properties, &pre_export))
        return nullptr;
    PyRef filename_ref(filename_bytes);
    const std::string filename = filename_bytes ? bytes_text(filename_bytes) : std::string();
    std::shared_ptr<Properties> properties;
    layout::PreExportCallback callback;
    if (!library_properties_argument(library_properties, properties) || !pre_export_argument(pre_export, callback))
        return nullptr;
    const std::shared_ptr<lumo::Component> component = core_component(self);
    if (!component) return nullptr;
    const bool ok = layout::write_component_oas(component, filename, paths_to_polygons != 0, compression_level,
                                                std::move(properties), std::move(callback), geometry_context(), error);
    return written_component(self, ok, "Unable to prepare components for OASIS export.", error);
}

const char* const COMPONENT_WRITE_OAS_DOC =
    "write_oas(filename='', paths_to_polygons=True, compression_level=9, library_properties=None, "
    "pre_export_function=None)\n--\n\n"
    "Write this component and everything it references to an OASIS file.\n\n"
    "Args:\n"
    "    filename (str or path): File to write; the component's name with '.oas' when empty.\n"
    "    paths_to_polygons (bool): Write paths as polygons.\n"
    "    compression_level (int): 0 writes cell bodies as they are; 1 to 9 compresses each into a CBLOCK.\n"
    "    library_properties (Properties): Properties of the file.\n"
    "    pre_export_function (callable): Called with a copy of every component before it is written.\n\n"
    "Returns:\n"
    "    This component.";

// The table is static because the returned span only points into it, and CPython function objects
// keep pointers to their PyMethodDef entries. There is no null entry at the end, so users must
// rely on the length of the span.
std::span<const PyMethodDef> layout_functions() {
    // The entries have three shapes: arguments only, arguments with keywords, and keywords plus an
    // ErrorHandler. The same macro registers them all, so a new function should keep to one of
    // these signatures.
    static const PyMethodDef functions[] = {
        LUMORA_METHOD("load_layout", load_layout_function, LOAD_LAYOUT_DOC),
        LUMORA_METHOD("write_layout", write_layout_function, WRITE_LAYOUT_DOC),
        LUMORA_METHOD("orvix_structures_from_layout", orvix_structures_from_layout_function,
                      ORVIX_STRUCTURES_FROM_LAYOUT_DOC),
        LUMORA_METHOD("find_top_level", find_top_level_function, FIND_TOP_LEVEL_DOC),
        LUMORA_METHOD("set_unique_names", set_unique_names_function, SET_UNIQUE_NAMES_DOC),
    };
    return functions;
}

}  // namespace lumo::py
