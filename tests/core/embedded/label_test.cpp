/*
 * Checks that converting a core label to Python twice yields the same object, found through the
 * label's peer handle, and that the handle is cleared once that object dies. The repr shows 100000
 * core units as 1.
 */
#include <gtest/gtest.h>

#include "python_helpers.h"

#include "bindings/base/type_registry.h"
#include "geometry/label.h"

// A core label keeps one Python object while that object lives; afterwards it gets a new one.
TEST(LabelWrapper, OneObjectPerCoreLabelWhileItLives) {
    auto label = lumo::make_label("core");
    label->origin = {100000, -200000};
    PyRef first(to_python(label));
    ASSERT_TRUE(first);
    EXPECT_TRUE(PyObject_TypeCheck(first.get(), &python_type<lumo::Label>()));
    EXPECT_EQ(label->peer, script_handle(first.get()));
    PyRef second(to_python(label));
    EXPECT_EQ(second.get(), first.get());
    PyRef dispatched(to_python(label));
    EXPECT_EQ(dispatched.get(), first.get());

    PyRef text(PyObject_Repr(first.get()));
    ASSERT_TRUE(text);
    EXPECT_STREQ(PyUnicode_AsUTF8(text.get()),
                 "Label(text=\"core\", origin=(1, -2), anchor=NW, rotation=0, scaling=1, x_reflection=False)");

    // All three references name one object, so it dies only with the last reset. The use count of
    // 1 then shows that the wrapper gave up its share of the label.
    second.reset();
    dispatched.reset();
    first.reset();
    EXPECT_EQ(label->peer, nullptr);
    EXPECT_EQ(label.use_count(), 1);
    PyRef again(to_python(label));
    ASSERT_TRUE(again);
    EXPECT_EQ(label->peer, script_handle(again.get()));
}

// The failure is a null result with a Python exception set, which is cleared here so that it
// cannot leak into a later test.
TEST(LabelWrapper, NullLabelRaises) {
    EXPECT_EQ(wrap_object(nullptr, &python_type<lumo::Label>()), nullptr);
    ASSERT_TRUE(PyErr_Occurred());
    PyErr_Clear();
}
