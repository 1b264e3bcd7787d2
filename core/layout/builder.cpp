/*
 * Builds components from the cells, shapes and placements of a layout file. units sets the scale
 * by which later calls turn file coordinates into database units, and begin_cell returns the index
 * that shape calls take. Shapes go to their layer's list directly or through a queue; placements
 * wait by name until build_result resolves them. Repetitions are expanded copy by copy against an
 * allowance. In compact mode repeated geometry is recorded as origins in groups. A false return
 * from a shape call means that the load has failed, with the reason in the error handler.
 */
#include "layout/builder.h"

#include <algorithm>
#include <limits>

#include "design/component.h"
#include "design/reference.h"
#include "geometry/circle.h"
#include "geometry/label.h"
#include "geometry/path.h"
#include "geometry/polygon.h"
#include "geometry/rectangle.h"
#include "geometry/transform.h"
#include "layout/repetition.h"
#include "layout/spill.h"

namespace lumo::layout {

namespace {

using Int128 = __int128;

constexpr int64_t INT64_HIGH = std::numeric_limits<int64_t>::max();
constexpr int64_t INT64_LOW = std::numeric_limits<int64_t>::min();

bool fits(Int128 v) { return v >= INT64_LOW && v <= INT64_HIGH; }

// A separate object, so that a later change to one owner's properties does not show in another's.
// Null stays null.
std::shared_ptr<Properties> copy_of(const std::shared_ptr<Properties>& properties) {
    return properties ? properties->copy() : nullptr;
}

// Twice the signed area of a ring stays within +-(2^128 - 1), term by term and sum by sum.
bool area_in_range(const std::vector<IntPoint>& points) {
    if (points.size() < 3) return true;
    const BigInt limit = (BigInt(1) << 128) - 1;
    // The ring is cut into a fan of triangles from its first point. Differences to that point
    // depend on the ring's span, not on how far it lies from the origin.
    const IntPoint& p0 = points[0];
    Int128 sum = 0;
    bool wide = false;
    BigInt big;
    for (std::size_t k = 2; k < points.size(); k++) {
        const Int128 ax = Int128(points[k - 1].x) - p0.x, ay = Int128(points[k - 1].y) - p0.y;
        const Int128 bx = Int128(points[k].x) - p0.x, by = Int128(points[k].y) - p0.y;
        // With spans within 2^63 - 1 each product stays below 2^126 and the term below 2^127.
        const Int128 term = ax * by - ay * bx;
        if (!wide && __builtin_add_overflow(sum, term, &sum)) {
            wide = true;
            big = BigInt(sum) + BigInt(term);
        } else if (wide) {
            big += BigInt(term);
        }
        if (wide && (big > limit || big < -limit)) return false;
    }
    return true;
}

// Why a ring (database units) cannot become a polygon, or null. `rectangle` tells an axis-aligned ring of
// even spans, which becomes a rectangle of `box` instead.
const char* polygon_ring_fault(const std::vector<IntPoint>& points, bool& rectangle, IntBox& box) {
    rectangle = false;
    if (ring_as_box(points, box)) {
        const Int128 width = Int128(box.max.x) - box.min.x, height = Int128(box.max.y) - box.min.y;
        if (width > INT64_HIGH || height > INT64_HIGH) return "layout rectangle span exceeds the coordinate range";
        // A rectangle is stored by centre and size, so both spans must be even: a box from 0 to 3
        // has its centre at 1.5, which is no integer, and goes on as a polygon.
        if (width % 2 == 0 && height % 2 == 0) {
            rectangle = true;
            return nullptr;
        }
    }
    Int128 span = 0;
    if (!points.empty()) {
        int64_t xmin = points[0].x, xmax = xmin, ymin = points[0].y, ymax = ymin;
        for (const IntPoint& p : points) {
            xmin = std::min(xmin, p.x);
            xmax = std::max(xmax, p.x);
            ymin = std::min(ymin, p.y);
            ymax = std::max(ymax, p.y);
        }
        // Taken in 128 bits, as the distance between two 64-bit values may not fit in 64. A span
        // below 2^40 bounds each area term by 2^81 and 2^24 of them by 2^105, which is why small
        // rings can leave out the exact area check.
        span = std::max(Int128(xmax) - xmin, Int128(ymax) - ymin);
        if (span > INT64_HIGH) return "layout polygon span exceeds the coordinate range";
    }
    // With spans below 2^40 and at most 2^24 points the doubled area stays far below 2^127.
    if ((span >= (Int128(1) << 40) || points.size() > (std::size_t(1) << 24)) && !area_in_range(points))
        return "layout polygon exceeds the supported area range";
    return nullptr;
}

// Centre and size of a box of even spans within the coordinate range.
IntPoint box_center(const IntBox& box) {
    // Half the span is added to the minimum, since min + max could overflow. From -3 to 5 this
    // gives -3 + 8 / 2 = 1.
    return {int64_t(box.min.x + (Int128(box.max.x) - box.min.x) / 2),
            int64_t(box.min.y + (Int128(box.max.y) - box.min.y) / 2)};
}
// Relies on polygon_ring_fault having refused spans above the 64-bit maximum; otherwise the
// subtraction could overflow.
IntPoint box_size(const IntBox& box) { return {box.max.x - box.min.x, box.max.y - box.min.y}; }

}  // namespace

// Larger files may expand to more items: a size of 1,000,000 allows 16,777,216 + 4,000,000 =
// 20,777,216. Above 2^60 the second part is fixed at 2^62, so the multiplication by 4 cannot wrap.
ExpansionAllowance::ExpansionAllowance(uint64_t file_size)
    : remaining_((uint64_t(1) << 24) + (file_size > (uint64_t(1) << 60) ? (uint64_t(1) << 62) : 4 * file_size)) {}

// Replaces the allowance derived from a file size by exactly `items`.
ExpansionAllowance ExpansionAllowance::of(uint64_t items) {
    ExpansionAllowance allowance(0);
    allowance.remaining_ = items;
    return allowance;
}

bool ExpansionAllowance::charge(uint64_t items, ErrorHandler& error) {
    if (items <= remaining_) {
        remaining_ -= items;
        return true;
    }
    // A refused charge uses up the rest, so a later, smaller repetition cannot slip through after
    // the failure.
    remaining_ = 0;
    error.set_error("layout repetitions exceed the configured per-file expansion bound");
    return false;
}

CompactLumoBuilder::CompactLumoBuilder(const LoadOptions& options, const std::string& file_label, ErrorHandler& error)
    : technology_(options.technology),
      layers_(options.layers),
      cell_names_(options.cell_names),
      context_(options.context),
      file_label_(file_label),
      error_(error),
      allowance_(options.file_size),
      compact_(options.compact),
      temp_dir_(options.temp_dir),
      compact_allowance_(ExpansionAllowance::of(uint64_t(1) << 30)) {
    shapes_ = std::make_unique<ShapeQueue>(context_, context_.threads);
}

CompactLumoBuilder::~CompactLumoBuilder() { close_spill_file(spill_file_); }

// ---- units and scaling ----

bool CompactLumoBuilder::units(const ExactRational& scale) {
    scale_ = scale;
    fast_factor_ = fast_limit_ = fast_high_ = 0;
    // A low bound above the high one is an empty range: without a usable factor no value takes the
    // fast route.
    fast_low_ = 1;
    scaled_on_grid_ = fast_on_grid_ = narrow_fast_ = false;
    probe_limit_ = -1;
    if (scale.numerator > 0 && scale.denominator > 0) {
        const BigInt q = big_int_divide_round_away(scale.numerator, scale.denominator);
        // A scale below one half rounds to 0 and leaves the fast route closed.
        if (q > 0 && q <= INT64_HIGH) {
            // How far the integer factor is off, in units of 1 / denominator. Zero means that the
            // scale is an integer.
            const BigInt s = boost::multiprecision::abs(scale.numerator - q * scale.denominator);
            fast_factor_ = q.convert_to<int64_t>();
            if (s == 0) {
                fast_limit_ = INT64_HIGH;
            } else {
                // The product is right while the accumulated error stays below one half. For
                // 999999/1000 the factor is 1000, s is 1 and the limit 999 / 2 = 499: 499 *
                // 999.999 = 498999.501, which rounds to 499 * 1000.
                const BigInt limit = (scale.denominator - 1) / (2 * s);
                fast_limit_ = limit > INT64_HIGH ? INT64_HIGH : limit.convert_to<int64_t>();
            }
            // Values whose product stays within 64 bits.
            fast_low_ = std::max(-fast_limit_, INT64_LOW / fast_factor_);
            fast_high_ = std::min(fast_limit_, INT64_HIGH / fast_factor_);
            // An exact integer scale by a multiple of the grid gives values on the grid.
            scaled_on_grid_ = s == 0 && context_.grid > 0 && fast_factor_ % context_.grid == 0;
            // Values of the fast range scale onto the grid even when the scale is not exact.
            fast_on_grid_ = context_.grid <= 1 || fast_factor_ % context_.grid == 0;
            // True when signed 32-bit coordinates all take the fast route and land on the grid.
            // With a factor below 256 their products stay within 2^39, so add_polygon may queue
            // such rings unscaled.
            narrow_fast_ = fast_on_grid_ && fast_factor_ < 256 && fast_low_ <= -(int64_t(1) << 31) &&
                           fast_high_ >= (int64_t(1) << 31);
            // Values that scale onto the grid within +-2^39: no check below can fail for such a ring.
            if (fast_on_grid_ && fast_high_ >= fast_low_)
                probe_limit_ = std::min({fast_high_, -fast_low_, (int64_t(1) << 39) / fast_factor_});
        }
    }
    // A scale without a fast factor is no failure here; scale_coordinate then hands its values to
    // the exact conversion.
    return true;
}

bool CompactLumoBuilder::scale_coordinate(int64_t value, const char* what, int64_t& result) {
    if (value >= fast_low_ && value <= fast_high_) {
        result = value * fast_factor_;
        return true;
    }
    // Rounding would be right for these values, so missing the fast range can only mean that the
    // product leaves 64 bits. The exact conversion would find nothing else.
    if (fast_factor_ != 0 && value >= -fast_limit_ && value <= fast_limit_) {
        error_.set_error(std::string(what) + ": scaled value is outside the coordinate range");
        return false;
    }
    return scale_to_int64(value, scale_, result, error_, what);
}

// All or nothing: on false no point has been changed, and the caller can scale them one by one.
bool CompactLumoBuilder::scale_on_grid(std::vector<IntPoint>& points) const {
    if (!fast_on_grid_ || fast_high_ < fast_low_) return false;
    // One unsigned comparison per value for fast_low_ <= value <= fast_high_.
    const uint64_t low = uint64_t(fast_low_), range = uint64_t(fast_high_) - low;
    // A value under the low bound wraps to a huge unsigned number. For the range -10 to 10 the
    // width is 20, and -11 gives 2^64 - 1, which is greater. Collecting the results without a
    // branch keeps the loop simple for the compiler to vectorise.
    bool outside = false;
    for (const IntPoint& p : points) outside |= (uint64_t(p.x) - low > range) | (uint64_t(p.y) - low > range);
    if (outside) return false;
    for (IntPoint& p : points) {
        p.x *= fast_factor_;
        p.y *= fast_factor_;
    }
    return true;
}

bool CompactLumoBuilder::scale_fraction(const BigInt& numerator, const BigInt& denominator, const char* what,
                                        int64_t& result) {
    if (denominator <= 0 || scale_.denominator <= 0) {
        error_.set_error(std::string(what) + ": invalid denominator");
        return false;
    }
    // Fraction and scale are combined in one division, so rounding happens once. One third at
    // scale 3 gives 3 / 3 = 1, whereas rounding the third first would give 0.
    const BigInt value = big_int_divide_round_away(numerator * scale_.numerator, denominator * scale_.denominator);
    if (!big_int_to_int64(value, result)) {
        error_.set_error(std::string(what) + ": scaled value is outside the coordinate range");
        return false;
    }
    return true;
}

// ---- cells ----

std::string CompactLumoBuilder::unique_cell_name(const std::string& name) {
    // The counter continues from the last suffix given for this name. Three cells called A become
    // A, A_DUPLICATE_1 and A_DUPLICATE_2.
    uint64_t& count = duplicate_counters_[name];
    std::string final_name = name;
    if (count != 0 || used_names_.count(name)) {
        // A suffixed name can be taken already, by a cell that bears it in the file, so counting
        // goes on until one is free.
        do {
            count++;
            final_name = name + "_DUPLICATE_" + std::to_string(count);
        } while (used_names_.count(final_name));
    }
    used_names_.insert(final_name);
    return final_name;
}

// The returned index stays valid for the whole load, as cells are only appended. Probes of the
// cell before are settled first.
uint64_t CompactLumoBuilder::begin_cell(const std::string& name) {
    // A failure here is in the error handler, which ends the load.
    settle_probes();
    // The cell before is complete: its lists give back the room they grew into, for the shapes to come.
    if (!cells_.empty())
        for (auto& entry : cells_.back().component->structures) entry.second.shrink_to_fit();
    std::string final_name = unique_cell_name(name);
    const uint64_t index = cells_.size();
    auto component = std::make_shared<Component>(final_name, technology_);
    // A compact load starts its cells in Probe mode; settle later moves them on, for example to
    // Compact when a repetition has four copies or more.
    cells_.push_back({name, final_name, std::move(component), {}, {}, {}, -1, {}, nullptr,
                      compact_ ? CellMode::Probe : CellMode::Plain, nullptr});
    // emplace keeps an existing entry, so a name used by several cells leads to the first of them,
    // and so do placements by that name. The final name is moved away in the next statement and
    // must not be used after it.
    first_cell_by_name_.emplace(name, index);
    cell_by_final_name_.emplace(std::move(final_name), index);
    return index;
}

void CompactLumoBuilder::cell_properties(uint64_t cell, std::shared_ptr<Properties> properties) {
    // An index outside the list is ignored without an error.
    if (cell < cells_.size()) cells_[cell].component->properties = std::move(properties);
}

// Applies the renames to everything that holds a cell name, then builds the name tables again.
// Cells, kept placements and reference groups must change by the same map, or references would no
// longer find their targets.
void CompactLumoBuilder::finish(const std::unordered_map<std::string, std::string>& renames) {
    settle_probes();
    // Queued shapes must exist as objects before their properties can be separated below.
    complete_shapes();
    for (Cell& cell : cells_) {
        const auto renamed = renames.find(cell.read_name);
        if (renamed != renames.end()) {
            cell.read_name = renamed->second;
            cell.final_name = renamed->second;
            cell.component->name = renamed->second;
        }
        // Label texts equal to a renamed name follow it.
        for (auto& [layer, labels] : cell.component->labels)
            for (auto& label : labels) {
                const auto text = renames.find(label->text);
                if (text != renames.end()) label->text = text->second;
            }
    }
    for (LayoutPlacement& placement : kept_placements_) {
        const auto renamed = renames.find(placement.name);
        if (renamed != renames.end()) placement.name = renamed->second;
    }
    for (OriginGroup& group : groups_) {
        // Reference groups are the ones looked up by cell name; other kinds keep what they hold.
        if (group.kind != OriginGroupKind::Reference) continue;
        const auto renamed = renames.find(group.name);
        if (renamed != renames.end()) group.name = renamed->second;
    }
    // Renaming can make names collide or set them free, so the final names are given afresh in
    // cell order. Two cells renamed to TOP become TOP and TOP_DUPLICATE_1.
    first_cell_by_name_.clear();
    cell_by_final_name_.clear();
    used_names_.clear();
    duplicate_counters_.clear();
    for (uint64_t index = 0; index < cells_.size(); index++) {
        Cell& cell = cells_[index];
        cell.final_name = unique_cell_name(cell.read_name);
        cell.component->name = cell.final_name;
        first_cell_by_name_.emplace(cell.read_name, index);
        cell_by_final_name_.emplace(cell.final_name, index);
        // No two objects share one properties object.
        Component& component = *cell.component;
        component.properties = copy_of(component.properties);
        for (auto& [layer, structures] : component.structures)
            structures.for_each_object(
                [](auto& structure) { structure->properties = copy_of(structure->properties); });
        for (auto& [layer, labels] : component.labels)
            for (auto& label : labels) label->properties = copy_of(label->properties);
    }
    build_group_alias();
}

// Marks the cell and what it reaches through placements and reference groups. An explicit stack is
// used, so a deep hierarchy does not use up the call stack.
void CompactLumoBuilder::select_with_dependencies(uint64_t cell, std::vector<bool>& selected_cells) const {
    std::vector<uint64_t> stack{cell};
    while (!stack.empty()) {
        const uint64_t current = stack.back();
        stack.pop_back();
        // A cell can be pushed several times before its turn. Skipping marked cells also ends the
        // walk in a cyclic hierarchy, which matters because the cycle check runs only afterwards.
        if (selected_cells[current]) continue;
        selected_cells[current] = true;
        for (const std::size_t index : cells_[current].placement_list) {
            const auto found = first_cell_by_name_.find(kept_placements_[index].name);
            // Names without a cell are passed over here; realise_placement gives the warning for
            // kept placements.
            if (found != first_cell_by_name_.end() && !selected_cells[found->second]) stack.push_back(found->second);
        }
        for (const uint64_t group : cells_[current].group_list) {
            if (groups_[group].kind != OriginGroupKind::Reference) continue;
            const auto found = first_cell_by_name_.find(groups_[group].name);
            if (found != first_cell_by_name_.end() && !selected_cells[found->second]) stack.push_back(found->second);
        }
    }
}

// Topological sort: cells that nothing unprocessed refers to are removed one after another, and a
// cycle shows as cells that are left over. A null selection considers all cells.
bool CompactLumoBuilder::has_cycle_among(const std::vector<bool>* selected_cells) const {
    const std::size_t n = cells_.size();
    const auto considered = [&](uint64_t cell) { return !selected_cells || (*selected_cells)[cell]; };
    std::vector<uint64_t> incoming(n, 0);
    std::vector<std::vector<uint64_t>> edges(n);
    uint64_t count = 0;
    for (uint64_t cell = 0; cell < n; cell++) {
        if (!considered(cell)) continue;
        count++;
        for (const std::size_t index : cells_[cell].placement_list) {
            const auto found = first_cell_by_name_.find(kept_placements_[index].name);
            if (found == first_cell_by_name_.end() || !considered(found->second)) continue;
            edges[cell].push_back(found->second);
            // Several references to the same cell count several times, here and in `edges` alike,
            // so the count still comes down to zero.
            incoming[found->second]++;
        }
        for (const uint64_t group : cells_[cell].group_list) {
            if (groups_[group].kind != OriginGroupKind::Reference) continue;
            const auto found = first_cell_by_name_.find(groups_[group].name);
            if (found == first_cell_by_name_.end() || !considered(found->second)) continue;
            edges[cell].push_back(found->second);
            incoming[found->second]++;
        }
    }
    std::vector<uint64_t> queue;
    for (uint64_t cell = 0; cell < n; cell++)
        if (considered(cell) && incoming[cell] == 0) queue.push_back(cell);
    // The queue grows while it is read. If A and B refer to each other and C stands alone, only C
    // enters it, and 1 < 3 reports the cycle.
    for (std::size_t next = 0; next < queue.size(); next++)
        for (const uint64_t target : edges[queue[next]])
            if (--incoming[target] == 0) queue.push_back(target);
    return queue.size() < count;
}

bool CompactLumoBuilder::has_dependency_cycle() const { return has_cycle_among(nullptr); }

// A missing target is a warning, not an error: the null makes realise_placement drop the placement
// and the load goes on.
std::shared_ptr<Component> CompactLumoBuilder::find_cell_component(const std::string& name,
                                                                   const std::vector<bool>& selected_cells) {
    const auto found = first_cell_by_name_.find(name);
    if (found != first_cell_by_name_.end() && selected_cells[found->second]) return cells_[found->second].component;
    add_warning("cell '" + name + "' missing in layout");
    return nullptr;
}

// The order of the steps matters: probes and queued shapes are completed first, then cells are
// selected and checked for cycles, and only then are compaction and placements carried out on the
// selection. A failure gives an empty list.
LoadedComponents CompactLumoBuilder::build_result() {
    if (!settle_probes()) return {};
    complete_shapes();
    // Without requested names every cell is selected.
    std::vector<bool> selected_cells(cells_.size(), cell_names_.empty());
    for (const std::string& name : cell_names_) {
        // Requested names are compared with the final ones, so A_DUPLICATE_1 picks the second cell
        // called A. A name that is not found is passed over.
        const auto found = cell_by_final_name_.find(name);
        if (found != cell_by_final_name_.end()) select_with_dependencies(found->second, selected_cells);
    }
    // A hierarchy that reaches itself cannot be walked: refuse it.
    if (has_cycle_among(&selected_cells)) {
        error_.set_error(file_label_ + ": reference cycle detected");
        return {};
    }
    if (compact_ && !finish_compaction(selected_cells)) return {};
    for (uint64_t cell = 0; cell < cells_.size(); cell++) {
        if (!selected_cells[cell]) continue;
        // Placements could not be resolved while reading, since a cell may be placed before its
        // own definition comes.
        for (const std::size_t index : cells_[cell].placement_list)
            if (!realise_placement(kept_placements_[index], selected_cells)) return {};
    }
    LoadedComponents result;
    for (uint64_t cell = 0; cell < cells_.size(); cell++) {
        if (!selected_cells[cell]) continue;
        // Lists grown while reading leave up to half their room unused.
        for (auto& entry : cells_[cell].component->structures) entry.second.shrink_to_fit();
        result.emplace_back(cells_[cell].final_name, cells_[cell].component);
    }
    // The composites follow the cells, whatever the selection.
    result.insert(result.end(), composites_.begin(), composites_.end());
    return result;
}

// ---- elements ----

bool CompactLumoBuilder::check_circle_bounds(const IntPoint& center, int64_t radius, ErrorHandler& error) const {
    if (circle_in_range(center, radius)) return true;
    error.set_error("layout circle bounds exceed the coordinate range");
    return false;
}

// Remembers the list used last, which saves the lookup while shapes of one layer follow each
// other. The pointer lives in the component, not in the Cell entry, so growth of cells_ does not
// affect it; the layer map must keep its lists in place when a layer is added.
StructureList& CompactLumoBuilder::structure_list(uint64_t cell, const Layer& layer) {
    Cell& c = cells_[cell];
    if (!c.last_list || !(c.last_layer == layer)) {
        c.last_list = &c.component->structures[layer];
        c.last_layer = layer;
    }
    return *c.last_list;
}

void CompactLumoBuilder::complete_shapes() {
    if (shapes_) shapes_->complete();
}

// Null means that the error has been set. For a polygon the points are moved out of the argument,
// for a rectangle they are left there.
std::shared_ptr<Structure> CompactLumoBuilder::make_polygon_structure(std::vector<IntPoint>& points) {
    bool rectangle;
    IntBox box;
    if (const char* fault = polygon_ring_fault(points, rectangle, box)) {
        error_.set_error(fault);
        return nullptr;
    }
    if (rectangle) return std::make_shared<Rectangle>(box_center(box), box_size(box), 0.0);
    // The points are on the grid already.
    auto polygon = std::make_shared<Polygon>();
    polygon->vertices = std::move(points);
    polygon->normalize(context_);
    return polygon;
}

// Tells whether the ring is the last one moved elsewhere, so that it can join the same group
// without a new normal form. The group must still be the cell's latest one, and rings with
// property entries do not take part.
bool CompactLumoBuilder::repeats_last_ring(uint64_t cell, bool is_rectangle, const Layer& layer,
                                           const std::vector<IntPoint>& points,
                                           const std::shared_ptr<Properties>& properties, IntPoint& origin) const {
    const LastRing& last = last_ring_;
    if (!last.valid || last.cell != cell || cells_[cell].last_group != last.group || last.is_rectangle != is_rectangle ||
        !(last.layer == layer) || last.points.size() != points.size() || points.empty() ||
        (properties && !properties->entries.empty()))
        return false;
    const IntPoint first = points[0];
    // Points are compared relative to the first vertex. A last ring (10,10), (30,10), (30,20) is
    // held as (0,0), (20,0), (20,10), which a ring from (110,10) over (130,10) to (130,20)
    // matches. A difference that overflows counts as no match.
    bool same = true;
    for (std::size_t k = 1; k < points.size(); k++) {
        int64_t dx, dy;
        same &= !__builtin_sub_overflow(points[k].x, first.x, &dx) & !__builtin_sub_overflow(points[k].y, first.y, &dy) &
                (dx == last.points[k].x) & (dy == last.points[k].y);
    }
    if (!same) return false;
    // The same normal form, so the same reference vertex relative to the first one.
    origin = {int64_t(uint64_t(first.x) + uint64_t(last.shift.x)), int64_t(uint64_t(first.y) + uint64_t(last.shift.y))};
    return true;
}

// Takes one ring in file units to its final form: scaled, snapped, freed of repeats, then stored
// as a circle, a group origin, a rectangle or a polygon. The points are scaled or moved in place,
// so the caller must not use them afterwards.
bool CompactLumoBuilder::add_polygon(uint64_t cell, bool is_rectangle, const Layer& layer,
                                     std::vector<IntPoint>& points, const std::shared_ptr<Properties>& properties) {
    if (!selected(layer)) return true;
    if (probing(cell)) {
        // A held ring has been taken over by the probe and needs nothing more here; otherwise it
        // goes through the usual steps.
        bool held = false;
        if (!probe_polygon(cell, is_rectangle, layer, points, properties, held)) return false;
        if (held) return true;
    }
    // Asked after the probe step, so that a mode settled there already counts.
    const bool compact = compacting(cell);
    // A grid of 1 turns snapping off where scaled values are on the grid anyway.
    const int64_t grid = scaled_on_grid_ ? 1 : context_.grid;
    // Rings of narrow coordinates are compacted before scaling (scaling them is one-to-one) and scaled
    // as they are queued, when nothing below can fail for them.
    bool unscaled = false;
    if (narrow_fast_ && !compact && !is_rectangle && points.size() >= 5 && points.size() <= (std::size_t(1) << 24)) {
        // Most such rings: checked, freed of repeats and scaled in one pass as they are queued.
        if (const std::size_t count = shapes_->stage_ring(points, fast_factor_)) {
            shapes_->add_staged_ring(structure_list(cell, layer), properties, count);
            return true;
        }
        // Accepts -2^31 to 2^31 with one comparison: -2^31 becomes 0 and 2^31 becomes 2^32, while
        // -2^31 - 1 wraps to a huge value and fails.
        constexpr uint64_t half = uint64_t(1) << 31;
        bool narrow = true;
        for (const IntPoint& p : points) narrow &= (uint64_t(p.x) + half <= 2 * half) & (uint64_t(p.y) + half <= 2 * half);
        unscaled = narrow;
    }
    if (!unscaled && !scale_on_grid(points))
        for (IntPoint& p : points) {
            for (int64_t* u : {&p.x, &p.y}) {
                if (!scale_coordinate(*u, "GDSII area coordinate", *u)) return false;
                if (grid > 1 && *u % grid != 0) {
                    // Nearest multiple of the grid, halves upward.
                    Int128 shifted = Int128(*u) + grid / 2;
                    // Division truncates towards zero, so a negative remainder needs one step
                    // down. With grid 5 the value -8 is shifted to -6, q goes from -1 to -2 and
                    // the result is -10; 12 is shifted to 14 and gives 10.
                    Int128 q = shifted / grid;
                    if (shifted % grid != 0 && shifted < 0) q--;
                    const Int128 snapped = q * grid;
                    if (!fits(snapped)) {
                        error_.set_error("layout area snapping exceeds the coordinate range");
                        return false;
                    }
                    *u = int64_t(snapped);
                }
            }
        }
    if (!is_rectangle) {
        // Neighbouring points may have become equal through rounding, and files may repeat the
        // first point at the end. Both must go before the vertices are counted.
        points.erase(std::unique(points.begin(), points.end()), points.end());
        if (points.size() >= 2 && points.back() == points.front()) points.pop_back();
        // Too few points is not an error: the ring is dropped with a warning and reading
        // continues.
        if (points.size() < 3) {
            add_warning("layout polygon with fewer than three vertices was skipped");
            return true;
        }
        if (unscaled) {
            // The queue multiplies by the factor it is given. Rings left with three or four points
            // are not queued, so they are scaled right here for the code below.
            if (points.size() >= 5) {
                shapes_->add_ring(structure_list(cell, layer), points, properties, fast_factor_);
                return true;
            }
            for (IntPoint& p : points) p = {p.x * fast_factor_, p.y * fast_factor_};
        }
        bool rectangle;
        IntBox box;
        // A ring that can be a circle (five vertices or more) and makes a valid polygon otherwise is made
        // on a worker thread: which of the two it becomes changes nothing here.
        if (!compact && points.size() >= 5 && !polygon_ring_fault(points, rectangle, box)) {
            shapes_->add_ring(structure_list(cell, layer), points, properties, 1);
            return true;
        }
        IntPoint centre;
        int64_t radius;
        // A ring with a polygon fault comes here as well and may still become a circle; the fault
        // is reported further down only if it does not.
        if (ring_as_circle(points, context_, centre, radius) && circle_in_range(centre, radius)) {
            if (compact) {
                // For a circle the points of the description hold one entry: the radius and the
                // number of vertices. add_circle enters 0 as that number.
                GeometryDescription description{false, true, layer, {{radius, int64_t(points.size())}}, properties};
                return add_geometry(cell, description, centre);
            }
            std::shared_ptr<Structure> circle = make_layout_circle(centre, radius, int64_t(points.size()));
            circle->properties = properties;
            structure_list(cell, layer).add_object(std::move(circle));
            return true;
        }
    }
    if (compact) {
        IntPoint origin;
        if (repeats_last_ring(cell, is_rectangle, layer, points, properties, origin))
            return record_origin(uint64_t(cells_[cell].last_group), origin);
        // The ring relative to its first vertex, kept for the next one.
        LastRing& last = last_ring_;
        // Invalid until the new ring has been added, so a failure in between leaves no
        // half-written pattern for the next comparison.
        last.valid = false;
        // Says whether this ring can serve as a pattern. Property entries or a difference outside
        // 64 bits rule it out.
        bool relative = !properties || properties->entries.empty();
        last.points.resize(points.size());
        for (std::size_t k = 0; relative && k < points.size(); k++)
            relative = !__builtin_sub_overflow(points[k].x, points[0].x, &last.points[k].x) &&
                       !__builtin_sub_overflow(points[k].y, points[0].y, &last.points[k].y);
        // Saved now, because the swap and normal_form below change what points[0] holds.
        const IntPoint first = points[0];
        GeometryDescription& description = description_scratch_;
        description.is_rectangle = is_rectangle;
        description.is_circle = false;
        description.layer = layer;
        // Swapping hands the old scratch buffer to the caller, so both vectors keep their memory
        // for the next ring.
        description.points.swap(points);
        description.properties = properties;
        IntPoint at;
        bool ok;
        if (compact_ && normal_form(description.points, at)) {
            ok = add_geometry_occurrence(cell, description, at);
            // The group index is read after the ring was added, since adding it determines the
            // group.
            if (ok && relative) {
                last.valid = true;
                last.cell = cell;
                last.group = cells_[cell].last_group;
                last.is_rectangle = is_rectangle;
                last.layer = layer;
                // Distance from the first vertex to the reference vertex. With the first at
                // (10,10) and the reference at (30,10) it is (20,0), and a repeat starting at
                // (110,10) gets the origin (130,10). Unsigned arithmetic lets an overflow wrap
                // here and wrap back in repeats_last_ring.
                last.shift = {int64_t(uint64_t(at.x) - uint64_t(first.x)), int64_t(uint64_t(at.y) - uint64_t(first.y))};
            }
        } else {
            ok = add_geometry(cell, description, {0, 0});
        }
        // The scratch description outlives this call and would otherwise keep the properties
        // alive.
        description.properties.reset();
        return ok;
    }
    bool rectangle;
    IntBox box;
    if (const char* fault = polygon_ring_fault(points, rectangle, box)) {
        error_.set_error(fault);
        return false;
    }
    if (rectangle) {
        const IntPoint center = box_center(box), size = box_size(box);
        StructureList& list = structure_list(cell, layer);
        // Rectangles without properties are kept packed: no object until the list is used as objects.
        if (!properties && list.add_rectangle(center, size)) return true;
        // Rectangles with properties, and those the list does not take packed, go through the
        // queue.
        shapes_->add_rectangle(list, center, size, properties);
        return true;
    }
    // Reached by rings of three or four points and by rectangle records that do not form a box of
    // even spans.
    auto polygon = std::make_shared<Polygon>();
    polygon->vertices = std::move(points);
    polygon->normalize(context_);
    polygon->properties = properties;
    structure_list(cell, layer).add_object(std::move(polygon));
    return true;
}

bool CompactLumoBuilder::polygon(uint64_t cell, bool is_rectangle, Layer layer, std::vector<IntPoint>& points,
                                 const LayoutRepetition& repetition, const std::shared_ptr<Properties>& properties,
                                 uint64_t) {
    if (repetition.kind == LayoutRepetition::None) return add_polygon(cell, is_rectangle, layer, points, properties);
    // Enough copies for a lattice: the cell takes origin groups.
    if (probing(cell) && repetition.copy_count() >= 4 && !settle(cell, CellMode::Compact)) return false;
    const uint64_t n = points.size();
    // add_polygon changes and consumes its argument, so each copy is made from the untouched file
    // points. Offsets are added in file units, before scaling.
    std::vector<IntPoint> copy;
    if (!is_rectangle && (n == 1 || n == 2) && repetition.kind == LayoutRepetition::Lattice) {
        // Such copies are dropped anyway: only the corners are made, for their range checks and warning.
        if (!check_expanded_points(error_, n, repetition) || !allowance_.charge(4 * n, error_)) return false;
        // Must come before the loops, where count - 1 would wrap around for an empty lattice.
        if (repetition.count_a == 0 || repetition.count_b == 0) return true;
        // The offsets of a lattice lie between those of its corners, so the corners are enough for
        // range checks. Counts of 1000 and 500 use the index pairs (0,0), (0,499), (999,0) and
        // (999,499).
        for (const uint32_t i : {0u, repetition.count_a - 1})
            for (const uint32_t j : {0u, repetition.count_b - 1}) {
                IntPoint offset;
                if (!lattice_offset(error_, repetition, i, j, offset) ||
                    !translate_points(error_, points, offset, copy) ||
                    !add_polygon(cell, false, layer, copy, properties))
                    return false;
            }
        return true;
    }
    // Compact mode turns copies into origins, which have an allowance of their own.
    if (!check_expanded_points(error_, n, repetition) ||
        !(compacting(cell) ? compact_allowance_.charge(repetition.copy_count(), error_)
                   : allowance_.charge(n * repetition.copy_count(), error_)))
        return false;
    // The first copy that fails ends the expansion; copies added before it stay in the cell.
    return expand_repetition(error_, {0, 0}, repetition, [&](const IntPoint& offset) {
        return translate_points(error_, points, offset, copy) && add_polygon(cell, is_rectangle, layer, copy, properties);
    });
}

bool CompactLumoBuilder::add_circle(uint64_t cell, const Layer& layer, const IntPoint& center, int64_t radius,
                                    const std::shared_ptr<Properties>& properties) {
    if (!selected(layer)) return true;
    if (probing(cell)) {
        bool held = false;
        if (!probe_circle(cell, layer, center, radius, properties, held)) return false;
        if (held) return true;
    }
    IntPoint c;
    // Scaled into a separate variable, because the caller's centre belongs to the repetition and
    // is in file units.
    if (!scale_coordinate(center.x, "OASIS circle center", c.x) ||
        !scale_coordinate(center.y, "OASIS circle center", c.y))
        return false;
    // Tested before the radius is scaled, so a negative one gets a message of its own.
    if (radius < 0) {
        error_.set_error("OASIS circle radius exceeds the supported range");
        return false;
    }
    int64_t r;
    if (!scale_coordinate(radius, "OASIS circle radius", r)) return false;
    // A small radius can vanish in scaling: 1 at a scale of 1/4 rounds to 0. Such a circle is
    // skipped, not treated as an error.
    if (r == 0) {
        add_warning("layout circle with zero radius was skipped");
        return true;
    }
    if (!check_circle_bounds(c, r, error_)) return false;
    if (compacting(cell)) {
        GeometryDescription description{false, true, layer, {{r, 0}}, properties};
        return add_geometry(cell, description, c);
    }
    StructureList& list = structure_list(cell, layer);
    // Circles without properties are kept packed, as rectangles are.
    const std::size_t entry = properties ? StructureList::npos : list.add_pending();
    // add_pending has reserved a place in the list. If the circle cannot be kept packed there, the
    // same place must receive the object below, or it would remain unfilled.
    if (entry != StructureList::npos && list.fill_circle(entry, c, r, 0)) return true;
    std::shared_ptr<Structure> circle = make_loaded_circle(c, r, 0);
    circle->properties = properties;
    if (entry != StructureList::npos)
        list.fill_object(entry, std::move(circle));
    else
        list.add_object(std::move(circle));
    return true;
}

bool CompactLumoBuilder::circle(uint64_t cell, Layer layer, IntPoint center, int64_t radius,
                                const LayoutRepetition& repetition, const std::shared_ptr<Properties>& properties,
                                uint64_t) {
    if (repetition.kind == LayoutRepetition::None) return add_circle(cell, layer, center, radius, properties);
    if (probing(cell) && repetition.copy_count() >= 4 && !settle(cell, CellMode::Compact)) return false;
    if (repetition.copy_count() <= MAX_LAYOUT_EXPANSION &&
        !(compacting(cell) ? compact_allowance_ : allowance_).charge(repetition.copy_count(), error_))
        return false;
    // The centre itself is the start of the expansion, so `at` is a finished centre in file units
    // and no translation is needed.
    return expand_repetition(error_, center, repetition, [&](const IntPoint& at) {
        return add_circle(cell, layer, at, radius, properties);
    });
}

// Unlike rings, paths are not snapped: values that do not suit the grid are refused. The checks
// run before the path is made, so a refused path leaves the cell unchanged.
bool CompactLumoBuilder::add_path(uint64_t cell, const Layer& layer, const std::vector<IntPoint>& file_points,
                                  int64_t file_width, bool width_scales, int32_t path_type,
                                  int64_t file_begin_extension, int64_t file_end_extension,
                                  const std::shared_ptr<Properties>& properties) {
    if (!selected(layer)) return true;
    // The minimum and maximum searches below and points[0] need at least one point.
    if (file_points.empty()) return true;
    int64_t width, begin_extension = 0, end_extension = 0;
    if (!scale_coordinate(file_width, "GDSII path width", width)) return false;
    std::vector<IntPoint> points(file_points.size());
    for (std::size_t k = 0; k < points.size(); k++)
        if (!scale_coordinate(file_points[k].x, "GDSII path coordinate", points[k].x) ||
            !scale_coordinate(file_points[k].y, "GDSII path coordinate", points[k].y))
            return false;
    // Extensions belong to path type 4; for other types they stay 0 whatever was passed.
    if (path_type == 4 && (!scale_coordinate(file_begin_extension, "GDSII path begin extension", begin_extension) ||
                           !scale_coordinate(file_end_extension, "GDSII path end extension", end_extension)))
        return false;
    // Ends are flat unless the type says otherwise: type 1 has round ends, type 2 extends by half
    // the width, type 4 by its own amounts as fractions of the width. A width of 200 with an
    // extension of 50 gives 0.25. The test for width 0 avoids a division by zero.
    std::array<double, 2> caps{0.0, 0.0};
    std::array<bool, 2> round{false, false};
    if (path_type == 1) {
        round = {true, true};
    } else if (path_type == 2) {
        caps = {0.5, 0.5};
    } else if (path_type == 4 && width != 0) {
        caps = {double(begin_extension) / double(width), double(end_extension) / double(width)};
    }
    // Range of the outline: the points widened by the width and the extensions.
    const Int128 margin = Int128(width) + (path_type == 4 ? std::max(begin_extension, end_extension) : 0);
    auto [xmin, xmax] = std::minmax_element(points.begin(), points.end(),
                                            [](const IntPoint& a, const IntPoint& b) { return a.x < b.x; });
    auto [ymin, ymax] = std::minmax_element(points.begin(), points.end(),
                                            [](const IntPoint& a, const IntPoint& b) { return a.y < b.y; });
    // Both axes are tested for their span and for the room that the margin needs, in 128 bits so
    // that the test itself cannot overflow.
    for (const auto& [low, high] : {std::pair{Int128(xmin->x), Int128(xmax->x)}, std::pair{Int128(ymin->y), Int128(ymax->y)}})
        if (high - low > INT64_HIGH || low - margin < INT64_LOW || high + margin > INT64_HIGH) {
            error_.set_error("GDSII path geometry exceeds the coordinate range");
            return false;
        }
    // Widths must be multiples of the grid, points and extensions multiples of half of it: for a
    // grid of 10 these are 10 and 5. The lower bound of 1 avoids a remainder by zero on grids of 0
    // or 1.
    const int64_t g1 = std::max<int64_t>(context_.grid, 1), g2 = std::max<int64_t>(context_.grid / 2, 1);
    if (width % g1 != 0 || (path_type == 4 && (begin_extension % g2 != 0 || end_extension % g2 != 0))) {
        error_.set_error("GDSII path width or extension is not representable on the configured Path grid");
        return false;
    }
    for (const IntPoint& p : points)
        if (p.x % g2 != 0 || p.y % g2 != 0) {
            error_.set_error("GDSII path coordinate is not representable on the configured Path grid");
            return false;
        }
    // The path starts at the first point and the others follow as one segment. A single point
    // makes a path without segments.
    auto path = make_path(points[0], width, 0, context_, caps, round, width_scales);
    if (points.size() > 1) {
        std::vector<IntPoint> rest(points.begin() + 1, points.end());
        // Layout paths have mitred joins: never bevelled, so that a path read back equals the path written.
        path->segment(std::move(rest), false, -1.0, false, 0, 10000, nullptr, nullptr, context_, error_);
        // segment reports failure through the error handler, so that is asked before the path
        // enters the list.
        if (!error_.ok()) return false;
    }
    path->properties = properties;
    structure_list(cell, layer).add_object(std::move(path));
    return true;
}

// In compact mode too, each copy becomes a path object of its own. The charge counts points, not
// copies.
bool CompactLumoBuilder::path(uint64_t cell, Layer layer, std::vector<IntPoint>& points, int64_t width,
                              bool width_scales, int32_t path_type, int64_t begin_extension, int64_t end_extension,
                              const LayoutRepetition& repetition, const std::shared_ptr<Properties>& properties,
                              uint64_t) {
    if (repetition.kind == LayoutRepetition::None)
        return add_path(cell, layer, points, width, width_scales, path_type, begin_extension, end_extension,
                        properties);
    if (!check_expanded_points(error_, points.size(), repetition) ||
        !allowance_.charge(points.size() * repetition.copy_count(), error_))
        return false;
    std::vector<IntPoint> copy;
    return expand_repetition(error_, {0, 0}, repetition, [&](const IntPoint& offset) {
        return translate_points(error_, points, offset, copy) &&
               add_path(cell, layer, copy, width, width_scales, path_type, begin_extension, end_extension, properties);
    });
}

bool CompactLumoBuilder::label(uint64_t cell, Layer layer, std::vector<IntPoint>& positions, const std::string& text,
                               int32_t anchor, double rotation, double magnification, bool x_reflection,
                               const LayoutRepetition& repetition, const std::shared_ptr<Properties>& properties,
                               uint64_t) {
    // Tested before the repetition is charged, so labels on unselected layers use none of the
    // allowance.
    if (!selected(layer)) return true;
    std::vector<IntPoint> expanded;
    // Points to the caller's positions or to the expanded ones, so the common case without
    // repetition copies nothing.
    const std::vector<IntPoint>* at = &positions;
    if (repetition.kind != LayoutRepetition::None) {
        if (!check_expanded_points(error_, positions.size(), repetition) ||
            !allowance_.charge(positions.size() * repetition.copy_count(), error_))
            return false;
        std::vector<IntPoint> copy;
        // Copies are gathered in file units first; scaling follows in one loop for repeated and
        // single labels alike.
        const bool ok = expand_repetition(error_, {0, 0}, repetition, [&](const IntPoint& offset) {
            if (!translate_points(error_, positions, offset, copy)) return false;
            expanded.insert(expanded.end(), copy.begin(), copy.end());
            return true;
        });
        if (!ok) return false;
        at = &expanded;
    }
    auto& labels = cells_[cell].component->labels[layer];
    for (const IntPoint& position : *at) {
        IntPoint origin;
        if (!scale_coordinate(position.x, "GDSII label coordinate", origin.x) ||
            !scale_coordinate(position.y, "GDSII label coordinate", origin.y))
            return false;
        auto made = std::make_shared<Label>(text, origin, rotation, magnification, Anchor(anchor), x_reflection);
        // Labels of one record share this object until finish gives each a copy.
        made->properties = properties;
        labels.push_back(std::move(made));
    }
    return true;
}

// ---- placements ----

bool CompactLumoBuilder::placement(LayoutPlacement placement) {
    if (placement.cell >= cells_.size()) {
        error_.set_error("layout placement outside a cell");
        return false;
    }
    const LayoutRepetition& r = placement.repetition;
    if (compact_ && r.kind == LayoutRepetition::None) return add_reference_occurrence(placement.cell, placement);
    if (r.kind != LayoutRepetition::None) {
        // An axis-aligned array may stay one reference; realisation charges it again if it is expanded.
        const bool grid_candidate = r.kind == LayoutRepetition::Lattice && r.right_angle &&
                                    ((r.step_a.y == 0 && r.step_b.x == 0) || (r.step_a.x == 0 && r.step_b.y == 0));
        if (!allowance_.charge(grid_candidate ? 1 : r.copy_count(), error_)) return false;
    }
    // The size before the append is the index of the new entry; it is stored first for that
    // reason.
    cells_[placement.cell].placement_list.push_back(kept_placements_.size());
    kept_placements_.push_back(std::move(placement));
    return true;
}

// Computes origin + i * step_a / divisor_a + j * step_b / divisor_b for each axis and scales it
// with a single rounding. Rounding each instance, not the step, keeps errors from adding up: a
// span of 100 in three parts at scale 1 gives 0, 33, 67, 100.
bool CompactLumoBuilder::placement_instance_origin(const LayoutPlacement& placement, uint64_t i, uint64_t j,
                                                   IntPoint& origin) {
    const LayoutRepetition& r = placement.repetition;
    const char* what;
    switch (placement.record_kind) {
        case GdsSref: what = "GDSII SREF coordinate"; break;
        case GdsAref: what = "GDSII AREF origin"; break;
        default:
            what = i == 0 && j == 0 ? "OASIS placement coordinate"
                                    : "OASIS repetition endpoint exceeds the coordinate range";
    }
    int64_t* out[2] = {&origin.x, &origin.y};
    for (int axis = 0; axis < 2; axis++) {
        const int64_t o = axis == 0 ? placement.origin.x : placement.origin.y;
        // Explicit repetitions use i as an index into the displacements and ignore j.
        if (r.kind == LayoutRepetition::Explicit) {
            const IntPoint& d = r.displacements()[i];
            const Int128 v = Int128(o) + (axis == 0 ? d.x : d.y);
            if (!scale_fraction(BigInt(v), 1, what, *out[axis])) return false;
            continue;
        }
        const int64_t a = axis == 0 ? r.step_a.x : r.step_a.y;
        const int64_t b = axis == 0 ? r.step_b.x : r.step_b.y;
        // Without a repetition the divisors are set to 1, whatever the record holds, so the origin
        // alone counts.
        const uint64_t da = r.kind == LayoutRepetition::None ? 1 : r.divisor_a;
        const uint64_t db = r.kind == LayoutRepetition::None ? 1 : r.divisor_b;
        if (da <= 65536 && db <= 65536 && i < (uint64_t(1) << 32) && j < (uint64_t(1) << 32)) {
            // All terms stay below 2^127 here.
            const Int128 d = Int128(da) * db;
            // Everything is brought to the common divisor d. With origin 10, step 100 and divisor
            // 3, instance 3 gives (30 + 300) / 3 = 110, while instance 1 gives 130 / 3, which is
            // not whole and goes to the exact calculation below.
            const Int128 n = Int128(o) * d + Int128(i) * a * Int128(db) + Int128(j) * b * Int128(da);
            if (n % d == 0 && fits(n / d) && fast_factor_ != 0) {
                const int64_t v = int64_t(n / d);
                // The same two conditions as for coordinates: the integer factor rounds correctly,
                // and the product fits in 64 bits.
                if (v >= -fast_limit_ && v <= fast_limit_ && v >= INT64_LOW / fast_factor_ &&
                    v <= INT64_HIGH / fast_factor_) {
                    *out[axis] = v * fast_factor_;
                    continue;
                }
            }
        }
        // The same sum in unlimited integers. The division waits until the scale has been applied,
        // so that the fraction is not rounded twice.
        const BigInt n = BigInt(o) * da * db + BigInt(i) * a * db + BigInt(j) * b * da;
        if (!scale_fraction(n, BigInt(da) * db, what, *out[axis])) return false;
    }
    return true;
}

void CompactLumoBuilder::add_placement_reference(const LayoutPlacement& placement,
                                                 const std::shared_ptr<Component>& target, const IntPoint& origin,
                                                 uint32_t columns, uint32_t rows, const IntPoint& spacing) {
    auto reference = std::make_shared<Reference>(target, origin, placement.rotation, placement.magnification,
                                                 placement.x_reflection, Repetition{columns, rows, spacing});
    // An expanded placement makes many references, and each gets its own properties.
    reference->properties = copy_of(placement.properties);
    cells_[placement.cell].component->references.push_back(std::move(reference));
}

// Tries to keep an axis-aligned lattice as one reference with rows and columns; anything else
// becomes one reference per instance. A missing target counts as success, because the warning has
// been given.
bool CompactLumoBuilder::realise_placement(const LayoutPlacement& placement, const std::vector<bool>& selected_cells) {
    const std::shared_ptr<Component> target = find_cell_component(placement.name, selected_cells);
    if (!target) return true;
    const LayoutRepetition& r = placement.repetition;
    IntPoint origin;
    if (r.kind == LayoutRepetition::None) {
        if (!placement_instance_origin(placement, 0, 0, origin)) return false;
        add_placement_reference(placement, target, origin, 1, 1, {0, 0});
        return true;
    }
    bool grid_candidate = false;
    if (r.kind == LayoutRepetition::Lattice && r.right_angle) {
        // The lattice may run along x with either of its vectors. If both steps are zero, the
        // first choice wins.
        const bool a_along_x = r.step_a.y == 0 && r.step_b.x == 0;
        const bool b_along_x = r.step_a.x == 0 && r.step_b.y == 0;
        if (a_along_x || b_along_x) {
            grid_candidate = true;
            const uint32_t nx = a_along_x ? r.count_a : r.count_b;
            const uint32_t ny = a_along_x ? r.count_b : r.count_a;
            // Instance n steps along the x-running or the other vector.
            const auto along_x = [&](uint32_t n, IntPoint& at) {
                return a_along_x ? placement_instance_origin(placement, n, 0, at)
                                 : placement_instance_origin(placement, 0, n, at);
            };
            const auto along_y = [&](uint32_t n, IntPoint& at) {
                return a_along_x ? placement_instance_origin(placement, 0, n, at)
                                 : placement_instance_origin(placement, n, 0, at);
            };
            IntPoint p, at;
            if (!placement_instance_origin(placement, 0, 0, p)) return false;
            // Steps are taken between scaled instances, not from the scaled vector, since the
            // reference must reproduce the rounded positions.
            Int128 step_x = 0, step_y = 0;
            bool grid = true;
            if (nx >= 2) {
                if (!along_x(1, at)) return false;
                step_x = Int128(at.x) - p.x;
            }
            if (ny >= 2) {
                if (!along_y(1, at)) return false;
                step_y = Int128(at.y) - p.y;
            }
            grid = fits(step_x) && fits(step_y);
            // Rounding can make the positions uneven, and then one spacing cannot describe them.
            // At 0, 33, 67 the step is 33, but instance 2 is expected at 66, so the lattice is
            // expanded. Checking one row and one column suffices, as neither vector moves the
            // other axis.
            for (uint32_t n = 2; grid && n < nx; n++) {
                if (!along_x(n, at)) return false;
                grid = Int128(at.x) == p.x + n * step_x;
            }
            for (uint32_t n = 2; grid && n < ny; n++) {
                if (!along_y(n, at)) return false;
                grid = Int128(at.y) == p.y + n * step_y;
            }
            // The distance from the first to the last instance must fit as well. The tests for
            // zero keep the unsigned counts from wrapping.
            if (grid && fits(Int128(nx == 0 ? 0 : nx - 1) * step_x) && fits(Int128(ny == 0 ? 0 : ny - 1) * step_y)) {
                add_placement_reference(placement, target, p, nx, ny, {int64_t(step_x), int64_t(step_y)});
                return true;
            }
        }
    }
    const uint64_t count = r.copy_count();
    if (count > MAX_LAYOUT_EXPANSION) {
        error_.set_error("layout expanded instance count exceeds configured bound");
        return false;
    }
    // placement charged a lattice of this kind as one item, so a 100 x 100 array is charged its
    // 10,000 instances here. Other repetitions have paid in full already.
    if (grid_candidate && !allowance_.charge(count, error_)) return false;
    if (r.kind == LayoutRepetition::Explicit) {
        for (uint64_t k = 0; k < count; k++) {
            if (!placement_instance_origin(placement, k, 0, origin)) return false;
            add_placement_reference(placement, target, origin, 1, 1, {0, 0});
        }
        return true;
    }
    // The index along step_a is the outer one, which fixes the order of the references in the
    // cell.
    for (uint32_t i = 0; i < r.count_a; i++)
        for (uint32_t j = 0; j < r.count_b; j++) {
            if (!placement_instance_origin(placement, i, j, origin)) return false;
            add_placement_reference(placement, target, origin, 1, 1, {0, 0});
        }
    return true;
}

}  // namespace lumo::layout
