#pragma once

// The interface between layout readers and what they build: one call per unit declaration, cell,
// element and placement, coordinates in the file's own database units.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error_handler.h"
#include "base/properties.h"
#include "base/units.h"
#include "layout/exact_rational.h"
#include "technology/layer.h"

namespace lumo::layout {

// Where the copies of an element or placement go.
struct LayoutRepetition {
    enum Kind : int32_t { None = 0, Lattice = 1, Explicit = 2 };

    int32_t kind = None;
    uint32_t count_a = 1;
    uint32_t count_b = 1;
    // Copy (i, j) of a lattice is displaced by i * step_a / divisor_a + j * step_b / divisor_b.
    IntPoint step_a{0, 0};
    IntPoint step_b{0, 0};
    uint32_t divisor_a = 1;
    uint32_t divisor_b = 1;
    // False only for a GDSII array whose rotation is not a whole number of quarter turns.
    bool right_angle = true;
    // Displacements of an explicit repetition, in order: `offsets`, or a list shared by the repetitions
    // that reuse it (copies of the repetition then copy no displacements).
    std::vector<IntPoint> offsets;
    std::shared_ptr<const std::vector<IntPoint>> shared_offsets;

    const std::vector<IntPoint>& displacements() const { return shared_offsets ? *shared_offsets : offsets; }

    uint64_t copy_count() const {
        if (kind == Explicit) return displacements().size();
        if (kind == Lattice) return uint64_t(count_a) * uint64_t(count_b);
        return 1;
    }
};

enum PlacementRecordKind : int32_t { GdsSref = 0, GdsAref = 1, OasisPlacement = 2 };

// A placement of the cell `name` inside cell `cell`.
struct LayoutPlacement {
    uint64_t cell = 0;
    std::string name;
    IntPoint origin{0, 0};
    LayoutRepetition repetition;
    double rotation = 0.0;
    double magnification = 1.0;
    bool x_reflection = false;
    int32_t record_kind = GdsSref;
    std::shared_ptr<Properties> properties;
    uint64_t offset = 0;
};

namespace detail {

// Receiver of layout events. Element operations return true to let reading continue; a receiver
// reports its own failures in the ErrorHandler it was made with and returns false.
class EventSink {
public:
    std::vector<std::string> warnings;
    std::unordered_set<std::string> seen_warnings;

    virtual ~EventSink() = default;

    // System database units per file database unit (reduced, positive); called once before any cell.
    virtual bool units(const ExactRational& scale) = 0;
    virtual uint64_t begin_cell(const std::string& name) = 0;
    // Vertices without a repeated closing point; the receiver may take them.
    virtual bool polygon(uint64_t cell, bool is_rectangle, Layer layer, std::vector<IntPoint>& points,
                         const LayoutRepetition& repetition, const std::shared_ptr<Properties>& properties,
                         uint64_t offset) = 0;
    virtual bool circle(uint64_t cell, Layer layer, IntPoint center, int64_t radius,
                        const LayoutRepetition& repetition, const std::shared_ptr<Properties>& properties,
                        uint64_t offset) = 0;
    // Path types 0 (flush), 1 (round), 2 (half-width extensions), 4 (given extensions).
    virtual bool path(uint64_t cell, Layer layer, std::vector<IntPoint>& points, int64_t width, bool width_scales,
                      int32_t path_type, int64_t begin_extension, int64_t end_extension,
                      const LayoutRepetition& repetition, const std::shared_ptr<Properties>& properties,
                      uint64_t offset) = 0;
    // One label per position; anchor = 4 * row + column (0 NW ... 10 SE).
    virtual bool label(uint64_t cell, Layer layer, std::vector<IntPoint>& positions, const std::string& text,
                       int32_t anchor, double rotation, double magnification, bool x_reflection,
                       const LayoutRepetition& repetition, const std::shared_ptr<Properties>& properties,
                       uint64_t offset) = 0;
    virtual bool placement(LayoutPlacement placement) = 0;
    // Items a reader made again from data it read once (a reused point list or list of displacements);
    // false when the receiver refuses the work.
    virtual bool reuse(uint64_t /*items*/) { return true; }
    virtual void cell_properties(uint64_t cell, std::shared_ptr<Properties> properties) = 0;
    // Names used in earlier events that are to be replaced.
    virtual void finish(const std::unordered_map<std::string, std::string>& renames) = 0;
    virtual bool has_dependency_cycle() const = 0;

    // Keeps each distinct text once, in the order first added.
    void add_warning(std::string text);
    // All warnings joined by "; " as one warning, unless an error is recorded.
    void report_warnings(ErrorHandler& error) const;
};

}  // namespace detail

}  // namespace lumo::layout
