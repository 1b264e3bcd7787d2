#pragma once

#include <cstdint>
#include <vector>

#include "base/error_handler.h"
#include "base/units.h"

namespace lumo {

// A rectangle of the packer (database units); (x, y) is the lower-left corner.
struct BinRect {
    int64_t x = 0;
    int64_t y = 0;
    int64_t width = 0;
    int64_t height = 0;

    bool operator==(const BinRect& o) const {
        return x == o.x && y == o.y && width == o.width && height == o.height;
    }
};

// Rule choosing among the candidate positions of a size.
enum class PackingMethod : int32_t {
    BestShortSideFit = 0,  // "bssf"
    BestLongSideFit = 1,   // "blsf"
    BestAreaFit = 2,       // "baf"
    BottomLeft = 3,        // "bl"
    ContactPoint = 4,      // "cp"
};

// One placed size: its index in the input, its lower-left corner and whether width and height were swapped.
struct PackedRectangle {
    uint64_t index = 0;
    int64_t x = 0;
    int64_t y = 0;
    bool rotated = false;

    bool operator==(const PackedRectangle& o) const {
        return index == o.index && x == o.x && y == o.y && rotated == o.rotated;
    }
};

// One bin of the maximal-rectangles packer: the placed rectangles and the list of maximal free rectangles.
struct PackingBin {
    int64_t width = 0;
    int64_t height = 0;
    bool allow_rotation = false;
    std::vector<BinRect> used;
    std::vector<BinRect> free;
    std::vector<BinRect> new_free;  // produced by the placement under way
    uint64_t new_free_earlier = 0;  // leading entries of new_free made by earlier splits of that placement

    PackingBin(int64_t width, int64_t height, bool allow_rotation);

    // Places one size with the method; returns the placed rectangle or an all-zero one (nothing changes).
    BinRect insert(const IntPoint& size, PackingMethod method);
    // Places the best-scoring remaining size, repeatedly, until none fits; consumes sizes. Returns the
    // placed rectangles in placement order.
    std::vector<BinRect> insert_all(std::vector<IntPoint>& sizes, PackingMethod method);

    void place(const BinRect& node);
    bool split_free(const BinRect& free_rect, const BinRect& node);
    void add_new_free(const BinRect& rect);
    int64_t contact_score(int64_t x, int64_t y, int64_t w, int64_t h) const;

    // Candidate searches for a size (w, h): the best position and its scores (see pack_rectangles).
    BinRect find_short_side_fit(int64_t w, int64_t h, int64_t& score1, int64_t& score2) const;
    BinRect find_long_side_fit(int64_t w, int64_t h, int64_t& score1, int64_t& score2) const;
    BinRect find_area_fit(int64_t w, int64_t h, int64_t& score1, int64_t& score2) const;
    BinRect find_bottom_left(int64_t w, int64_t h, int64_t& score1, int64_t& score2) const;
    BinRect find_contact_point(int64_t w, int64_t h, int64_t& score1) const;
};

// Packs rectangles of the given sizes without overlap into one bin, starting from the total area in the
// aspect ratio and growing the bin by growth_factor until everything fits or max_size (a component of 0
// or less: unbounded) is exceeded. Returns the placements (in input order with in_order, else in
// placement order); sizes that never fit are left out. A size of 0 or less is an error.
std::vector<PackedRectangle> pack_rectangles(const std::vector<IntPoint>& sizes, PackingMethod method, IntPoint max_size,
                                             double aspect_ratio, double growth_factor, bool in_order,
                                             bool allow_rotation, ErrorHandler& error);

}  // namespace lumo
