#include <gtest/gtest.h>

#include <cstdint>
#include <string>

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
