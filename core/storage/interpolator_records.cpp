// Stream and JSON records of interpolators.

#include <limits>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/interpolator.h"
#include "base/json_numbers.h"
#include "base/properties.h"
#include "storage/json_records.h"
#include "storage/lmx_stream.h"
#include "storage/record_functions.h"
#include "storage/record_helpers.h"

namespace lumo {

namespace {

// Version 1 added the parameter count and names, version 2 the extrapolation.
constexpr uint8_t INTERPOLATOR_VERSION = 2;

const char* const TRUNCATED = "Unable to read Interpolator record: truncated or corrupt stream.";
// Used for a dimension of zero and, in the stream reader, also for counts whose product would
// overflow.
const char* const INVALID_DIMENSION = "Invalid 'Interpolator' dimension.";
const char* const NO_SAMPLES = "Invalid 'Interpolator' samples: at least 1 sample is required.";
const char* const NO_VALUE = "Invalid 'Interpolator' values: a scalar value is missing.";
const char* const INVALID_SETTINGS = "Invalid 'Interpolator' method, coords or extrapolation.";

// What evaluation relies on: samples, a value when one is promised, settings within their tables.
bool check_usable(const Interpolator& in, ErrorHandler& error) {
    // Reports only the first problem found. The settings are compared as unsigned numbers, so
    // method has to be 0 to 5, coords and extrapolation 0 or 1. read_lmx casts raw bytes to these
    // types and depends on this check to reject the rest.
    if (in.sample_count() == 0) error.set_error(NO_SAMPLES);
    else if (in.scalar_value && in.y.empty()) error.set_error(NO_VALUE);
    else if (static_cast<uint32_t>(in.method) > 5 || static_cast<uint32_t>(in.coords) > 1 ||
             static_cast<uint32_t>(in.extrapolation) > 1)
        error.set_error(INVALID_SETTINGS);
    else return true;
    return false;
}

// Tries the values from 0 up to, but not including, count and compares their names; unknown text
// gives value 0. The count is passed as an enum value one past the last, so InterpolatorMethod(6)
// covers methods 0 to 5.
template <class E>
E setting_from_text(const std::string& text, E count, std::string (*name)(E)) {
    for (uint32_t i = 0; i < static_cast<uint32_t>(count); i++)
        if (name(static_cast<E>(i)) == text) return static_cast<E>(i);
    return static_cast<E>(0);
}

// Counterpart of setting_from_text: a value without a name is written under the name of value 0,
// so both directions share one fallback.
template <class E>
std::string setting_text(E value, std::string (*name)(E)) {
    const std::string text = name(value);
    return text.empty() ? name(static_cast<E>(0)) : text;
}

// Number of entries of one JSON sample: an array's length, an object's member count, 1 for a number.
std::size_t sample_size(const nlohmann::json& sample) {
    // A null counts as 0, which from_json rejects as a dimension when it is the first sample and
    // as a mismatch when it comes later.
    if (sample.is_array() || sample.is_object()) return sample.size();
    return sample.is_null() ? 0 : 1;
}

}  // namespace

// Writes sample count n and dimension d, the n * d grid numbers, the values, the parameter names
// and the settings. The samples inside a value get no count of their own, so each value has to
// hold exactly n of them, or the reader loses its place.
void Interpolator::write_lmx(LmxStream& stream, std::string& buffer, const std::shared_ptr<Interpolator>& object,
                             ErrorHandler& error) {
    stream.write_type_tag(buffer, *object, INTERPOLATOR_VERSION, error);
    const Interpolator& in = *object;
    write_varint64(buffer, in.sample_count());
    write_varint64(buffer, in.dimension());
    // Written in memory order, which has to be one sample after another (column by column), as
    // read_lmx maps the numbers back that way.
    const double* grid = in.x.data();
    for (Eigen::Index i = 0; i < in.x.size(); i++) write_double(buffer, grid[i]);
    write_varint64(buffer, in.y.size());
    for (const InterpolatorValue& value : in.y) {
        // The flag selects one double per sample for real values and two, real then imaginary, for
        // complex ones.
        write_byte(buffer, value.real ? 1 : 0);
        for (const auto& z : value.samples) {
            write_double(buffer, z.real());
            if (!value.real) write_double(buffer, z.imag());
        }
    }
    write_varint64(buffer, in.parameter_names.size());
    for (const std::string& name : in.parameter_names) write_string(buffer, name);
    write_byte(buffer, static_cast<uint8_t>(in.method));
    write_byte(buffer, static_cast<uint8_t>(in.coords));
    write_byte(buffer, static_cast<uint8_t>(in.extrapolation));
    write_byte(buffer, in.scalar_value ? 1 : 0);
}

// Also reads older records. Version 0 has no dimension, so d is 1 and n = 5 means five grid
// numbers; it has no names either, and versions below 2 keep the extrapolation that
// make_interpolator set.
std::shared_ptr<Interpolator> Interpolator::read_lmx(LmxStream& stream, ErrorHandler& error) {
    auto result = make_interpolator();
    if (!stream.read_type_tag(InterpolatorType, INTERPOLATOR_VERSION, result->properties, error)) return nullptr;
    // The version comes from the stream's table for this type and not from the record, so it
    // applies to all interpolators in the stream.
    const uint8_t version = stream.type_versions[InterpolatorType];
    const uint64_t n = stream.read_varint64();
    const uint64_t d = version >= 1 ? stream.read_varint64() : 1;
    if (!stream.input_ok()) {
        error.set_error(TRUNCATED);
        return nullptr;
    }
    // Dividing avoids overflow in the test itself and makes sure n * d fits an Eigen index: with
    // 64-bit indices and d = 2, n may reach 4611686018427387903. A record with n = 0 passes here
    // and is rejected by check_usable.
    if ((d == 0 && n > 0) || (d > 0 && n > uint64_t(std::numeric_limits<Eigen::Index>::max()) / d)) {
        error.set_error(INVALID_DIMENSION);
        return nullptr;
    }
    // Grown as the bytes arrive: the counts come from the stream.
    std::vector<double> grid;
    for (uint64_t i = 0; i < n * d && stream.input_ok(); i++) grid.push_back(stream.read_double());
    const uint64_t value_count = stream.read_varint64();
    for (uint64_t v = 0; v < value_count && stream.input_ok(); v++) {
        InterpolatorValue value;
        value.real = stream.read_byte() != 0;
        for (uint64_t i = 0; i < n && stream.input_ok(); i++) {
            // Read into a variable first, because the order in which function arguments are
            // evaluated is not fixed and the real part comes first in the stream.
            const double re = stream.read_double();
            value.samples.emplace_back(re, value.real ? 0.0 : stream.read_double());
        }
        result->y.push_back(std::move(value));
    }
    if (version >= 1) {
        const uint64_t names = stream.read_varint64();
        // The stream state is tested first, so a record cut off here ends in the truncation
        // message below and not in a complaint about names.
        if (stream.input_ok() && names != 0 && names != d) {
            error.set_error("parameter_names size must match the number of dimensions in x.");
            return nullptr;
        }
        for (uint64_t i = 0; i < names && stream.input_ok(); i++) result->parameter_names.push_back(stream.read_string());
    }
    // The bytes are cast as they come; check_usable decides at the end whether they are valid
    // settings.
    result->method = static_cast<InterpolatorMethod>(stream.read_byte());
    result->coords = static_cast<InterpolatorCoords>(stream.read_byte());
    if (version >= 2) result->extrapolation = static_cast<InterpolatorExtrapolation>(stream.read_byte());
    result->scalar_value = stream.read_byte() != 0;
    // This has to come before the mapping below: the grid loop stops early on a short stream, and
    // only an intact stream guarantees that grid holds n * d numbers.
    if (!stream.input_ok()) {
        error.set_error(TRUNCATED);
        return nullptr;
    }
    // Column-major mapping, one sample per column: with d = 2 and n = 3, grid numbers 2 and 3
    // become the second sample. The assignment copies them, so grid may go out of scope.
    result->x = Eigen::Map<Eigen::MatrixXd>(grid.data(), Eigen::Index(d), Eigen::Index(n));
    if (!check_usable(*result, error)) return nullptr;
    return result;
}

// Each column of x becomes one inner array, so a 2 by 3 matrix gives three arrays of two numbers.
nlohmann::json Interpolator::to_json(const std::shared_ptr<Interpolator>& object) {
    const Interpolator& in = *object;
    nlohmann::json x = nlohmann::json::array();
    for (Eigen::Index j = 0; j < in.x.cols(); j++) {
        nlohmann::json sample = nlohmann::json::array();
        for (Eigen::Index i = 0; i < in.x.rows(); i++) sample.push_back(in.x(i, j));
        x.push_back(std::move(sample));
    }
    nlohmann::json y = nlohmann::json::array();
    for (const InterpolatorValue& value : in.y) {
        nlohmann::json samples = nlohmann::json::array();
        for (const auto& z : value.samples) {
            // Real samples are bare numbers and complex ones [re, im] pairs; there is no separate
            // flag, and from_json tells them apart by the first sample.
            if (value.real) samples.push_back(z.real());
            else samples.push_back({z.real(), z.imag()});
        }
        y.push_back(std::move(samples));
    }
    return {
        {"type", static_cast<int>(InterpolatorType)},
        {"type_version", "0.0"},
        {"scalar_value", in.scalar_value ? 1 : 0},
        {"method", setting_text(in.method, interpolator_method_name)},
        {"coords", setting_text(in.coords, interpolator_coords_name)},
        {"extrapolation", setting_text(in.extrapolation, interpolator_extrapolation_name)},
        {"parameter_names", in.parameter_names},
        {"x", std::move(x)},
        {"y", std::move(y)},
        {"properties", properties_json(in.properties)},
    };
}

// Reads settings, grid, values and names in that order, with the first problem reported ending the
// read. Missing keys and values of the wrong kind raise exceptions instead.
std::shared_ptr<Interpolator> Interpolator::from_json(const nlohmann::json& json, ErrorHandler& error) {
    if (!expect_json_type(json, InterpolatorType, error)) return nullptr;
    auto result = make_interpolator();
    result->scalar_value = bool_from_json(json.at("scalar_value"));
    result->method = setting_from_text(json.at("method").get<std::string>(), InterpolatorMethod(6),
                                       interpolator_method_name);
    result->coords = setting_from_text(json.at("coords").get<std::string>(), InterpolatorCoords(2),
                                       interpolator_coords_name);
    result->extrapolation = setting_from_text(json.at("extrapolation").get<std::string>(),
                                              InterpolatorExtrapolation(2), interpolator_extrapolation_name);

    const auto& x = json.at("x").get_ref<const nlohmann::json::array_t&>();
    const std::size_t n = x.size();
    // Tested before the first sample is looked at, since x.at(0) would throw on an empty array.
    if (n == 0) {
        error.set_error(NO_SAMPLES);
        return nullptr;
    }
    // The first sample fixes the dimension for all others. Bare numbers count as 1, so [1, 2, 3]
    // becomes a 1 by 3 matrix.
    const std::size_t d = sample_size(x.at(0));
    if (d == 0) {
        error.set_error(INVALID_DIMENSION);
        return nullptr;
    }
    // Resizing does not set the new coefficients. The size test in the loop makes sure that each
    // column receives all d of them.
    result->x.resize(Eigen::Index(d), Eigen::Index(n));
    for (std::size_t j = 0; j < n; j++) {
        const nlohmann::json& sample = x[j];
        if (sample_size(sample) != d) {
            error.set_error("All 'Interpolator' samples must have the same dimension.");
            return nullptr;
        }
        if (json_is_double(sample)) {
            result->x(0, Eigen::Index(j)) = json_double(sample);
            continue;
        }
        Eigen::Index i = 0;
        // Iterating over a JSON scalar yields the scalar itself once, so a bare number that did
        // not take the branch above still fills its single row.
        for (const auto& entry : sample) result->x(i++, Eigen::Index(j)) = json_double(entry);
    }

    for (const auto& item : json.at("y").get_ref<const nlohmann::json::array_t&>()) {
        if (item.size() != n) {
            error.set_error("Size of 'Interpolator' values must match the number of samples.");
            return nullptr;
        }
        InterpolatorValue value;
        // The first sample decides for the whole value: [1, 2] is real, while [[1, 0], [2, 0]]
        // stays complex although its imaginary parts are zero. A later sample of the other form
        // raises an exception.
        value.real = item.is_array() && !item.empty() && json_is_double(item[0]);
        for (const auto& sample : item) {
            if (value.real) value.samples.emplace_back(json_double(sample), 0.0);
            else value.samples.emplace_back(json_double(sample.at(0)), json_double(sample.at(1)));
        }
        result->y.push_back(std::move(value));
    }

    result->parameter_names = json.at("parameter_names").get<std::vector<std::string>>();
    if (!result->parameter_names.empty() && result->parameter_names.size() != d) {
        error.set_error("parameter_names size must match the number of parameters in x.");
        return nullptr;
    }
    // The grid and settings are already within bounds here, so what this can still catch is a
    // promised scalar value with an empty y.
    if (!check_usable(*result, error)) return nullptr;
    read_json_properties(json, *result, error);
    return result;
}

}  // namespace lumo

LUMORA_RECORD_FUNCTIONS(Interpolator)
