#pragma once

// Table rows that the planar structure types (Rectangle, Circle, Polygon, Path) write alike; the rows
// themselves are in structure.h. Each type is defined by LUMORA_WRAPPER_TYPE with structure_richcompare.

#include "bindings/base/type_definition.h"
#include "bindings/geometry/structure.h"

// add_gds_property, the copy methods and the measures, in this order.
#define LUMORA_STRUCTURE_LEADING_METHODS(TYPE)                                                    \
    LUMORA_ADD_GDS_PROPERTY_METHOD, LUMORA_STRUCTURE_COPY_METHODS(TYPE), LUMORA_STRUCTURE_MEASURE_METHODS(TYPE)

// Every shared method, for the types that have no methods of their own.
#define LUMORA_STRUCTURE_METHODS(TYPE, VECTOR)                                                     \
    LUMORA_STRUCTURE_LEADING_METHODS(TYPE), LUMORA_STRUCTURE_TRANSFORM_METHODS(TYPE, VECTOR), \
        LUMORA_STRUCTURE_SVG_METHOD

// properties, _id and the bounds.
#define LUMORA_STRUCTURE_LEADING_ATTRIBUTES LUMORA_BASE_ATTRIBUTES, LUMORA_STRUCTURE_BOUND_ATTRIBUTES

// x_mid and y_mid through accesses of the centre of the shape; Terminal uses them too.
#define LUMORA_CENTER_MID_ATTRIBUTES(Class, CenterX, CenterY)                                                    \
    LUMORA_ACCESS("x_mid", Class, CenterX, ::lumo::py::NumberLength, "float: Bounding box center in the x axis."), \
        LUMORA_ACCESS("y_mid", Class, CenterY, ::lumo::py::NumberLength, "float: Bounding box center in the y axis.")
