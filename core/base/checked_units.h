#pragma once

// User lengths checked on their way into database units, with the refusals reported to the collector. The
// checks are inline: values that pass (nearly all) cost no call.

#include <cmath>
#include <cstdint>
#include <vector>

#include "base/error_handler.h"
#include "base/units.h"

namespace lumo {

// The refusals of the checks below (value errors); false.
bool refuse_not_finite(const char* name, ErrorHandler& error);
bool refuse_out_of_range(const char* name, ErrorHandler& error);

// A refused value "'name' must be finite." for NaN and infinities; false with it.
inline bool checked_finite(double value, const char* name, ErrorHandler& error) {
    return std::isfinite(value) || refuse_not_finite(name, error);
}

// to_database with the checks of a user length: a refused value "'name' must be finite." or "'name' is out of
// range." (beyond about 9.2e13 user units); false with the refusal, out unset.
inline bool checked_to_database(double value, const char* name, int64_t& out, ErrorHandler& error) {
    if (!checked_finite(value, name, error)) return false;
    if (!database_representable(value)) return refuse_out_of_range(name, error);
    out = to_database(value);
    return true;
}

// A length under a sign rule, then checked_to_database: `refusal` (a value error) for a value not above 0 when
// `positive`, else for one below 0 (NaN passes on to the finite check).
inline bool checked_signed_length(double value, const char* name, bool positive, const char* refusal, int64_t& out,
                                  ErrorHandler& error) {
    if (positive ? !(value > 0) : value < 0) return error.refuse(ErrorKind::value, refusal);
    return checked_to_database(value, name, out, error);
}

// A point under checked_to_database's checks, x first; out unset on a refusal. Coordinates well inside the
// range (so finite and representable) convert without the checks.
inline bool checked_point_to_database(const DoublePoint& point, const char* name, IntPoint& out,
                                      ErrorHandler& error) {
    if (std::fabs(point.x) < 1e10 && std::fabs(point.y) < 1e10) {
        out = {to_database(point.x), to_database(point.y)};
        return true;
    }
    IntPoint result;
    if (!checked_to_database(point.x, name, result.x, error) || !checked_to_database(point.y, name, result.y, error))
        return false;
    out = result;
    return true;
}

// Every point as checked_point_to_database does; out empty after the first refusal.
bool checked_points_to_database(const std::vector<DoublePoint>& points, const char* name, std::vector<IntPoint>& out,
                                ErrorHandler& error);

}  // namespace lumo
