/*
 * Tests two helpers of the verification bindings: one turns a pending Python exception into a
 * warning, the other converts a JSON dump into Python objects. The conversion must keep key order,
 * share repeated strings and cope with nesting too deep for recursion.
 */
#include <gtest/gtest.h>

#include "bindings/verification/dump_objects.h"
#include "bindings/verification/run_files.h"
#include "python_helpers.h"

namespace {

// A Python exception left pending while a schematic was written successfully is issued as a warning, not
// lost and not left to fail an unrelated later call.
TEST(RunFiles, PendingExceptionBecomesAWarning) {
    PyRef warnings(PyImport_ImportModule("warnings"));
    PyRef factory(PyObject_GetAttrString(warnings.get(), "catch_warnings"));
    PyRef no_args(PyTuple_New(0));
    // With record=True, entering catch_warnings returns a list that collects the warnings instead
    // of printing them.
    PyRef record(Py_BuildValue("{s:O}", "record", Py_True));
    PyRef manager(PyObject_Call(factory.get(), no_args.get(), record.get()));
    ASSERT_TRUE(manager);
    PyRef caught(PyObject_CallMethod(manager.get(), "__enter__", nullptr));
    // The default filters could hide the warning, so they are replaced while the manager is
    // active; __exit__ below restores them.
    PyRef always(PyObject_CallMethod(warnings.get(), "simplefilter", "s", "always"));
    PyErr_SetString(PyExc_KeyError, "extraction");
    EXPECT_TRUE(warn_pending_exception("Netlist extraction"));
    EXPECT_FALSE(PyErr_Occurred());
    ASSERT_EQ(PyList_Size(caught.get()), 1);
    PyRef message(PyObject_GetAttrString(PyList_GetItem(caught.get(), 0), "message"));
    PyRef text(PyObject_Str(message.get()));
    // The text of a KeyError is the repr of its key, hence the quotes around extraction.
    EXPECT_STREQ(PyUnicode_AsUTF8(text.get()), "Netlist extraction: KeyError: 'extraction'");
    PyRef category(PyObject_GetAttrString(PyList_GetItem(caught.get(), 0), "category"));
    EXPECT_EQ(category.get(), PyExc_RuntimeWarning);
    PyRef done(PyObject_CallMethod(manager.get(), "__exit__", "OOO", Py_None, Py_None, Py_None));
}

TEST(DumpObjects, OrderSharingAndDepth) {
    // The number 18446744073709551615 is 2^64 - 1, beyond a signed 64-bit integer, so it must be
    // converted as unsigned.
    lumo::DumpJson dump = lumo::DumpJson::parse(
        R"({"z": 1, "a": [true, null, 1.5, 18446744073709551615, -3], "m": [{"kind": "edge"}, {"kind": "edge"}]})");
    PyRef object(dump_to_python(std::move(dump)));
    ASSERT_TRUE(object) << error_text();
    PyRef expected(eval("{'z': 1, 'a': [True, None, 1.5, 18446744073709551615, -3], "
                        "'m': [{'kind': 'edge'}, {'kind': 'edge'}]}"));
    EXPECT_TRUE(python_equal(object.get(), expected.get()));
    // Python dicts compare equal whatever their order, so the order of the keys needs a check of
    // its own.
    PyRef keys(PySequence_List(object.get()));
    PyRef order(eval("['z', 'a', 'm']"));
    EXPECT_TRUE(python_equal(keys.get(), order.get()));
    PyObject* markers = PyDict_GetItemString(object.get(), "m");
    // This compares pointers: both "edge" values must be one string object, not two equal ones.
    EXPECT_EQ(PyDict_GetItemString(PyList_GET_ITEM(markers, 0), "kind"),
              PyDict_GetItemString(PyList_GET_ITEM(markers, 1), "kind"));

    // Nested far deeper than any recursion could go.
    lumo::DumpJson deep = lumo::DumpJson::array();
    lumo::DumpJson* innermost = &deep;
    for (int k = 0; k < 200000; k++) {
        innermost->push_back(lumo::DumpJson::array());
        // The pointer stays valid because each array gets a single element, so it never
        // reallocates after its address is taken.
        innermost = &innermost->back();
    }
    PyRef nested(dump_to_python(std::move(deep)));
    ASSERT_TRUE(nested) << error_text();
    // Only the outermost level is inspected, since comparing or printing the whole list would
    // itself recurse.
    EXPECT_EQ(PyList_Size(nested.get()), 1);
}

}  // namespace
