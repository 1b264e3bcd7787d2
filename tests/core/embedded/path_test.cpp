#include <gtest/gtest.h>

#include "python_helpers.h"

#include "bindings/base/type_registry.h"
#include "bindings/geometry/structure.h"
#include "geometry/path.h"

using lumo::py::structure_from_python;

// A second __init__ replaces the core path; the old core, still held elsewhere, no longer names the wrapper.
TEST(PathWrapper, ReinitReleasesTheOldCore) {
    PyRef path(eval("lumora.Path((0, 0), 1).segment((10, 0))"));
    ASSERT_TRUE(path);
    std::shared_ptr<lumo::Structure> old = structure_from_python(path.get());
    ASSERT_TRUE(old);
    EXPECT_EQ(old->peer, script_handle(path.get()));
    PyRef result(PyObject_CallMethod(path.get(), "__init__", "((ii)d)", 1, 1, 2.0));
    ASSERT_TRUE(result) << error_text();
    EXPECT_EQ(old->peer, nullptr);
    std::shared_ptr<lumo::Structure> current = structure_from_python(path.get());
    EXPECT_NE(current, old);
    EXPECT_EQ(current->peer, script_handle(path.get()));

    // The old core gets a wrapper of its own.
    PyRef other(to_python(old));
    ASSERT_TRUE(other);
    EXPECT_NE(other.get(), path.get());
    EXPECT_EQ(static_cast<lumo::Path&>(*old).end_position, (lumo::IntPoint{1000000, 0}));
}
