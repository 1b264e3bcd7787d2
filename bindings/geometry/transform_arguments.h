#pragma once

// The arguments of the transform, translate, rotate, scale and mirror methods that planar structures and
// labels share, with their defaults and messages. Each reader calls `apply` with the converted values and
// returns true, or returns false with the Python error when the arguments do not convert.

#include "bindings/base/converters.h"

namespace lumo::py {

// transform(translation=(0, 0), rotation=0, scaling=1, x_reflection=False)
template <class Apply>
bool with_transform_arguments(PyObject* args, PyObject* kwargs, Apply&& apply) {
    PointArg translation{"translation", {0, 0}, true};
    FiniteArg rotation{"rotation", 0.0}, scaling{"scaling", 1.0};
    int x_reflection = 0;
    if (!parse_arguments(args, kwargs, "|O&O&O&p:transform", {"translation", "rotation", "scaling", "x_reflection"},
                         point_arg, &translation, finite_arg, &rotation, finite_arg, &scaling, &x_reflection))
        return false;
    apply(translation.value, rotation.value, scaling.value, x_reflection != 0);
    return true;
}

// translate(translation)
template <class Apply>
bool with_translation(PyObject* args, PyObject* kwargs, Apply&& apply) {
    PointArg translation{"translation"};
    if (!parse_arguments(args, kwargs, "O&:translate", {"translation"}, point_arg, &translation)) return false;
    apply(translation.value);
    return true;
}

// rotate(rotation, center=(0, 0)) and scale(scaling, center=(0, 0)): the number `number` names, then an optional
// centre; `format` names the method.
template <class Apply>
bool with_number_and_center(PyObject* args, PyObject* kwargs, const char* format, FiniteArg number, Apply&& apply) {
    PointArg center{"center", {0, 0}, true};
    if (!parse_arguments(args, kwargs, format, {number.name, "center"}, finite_arg, &number, point_arg, &center))
        return false;
    apply(number.value, center.value);
    return true;
}

// mirror(axis_endpoint=(1, 0), axis_origin=(0, 0)); with `origin_none_keeps`, None as origin keeps (0, 0).
template <class Apply>
bool with_mirror_axis(PyObject* args, PyObject* kwargs, bool origin_none_keeps, Apply&& apply) {
    PointArg end{"axis_endpoint", {DATABASE_UNIT, 0}}, origin{"axis_origin", {0, 0}, origin_none_keeps};
    if (!parse_arguments(args, kwargs, "|O&O&:mirror", {"axis_endpoint", "axis_origin"}, point_arg, &end, point_arg,
                         &origin))
        return false;
    apply(end.value, origin.value);
    return true;
}

}  // namespace lumo::py
