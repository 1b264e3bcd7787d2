#include "timedomain/time_series.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/properties.h"

namespace lumo {

namespace {

std::string number_text(double value) {
    char text[32];
    std::snprintf(text, sizeof(text), "%g", value);
    return text;
}

}  // namespace

std::string complex_text(const std::complex<double>& value) {
    if (value.real() == 0) return number_text(value.imag()) + "j";
    return number_text(value.real()) + (value.imag() >= 0 ? "+" : "-") + number_text(std::fabs(value.imag())) + "j";
}

TimeSeries::TimeSeries(std::vector<std::string> keys_, std::size_t samples_, double time_step_, int64_t time_index_)
    : BaseType(TimeSeriesType), samples(samples_), keys(std::move(keys_)), time_step(time_step_),
      time_index(time_index_) {
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    rows = std::max<std::size_t>(keys.size(), 1);
    values.assign(rows * samples, Complex{});
}

TimeSeries::TimeSeries(std::vector<std::pair<std::string, Values>> mapping, double time_step_,
                       int64_t time_index_)
    : BaseType(TimeSeriesType), time_step(time_step_), time_index(time_index_) {
    // Stable, so that among equal keys the last one given is the last one here.
    std::stable_sort(mapping.begin(), mapping.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Values*> rows_values;
    for (std::size_t i = 0; i < mapping.size(); i++) {
        if (i + 1 < mapping.size() && mapping[i + 1].first == mapping[i].first) continue;
        keys.push_back(mapping[i].first);
        rows_values.push_back(&mapping[i].second);
    }
    rows = std::max<std::size_t>(keys.size(), 1);
    samples = 1;
    for (const auto* row : rows_values) samples = std::max(samples, row->size());
    // One full row is already in storage order.
    if (rows_values.size() == 1 && rows_values[0]->size() == samples) {
        values = std::move(*rows_values[0]);
        return;
    }
    values.assign(rows * samples, Complex{});
    for (std::size_t k = 0; k < rows_values.size(); k++)
        for (std::size_t t = 0; t < rows_values[k]->size(); t++) at(k, t) = (*rows_values[k])[t];
}

TimeSeries::TimeSeries(const TimeSeries& other)
    : BaseType(TimeSeriesType), values(other.values), rows(other.rows), samples(other.samples), keys(other.keys),
      time_step(other.time_step), time_index(other.time_index) {
    copy_properties(other);
}

int64_t TimeSeries::row_of(const std::string& key) const {
    auto it = std::lower_bound(keys.begin(), keys.end(), key);
    return it != keys.end() && *it == key ? it - keys.begin() : -1;
}

std::shared_ptr<TimeSeries> TimeSeries::concatenate(const TimeSeries& first, const TimeSeries& second,
                                                    ErrorHandler& error) {
    if (!(first.time_step == second.time_step)) {
        error.set_error("Operation can only be performed between TimeSeries with equal 'time_step'.");
        return nullptr;
    }
    // Wrapping arithmetic: indices near the 64-bit limits still give a defined (if odd) end index.
    const int64_t end = static_cast<int64_t>(static_cast<uint64_t>(first.time_index) + first.samples);
    if (second.time_index != end)
        error.warning("'time_index' of second operand (" + std::to_string(second.time_index) +
                      ") does not match the end index of the first (" + std::to_string(end) + ").");
    std::vector<std::string> keys;
    std::set_union(first.keys.begin(), first.keys.end(), second.keys.begin(), second.keys.end(),
                   std::back_inserter(keys));
    auto result = std::make_shared<TimeSeries>(std::move(keys), first.samples + second.samples, first.time_step,
                                               first.time_index);
    auto copy_rows = [&](const TimeSeries& part, std::size_t offset) {
        for (std::size_t k = 0; k < part.keys.size(); k++) {
            const std::size_t row = static_cast<std::size_t>(result->row_of(part.keys[k]));
            for (std::size_t t = 0; t < part.samples; t++) result->at(row, offset + t) = part.at(k, t);
        }
    };
    copy_rows(first, 0);
    copy_rows(second, first.samples);
    return result;
}

bool TimeSeries::operator==(const TimeSeries& other) const {
    if (this == &other) return true;
    if (time_index != other.time_index || rows != other.rows || samples != other.samples ||
        !(std::fabs(time_step - other.time_step) <= TIME_SERIES_TOLERANCE) || keys != other.keys)
        return false;
    constexpr double limit = TIME_SERIES_TOLERANCE * TIME_SERIES_TOLERANCE;
    for (std::size_t i = 0; i < values.size(); i++)
        if (!(std::norm(values[i] - other.values[i]) <= limit)) return false;
    return true;
}

std::string TimeSeries::str(bool repr) const {
    if (!repr)
        return "Time series with " + std::to_string(keys.size()) + " values of length " + std::to_string(samples);
    std::string text = "TimeSeries(values={";
    for (std::size_t k = 0; k < keys.size(); k++) {
        if (k) text += ", ";
        text += "\"" + keys[k] + "\": [";
        for (std::size_t t = 0; t < samples; t++) {
            if (t) text += ", ";
            text += complex_text(at(k, t));
        }
        text += "]";
    }
    text += "}, time_step=" + number_text(time_step) + ", time_index=" + std::to_string(time_index) + ")";
    return text;
}

}  // namespace lumo
