#pragma once

// Point and flag converters shared by the JSON and stream records of many kinds.

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/units.h"

namespace lumo {

// Appends the two coordinates to a JSON array (a null value becomes an array first); any other kind
// of value raises the JSON library's type error.
void point_to_json(nlohmann::json& value, const IntPoint& point);
void double_point_to_json(nlohmann::json& value, const DoublePoint& point);

// Elements 0 and 1 of a JSON array; the library raises for a non-array, a short array or non-numbers.
IntPoint point_from_json(const nlohmann::json& value);
DoublePoint double_point_from_json(const nlohmann::json& value);

// A JSON integer 0 or 1; anything else throws std::runtime_error "Expected integer 0 or 1.".
bool bool_from_json(const nlohmann::json& value);

// Flat JSON array [x0, y0, x1, y1, ...].
nlohmann::json points_to_json(const std::vector<IntPoint>& points);
// Accepts the flat form or a list of pairs; floating-point coordinates are truncated toward zero.
std::vector<IntPoint> points_from_json(const nlohmann::json& value);

// x then y as raw little-endian 8-byte doubles (read back with LmxStream::read_double_point).
void write_double_point(std::string& out, const DoublePoint& point);

}  // namespace lumo
