#pragma once

#include <memory>
#include <string>

#include "bindings/base/frame.h"
#include "timedomain/time_series.h"

namespace lumo::py {

// An instance of TimeSeries.
bool is_time_series(PyObject* object);
// A new reference to the (cached or new) Python object of a core series; null with an error on failure.
PyObject* time_series_to_python(std::shared_ptr<TimeSeries> series);
// A complex copy of row `row` of a series (a series row block of its samples) for the next array of that
// row to take instead of widening it; it replaces any earlier offer and is freed with the series when not taken.
void offer_row_copy(const std::shared_ptr<const TimeSeries>& series, std::size_t row, void* data);
// Frees the offered copy.
void drop_row_copy();
// A series key as str; bytes that are not UTF-8 kept as surrogates.
PyObject* key_to_python(const std::string& key);

}  // namespace lumo::py
