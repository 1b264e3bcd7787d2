/*
 * Follows a route section from a Python callable to the native factories. python_section_maker
 * wraps the callable with its keyword dictionary, and the straight and S-bend factories built on
 * it each take a cache. The tests check which keywords reach the callable, that a repeated request
 * doesn't call it again, and that a failure is reported both in the ErrorHandler and as a pending
 * Python exception.
 */
#include <gtest/gtest.h>

#include <array>

#include "bindings/base/type_registry.h"
#include "bindings/design/component.h"
#include "bindings/routing/section_factories.h"
#include "design/component.h"
#include "python_helpers.h"
#include "technology/port_spec.h"

namespace {

std::shared_ptr<lumo::PortSpec> make_spec() {
    return std::make_shared<lumo::PortSpec>(50000, std::array<int64_t, 2>{-100000, 100000});
}

}  // namespace

TEST(RouteSectionMaker, CallsWithACopyOfTheKeywords) {
    // (calls, maker): the maker records its keyword arguments and returns a new component.
    PyRef pair(eval("(lambda calls, t: (calls, lambda **kw: (calls.append(kw), lumora.Component('s', t))[1]))("
                    "[], lumora.basic_technology())"));
    ASSERT_TRUE(pair);
    // Borrowed from `pair`, which must outlive every use of `calls`.
    PyObject* calls = PyTuple_GET_ITEM(pair.get(), 0);
    PyRef kwargs(eval("{'length': 'caller', 'offset': 'caller', 'width': 0.5}"));
    auto cache = std::make_shared<lumo::RouteFactoryCache>();
    auto maker = python_section_maker(PyTuple_GET_ITEM(pair.get(), 1), kwargs.get());
    const lumo::StraightFactory straight = lumo::make_straight_factory(maker, cache);
    const lumo::SBendFactory s_bend = lumo::make_s_bend_factory(maker, std::make_shared<lumo::RouteFactoryCache>());
    auto spec = make_spec();
    lumo::ErrorHandler error;

    auto first = straight({150000, -50000}, spec, error);
    ASSERT_TRUE(first) << error_text();
    // The same request returns the same component, and the count of two calls checked below shows
    // that the maker didn't run for it.
    EXPECT_EQ(straight({150000, -50000}, spec, error), first);
    auto second = s_bend(200000, -30000, spec, error);
    ASSERT_TRUE(second) << error_text();
    EXPECT_TRUE(error.ok());

    PyRef spec_object(to_python(spec));
    // Lengths arrive in micrometres, 200000 becoming 2.0. The S-bend replaces the caller's length
    // and offset, while the straight adds only `endpoint` and leaves both alone.
    PyRef expected(eval("[{'length': 'caller', 'offset': 'caller', 'width': 0.5, 'endpoint': (1.5, -0.5)}, "
                        "{'length': 2.0, 'offset': -0.3, 'width': 0.5}]"));
    ASSERT_EQ(PyList_GET_SIZE(calls), 2);
    for (Py_ssize_t i = 0; i < 2; i++) {
        PyObject* call = PyList_GET_ITEM(calls, i);
        // The port specification is checked by identity and then removed, so that the remaining
        // keywords can be compared with plain literals.
        EXPECT_EQ(PyDict_GetItemString(call, "port_spec"), spec_object.get());
        PyDict_DelItemString(call, "port_spec");
    }
    EXPECT_TRUE(python_equal(calls, expected.get()));
    PyRef unchanged(eval("{'length': 'caller', 'offset': 'caller', 'width': 0.5}"));
    EXPECT_TRUE(python_equal(kwargs.get(), unchanged.get())) << "the caller's dictionary is never changed";
}

TEST(RouteSectionMaker, FailuresLeaveThePythonErrorPending) {
    PyRef kwargs(PyDict_New());
    PyRef wrong(eval("lambda **kw: None"));
    PyRef raising(eval("lambda **kw: 1 / 0"));
    for (auto [callable, expected] : {std::pair{wrong.get(), "TypeError: Route section factory must return a Component "
                                                             "instance."},
                                      std::pair{raising.get(), "ZeroDivisionError: division by zero"}}) {
        const lumo::SBendFactory s_bend =
            lumo::make_s_bend_factory(python_section_maker(callable, kwargs.get()),
                                      std::make_shared<lumo::RouteFactoryCache>());
        lumo::ErrorHandler error;
        EXPECT_FALSE(s_bend(1000, 0, make_spec(), error));
        EXPECT_EQ(error.message, "Route section factory failed.");
        // Reading the text also clears the exception, so the second callable starts with none
        // pending.
        EXPECT_EQ(error_text(), expected);
    }
}
