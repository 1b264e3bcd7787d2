#pragma once

#include <memory>

#include "bindings/base/frame.h"
#include "timedomain/time_series.h"

namespace lumo::py {

// An instance of TimeSeries.
bool is_time_series(PyObject* object);
// A new reference to the (cached or new) Python object of a core series; null with an error on failure.
PyObject* time_series_to_python(std::shared_ptr<TimeSeries> series);

}  // namespace lumo::py
