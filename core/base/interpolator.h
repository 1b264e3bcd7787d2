#pragma once

// Sampled data over a grid of parameters with the settings of its interpolation. Port impedances
// hold one, so the class sits below the technology area; the circuit area evaluates it.

#include <complex>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <nlohmann/json_fwd.hpp>

#include "base/base_type.h"
#include "base/error_handler.h"

namespace lumo {

class DeepCopyMap;
class LmxStream;

enum class InterpolatorMethod : uint32_t { Linear = 0, Barycentric = 1, CubicSpline = 2, Pchip = 3, Akima = 4, Makima = 5 };
enum class InterpolatorCoords : uint32_t { RealImag = 0, MagPhase = 1 };
enum class InterpolatorExtrapolation : uint32_t { Extrapolate = 0, Constant = 1 };

// One dependent variable: a complex sample per grid point; `real` when every imaginary part is zero
// and ignored.
struct InterpolatorValue {
    std::vector<std::complex<double>> samples;
    bool real = true;
};

class Interpolator : public BaseType {
public:
    // D rows (parameters) by N columns (samples).
    Eigen::MatrixXd x;
    std::vector<InterpolatorValue> y;
    std::vector<std::string> parameter_names;
    InterpolatorMethod method = InterpolatorMethod::Linear;
    InterpolatorCoords coords = InterpolatorCoords::RealImag;
    InterpolatorExtrapolation extrapolation = InterpolatorExtrapolation::Extrapolate;
    // The values were given as one value rather than a list.
    bool scalar_value = false;

    Interpolator() : BaseType(InterpolatorType) {}
    // Fields and a copy of the properties; no object id, no Python object.
    Interpolator(const Interpolator& other) = default;

    std::size_t dimension() const { return std::size_t(x.rows()); }
    std::size_t sample_count() const { return std::size_t(x.cols()); }

    // Columns of the value table: one per real value, two per complex value.
    std::size_t table_width() const;
    // N rows of table_width() doubles: per value its real part, or the real and imaginary parts
    // (real_imag) or the magnitude and phase (mag_phase; unwrapped along the samples over one parameter).
    // Built on first use and kept; whoever changes the values afterwards calls reset_table().
    const std::vector<double>& value_table() const;
    void reset_table() { table_.clear(); }

    // Takes the grid of `dimension` values per sample, sample after sample, with the values already in
    // y (a sample each): a single sample is widened to three around it (the values repeated), a grid over
    // one parameter is sorted ascending (NaN last) with the values permuted alike, and constant
    // extrapolation over several parameters falls back to extrapolate with a warning.
    void set_grid(std::vector<double> grid, std::size_t dimension, ErrorHandler& error);

    // The method, coords and extrapolation from their texts (interpolator_method_name and the like); a text
    // outside its table is refused as a value, "Invalid method", "Invalid coords" or "Invalid extrapolation",
    // checked in that order (nothing changes then).
    bool set_settings(const std::string& method_name, const std::string& coords_name,
                      const std::string& extrapolation_name, ErrorHandler& error);

    // One-parameter linear interpolation of `count` query points into count rows of table_width()
    // doubles. Outside the grid the end segments are extended, or the queries clamped (constant).
    void evaluate_linear(const double* queries, std::size_t count, double* out) const;
    // The first `count` values at `points` evaluated rows (table_width() doubles each, laid out as the value
    // table), value after value: out[k * points + p] is value k at row p, the magnitude and phase of
    // mag_phase coordinates turned back into real and imaginary parts.
    void complex_values(const double* rows, std::size_t points, std::size_t count, std::complex<double>* out) const;

    // The copy made for this object in the copy operation, or a new one.
    std::shared_ptr<Interpolator> copy(DeepCopyMap& map) const;

    // A copy with `count` values: the values cut, or extended with copies of the last one.
    std::shared_ptr<Interpolator> with_value_count(std::size_t count) const;

    // Settings, grid, values and names; properties take no part.
    bool operator==(const Interpolator& other) const;
    bool operator!=(const Interpolator& other) const { return !(*this == other); }

    std::string str(bool repr) const override;

    static void write_lmx(LmxStream& stream, std::string& buffer, const std::shared_ptr<Interpolator>& object,
                          ErrorHandler& error);
    // Refuses records without samples, with a scalar value but no value, or with settings outside
    // their tables.
    static std::shared_ptr<Interpolator> read_lmx(LmxStream& stream, ErrorHandler& error);
    static nlohmann::json to_json(const std::shared_ptr<Interpolator>& object);
    // Reports malformed data; missing keys and wrongly typed values throw the JSON library's exceptions.
    static std::shared_ptr<Interpolator> from_json(const nlohmann::json& json, ErrorHandler& error);

private:
    mutable std::vector<double> table_;
};

inline std::shared_ptr<Interpolator> make_interpolator() { return std::make_shared<Interpolator>(); }

// Texts of the settings; empty for numbers outside their tables.
std::string interpolator_method_name(InterpolatorMethod method);
std::string interpolator_coords_name(InterpolatorCoords coords);
std::string interpolator_extrapolation_name(InterpolatorExtrapolation extrapolation);

// Same length and every element equal in both parts (a NaN is never equal).
bool complex_vectors_equal(const std::vector<std::complex<double>>& a, const std::vector<std::complex<double>>& b);
bool string_vectors_equal(const std::vector<std::string>& a, const std::vector<std::string>& b);

}  // namespace lumo
