/*
 * Checks the data of a new interpolator as it is read, picks the scipy class and keywords for one
 * evaluated outside the core, and lays evaluated rows out as the result of a call. Checks report
 * through the ErrorHandler and return false, so a caller can stop at the first refusal.
 * InterpolatorGrid gathers samples into one flat vector, filled either by set_one_parameter alone
 * or by expect_samples followed by add_sample for each sample. For a call,
 * interpolator_result_shape decides the form, and the extents and values functions both follow
 * that shape, so the buffer and its contents agree.
 */
#include "circuit/interpolation.h"

#include <algorithm>

namespace lumo {

// An empty vector is refused before anything is assigned, so a failed call leaves the former grid
// in place. With dimension_ at 1, sample_count() equals the number of values.
bool InterpolatorGrid::set_one_parameter(std::vector<double> values, ErrorHandler& error) {
    if (values.empty()) return error.refuse(ErrorKind::runtime, "Independent variable 'x' cannot be empty.");
    values_ = std::move(values);
    dimension_ = 1;
    return true;
}

// Dropping the old values and setting dimension_ back to 0 makes the next add_sample count as the
// first one, which then fixes the dimension anew.
bool InterpolatorGrid::expect_samples(std::size_t count, ErrorHandler& error) {
    if (count < 1) return error.refuse(ErrorKind::runtime, "Independent variable 'x' must have at least 1 sample.");
    values_.clear();
    dimension_ = 0;
    expected_ = count;
    return true;
}

// Appends one sample to the flat values. Samples {1, 2} and {3, 4} give 1, 2, 3, 4 with dimension_
// 2, hence sample_count() 2. Both checks come before the insert, so a refused sample leaves no
// partial entry and values_ stays a whole multiple of dimension_.
bool InterpolatorGrid::add_sample(const std::vector<double>& sample, ErrorHandler& error) {
    // A dimension_ of 0 means no sample has been accepted yet, which is why an empty first sample
    // must be refused: it would leave that state unchanged.
    if (dimension_ == 0) {
        if (sample.empty())
            return error.refuse(ErrorKind::runtime, "Independent variable 'x' must have at least 1 dimension.");
        dimension_ = sample.size();
        // The announced count comes from the caller's sequence: reserved up to a bound, grown past it.
        values_.reserve(std::min(expected_, std::size_t(1) << 20) * dimension_);
    } else if (sample.size() != dimension_) {
        return error.refuse(ErrorKind::runtime, "All samples in 'x' must have the same dimension.");
    }
    values_.insert(values_.end(), sample.begin(), sample.end());
    return true;
}

bool check_interpolator_value(const InterpolatorValue& value, std::size_t samples, bool scalar, ErrorHandler& error) {
    if (value.samples.size() == samples) return true;
    return error.refuse(ErrorKind::runtime, scalar ? "'x' and 'y' must have the same length."
                                                   : "Each 'y' value sequence must have the same size as 'x'.");
}

// A count of 0 stands for names not given and passes for every dimension.
bool check_parameter_name_count(std::size_t count, std::size_t dimension, ErrorHandler& error) {
    if (count == 0 || count == dimension) return true;
    return error.refuse(ErrorKind::value, "'parameter_names' length (" + std::to_string(count) +
                                              ") must match the number of parameters (" + std::to_string(dimension) +
                                              ").");
}

bool check_interpolator_method(const Interpolator& interpolator, ErrorHandler& error) {
    if (interpolator.dimension() <= 1 || interpolator.method == InterpolatorMethod::Linear) return true;
    return error.refuse(ErrorKind::value, "Multidimensional interpolation is only available with 'linear' method.");
}

// The method check runs before maker is reset, so its refusal leaves maker untouched. After that,
// maker starts from defaults and only the fields the chosen class needs are set.
bool scipy_interpolator_maker(const Interpolator& interpolator, ScipyInterpolatorMaker& maker, ErrorHandler& error) {
    if (!check_interpolator_method(interpolator, error)) return false;
    maker = {};
    if (interpolator.dimension() > 1) {
        maker.name = "LinearNDInterpolator";
        return true;
    }
    maker.axis = true;
    const InterpolatorMethod method = interpolator.method;
    switch (method) {
        case InterpolatorMethod::Linear:
            maker.name = "make_interp_spline";
            maker.spline_degree = 1;
            break;
        case InterpolatorMethod::Barycentric: maker.name = "BarycentricInterpolator"; break;
        case InterpolatorMethod::CubicSpline: maker.name = "CubicSpline"; break;
        case InterpolatorMethod::Pchip: maker.name = "PchipInterpolator"; break;
        case InterpolatorMethod::Akima:
        case InterpolatorMethod::Makima:
            maker.name = "Akima1DInterpolator";
            maker.akima_method = method == InterpolatorMethod::Akima ? "akima" : "makima";
            break;
    }
    // The name is still null only when method holds a value outside the cases above.
    if (!maker.name) return error.refuse(ErrorKind::runtime, "Invalid interpolation method.");
    maker.extrapolate = method != InterpolatorMethod::Linear && method != InterpolatorMethod::Barycentric;
    return true;
}

// The flags say whether a keyword is given, not its value: axis being true yields axis=0. For a
// pchip maker the result is axis=0, extrapolate=True.
std::vector<ScipyKeyword> ScipyInterpolatorMaker::keywords() const {
    std::vector<ScipyKeyword> result;
    result.reserve(4);
    if (axis) result.push_back({.name = "axis", .integer = 0});
    if (spline_degree != 0) result.push_back({.name = "k", .integer = spline_degree});
    if (akima_method) result.push_back({.name = "method", .text = akima_method});
    if (extrapolate) result.push_back({.name = "extrapolate", .truth = true});
    return result;
}

// The empty case is tested first so that it gets its own message instead of a length mismatch. A
// first_size of -1 fails the comparison too, as a dimension is not negative.
bool check_query_points(int64_t count, bool one_point, int64_t first_size, std::size_t dimension, ErrorHandler& error) {
    const std::string length = std::to_string(dimension);
    if (count == 0) return error.refuse(ErrorKind::runtime, "'x' must be a non-empty sequence.");
    if (one_point && count != int64_t(dimension))
        return error.refuse(ErrorKind::runtime, "'x' must have length " + length + ".");
    if (!one_point && first_size != int64_t(dimension))
        return error.refuse(ErrorKind::runtime, "All items in 'x' must have length " + length + ".");
    return true;
}

bool check_evaluation_shape(std::size_t points, std::size_t width, const std::vector<int64_t>& shape,
                            ErrorHandler& error) {
    // The size test comes first, so both extents exist when they are read.
    if (shape.size() == 2 && shape[0] == int64_t(points) && shape[1] == int64_t(width)) return true;
    // Guards the message against a short shape: with 5 points and width 2, a shape of {5} is
    // reported as dimension 1 and shape (5, -1).
    const auto extent = [&](std::size_t i) { return std::to_string(i < shape.size() ? shape[i] : -1); };
    return error.refuse(ErrorKind::runtime, "Invalid output. Expected dimension 2 and shape (" + std::to_string(points) +
                                                ", " + std::to_string(width) + "), got dimension " +
                                                std::to_string(shape.size()) + " and shape (" + extent(0) + ", " +
                                                extent(1) + ").");
}

// The flags are checked before the shape, so a result that is no array is reported as such and not
// as a wrong shape.
bool check_evaluation_output(bool array, bool doubles, std::size_t points, std::size_t width,
                             const std::vector<int64_t>& shape, ErrorHandler& error) {
    if (!array) return error.refuse(ErrorKind::runtime, "Expected array output.");
    if (!doubles) return error.refuse(ErrorKind::runtime, "Invalid output type. Expected 64-bit floats (double).");
    return check_evaluation_shape(points, width, shape, error);
}

bool refuse_interpolator_argument(InterpolatorArgument argument, ErrorHandler& error) {
    const char* text = "";
    switch (argument) {
        case InterpolatorArgument::ParameterNames: text = "'parameter_names' must be a sequence or None."; break;
        case InterpolatorArgument::ParameterName: text = "All items in 'parameter_names' must be strings."; break;
        case InterpolatorArgument::Sequence: text = "'x' must be a sequence."; break;
        case InterpolatorArgument::Values: text = "'y' must be a sequence."; break;
        case InterpolatorArgument::Query: text = "'x' must be a number or sequence."; break;
        case InterpolatorArgument::Call: text = "__call__() takes exactly one argument 'x'."; break;
    }
    return error.refuse(ErrorKind::type, text);
}

std::vector<double> real_samples(const InterpolatorValue& value) {
    std::vector<double> real;
    real.reserve(value.samples.size());
    for (const auto& z : value.samples) real.push_back(z.real());
    return real;
}

bool interpolator_result_shape(const Interpolator& interpolator, bool one_point, InterpolatorResultShape& shape,
                               ErrorHandler& error) {
    const auto& y = interpolator.y;
    const bool scalar = interpolator.scalar_value;
    // A scalar interpolator uses at most its first value, and 0 here means it has none. The bound
    // also keeps the range scanned below inside y.
    shape.values = scalar ? std::min<std::size_t>(1, y.size()) : y.size();
    if (scalar && shape.values == 0) return error.refuse(ErrorKind::runtime, "Invalid object.");
    // One complex value makes the whole result complex. An empty list of values counts as real.
    shape.real = std::all_of(y.begin(), y.begin() + std::ptrdiff_t(shape.values),
                             [](const InterpolatorValue& value) { return value.real; });
    if (one_point)
        shape.form = scalar ? InterpolatorResultForm::Number : InterpolatorResultForm::Values;
    else
        shape.form = scalar ? InterpolatorResultForm::Points : InterpolatorResultForm::ValuesByPoints;
    return true;
}

std::vector<int64_t> interpolator_result_extents(const InterpolatorResultShape& shape, std::size_t points) {
    const auto values = int64_t(shape.values);
    switch (shape.form) {
        // A number has no extents, so it falls through to the empty vector.
        case InterpolatorResultForm::Number: break;
        case InterpolatorResultForm::Values: return {values};
        case InterpolatorResultForm::Points: return {int64_t(points)};
        case InterpolatorResultForm::ValuesByPoints: return {values, int64_t(points)};
    }
    return {};
}

// For a real result, out must have room for values times points doubles, in the order
// interpolator_result_extents describes.
void interpolator_result_values(const Interpolator& interpolator, const InterpolatorResultShape& shape,
                                const double* rows, std::size_t points, void* out) {
    const bool one_point = shape.form == InterpolatorResultForm::Values;
    const std::size_t values = shape.form == InterpolatorResultForm::Points ? 1 : shape.values;
    // The Values form has no axis over points, so only the first row is read, whatever count was
    // passed.
    if (one_point) points = 1;
    if (!shape.real) {
        interpolator.complex_values(rows, points, values, static_cast<std::complex<double>*>(out));
        return;
    }
    // Every value of a real result has one column.
    const std::size_t width = interpolator.table_width();
    auto* real = static_cast<double*>(out);
    // Rows are stored point by point while the result runs value by value, so this transposes.
    // With width 2, 2 values and 3 points, the entries are read from rows 0, 2, 4, then 1, 3, 5.
    for (std::size_t k = 0; k < values; k++)
        for (std::size_t p = 0; p < points; p++) *real++ = rows[p * width + k];
}

}  // namespace lumo
