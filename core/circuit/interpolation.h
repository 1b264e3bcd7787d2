#pragma once

// The data of a new interpolator checked as it is read (grid, values, parameter names, method), and the
// shape of the result of a call. The bindings read the arguments into these and raise what they report;
// errors are plain failures unless said to be refused values.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error_handler.h"
#include "base/interpolator.h"

namespace lumo {

// The grid of a new interpolator: either every value of one parameter at once, or the samples of several
// parameters one at a time after their count. Failures: "Independent variable 'x' cannot be empty.",
// "Independent variable 'x' must have at least 1 sample.", "Independent variable 'x' must have at least 1
// dimension." (the first sample empty) and "All samples in 'x' must have the same dimension.".
class InterpolatorGrid {
public:
    bool set_one_parameter(std::vector<double> values, ErrorHandler& error);
    bool expect_samples(std::size_t count, ErrorHandler& error);
    bool add_sample(const std::vector<double>& sample, ErrorHandler& error);

    // Parameters per sample (0 before the first sample) and samples given so far.
    std::size_t dimension() const { return dimension_; }
    std::size_t sample_count() const { return dimension_ ? values_.size() / dimension_ : 0; }
    // The values, sample after sample (Interpolator::set_grid's layout); the grid is left empty.
    std::vector<double> take() { return std::move(values_); }

private:
    std::vector<double> values_;
    std::size_t dimension_ = 0;
    std::size_t expected_ = 0;  // samples announced by expect_samples
};

// A value of `samples` samples given as the interpolator's one value (`scalar`) or as one of its list:
// "'x' and 'y' must have the same length." or "Each 'y' value sequence must have the same size as 'x'.".
bool check_interpolator_value(const InterpolatorValue& value, std::size_t samples, bool scalar, ErrorHandler& error);

// Parameter names: none, or one per parameter; a refused value "'parameter_names' length (<count>) must
// match the number of parameters (<dimension>).".
bool check_parameter_name_count(std::size_t count, std::size_t dimension, ErrorHandler& error);

// Methods other than linear work over one parameter only: a refused value "Multidimensional interpolation
// is only available with 'linear' method.".
bool check_interpolator_method(const Interpolator& interpolator, ErrorHandler& error);

// The scipy.interpolate maker evaluating an interpolator the core does not evaluate itself, with the keywords
// it takes after (grid, table): LinearNDInterpolator without keywords for several parameters; for one,
// axis=0, then k=1 (make_interp_spline) for linear, method="akima" or "makima" (Akima1DInterpolator) for
// the Akima kinds, and extrapolate=True for every method but linear and barycentric. False with
// check_interpolator_method's refusal.
struct ScipyKeyword;

struct ScipyInterpolatorMaker {
    const char* name = nullptr;
    bool axis = false;
    int spline_degree = 0;  // k, given when not 0
    const char* akima_method = nullptr;
    bool extrapolate = false;

    // The keywords given, in the order above.
    std::vector<ScipyKeyword> keywords() const;
};

// One keyword argument of a maker: a text when `text` is set, else True when `truth`, else `integer`.
struct ScipyKeyword {
    const char* name = nullptr;
    long integer = 0;
    const char* text = nullptr;
    bool truth = false;
};

bool scipy_interpolator_maker(const Interpolator& interpolator, ScipyInterpolatorMaker& maker, ErrorHandler& error);

// Query points over several parameters (`dimension`): one point of `count` numbers (`one_point`), or `count`
// points whose first has `first_size` numbers (-1 when it is no sequence). Failures "'x' must be a non-empty
// sequence.", "'x' must have length <dimension>." and "All items in 'x' must have length <dimension>.".
bool check_query_points(int64_t count, bool one_point, int64_t first_size, std::size_t dimension, ErrorHandler& error);

// The rows of `points` query points evaluated elsewhere have `shape` (points, table width): "Invalid output.
// Expected dimension 2 and shape (<points>, <width>), got dimension <n> and shape (<first>, <second>)." with
// -1 for an extent the shape lacks.
bool check_evaluation_shape(std::size_t points, std::size_t width, const std::vector<int64_t>& shape,
                            ErrorHandler& error);

// The same for what an evaluator returned: an array (`array`; "Expected array output." otherwise) of
// 64-bit floats (`doubles`; "Invalid output type. Expected 64-bit floats (double)." otherwise), then its
// shape as above.
bool check_evaluation_output(bool array, bool doubles, std::size_t points, std::size_t width,
                             const std::vector<int64_t>& shape, ErrorHandler& error);

// The refusals of the arguments of a new interpolator and of a call, values of the wrong type: parameter
// names ("'parameter_names' must be a sequence or None."), one of them ("All items in 'parameter_names'
// must be strings."), a grid or query points over several parameters that are no sequence ("'x' must be a
// sequence."), values that are none ("'y' must be a sequence."), query points over one parameter ("'x' must
// be a number or sequence.") and the arguments of a call ("__call__() takes exactly one argument 'x'.").
enum class InterpolatorArgument { ParameterNames, ParameterName, Sequence, Values, Query, Call };

// Refuses the argument with its message. Returns false.
bool refuse_interpolator_argument(InterpolatorArgument argument, ErrorHandler& error);

// The real parts of a value's samples (all of them for a real value).
std::vector<double> real_samples(const InterpolatorValue& value);

// How the result of a call is built from its evaluated rows (table_width() doubles per query point):
// `Number` one number (one point, one value), `Values` one array over the values (one point, a list of
// values), `Points` one array over the points (one value), `ValuesByPoints` an array of values by points.
enum class InterpolatorResultForm { Number, Values, Points, ValuesByPoints };

struct InterpolatorResultShape {
    InterpolatorResultForm form = InterpolatorResultForm::Number;
    // Values in the result, and whether all of them are real (a real result holds doubles, else complex).
    std::size_t values = 0;
    bool real = true;
};

// The shape of the result for one query point (`one_point`) or a sequence of them; false with "Invalid
// object." for a scalar-valued interpolator without values.
bool interpolator_result_shape(const Interpolator& interpolator, bool one_point, InterpolatorResultShape& shape,
                               ErrorHandler& error);

// The extents of an array result for `points` query points: (values, points) for ValuesByPoints, (points)
// for Points, (values) for Values; none for a Number.
std::vector<int64_t> interpolator_result_extents(const InterpolatorResultShape& shape, std::size_t points);

// The entries of an array result (as its extents say, row after row) from the evaluated rows of `points`
// query points: doubles for a real result, std::complex<double> otherwise.
void interpolator_result_values(const Interpolator& interpolator, const InterpolatorResultShape& shape,
                                const double* rows, std::size_t points, void* out);

}  // namespace lumo
