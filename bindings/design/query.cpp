/*
 * Serves the Python query methods of components and references. The positional arguments become a
 * flat list of QueryStep, the core object searches with that list and fills a QueryResults, and
 * the matches go back as one object or a list. Both entry points share run_query and differ only
 * in the core type. Bad arguments set the Python error directly, while a failure of the search
 * stays in the caller's ErrorHandler and is signalled by a null return.
 */
#include "bindings/design/query.h"

#include <regex>
#include <vector>

#include "bindings/base/config.h"
#include "bindings/base/type_registry.h"
#include "bindings/base/wrapper.h"
#include "bindings/design/component.h"
#include "bindings/design/conversions.h"
#include "design/component.h"
#include "design/port.h"
#include "design/port3d.h"
#include "design/query.h"
#include "design/reference.h"
#include "design/terminal.h"

namespace lumo::py {

namespace {

// The steps of the positional arguments: patterns (compiled once), indices after patterns, None for any
// depth (a run of Nones is one step). False with the Python error set.
bool parse_steps(PyObject* args, std::vector<QueryStep>& steps) {
    // The flags describe the previous argument: after_string allows one integer, after_none folds
    // repeated Nones. For example, ('arm.*', 2, None, None, 'P0') gives three steps: 'arm.*' with
    // index 2, one any-depth step, and 'P0' with index -1.
    bool after_string = false, after_none = false;
    const Py_ssize_t count = PyTuple_GET_SIZE(args);
    for (Py_ssize_t i = 0; i < count; i++) {
        PyObject* item = PyTuple_GET_ITEM(args, i);
        if (item == Py_None) {
            if (!after_none) steps.push_back({nullptr, QueryStep::ANY_DEPTH});
            after_none = true;
            after_string = false;
        } else if (PyUnicode_Check(item)) {
            std::string text;
            if (!python_to_utf8(item, text)) return false;
            try {
                steps.push_back({std::make_shared<const std::regex>(text, std::regex::ECMAScript), -1});
            } catch (const std::regex_error&) {
                PyErr_Format(PyExc_ValueError, "'%s' is not a valid regular expression.", text.c_str());
                return false;
            }
            after_string = true;
            after_none = false;
        } else if (PyLong_Check(item) && after_string) {
            const long long value = PyLong_AsLongLong(item);
            if (value == -1 && PyErr_Occurred()) return false;
            // A negative integer is stored as -1, the same as giving no integer. Clearing
            // after_string then makes a second integer in a row a TypeError.
            steps.back().index = value >= 0 ? value : -1;
            after_string = after_none = false;
        } else {
            PyErr_Format(PyExc_TypeError, "Argument %zd cannot be processed: expected a string%s, or 'None'.", i,
                         after_string ? ", an integer" : "");
            return false;
        }
    }
    return true;
}

// One result by itself; otherwise a list of the ports, the 3D ports, then the terminals.
PyObject* results_to_python(const QueryResults& results) {
    std::vector<std::shared_ptr<BaseType>> items;
    items.insert(items.end(), results.ports.begin(), results.ports.end());
    items.insert(items.end(), results.ports3d.begin(), results.ports3d.end());
    items.insert(items.end(), results.terminals.begin(), results.terminals.end());
    return items_to_python(items);
}

template <class T>
PyObject* run_query(PyObject* self, PyObject* args, ErrorHandler& error) {
    auto* core = static_cast<T*>(reinterpret_cast<Wrapper*>(self)->object.get());
    if (!core) return fail_with(PyExc_RuntimeError, "Invalid object.");
    std::vector<QueryStep> steps;
    if (!parse_steps(args, steps)) return nullptr;
    QueryResults results;
    // The steps go in as a begin and an end pointer into the vector; a query without arguments
    // passes an empty range.
    core->query(steps.data(), steps.data() + steps.size(), results, geometry_context(), error);
    if (!error.ok()) return nullptr;
    return results_to_python(results);
}

}  // namespace

PyObject* component_query(PyObject* self, PyObject* args, ErrorHandler& error) {
    return run_query<Component>(self, args, error);
}

PyObject* reference_query(PyObject* self, PyObject* args, ErrorHandler& error) {
    return run_query<Reference>(self, args, error);
}

}  // namespace lumo::py
