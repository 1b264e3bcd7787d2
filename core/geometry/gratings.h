#pragma once

// Grating couplers. Linear gratings lie along x, centred on y = 0, after an optional linear taper from
// x = 0; their lengths are database units. Focused gratings have elliptical teeth with one focus at the
// origin; their lengths are user units and the finished geometry is rounded to database units.

#include <cstdint>
#include <vector>

#include "base/error_handler.h"
#include "base/expression.h"
#include "geometry/shapes.h"

namespace lumo {

// Fill factor: an Expression of one parameter u (0 at the first tooth, 1 at the last) whose last entry is
// the ratio of tooth width to period.
Structures make_grating(int64_t period, int64_t num_periods, int64_t width, Expression& fill_factor,
                        int64_t taper_length, int64_t taper_width, const GeometryContext& context, ErrorHandler& error);

// A gap before each tooth and each tooth's width; the shorter list is extended with its last element. A
// non-positive tooth width leaves the tooth out and moves the later teeth by that width.
Structures make_apodized_grating(std::vector<int64_t>&& gaps, std::vector<int64_t>&& widths, int64_t width,
                                 int64_t taper_length, int64_t taper_width, const GeometryContext& context);

// `size` is the opening angle in degrees when `angle_given`, else the lateral width. With `input_given` an
// input taper from the origin (width input_width on the y axis) to the first tooth comes first.
Structures make_focused_grating(double wavelength, double period, double n_sin, double focal_length, double length,
                                double size, bool angle_given, double input_width, bool input_given,
                                Expression& fill_factor, const GeometryContext& context, ErrorHandler& error);

// Teeth from explicit gaps, widths and effective indices; shorter lists are extended with their last element.
Structures make_apodized_focused_grating(std::vector<double>&& gaps, std::vector<double>&& widths,
                                         std::vector<double>&& indices, double n_sin, double focal_length,
                                         double size, bool angle_given, double input_width, bool input_given,
                                         const GeometryContext& context, ErrorHandler& error);

}  // namespace lumo
