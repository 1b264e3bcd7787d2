// Stream and JSON records of time series. A series without keys (one placeholder row) is stored with zero
// rows and read back as a series without keys of the same length.

#include <cmath>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/json_numbers.h"
#include "base/properties.h"
#include "storage/json_records.h"
#include "storage/lmx_stream.h"
#include "storage/record_functions.h"
#include "timedomain/time_series.h"

namespace lumo {

namespace {

constexpr uint8_t TIME_SERIES_VERSION = 0;
// The record keeps the time index as a double, exact up to 2^53 in magnitude.
constexpr int64_t EXACT_TIME_INDEX = int64_t(1) << 53;

const char* const TRUNCATED = "Unable to read TimeSeries record: truncated or corrupt stream.";

// Rows as stored: none for a series without keys.
std::size_t stored_rows(const TimeSeries& series) { return series.keys.empty() ? 0 : series.rows; }

}  // namespace

// Appends the type tag, the row and sample counts, the values, the keys, the time step and the
// time index, in the order read_lmx takes them back. No key count is stored: the row count doubles
// as one.
void TimeSeries::write_lmx(LmxStream& stream, std::string& buffer, const std::shared_ptr<TimeSeries>& series,
                           ErrorHandler& error) {
    const TimeSeries& s = *series;
    // Checked before anything is appended, so a refused series leaves the buffer as it was. A
    // double has 53 significant bits: 2^53 + 1 would come back as 2^53.
    if (s.time_index > EXACT_TIME_INDEX || s.time_index < -EXACT_TIME_INDEX) {
        error.set_error("TimeSeries time index " + std::to_string(s.time_index) +
                        " cannot be stored exactly (its magnitude is above 2^53).");
        return;
    }
    stream.write_type_tag(buffer, *series, TIME_SERIES_VERSION, error);
    const std::size_t rows = stored_rows(s);
    write_varint64(buffer, rows);
    write_varint64(buffer, s.samples);
    // One complex value is two 8-byte doubles, hence 16 bytes.
    buffer.reserve(buffer.size() + rows * s.samples * 16);
    // Samples form the outer loop, so the stream holds all rows of sample 0, then all rows of
    // sample 1. Memory is laid out the other way, row after row, and the readers transpose.
    for (std::size_t t = 0; t < s.samples; t++)
        for (std::size_t k = 0; k < rows; k++) {
            write_double(buffer, s.at(k, t).real());
            write_double(buffer, s.at(k, t).imag());
        }
    for (const std::string& key : s.keys) write_string(buffer, key);
    write_double(buffer, s.time_step);
    write_double(buffer, static_cast<double>(s.time_index));
}

// Returns null with the error set on failure. The counts are checked against the bytes left before
// storage is sized from them, so a corrupt count cannot cause a huge allocation.
std::shared_ptr<TimeSeries> TimeSeries::read_lmx(LmxStream& stream, ErrorHandler& error) {
    // The properties come with the type tag, before the series exists, and are kept here until it
    // is complete.
    std::shared_ptr<Properties> properties;
    if (!stream.read_type_tag(TimeSeriesType, TIME_SERIES_VERSION, properties, error)) return nullptr;
    ByteCursor& input = *stream.input;
    const uint64_t rows = stream.read_varint64();
    const uint64_t samples = stream.read_varint64();
    // Each value takes 16 bytes and each key at least one.
    const bool fits = rows == 0 ? samples <= TIME_SERIES_MAX_KEYLESS_SAMPLES
                                : samples <= input.remaining() / 16 / rows && rows <= input.remaining();
    if (!stream.input_ok() || !fits) {
        error.set_error(stream.input_ok() && rows == 0 ? "Unable to read TimeSeries record: series without keys too long."
                                                       : TRUNCATED);
        return nullptr;
    }
    std::shared_ptr<TimeSeries> series;
    if (rows == 0) {
        // The time step and index given here are provisional; the stored ones follow in the stream
        // and replace them below.
        series = std::make_shared<TimeSeries>(std::vector<std::string>{}, samples, 0.0, 0);
    } else {
        series = std::make_shared<TimeSeries>();
        series->rows = rows;
        series->samples = samples;
        // Needs rows and samples set first, and must come before the loop below writes into values
        // by index.
        series->size_storage(false);
        // Stored sample after sample.
        for (uint64_t t = 0; t < samples; t++)
            for (uint64_t k = 0; k < rows; k++) {
                // The real part is read into a variable first, matching the order in which it was
                // written.
                const double re = stream.read_double();
                series->values[k * samples + t] = {re, stream.read_double()};
            }
        series->keys.reserve(rows);
        for (uint64_t k = 0; k < rows && stream.input_ok(); k++) {
            series->keys.push_back(stream.read_string());
            // Lookups search the keys: they must stay in ascending order without duplicates.
            if (k > 0 && !(series->keys[k - 1] < series->keys[k])) {
                error.set_error("Unable to read TimeSeries record: keys out of order.");
                return nullptr;
            }
        }
    }
    series->time_step = stream.read_double();
    const double index = stream.read_double();
    // One check covers the values, the keys and the two numbers above; nothing read so far is
    // returned before it passes.
    if (!stream.input_ok()) {
        error.set_error(TRUNCATED);
        return nullptr;
    }
    // Written as a negated comparison so that NaN is refused too. It must precede the cast, which
    // is undefined for doubles outside the 64-bit range.
    if (!(std::fabs(index) <= double(EXACT_TIME_INDEX))) {
        error.set_error("Unable to read TimeSeries record: time index out of range.");
        return nullptr;
    }
    series->time_index = static_cast<int64_t>(index);
    series->properties = std::move(properties);
    return series;
}

// Builds the same sample-after-sample order as the stream, as a flat array in which each value
// gives two numbers. Two keys and three samples give the shape [2, 3, 2] and 12 numbers.
nlohmann::json TimeSeries::to_json(const std::shared_ptr<TimeSeries>& series, ErrorHandler& error) {
    const TimeSeries& s = *series;
    const std::size_t rows = stored_rows(s);
    nlohmann::json values = nlohmann::json::array();
    values.get_ref<nlohmann::json::array_t&>().reserve(2 * rows * s.samples);
    for (std::size_t t = 0; t < s.samples; t++)
        for (std::size_t k = 0; k < rows; k++) {
            values.push_back(s.at(k, t).real());
            values.push_back(s.at(k, t).imag());
        }
    return {
        {"type", static_cast<int>(TimeSeriesType)},
        {"type_version", "0.0"},
        {"shape", {rows, s.samples, 2}},
        {"values", std::move(values)},
        {"keys", s.keys},
        {"time_step", s.time_step},
        {"time_index", s.time_index},
        {"properties", properties_json(s.properties)},
    };
}

// A wrong type is reported through the error handler, while missing keys and inconsistent data
// throw.
std::shared_ptr<TimeSeries> TimeSeries::from_json(const nlohmann::json& json, ErrorHandler& error) {
    if (!expect_json_type(json, TimeSeriesType, error)) return nullptr;
    auto keys = json.at("keys").get<std::vector<std::string>>();
    const double time_step = json_double(json.at("time_step"));
    const int64_t time_index = json_int64(json.at("time_index"));
    const nlohmann::json& values = json.at("values");
    // empty() and size() also work on JSON values that are not arrays: a null counts as empty and
    // would pass the test for a series without keys.
    if (!values.is_array()) throw std::runtime_error(std::string("type must be array, but is ") + values.type_name());
    const nlohmann::json& shape = json.at("shape");
    const int64_t rows = json_int64(shape.at(0));
    const int64_t samples = json_int64(shape.at(1));
    const bool keyless = rows == 0 && keys.empty() && values.empty() && samples >= 0 &&
                         uint64_t(samples) <= TIME_SERIES_MAX_KEYLESS_SAMPLES;
    // The order of the tests matters: rows > 0 guards the division, and the division bounds
    // samples so that the final product cannot overflow. For 2 keys and 3 samples, 12 numbers
    // pass; 13 also give 13 / 2 / 2 = 3 but fail the exact comparison.
    const bool sized = rows > 0 && samples >= 0 && uint64_t(rows) == keys.size() &&
                       uint64_t(samples) <= values.size() / 2 / uint64_t(rows) &&
                       values.size() == 2 * uint64_t(rows) * uint64_t(samples);
    if (json_int64(shape.at(2)) != 2 || !(keyless || sized)) throw std::runtime_error("Invalid TimeSeries data.");
    // The same strict ascending order that read_lmx demands, so duplicates are refused as well.
    for (std::size_t k = 1; k < keys.size(); k++)
        if (!(keys[k - 1] < keys[k])) throw std::runtime_error("Invalid TimeSeries data.");
    std::shared_ptr<TimeSeries> series;
    if (keyless) {
        series = std::make_shared<TimeSeries>(std::vector<std::string>{}, samples, time_step, time_index);
    } else {
        series = std::make_shared<TimeSeries>();
        series->rows = rows;
        series->samples = samples;
        series->keys = std::move(keys);
        series->time_step = time_step;
        series->time_index = time_index;
        series->size_storage(false);
        // Stored sample after sample.
        for (std::size_t i = 0; i < series->values.size(); i++) {
            // Turns the position in the record into a row and a sample. With 2 rows and 3 samples,
            // pair 3 is sample 1 of row 1: it takes numbers 6 and 7 and lands at 1 * 3 + 1 = 4.
            const std::size_t t = i / series->rows, k = i % series->rows;
            series->values[k * series->samples + t] = {json_double(values[2 * i]), json_double(values[2 * i + 1])};
        }
    }
    read_json_properties(json, *series, error);
    return series;
}

}  // namespace lumo

LUMORA_RECORD_FUNCTIONS(TimeSeries)
