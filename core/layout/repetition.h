#pragma once

// Expansion of repeated layout elements into individual copies: exact displacements, every result a
// signed 64-bit file coordinate, fixed bounds on copies and points.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error_handler.h"
#include "base/units.h"
#include "layout/events.h"

namespace lumo::layout {

// Copies of one repetition, and points of one expanded element.
constexpr uint64_t MAX_LAYOUT_EXPANSION = uint64_t(1) << 24;

// The value when it fits, else "<label> exceeds the supported coordinate range".
bool to_int64_checked(ErrorHandler& error, const BigInt& value, const char* label, int64_t& result);

// Displacement i * step_a / divisor_a + j * step_b / divisor_b of a lattice, when whole and in range;
// else "layout repetition offset exceeds the supported coordinate range".
bool lattice_offset(ErrorHandler& error, const LayoutRepetition& repetition, uint32_t i, uint32_t j,
                    IntPoint& offset);

// The points moved by an offset ("layout translated x/y coordinate" range errors).
bool translate_points(ErrorHandler& error, const std::vector<IntPoint>& points, const IntPoint& offset,
                      std::vector<IntPoint>& result);

// Copies of an element of `points` points stay within MAX_LAYOUT_EXPANSION points; else "layout expanded
// point count exceeds the configured bound".
bool check_expanded_points(ErrorHandler& error, uint64_t points, const LayoutRepetition& repetition);

// Calls copy(displacement) for every copy in order (lattices i-major; explicit lists in order), the
// displacement added to `base` with range checks. False at the first failure.
template <class Copy>
bool expand_repetition(ErrorHandler& error, const IntPoint& base, const LayoutRepetition& repetition, Copy&& copy);

namespace repetition_detail {
bool check_copy_count(ErrorHandler& error, const LayoutRepetition& repetition);
bool displaced(ErrorHandler& error, const IntPoint& base, const IntPoint& offset, IntPoint& result);
}  // namespace repetition_detail

template <class Copy>
bool expand_repetition(ErrorHandler& error, const IntPoint& base, const LayoutRepetition& repetition, Copy&& copy) {
    if (!repetition_detail::check_copy_count(error, repetition)) return false;
    if (repetition.kind == LayoutRepetition::None) return copy(base);
    IntPoint at;
    if (repetition.kind == LayoutRepetition::Explicit) {
        if (repetition.displacements().empty()) {
            error.set_error("layout repetition has no origin");
            return false;
        }
        for (const IntPoint& offset : repetition.displacements())
            if (!repetition_detail::displaced(error, base, offset, at) || !copy(at)) return false;
        return true;
    }
    for (uint32_t i = 0; i < repetition.count_a; i++)
        for (uint32_t j = 0; j < repetition.count_b; j++) {
            IntPoint offset;
            if (!lattice_offset(error, repetition, i, j, offset) ||
                !repetition_detail::displaced(error, base, offset, at) || !copy(at))
                return false;
        }
    return true;
}

}  // namespace lumo::layout
