#pragma once

// Placement methods (transform, translate, rotate, scale, mirror) that labels, references and terminals
// document alike. `TYPE` is the returned type ("Label") and `NOUN` the object in the texts ("label"); every
// method returns the object.

#include "bindings/base/guard.h"

#define LUMORA_PLACEMENT_RETURNS(TYPE, NOUN) "Returns:\n    " TYPE ": This " NOUN "."

// `SUMMARY` names the operation ("Apply a transformation to this label").
#define LUMORA_PLACEMENT_TRANSFORM_DOC(SUMMARY, TYPE, NOUN)                                              \
    "transform(self, translation=(0, 0), rotation=0, scaling=1, x_reflection=False)\n--\n\n" SUMMARY   \
    ": ``translate(rotate(mirror(scale(self))))``.\n\n"                                                \
    "Args:\n    translation (Sequence[float, float] | complex): Translation vector.\n"                 \
    "    rotation (float): Rotation angle (in degrees).\n    scaling (float): Magnification factor.\n" \
    "    x_reflection (bool): Mirror across the horizontal axis.\n\n" LUMORA_PLACEMENT_RETURNS(TYPE, NOUN)

#define LUMORA_PLACEMENT_TRANSLATE_DOC(TYPE, NOUN)                                      \
    "translate(self, translation)\n--\n\nTranslate this " NOUN ".\n\n"                 \
    "Args:\n    translation (Sequence[float, float] | complex): Translation vector.\n\n" \
    LUMORA_PLACEMENT_RETURNS(TYPE, NOUN)

#define LUMORA_PLACEMENT_ROTATE_DOC(TYPE, NOUN)                          \
    "rotate(self, rotation, center=(0, 0))\n--\n\nRotate this " NOUN ".\n\n" \
    "Args:\n    rotation (float): Rotation angle (in degrees).\n"            \
    "    center (Sequence[float, float] | complex): Center of rotation.\n\n" LUMORA_PLACEMENT_RETURNS(TYPE, NOUN)

#define LUMORA_PLACEMENT_SCALE_DOC(TYPE, NOUN)                         \
    "scale(self, scaling, center=(0, 0))\n--\n\nScale this " NOUN ".\n\n" \
    "Args:\n    scaling (float): Magnification factor.\n"                  \
    "    center (Sequence[float, float] | complex): Center of scaling.\n\n" LUMORA_PLACEMENT_RETURNS(TYPE, NOUN)

// `VECTOR` is the documented type of the axis points.
#define LUMORA_PLACEMENT_MIRROR_DOC(VECTOR, TYPE, NOUN)                                        \
    "mirror(self, axis_endpoint=(1, 0), axis_origin=(0, 0))\n--\n\nMirror this " NOUN ".\n\n" \
    "Args:\n    axis_endpoint (" VECTOR "): Mirror axis endpoint.\n"                          \
    "    axis_origin (" VECTOR "): Mirror axis origin.\n\n" LUMORA_PLACEMENT_RETURNS(TYPE, NOUN)

// The five method rows of a type whose bodies are prefix_transform, prefix_translate, ... prefix_mirror;
// `MIRROR_VECTOR` documents the mirror axis points.
#define LUMORA_PLACEMENT_METHODS(prefix, TYPE, NOUN, MIRROR_VECTOR)                                             \
    LUMORA_METHOD("transform", prefix##_transform,                                                              \
                  LUMORA_PLACEMENT_TRANSFORM_DOC("Apply a transformation to this " NOUN, TYPE, NOUN)),          \
        LUMORA_METHOD("translate", prefix##_translate, LUMORA_PLACEMENT_TRANSLATE_DOC(TYPE, NOUN)),             \
        LUMORA_METHOD("rotate", prefix##_rotate, LUMORA_PLACEMENT_ROTATE_DOC(TYPE, NOUN)),                      \
        LUMORA_METHOD("scale", prefix##_scale, LUMORA_PLACEMENT_SCALE_DOC(TYPE, NOUN)),                         \
        LUMORA_METHOD("mirror", prefix##_mirror, LUMORA_PLACEMENT_MIRROR_DOC(MIRROR_VECTOR, TYPE, NOUN))
