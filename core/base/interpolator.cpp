/*
 * Holds sampled values over a grid, evaluates them linearly and compares, copies and prints them.
 * The grid is stored with one column per sample, and set_grid brings it and the values into a
 * common order before anything is evaluated. value_table then flattens the values into a cached
 * table of plain doubles, one row per sample, which evaluate_linear blends row by row.
 * complex_values turns rows of that same layout back into complex numbers, so the column order in
 * both must agree.
 */
#include "base/interpolator.h"

#include <algorithm>
#include <cmath>
#include <locale>
#include <numeric>
#include <sstream>

#include "base/deep_copy.h"
#include "base/math_constants.h"
#include "base/number_format.h"

namespace lumo {

namespace {

// A name's position is the numeric value of its enumerator: parsing casts the index to the enum
// and printing indexes with the enum. The order here and in the enums must stay the same.
const char* const METHOD_NAMES[6] = {"linear", "barycentric", "cubicspline", "pchip", "akima", "makima"};
const char* const COORDS_NAMES[2] = {"real_imag", "mag_phase"};
const char* const EXTRAPOLATION_NAMES[2] = {"extrapolate", "constant"};

void write_value(std::ostream& out, const InterpolatorValue& value) {
    if (!value.real) {
        print_complex_vector(out, value.samples);
        return;
    }
    std::vector<double> parts(value.samples.size());
    for (std::size_t i = 0; i < parts.size(); i++) parts[i] = value.samples[i].real();
    print_double_vector(out, parts);
}

}  // namespace

// The values in y must be in place before this call, one sample per grid point, because they are
// widened or reordered together with the grid. The incoming grid is laid out sample by sample, d
// coordinates each.
void Interpolator::set_grid(std::vector<double> grid, std::size_t dimension, ErrorHandler& error) {
    const std::size_t d = dimension;
    std::size_t n = d ? grid.size() / d : 0;
    // Ascending with NaN last; also the test for a sorted grid, where plain `<` lets a NaN hide a descent.
    const auto before = [](double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); };
    if (n == 1) {
        // A single sample is widened to three around it.
        std::vector<double> widened(3 * d);
        for (std::size_t p = 0; p < d; p++) {
            const double v = grid[p];
            // Scaling cannot spread a coordinate near zero, so it gets the fixed row 0, 0.5, 1.
            // Otherwise 2 becomes 1.6, 2, 2.4.
            double row[3] = {0.0, 0.5, 1.0};
            if (std::fabs(v) >= 1e-16) {
                row[0] = 0.8 * v;
                row[1] = v;
                row[2] = 1.2 * v;
                // For a negative coordinate scaling gives a descending row: -2 yields -1.6, -2,
                // -2.4. A one-parameter grid has to ascend for the binary search in
                // evaluate_linear, so the ends are swapped.
                if (d == 1 && v < 0) std::swap(row[0], row[2]);
            }
            for (std::size_t a = 0; a < 3; a++) widened[a * d + p] = row[a];
        }
        grid = std::move(widened);
        n = 3;
        // The one sample is repeated at all three points, which makes the linear result the same
        // everywhere.
        for (InterpolatorValue& value : y) {
            const auto first = value.samples[0];  // assign must not read from the vector it fills
            value.samples.assign(3, first);
        }
    } else if (d == 1 && !std::is_sorted(grid.begin(), grid.end(), before)) {
        // Ascending grid, the values permuted alike; NaN sorts last.
        std::vector<std::size_t> order(n);
        std::iota(order.begin(), order.end(), std::size_t(0));
        // Sorting indices instead of numbers lets one permutation serve the grid and each value:
        // grid 3, 1, 2 gives order 1, 2, 0. The sort is stable, so samples at equal coordinates
        // keep their given order.
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return before(grid[a], grid[b]); });
        std::vector<double> sorted(n);
        for (std::size_t i = 0; i < n; i++) sorted[i] = grid[order[i]];
        grid = std::move(sorted);
        for (InterpolatorValue& value : y) {
            std::vector<std::complex<double>> samples(n);
            for (std::size_t i = 0; i < n; i++) samples[i] = value.samples[order[i]];
            value.samples = std::move(samples);
        }
    }
    // This combination is downgraded with a warning instead of failing the call.
    if (extrapolation == InterpolatorExtrapolation::Constant && d > 1) {
        error.warning("Constant extrapolation is only supported for single-parameter interpolation.");
        extrapolation = InterpolatorExtrapolation::Extrapolate;
    }
    // Eigen stores this matrix by columns, so column j receives the d coordinates of sample j
    // without any reordering.
    x = Eigen::Map<Eigen::MatrixXd>(grid.data(), Eigen::Index(d), Eigen::Index(n));
    // value_table recognises an outdated table only by its size, so a new grid or order of the
    // same shape would go unnoticed without this.
    reset_table();
}

// Works on a copy and leaves this object as it was. A larger count repeats the last value and a
// smaller one cuts the list: values a, b become a, b, b, b for 4 and just a for 1. With no values
// there is nothing to repeat, and the copy is returned unchanged.
std::shared_ptr<Interpolator> Interpolator::with_value_count(std::size_t count) const {
    DeepCopyMap map;
    auto result = copy(map);
    if (result->y.empty()) return result;
    const InterpolatorValue last = result->y.back();
    result->y.resize(count, last);
    result->reset_table();
    return result;
}

namespace {

// Leaves out untouched when no name matches.
template <class E, std::size_t N>
bool setting_from_name(const std::string& text, const char* const (&names)[N], E& out) {
    for (std::size_t i = 0; i < N; i++)
        if (text == names[i]) {
            out = static_cast<E>(i);
            return true;
        }
    return false;
}

}  // namespace

bool Interpolator::set_settings(const std::string& method_name, const std::string& coords_name,
                                const std::string& extrapolation_name, ErrorHandler& error) {
    // All three names are parsed into locals first, so a refused call leaves the current settings
    // whole.
    InterpolatorMethod m{};
    InterpolatorCoords c{};
    InterpolatorExtrapolation e{};
    if (!setting_from_name(method_name, METHOD_NAMES, m)) return error.refuse(ErrorKind::value, "Invalid method");
    if (!setting_from_name(coords_name, COORDS_NAMES, c)) return error.refuse(ErrorKind::value, "Invalid coords");
    if (!setting_from_name(extrapolation_name, EXTRAPOLATION_NAMES, e))
        return error.refuse(ErrorKind::value, "Invalid extrapolation");
    method = m;
    coords = c;
    extrapolation = e;
    return true;
}

std::string interpolator_method_name(InterpolatorMethod method) {
    // The unsigned cast turns a negative value into a large one, so a single comparison covers
    // both ends of the range; anything outside gives an empty name.
    const auto i = static_cast<uint32_t>(method);
    return i < 6 ? METHOD_NAMES[i] : "";
}

std::string interpolator_coords_name(InterpolatorCoords coords) {
    const auto i = static_cast<uint32_t>(coords);
    return i < 2 ? COORDS_NAMES[i] : "";
}

std::string interpolator_extrapolation_name(InterpolatorExtrapolation extrapolation) {
    const auto i = static_cast<uint32_t>(extrapolation);
    return i < 2 ? EXTRAPOLATION_NAMES[i] : "";
}

// Compares as numbers, not bits: 0.0 equals -0.0, and a vector holding a NaN differs even from
// itself.
bool complex_vectors_equal(const std::vector<std::complex<double>>& a, const std::vector<std::complex<double>>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); i++)
        if (a[i].real() != b[i].real() || a[i].imag() != b[i].imag()) return false;
    return true;
}

bool string_vectors_equal(const std::vector<std::string>& a, const std::vector<std::string>& b) { return a == b; }

// A real value takes one column and a complex one two, so real, complex, real makes a width of 4
// with columns starting at 0, 1 and 3.
std::size_t Interpolator::table_width() const {
    std::size_t width = 0;
    for (const InterpolatorValue& value : y) width += value.real ? 1 : 2;
    return width;
}

// Builds the table on first use and returns a reference to the cached vector, so a later rebuild
// changes what the caller sees. Sample a of a column lies at a * width + column.
const std::vector<double>& Interpolator::value_table() const {
    const std::size_t n = sample_count();
    const std::size_t width = table_width();
    if (!table_.empty() && table_.size() == n * width) return table_;
    table_.assign(n * width, 0.0);
    std::size_t column = 0;
    for (const InterpolatorValue& value : y) {
        // Rows beyond a value's own samples keep the zeros from the assign above.
        const std::size_t samples = std::min(n, value.samples.size());
        if (value.real) {
            for (std::size_t a = 0; a < samples; a++) table_[a * width + column] = value.samples[a].real();
            column += 1;
            continue;
        }
        double previous = 0.0;
        for (std::size_t a = 0; a < samples; a++) {
            const std::complex<double> z = value.samples[a];
            double* cell = &table_[a * width + column];
            if (coords != InterpolatorCoords::MagPhase) {
                cell[0] = z.real();
                cell[1] = z.imag();
                continue;
            }
            cell[0] = std::hypot(z.real(), z.imag());
            double phase = std::atan2(z.imag(), z.real());
            // Phases of a one-parameter grid are unwrapped so that neighbours differ by at most
            // half a turn. After 3.0, a raw phase of -3.0 is a step of -6, which becomes about
            // 0.283 and is stored as 3.283; interpolation then takes the short way instead of
            // swinging back through zero. With several parameters the samples have no single line
            // to follow, so the raw phases stay.
            if (dimension() == 1 && a > 0) {
                double step = phase - previous;
                while (step > PI) step -= TWO_PI;
                while (step < -PI) step += TWO_PI;
                phase = previous + step;
            }
            cell[1] = previous = phase;
        }
        column += 2;
    }
    return table_;
}

// The input runs point by point, but the output runs value by value: all points of the first
// value, then all of the second. So out needs room for count * points numbers, and count must not
// exceed the number of values.
void Interpolator::complex_values(const double* rows, std::size_t points, std::size_t count,
                                  std::complex<double>* out) const {
    const std::size_t width = table_width();
    for (std::size_t k = 0, column = 0; k < count; column += y[k].real ? 1 : 2, k++) {
        for (std::size_t p = 0; p < points; p++) {
            const double* cell = rows + p * width + column;
            if (y[k].real)
                *out++ = {cell[0], 0.0};
            else if (coords != InterpolatorCoords::MagPhase)
                *out++ = {cell[0], cell[1]};
            else
                *out++ = {cell[0] * std::cos(cell[1]), cell[0] * std::sin(cell[1])};
        }
    }
}

// Reads the grid as one ascending row, so it is meant for a single parameter. Each query writes
// one row of table width, the layout complex_values expects; magnitudes and phases are blended as
// separate columns.
void Interpolator::evaluate_linear(const double* queries, std::size_t count, double* out) const {
    const std::vector<double>& table = value_table();
    const std::size_t width = table_width();
    const std::size_t n = sample_count();
    const double* grid = x.data();
    for (std::size_t k = 0; k < count; k++, out += width) {
        // Without two samples there is no segment: a lone row is copied as it is, and with no
        // samples out is left unwritten.
        if (n < 2) {
            std::copy_n(table.data(), n == 0 ? 0 : width, out);
            continue;
        }
        double q = queries[k];
        if (extrapolation == InterpolatorExtrapolation::Constant) {
            if (q < grid[0]) q = grid[0];
            else if (q > grid[n - 1]) q = grid[n - 1];
        }
        // Picks the segment by counting the grid points not above q, clamped to the first and last
        // segment. On grid 0, 1, 2 a query of 1.5 gives l = 1 and t = 0.5, while -1 gives l = 0
        // and t = -1, which extends the first segment's line beyond the grid.
        std::size_t l = std::size_t(std::upper_bound(grid, grid + n, q) - grid);
        l = l == 0 ? 0 : std::min(l - 1, n - 2);
        const double t = (q - grid[l]) / (grid[l + 1] - grid[l]);
        const double* a = table.data() + l * width;
        const double* b = a + width;
        for (std::size_t c = 0; c < width; c++) out[c] = a[c] + (b[c] - a[c]) * t;
    }
}

// The map remembers the copy made for this object, so an interpolator shared by several owners
// stays shared after they are copied with the same map.
std::shared_ptr<Interpolator> Interpolator::copy(DeepCopyMap& map) const {
    if (auto existing = map.find<Interpolator>(this)) return existing;
    auto result = std::make_shared<Interpolator>(*this);
    map.record(this, result);
    return result;
}

// The shapes are compared first because the loop over x walks both matrices as flat arrays of one
// length. An object equals itself by identity, but a NaN in the grid or the samples makes it
// differ from its own copy.
bool Interpolator::operator==(const Interpolator& other) const {
    if (this == &other) return true;
    if (scalar_value != other.scalar_value || method != other.method || coords != other.coords ||
        extrapolation != other.extrapolation || x.rows() != other.x.rows() || x.cols() != other.x.cols())
        return false;
    const double* a = x.data();
    const double* b = other.x.data();
    for (Eigen::Index i = 0; i < x.size(); i++)
        if (a[i] != b[i]) return false;
    if (y.size() != other.y.size()) return false;
    for (std::size_t i = 0; i < y.size(); i++)
        if (y[i].real != other.y[i].real || !complex_vectors_equal(y[i].samples, other.y[i].samples)) return false;
    return string_vectors_equal(parameter_names, other.parameter_names);
}

std::string Interpolator::str(bool repr) const {
    std::ostringstream out;
    // Keeps a decimal point in the numbers whatever the global locale is.
    out.imbue(std::locale::classic());
    const std::size_t d = dimension();
    const std::size_t n = sample_count();
    if (!repr) {
        out << "Interpolator for " << y.size() << (y.size() == 1 ? " value" : " values") << " with " << n
            << (n == 1 ? " sample" : " samples");
        if (d > 1) out << " and " << d << " parameters";
        return out.str();
    }
    out << "Interpolator(x=[";
    for (std::size_t j = 0; j < n; j++) {
        if (j > 0) out << ", ";
        if (d == 1) {
            out << x(0, Eigen::Index(j));
            continue;
        }
        out << '[';
        for (std::size_t i = 0; i < d; i++) {
            if (i > 0) out << ", ";
            out << x(Eigen::Index(i), Eigen::Index(j));
        }
        out << ']';
    }
    out << "], y=";
    // A scalar interpolator prints its one value bare, without the outer list.
    if (scalar_value && !y.empty()) {
        write_value(out, y[0]);
    } else {
        out << '[';
        for (std::size_t i = 0; i < y.size(); i++) {
            if (i > 0) out << ", ";
            write_value(out, y[i]);
        }
        out << ']';
    }
    out << ", method=\"" << interpolator_method_name(method) << "\", coords=\"" << interpolator_coords_name(coords)
        << "\", extrapolation=\"" << interpolator_extrapolation_name(extrapolation) << "\", parameter_names=(";
    for (std::size_t i = 0; i < parameter_names.size(); i++) {
        if (i > 0) out << ", ";
        out << '"' << parameter_names[i] << '"';
    }
    out << "))";
    return out.str();
}

}  // namespace lumo
