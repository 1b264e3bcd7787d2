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
// A series key as str; bytes that are not UTF-8 kept as surrogates.
PyObject* key_to_python(const std::string& key);

}  // namespace lumo::py
