#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bindings/base/converters.h"
#include "bindings/base/py_native.h"
#include "python_helpers.h"

// Texts, byte strings and sister-package payloads carry a 32-bit length. A longer one used to be cut to
// that length silently; it is refused and nothing is written. The data is not read when refused.
TEST(NativeValues, CountedBytesAboveTheLengthLimitAreRefused) {
    std::string out = "x";
    const char* unread = reinterpret_cast<const char*>(uintptr_t(1));
    EXPECT_FALSE(write_counted_bytes(out, unread, std::size_t(UINT32_MAX) + 1));
    EXPECT_EQ(error_text(), "OverflowError: Value of 4294967296 bytes too long for serialization (at most 4294967295).");
    EXPECT_EQ(out, "x");
    EXPECT_TRUE(write_counted_bytes(out, "abc", 3));
    EXPECT_EQ(out, "x\x03"
                   "abc");
}

TEST(NativeValues, RaisedInTheContextOfThePendingError) {
    PyErr_SetString(PyExc_TypeError, "first");
    raise_in_context(PyExc_RuntimeError, "second");
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    PyRef t(type), v(value), tb(traceback);
    ASSERT_EQ(type, PyExc_RuntimeError);
    PyRef context(PyException_GetContext(value));
    ASSERT_TRUE(context);
    EXPECT_TRUE(PyErr_GivenExceptionMatches(context.get(), PyExc_TypeError));
    // Without a pending error there is no context.
    raise_in_context(PyExc_RuntimeError, "alone");
    EXPECT_EQ(error_text(), "RuntimeError: alone");
}

// A tuple of a vector's converted elements holds the count taken before the first element and stops where
// the vector ends: an element conversion that grows the vector is not written past the tuple, and one that
// shrinks it leaves no empty slots.
TEST(NativeValues, TupleOfAVectorChangedByItsItems) {
    struct Case {
        int change;  // elements added (or removed, if negative) by each conversion
        std::vector<long> expected;
    };
    for (const Case& c : {Case{0, {0, 1, 2, 3}}, Case{1, {0, 1, 2, 3}}, Case{-1, {0, 1}}}) {
        SCOPED_TRACE(c.change);
        std::vector<long> values{0, 1, 2, 3};
        PyRef tuple(tuple_of(values, [&](long value) {
            if (c.change > 0) values.push_back(100 + value);
            if (c.change < 0) values.pop_back();
            return PyLong_FromLong(value);
        }));
        ASSERT_TRUE(tuple) << error_text();
        ASSERT_EQ(PyTuple_GET_SIZE(tuple.get()), Py_ssize_t(c.expected.size()));
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(tuple.get()); k++) {
            PyObject* item = PyTuple_GET_ITEM(tuple.get(), k);
            ASSERT_TRUE(item) << k;
            EXPECT_EQ(PyLong_AsLong(item), c.expected[std::size_t(k)]) << k;
        }
    }
}
