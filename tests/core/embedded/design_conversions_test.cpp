/*
 * Checks how component data crosses into Python and back. The maps of structures, labels, ports
 * and terminals become dicts that hand out the wrapper tied to each C++ object, while a vector of
 * port values becomes a list of new objects. A second test builds a component with a Python
 * function entered in the package's registry, then checks whether that function, given some
 * arguments, yields the same component again. Expected keys and arguments are written as Python
 * expressions.
 */
#include <gtest/gtest.h>

#include "bindings/base/type_registry.h"
#include "bindings/design/component.h"
#include "bindings/design/conversions.h"
#include "design/component.h"
#include "design/port.h"
#include "design/terminal.h"
#include "geometry/label.h"
#include "geometry/rectangle.h"
#include "python_helpers.h"
#include "technology/port_spec.h"

namespace {

std::shared_ptr<lumo::Rectangle> box(int64_t size) {
    return std::make_shared<lumo::Rectangle>(lumo::IntBox{{0, 0}, {size, size}}, 0.0);
}

}  // namespace

TEST(DesignConversions, ContainersOfTheObjectsHeld) {
    lumo::Component component("c", nullptr);
    // The layers go in out of order, so the sorted keys expected below cannot be an echo of this
    // loop.
    for (lumo::Layer layer : {lumo::Layer{2, 0}, lumo::Layer{1, 5}, lumo::Layer{1, 0}})
        component.structures[layer] = {box(1), box(2)};
    component.labels[{3, 0}] = {lumo::make_label("a"), lumo::make_label("b")};
    auto spec = std::make_shared<lumo::PortSpec>(1000, std::array<int64_t, 2>{0, 1});
    component.ports["P1"] = std::make_shared<lumo::Port>(lumo::IntPoint{0, 0}, 0, 0, spec, true, false,
                                                         lumo::GeometryContext{});
    component.ports["P0"] = std::make_shared<lumo::Port>(lumo::IntPoint{100, 0}, 0, 0, spec, true, false,
                                                         lumo::GeometryContext{});
    component.terminals["T"] = std::make_shared<lumo::Terminal>(lumo::Layer{1, 0}, box(3));

    PyRef structures(structures_by_layer_to_dict(component.structures));
    ASSERT_TRUE(structures);
    // Listing a dict gives its keys in insertion order, so this shows the order in which the
    // conversion filled it: (1, 0), then (1, 5), then (2, 0).
    PyRef keys(PySequence_List(structures.get()));
    PyRef expected_keys(eval("[(1, 0), (1, 5), (2, 0)]"));
    EXPECT_TRUE(python_equal(keys.get(), expected_keys.get()));
    PyRef again(structures_by_layer_to_dict(component.structures));
    // These are borrowed references, valid only while the two dicts live. Index 1 picks box(2) of
    // layer (1, 0).
    PyObject* first = PyList_GET_ITEM(PyDict_GetItem(structures.get(), PyList_GET_ITEM(keys.get(), 0)), 1);
    PyObject* second = PyList_GET_ITEM(PyDict_GetItem(again.get(), PyList_GET_ITEM(keys.get(), 0)), 1);
    EXPECT_EQ(first, second);
    // Two conversions gave one wrapper, and the structure's peer points to it, so Python identity
    // follows the C++ object.
    EXPECT_EQ(reinterpret_cast<PyObject*>(component.structures[{1, 0}][1]->peer), first);

    PyRef labels(labels_by_layer_to_dict(component.labels));
    PyRef label_key(eval("(3, 0)"));
    // PyDict_GetItem gives null without an exception for a missing key, so the result is checked
    // before the unchecked list macros use it.
    PyObject* label_list = PyDict_GetItem(labels.get(), label_key.get());
    ASSERT_TRUE(label_list && PyList_Check(label_list));
    EXPECT_EQ(PyList_GET_SIZE(label_list), 2);
    EXPECT_EQ(PyList_GET_ITEM(label_list, 1), reinterpret_cast<PyObject*>(component.labels[{3, 0}][1]->peer));

    PyRef ports(ports_to_dict(component.ports));
    PyRef port_names(PySequence_List(ports.get()));
    PyRef expected_names(eval("['P0', 'P1']"));
    EXPECT_TRUE(python_equal(port_names.get(), expected_names.get()));
    EXPECT_EQ(PyDict_GetItemString(ports.get(), "P0"), reinterpret_cast<PyObject*>(component.ports["P0"]->peer));

    PyRef terminals(terminals_to_dict(component.terminals));
    EXPECT_EQ(PyDict_Size(terminals.get()), 1);

    // Values become new objects of their own.
    std::vector<lumo::Port> values{*component.ports["P0"], *component.ports["P1"]};
    PyRef list(ports_to_list(values));
    ASSERT_TRUE(list);
    EXPECT_EQ(PyList_GET_SIZE(list.get()), 2);
    // The values were copied from ports that already have wrappers. A different pointer with equal
    // contents shows that those wrappers were not reused.
    EXPECT_NE(PyList_GET_ITEM(list.get(), 0), PyDict_GetItemString(ports.get(), "P0"));
    EXPECT_TRUE(python_equal(PyList_GET_ITEM(list.get(), 0), PyDict_GetItemString(ports.get(), "P0")));
    EXPECT_FALSE(PyErr_Occurred());
}

// The expression registers f, calls f(size=2) and picks that result from the tuple. The component
// is therefore named 'cell' by default and records only size in its keyword data.
TEST(DesignConversions, ParametricResultMatches) {
    // The registered function marks its result as parametric, as the package's decorator does.
    PyRef made(eval(
        "(lambda f: (lumora.extension._component_registry.__setitem__('bench_cell', f), f(size=2))[1])("
        "lambda name='cell', size=1: (c := lumora.Component(name, lumora.basic_technology()), "
        "c.add(lumora.Rectangle((0, 0), (size, size))), setattr(c, 'parametric_function', 'bench_cell'), "
        "setattr(c, 'parametric_kwargs', {'size': size}), c)[-1])"));
    ASSERT_TRUE(made);
    std::shared_ptr<lumo::Component> component = component_from_python(made.get());
    ASSERT_TRUE(component);
    PyRef empty_args(PyTuple_New(0));
    // With no positional arguments the stored size=2 is enough to get 'cell' with the same 2 by 2
    // square again.
    EXPECT_TRUE(parametric_result_matches(component, empty_args.get()));
    PyRef other_name(eval("('other',)"));
    // 'other' lands in the name parameter: the call works but its result differs, which is a plain
    // false with no exception.
    EXPECT_FALSE(parametric_result_matches(component, other_name.get()));
    EXPECT_FALSE(PyErr_Occurred());
    PyRef too_many(eval("(1, 2, 3)"));
    // Three positional arguments do not fit a function of two parameters. The result is also
    // false, but here the Python error stays set, so callers must look at both.
    EXPECT_FALSE(parametric_result_matches(component, too_many.get()));
    EXPECT_EQ(error_text().rfind("TypeError", 0), 0u);
    PyRef unknown(PyUnicode_FromString("no_such_function"));
    ASSERT_EQ(PyObject_SetAttrString(made.get(), "parametric_function", unknown.get()), 0);
    // A name that is not in the registry counts as a mismatch, not as an error.
    EXPECT_FALSE(parametric_result_matches(component, empty_args.get()));
    EXPECT_FALSE(PyErr_Occurred());
    // Without parametric data nothing is called.
    component->parametric_data.reset();
    EXPECT_FALSE(parametric_result_matches(component, empty_args.get()));
    // The registry belongs to the interpreter that later tests share, so the entry is taken out
    // again.
    PyRef cleanup(eval("lumora.extension._component_registry.pop('bench_cell')"));
}
