// The compact import of CompactLumoBuilder: origin groups collected while reading, spilled to a file past
// a fixed memory budget, and turned into arrayed references and shared composites when reading is over.

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <numeric>

#include "design/component.h"
#include "design/reference.h"
#include "geometry/circle.h"
#include "layout/builder.h"
#include "layout/external_sort.h"
#include "layout/spill.h"

namespace lumo::layout {

namespace {

using Int128 = __int128;

// Bytes of origins held in memory over all groups before the import spills.
constexpr uint64_t ORIGIN_MEMORY_BUDGET = 1048576;
// Entries of a shape map turned into composites at once.
constexpr uint64_t SHAPE_MAP_LIMIT = 4096;
// Elements a cell holds before it is read plainly, and the copies of one shape that make it compact
// (the fewest a lattice is recovered from).
constexpr std::size_t PROBE_ITEMS = 1024;
// probe_count masks hashes with this minus one (2 * 1024 = 2048, mask 2047), so the slot count has
// to stay a power of two.
constexpr std::size_t PROBE_SLOTS = 2 * PROBE_ITEMS;
// finish_compaction and finish_spilled_compaction carry the same threshold as a literal 4; a
// change here has to be made there too.
constexpr uint32_t PROBE_COPIES = 4;
// Spill records written at once.
constexpr std::size_t SPILL_BLOCK = 4096;

// The shifts and the odd multipliers can each be undone, so two different inputs never give the
// same output. Zero maps to zero.
uint64_t mix64(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

// Whether every value lies within +-limit (a negative limit takes none).
bool within(const std::vector<IntPoint>& points, int64_t limit) {
    // Without this test a limit of -1 would turn into a huge unsigned range below and let nearly
    // everything through.
    if (limit < 0) return false;
    // Adding the limit in unsigned arithmetic folds both bounds into one comparison. With limit 10
    // the range is 20: -10 becomes 0 and 10 becomes 20, both inside, while 11 becomes 21 and -11
    // wraps to 2^64 - 1, both outside.
    const uint64_t range = 2 * uint64_t(limit);
    // The results are gathered with | and no early exit, so the loop has no branch per point. An
    // empty list counts as within.
    bool outside = false;
    for (const IntPoint& p : points)
        outside |= (uint64_t(p.x) + uint64_t(limit) > range) | (uint64_t(p.y) + uint64_t(limit) > range);
    return !outside;
}

// A hash of a ring that does not change with its translation, its first vertex or its direction.
uint64_t ring_hash(const Layer& layer, bool is_rectangle, const std::vector<IntPoint>& points) {
    // The lowest vertex by x, then y, is the same one wherever the ring starts and whichever way
    // it runs, so differences from it also cancel the translation.
    IntPoint low = points.empty() ? IntPoint{0, 0} : points[0];
    for (const IntPoint& p : points)
        if (p.x < low.x || (p.x == low.x && p.y < low.y)) low = p;
    // A sum ignores the order of its terms, which removes start and direction. Rings that join the
    // same vertices in another order collide too, but the hash only steers the choice of cell
    // mode; same_group compares the points themselves.
    uint64_t sum = 0;
    for (const IntPoint& p : points)
        sum += mix64(uint64_t(p.x - low.x) * 0x9e3779b97f4a7c15ULL ^ uint64_t(p.y - low.y));
    // Doubling the vertex count leaves the low bit for the rectangle flag: a ring of four vertices
    // adds 8, or 9 when it is a rectangle.
    return mix64(sum ^ mix64((uint64_t(layer.layer) << 32 | layer.datatype) + points.size() * 2 + is_rectangle));
}

// A null pointer and an empty entry list both count as having no properties, so they do not split
// a group.
bool has_properties(const std::shared_ptr<Properties>& properties) {
    return properties && !properties->entries.empty();
}

bool fits(Int128 v) {
    return v >= std::numeric_limits<int64_t>::min() && v <= std::numeric_limits<int64_t>::max();
}

// Contents are compared through their serialised keys, so separate objects with equal entries
// match. The early return spares the common case without properties from building strings.
bool same_properties(const std::shared_ptr<Properties>& a, const std::shared_ptr<Properties>& b) {
    if (!has_properties(a) && !has_properties(b)) return true;
    std::string x, y;
    append_properties_key(x, a.get());
    append_properties_key(y, b.get());
    return x == y;
}

// The flush pushes buffered records out, and the seek is what allows the stream to change from
// writing to reading.
bool rewind_file(std::FILE* file) { return std::fflush(file) == 0 && std::fseek(file, 0, SEEK_SET) == 0; }

// Closes a spill file when it goes out of scope.
struct SpillHandle {
    // The handle owns this file. Copying is deleted because two handles would close the same
    // stream twice.
    std::FILE* file = nullptr;
    explicit SpillHandle(std::FILE* f = nullptr) : file(f) {}
    SpillHandle(const SpillHandle&) = delete;
    SpillHandle& operator=(const SpillHandle&) = delete;
    ~SpillHandle() { close_spill_file(file); }
};

// The origins of one origin group read from the spill records, checked to come in row order.
class GroupOrigins : public OriginSource {
public:
    // Everything but the group number and the flag is held by reference, so the builder, the
    // reader and the alias table must outlive this object.
    GroupOrigins(CompactLumoBuilder& builder, RecordReader<SpillRecord>& records, const std::vector<uint64_t>& alias,
                 uint64_t group, bool reference, ErrorHandler& error)
        : builder_(builder), records_(records), alias_(alias), group_(group), reference_(reference), error_(error) {}

    // Takes one record from the shared reader, maps its group through the alias table, scales it
    // if it belongs to a reference, and checks it against the origin before it. A false return has
    // an error set, or comes from a failed scaling.
    bool next(IntPoint& origin) override {
        SpillRecord record;
        // Records on file keep the group number they were written with, so a merged group is
        // recognised only after the alias lookup. A failed read and a record of another group end
        // in the same error.
        if (!records_.next(record) || (record.group < alias_.size() ? alias_[record.group] : record.group) != group_) {
            error_.set_error("invalid compact spill group ordering");
            return false;
        }
        IntPoint p{record.x, record.y};
        // Reference origins were recorded in file coordinates by add_reference_occurrence, so they
        // are scaled on the way out. Geometry origins are passed on as recorded.
        if (reference_ && (!builder_.scale_coordinate(p.x, "GDSII SREF coordinate", p.x) ||
                           !builder_.scale_coordinate(p.y, "GDSII SREF coordinate", p.y)))
            return false;
        // The order is checked on scaled values. Equal neighbours pass, so duplicate origins, or
        // ones that scaling rounds together, are accepted.
        if (started_ && (p.y < previous_.y || (p.y == previous_.y && p.x < previous_.x))) {
            error_.set_error("invalid compact spill group ordering");
            return false;
        }
        started_ = true;
        previous_ = origin = p;
        return true;
    }

private:
    CompactLumoBuilder& builder_;
    // One reader serves the groups in turn, so a group that takes too few or too many records
    // shifts the start of the next one.
    RecordReader<SpillRecord>& records_;
    const std::vector<uint64_t>& alias_;
    uint64_t group_;
    bool reference_;
    ErrorHandler& error_;
    // Until the first origin has been delivered, previous_ holds no real value to compare with.
    bool started_ = false;
    IntPoint previous_{0, 0};
};

}  // namespace

// Counts cover origins in memory and on file alike, and merging groups moves counts without
// changing this sum.
uint64_t CompactLumoBuilder::origin_count() const {
    return std::accumulate(origin_counts_.begin(), origin_counts_.end(), uint64_t(0));
}

// ---- probing cells ----

bool CompactLumoBuilder::probe_polygon(uint64_t cell, bool is_rectangle, const Layer& layer,
                                       const std::vector<IntPoint>& points,
                                       const std::shared_ptr<Properties>& properties, bool& held) {
    // When held stays false, the cell has just been settled as Compact and the element itself has
    // not been taken, so that is left to the caller. Elements held earlier have been added by
    // then, which keeps the reading order.
    held = false;
    // Values that might fail to scale are taken at once, as origin groups as before.
    if (!within(points, probe_limit_) || points.size() > (std::size_t(1) << 24))
        return settle(cell, CellMode::Compact);
    Probe& probe = cell_probe(cell);
    // The start index is read before the vertices are appended: with 5 points already held, a ring
    // of 4 gets first 5 and count 4.
    probe.items.push_back({layer, is_rectangle, false, probe.points.size(), points.size(), {0, 0}, 0, properties});
    probe.points.insert(probe.points.end(), points.begin(), points.end());
    // From here the element belongs to the probe. If probe_count settles the cell, it is replayed
    // with the others, so a caller that added it as well would duplicate it.
    held = true;
    return probe_count(cell, ring_hash(layer, is_rectangle, points));
}

bool CompactLumoBuilder::probe_circle(uint64_t cell, const Layer& layer, const IntPoint& center, int64_t radius,
                                      const std::shared_ptr<Properties>& properties, bool& held) {
    held = false;
    // Centre and radius each get half the limit, so centre plus or minus radius stays within the
    // whole: with limit 100, 50 + 50 reaches just 100. The test for a negative limit is needed
    // because -1 / 2 is 0, which would let a zero-radius circle at the origin through.
    if (radius < 0 || probe_limit_ < 0 || radius > probe_limit_ / 2 ||
        !within({{center.x, center.y}}, probe_limit_ / 2))
        return settle(cell, CellMode::Compact);
    cell_probe(cell).items.push_back({layer, false, true, 0, 0, center, radius, properties});
    held = true;
    // The centre is left out, so circles of one radius on one layer count as copies wherever they
    // lie.
    return probe_count(cell, mix64(uint64_t(radius) ^ mix64(uint64_t(layer.layer) << 32 | layer.datatype) ^ 1));
}

CompactLumoBuilder::Probe& CompactLumoBuilder::cell_probe(uint64_t cell) {
    Cell& c = cells_[cell];
    // The probe is made with the cell's first held element, and the cell enters probing_ at the
    // same moment, hence once per probe.
    if (!c.probe) {
        c.probe = spare_probe_ ? std::move(spare_probe_) : std::make_unique<Probe>();
        // A spare probe comes back with its tables allocated and its counts zeroed by settle; a
        // new one has to be given them here.
        if (c.probe->hashes.empty()) {
            c.probe->hashes.assign(PROBE_SLOTS, 0);
            c.probe->counts.assign(PROBE_SLOTS, 0);
        }
        probing_.push_back(cell);
    }
    return *c.probe;
}

// Expects the element to be in probe.items already, since settling replays that list and the size
// test below counts it. Both settle calls take the probe away, so the local reference must not be
// used after them.
bool CompactLumoBuilder::probe_count(uint64_t cell, uint64_t hash) {
    Probe& probe = *cells_[cell].probe;
    // Linear probing; a free slot has count 0. At most PROBE_ITEMS of the slots are ever used.
    std::size_t slot = hash & (PROBE_SLOTS - 1);
    while (probe.counts[slot] != 0 && probe.hashes[slot] != hash) slot = (slot + 1) & (PROBE_SLOTS - 1);
    // Listing newly taken slots lets settle clear just those instead of the whole table.
    if (probe.counts[slot] == 0) {
        probe.hashes[slot] = hash;
        probe.used.push_back(uint32_t(slot));
    }
    // The copies are tested before the item limit, so a cell whose 1024th element is also the
    // fourth copy of a shape becomes Compact, not Plain.
    if (++probe.counts[slot] >= PROBE_COPIES) return settle(cell, CellMode::Compact);
    if (probe.items.size() >= PROBE_ITEMS) return settle(cell, CellMode::Plain);
    return true;
}

// The mode is set and the probe moved out before the replay, so the held elements are taken under
// the new mode and the cell no longer owns the list being walked.
bool CompactLumoBuilder::settle(uint64_t cell, CellMode mode) {
    cells_[cell].mode = mode;
    std::unique_ptr<Probe> probe = std::move(cells_[cell].probe);
    // A cell that holds nothing just changes mode.
    if (!probe) return true;
    // settle_probes loops until probing_ is empty, so it ends only because the cell is removed
    // here.
    probing_.erase(std::remove(probing_.begin(), probing_.end(), cell), probing_.end());
    // add_polygon takes its points by non-const reference, so it gets a copy in this reused buffer
    // and the stored vertices stay as they were.
    std::vector<IntPoint> points;
    for (const ProbeItem& item : probe->items) {
        if (item.is_circle) {
            if (!add_circle(cell, item.layer, item.center, item.radius, item.properties)) return false;
            continue;
        }
        const auto first = probe->points.begin() + std::ptrdiff_t(item.first);
        points.assign(first, first + std::ptrdiff_t(item.count));
        if (!add_polygon(cell, item.is_rectangle, item.layer, points, item.properties)) return false;
    }
    // Only the counts are reset. The old hashes may stay, because a count of 0 marks a slot as
    // free whatever its hash.
    for (const uint32_t slot : probe->used) probe->counts[slot] = 0;
    probe->used.clear();
    probe->items.clear();
    probe->points.clear();
    // A probe that grew beyond 1048576 points of capacity is freed on return, so that one cell
    // with huge rings does not pin its memory for the rest of the load.
    if (probe->points.capacity() <= (std::size_t(1) << 20)) spare_probe_ = std::move(probe);
    return true;
}

// Each settle removes the cell at the back, so the list shrinks until it is empty or a replay
// fails.
bool CompactLumoBuilder::settle_probes() {
    bool ok = true;
    while (ok && !probing_.empty()) ok = settle(probing_.back(), CellMode::Plain);
    return ok && error_.ok();
}

// ---- origin groups ----

std::shared_ptr<Structure> CompactLumoBuilder::make_group_structure(const GeometryDescription& description,
                                                                    const IntPoint& origin, bool copy_properties) {
    std::shared_ptr<Structure> structure;
    if (description.is_circle) {
        // A circle has no ring: the first point's x is its radius, and its y is handed on to
        // make_layout_circle.
        const int64_t r = description.points[0].x;
        if (!check_circle_bounds(origin, r, error_)) return nullptr;
        structure = make_layout_circle(origin, r, description.points[0].y);
    } else {
        // The description may be shared by many occurrences and make_polygon_structure may change
        // its argument, so a copy is moved to the origin.
        std::vector<IntPoint> points(description.points);
        if (origin.x != 0 || origin.y != 0)
            for (IntPoint& p : points) {
                // The sum is formed in 128 bits because two valid 64-bit coordinates can add up to
                // more than 64 bits hold, such as 2^63 - 1 plus 1.
                const Int128 x = Int128(p.x) + origin.x, y = Int128(p.y) + origin.y;
                if (!fits(x) || !fits(y)) {
                    error_.set_error("layout area translation exceeds the coordinate range");
                    return nullptr;
                }
                p = {int64_t(x), int64_t(y)};
            }
        structure = make_polygon_structure(points);
        if (!structure) return nullptr;
    }
    // With copy_properties the structure gets its own Properties object; otherwise it shares the
    // description's, which suits add_geometry, where the description yields a single structure.
    structure->properties = copy_properties && description.properties ? description.properties->copy()
                                                                      : description.properties;
    return structure;
}

bool CompactLumoBuilder::add_geometry(uint64_t cell, GeometryDescription& description, const IntPoint& origin) {
    // normal_form may change the origin it is given, so it works on a copy and the direct route
    // below still uses the caller's value. Circles skip it because their point holds a radius, not
    // a vertex.
    IntPoint at = origin;
    if (compact_ && (description.is_circle || normal_form(description.points, at)))
        return add_geometry_occurrence(cell, description, at);
    // Reached outside compact mode, or when normal_form declines the ring: the structure is then
    // made at once and belongs to no group.
    std::shared_ptr<Structure> structure = make_group_structure(description, origin, false);
    if (!structure) return false;
    cells_[cell].component->structures[description.layer].add_object(std::move(structure));
    return true;
}

bool CompactLumoBuilder::add_geometry_occurrence(uint64_t cell, GeometryDescription& description,
                                                 const IntPoint& origin) {
    Cell& c = cells_[cell];
    // A run of equal shapes is matched against the last group directly, without building a key or
    // looking up a hash. Elements with properties go the long way, since comparing those means
    // serialising them.
    if (!has_properties(description.properties) && c.last_group >= 0) {
        // This refers into groups_, which find_or_add_group may reallocate, so it must not be used
        // beyond this block.
        const OriginGroup& last = groups_[uint64_t(c.last_group)];
        const GeometryDescription& g = last.geometry;
        if (last.kind == OriginGroupKind::Geometry && !has_properties(g.properties) &&
            g.is_rectangle == description.is_rectangle && g.is_circle == description.is_circle &&
            g.layer == description.layer && g.points == description.points)
            return record_origin(uint64_t(c.last_group), origin);
    }
    OriginGroup group;
    group.kind = OriginGroupKind::Geometry;
    group.cell = cell;
    // The caller's description is emptied here. On the short path above it is left intact.
    group.geometry = std::move(description);
    const uint64_t index = find_or_add_group(cell, std::move(group));
    c.last_group = int64_t(index);
    return record_origin(index, origin);
}

bool CompactLumoBuilder::add_reference_occurrence(uint64_t cell, LayoutPlacement& placement) {
    Cell& c = cells_[cell];
    // Comparing bits keeps 0.0 and -0.0 apart and lets a NaN equal itself, neither of which ==
    // would do.
    const auto same_bits = [](double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); };
    if (!has_properties(placement.properties) && c.last_group >= 0) {
        const OriginGroup& last = groups_[uint64_t(c.last_group)];
        if (last.kind == OriginGroupKind::Reference && !has_properties(last.properties()) &&
            last.name == placement.name && same_bits(last.rotation, placement.rotation) &&
            same_bits(last.magnification, placement.magnification) && last.x_reflection == placement.x_reflection)
            return record_origin(uint64_t(c.last_group), placement.origin);
    }
    OriginGroup group;
    group.kind = OriginGroupKind::Reference;
    group.cell = cell;
    // Name and properties are moved out of the placement, so from here on only its plain values,
    // such as the origin, may be read.
    group.geometry.properties = std::move(placement.properties);
    group.name = std::move(placement.name);
    group.rotation = placement.rotation;
    group.magnification = placement.magnification;
    group.x_reflection = placement.x_reflection;
    const uint64_t index = find_or_add_group(cell, std::move(group));
    c.last_group = int64_t(index);
    // The origin goes in as file coordinates; scaling waits until the groups are finished.
    return record_origin(index, placement.origin);
}

bool CompactLumoBuilder::same_group(const OriginGroup& a, const OriginGroup& b) {
    // Kind comes first because it decides which of the remaining fields mean anything.
    if (a.kind != b.kind || !same_properties(a.properties(), b.properties())) return false;
    if (a.kind == OriginGroupKind::Geometry)
        return a.geometry.is_rectangle == b.geometry.is_rectangle && a.geometry.is_circle == b.geometry.is_circle &&
               a.geometry.layer == b.geometry.layer && a.geometry.points == b.geometry.points;
    return a.name == b.name && std::bit_cast<uint64_t>(a.rotation) == std::bit_cast<uint64_t>(b.rotation) &&
           std::bit_cast<uint64_t>(a.magnification) == std::bit_cast<uint64_t>(b.magnification) &&
           a.x_reflection == b.x_reflection;
}

uint64_t CompactLumoBuilder::find_or_add_group(uint64_t cell, OriginGroup&& group) {
    // Only the hash of the key is kept; on a hash match the descriptions are compared.
    key_scratch_.clear();
    if (group.kind == OriginGroupKind::Geometry)
        append_geometry_key(key_scratch_, group.geometry);
    else
        append_reference_key(key_scratch_, group.name, group.rotation, group.magnification, group.x_reflection,
                             group.properties().get());
    Cell& c = cells_[cell];
    // The bucket is created empty on first sight of a hash, and it can hold several groups when
    // different keys share that hash.
    std::vector<uint64_t>& bucket = c.group_keys[compact_hash(key_scratch_)];
    for (const uint64_t candidate : bucket)
        if (same_group(groups_[candidate], group)) return candidate;
    const uint64_t index = groups_.size();
    // groups_ and origin_counts_ grow together, and a group's index is its identity in buckets,
    // lists and spill records, so entries must not be removed or reordered.
    groups_.push_back(std::move(group));
    origin_counts_.push_back(0);
    bucket.push_back(index);
    // finish_compaction walks this list, so groups are placed in the order in which they first
    // appeared.
    c.group_list.push_back(index);
    return index;
}

bool CompactLumoBuilder::record_origin(uint64_t group, const IntPoint& origin) {
    // Counted before it is stored, whichever way it goes: the spilled finish relies on this number
    // to know how many records to read for the group.
    origin_counts_[group]++;
    if (!spill_file_) {
        // The budget is shared by the origins of every group, and it counts the records
        // themselves, not the spare capacity of the vectors.
        if (memory_bytes_ + sizeof(OriginRecord) <= ORIGIN_MEMORY_BUDGET) {
            groups_[group].origins.push_back(origin);
            memory_bytes_ += sizeof(OriginRecord);
            return true;
        }
        // The first origin over budget moves everything held so far to the file and then follows
        // it below. Once the file is open, no origin goes to memory.
        if (!start_spilling()) return false;
    }
    return spill({group, origin.x, origin.y});
}

bool CompactLumoBuilder::spill(const SpillRecord& record) {
    // spill_count_ thus includes records still waiting in the block, so the block must be flushed
    // before the file is read by that count.
    note_spilled(record);
    spill_block_.push_back(record);
    return spill_block_.size() < SPILL_BLOCK || flush_spill();
}

bool CompactLumoBuilder::flush_spill() {
    const bool ok = spill_block_.empty() || std::fwrite(spill_block_.data(), sizeof(SpillRecord), spill_block_.size(),
                                                        spill_file_) == spill_block_.size();
    // The block is emptied even after a failed write, so the same records are not written twice.
    spill_block_.clear();
    if (!ok) error_.set_error("Unable to write compact-layout spill file");
    return ok;
}

void CompactLumoBuilder::note_spilled(const SpillRecord& record) {
    // Whether the records so far are in the order of the sort (group, then y, then x).
    if (spill_in_order_ && spill_count_ > 0 && std::tie(record.group, record.y, record.x) <
                                std::tie(last_spilled_.group, last_spilled_.y, last_spilled_.x))
        spill_in_order_ = false;
    last_spilled_ = record;
    spill_count_++;
}

bool CompactLumoBuilder::start_spilling() {
    if (spill_file_) return true;
    // Clearing errno first keeps an older, unrelated failure out of the message below.
    errno = 0;
    spill_file_ = create_spill_file(temp_dir_);
    if (!spill_file_) {
        error_.set_error(std::string("Unable to create compact-layout spill file: ") + std::strerror(errno));
        return false;
    }
    // A buffer can be set only before the stream is first read or written, so this precedes the
    // spilling below.
    std::setvbuf(spill_file_, nullptr, _IOFBF, 1 << 20);
    spill_block_.reserve(SPILL_BLOCK);
    // Groups are drained by rising index, so a break in the sort order can come only from the
    // origins inside a group, which lie in reading order.
    for (uint64_t index = 0; index < groups_.size(); index++) {
        std::vector<IntPoint>& origins = groups_[index].origins;
        for (const IntPoint& p : origins)
            if (!spill({index, p.x, p.y})) return false;
        // Swapping with an empty vector gives the memory back, where clear() would keep the
        // capacity.
        std::vector<IntPoint>().swap(origins);
    }
    memory_bytes_ = 0;
    return true;
}

// Merges groups of one cell whose full keys are equal into the first of them. If groups 3 and 7
// match with 2 and 5 origins, group 7 gets alias 3 and the counts become 7 and 0.
void CompactLumoBuilder::build_group_alias() {
    group_alias_.resize(groups_.size());
    std::iota(group_alias_.begin(), group_alias_.end(), uint64_t(0));
    for (Cell& cell : cells_) {
        std::unordered_map<std::string, uint64_t> first_by_key;
        std::vector<uint64_t> remaining;
        for (const uint64_t group : cell.group_list) {
            const auto [found, inserted] = first_by_key.emplace(group_key(groups_[group]), group);
            if (inserted) {
                remaining.push_back(group);
                continue;
            }
            const uint64_t target = found->second;
            group_alias_[group] = target;
            origin_counts_[target] += origin_counts_[group];
            // The zero makes finish_spilled_compaction pass over the merged group.
            origin_counts_[group] = 0;
            // Spilled records are not rewritten; the alias table redirects them when they are
            // sorted and read.
            if (!spill_file_) {
                std::vector<IntPoint>& from = groups_[group].origins;
                std::vector<IntPoint>& to = groups_[target].origins;
                to.insert(to.end(), from.begin(), from.end());
                std::vector<IntPoint>().swap(from);
            }
        }
        cell.group_list = std::move(remaining);
        cell.group_keys.clear();
    }
}

// ---- finishing ----

bool CompactLumoBuilder::place_lattice(uint64_t group, const std::shared_ptr<Component>& target,
                                       const Lattice& lattice, ShapeMap& shapes) {
    const OriginGroup& g = groups_[group];
    // A reference lattice becomes one arrayed reference at once. A geometry lattice waits, so that
    // other shapes repeated with the same columns, rows and steps can join it.
    if (g.kind == OriginGroupKind::Reference) {
        auto reference =
            std::make_shared<Reference>(target, IntPoint{lattice.x, lattice.y}, g.rotation, g.magnification,
                                        g.x_reflection,
                                        Repetition{lattice.columns, lattice.rows, {lattice.step_x, lattice.step_y}});
        reference->properties = g.properties() ? g.properties()->copy() : nullptr;
        cells_[g.cell].component->references.push_back(std::move(reference));
        return true;
    }
    // Two shapes that both repeat 10 by 5 with steps 100 and 200 land in one list and end up as
    // one composite of two structures, arrayed once.
    shapes.shapes[{lattice.columns, lattice.rows, lattice.step_x, lattice.step_y}].push_back(
        {group, {lattice.x, lattice.y}});
    // The flush writes to this group's cell, so the map must not still hold entries of another
    // cell when this is called.
    return ++shapes.pending < SHAPE_MAP_LIMIT || flush_shapes(g.cell, shapes);
}

bool CompactLumoBuilder::place_leftover(uint64_t group, const std::shared_ptr<Component>& target,
                                        const IntPoint& origin) {
    const OriginGroup& g = groups_[group];
    Component& component = *cells_[g.cell].component;
    if (g.kind == OriginGroupKind::Reference) {
        auto reference = std::make_shared<Reference>(target, origin, g.rotation, g.magnification, g.x_reflection,
                                                     Repetition{1, 1, {0, 0}});
        reference->properties = g.properties() ? g.properties()->copy() : nullptr;
        component.references.push_back(std::move(reference));
        return true;
    }
    if (g.kind != OriginGroupKind::Geometry) {
        error_.set_error("invalid compact origin group");
        return false;
    }
    // Properties are copied because the same description also serves the group's other leftovers.
    std::shared_ptr<Structure> structure = make_group_structure(g.geometry, origin, true);
    if (!structure) return false;
    component.structures[g.geometry.layer].add_object(std::move(structure));
    return true;
}

bool CompactLumoBuilder::flush_shapes(uint64_t cell, ShapeMap& shapes) {
    bool ok = true;
    for (auto& [shape, entries] : shapes.shapes)
        if (!(ok = place_lattice_composite(cell, shape, entries))) break;
    // Emptied after a failure as well, so the pending count and the map stay in step.
    shapes.shapes.clear();
    shapes.pending = 0;
    return ok;
}

bool CompactLumoBuilder::place_lattice_composite(uint64_t cell, const LatticeShape& shape,
                                                 std::vector<CompositeEntry>& entries) {
    // A group can contribute several lattices of one shape, so its key is built once and looked up
    // while sorting.
    std::unordered_map<uint64_t, std::string> keys_by_group;
    for (const CompositeEntry& entry : entries) {
        if (groups_[entry.group].kind != OriginGroupKind::Geometry) {
            error_.set_error("invalid compact area group");
            return false;
        }
        if (!keys_by_group.count(entry.group)) keys_by_group.emplace(entry.group, group_key(groups_[entry.group]));
    }
    // Sorting by key and then origin makes the signature independent of the order in which
    // lattices were found, so equal sets of shapes in different cells yield the same composite.
    std::sort(entries.begin(), entries.end(), [&](const CompositeEntry& a, const CompositeEntry& b) {
        const std::string &ka = keys_by_group.at(a.group), &kb = keys_by_group.at(b.group);
        if (ka != kb) return ka < kb;
        return std::tie(a.origin.x, a.origin.y) < std::tie(b.origin.x, b.origin.y);
    });
    // The lowest x and lowest y are taken separately, so the base need not be the origin of an
    // entry: (0,5) and (3,0) give (0,0). Offsets are therefore never negative.
    IntPoint base = entries.front().origin;
    for (const CompositeEntry& entry : entries) {
        base.x = std::min(base.x, entry.origin.x);
        base.y = std::min(base.y, entry.origin.y);
    }
    // The distance between two 64-bit coordinates can need 65 bits, so it is tested in 128 bits
    // before the plain subtractions further down.
    bool offsets_fit = true;
    for (const CompositeEntry& entry : entries)
        offsets_fit = offsets_fit && fits(Int128(entry.origin.x) - base.x) && fits(Int128(entry.origin.y) - base.y);
    if (!offsets_fit) {
        // A lone entry is its own base and has offset zero, so the split below cannot recurse a
        // second time.
        if (entries.size() == 1) {
            error_.set_error("compact composite offset exceeds the coordinate range");
            return false;
        }
        // Too far apart for one component: each entry on its own.
        for (const CompositeEntry& entry : entries) {
            std::vector<CompositeEntry> single{entry};
            if (!place_lattice_composite(cell, shape, single)) return false;
        }
        return true;
    }
    // Holds the shapes and their relative offsets but neither the base nor the array, so one
    // composite can serve references at other places and with other steps.
    std::string signature;
    std::vector<std::string> keys;
    keys.reserve(entries.size());
    for (const CompositeEntry& entry : entries) {
        keys.push_back(keys_by_group.at(entry.group));
        signature += keys.back();
        append_be64(signature, uint64_t(entry.origin.x - base.x));
        append_be64(signature, uint64_t(entry.origin.y - base.y));
    }
    std::shared_ptr<Component> composite;
    const auto found = composite_map_.find(signature);
    if (found != composite_map_.end()) {
        composite = found->second;
    } else {
        const std::string hashed = compact_component_name(signature);
        std::string name = hashed;
        // Taken names get a counter: X, then X_1, then X_2.
        for (uint64_t k = 1; used_names_.count(name); k++) name = hashed + "_" + std::to_string(k);
        used_names_.insert(name);
        composite = std::make_shared<Component>(name, technology_);
        for (const CompositeEntry& entry : entries) {
            const IntPoint offset{entry.origin.x - base.x, entry.origin.y - base.y};
            const GeometryDescription& description = groups_[entry.group].geometry;
            // Shapes are placed at their offset from the base, and the reference below adds the
            // base again, which restores their original positions.
            std::shared_ptr<Structure> structure = make_group_structure(description, offset, true);
            if (!structure) return false;
            composite->structures[description.layer].add_object(std::move(structure));
        }
        // The signature is moved away here, after its last use.
        composite_map_.emplace(std::move(signature), composite);
        composites_.emplace_back(name, composite);
    }
    cells_[cell].component->references.push_back(std::make_shared<Reference>(
        composite, base, 0.0, 1.0, false, Repetition{shape.columns, shape.rows, {shape.step_x, shape.step_y}}));
    return true;
}

bool CompactLumoBuilder::finish_compaction(const std::vector<bool>& selected_cells) {
    // Once a spill file exists the groups hold no origins in memory, so the whole job goes to the
    // spilled variant.
    if (spill_file_) return finish_spilled_compaction(selected_cells);
    for (uint64_t cell = 0; cell < cells_.size(); cell++) {
        if (!selected_cells[cell]) continue;
        // A fresh map per cell keeps the lattices of different cells apart.
        ShapeMap shapes;
        for (const uint64_t group : cells_[cell].group_list) {
            OriginGroup& g = groups_[group];
            std::shared_ptr<Component> target;
            if (g.kind == OriginGroupKind::Reference) {
                target = find_cell_component(g.name, selected_cells);
                // Without a component to point at, the references of this group are dropped and no
                // error is raised.
                if (!target) {
                    std::vector<IntPoint>().swap(g.origins);
                    continue;
                }
                // Scaling overwrites the recorded origins, so this may run only once per group;
                // they are released at the end of the pass.
                for (IntPoint& p : g.origins)
                    if (!scale_coordinate(p.x, "GDSII SREF coordinate", p.x) ||
                        !scale_coordinate(p.y, "GDSII SREF coordinate", p.y))
                        return false;
            }
            // Both passes share these flags, and an origin left unmarked after them is placed
            // singly. Of 10 origins with 8 covered, 2 become leftovers.
            std::vector<bool> covered(g.origins.size(), false);
            std::vector<Lattice> lattices;
            if (g.origins.size() >= 4) {
                find_lattices(g.origins, LatticePass::Row, covered, lattices);
                find_lattices(g.origins, LatticePass::Column, covered, lattices);
            }
            for (const Lattice& lattice : lattices)
                if (!place_lattice(group, target, lattice, shapes)) return false;
            for (std::size_t k = 0; k < g.origins.size(); k++)
                if (!covered[k] && !place_leftover(group, target, g.origins[k])) return false;
            std::vector<IntPoint>().swap(g.origins);
        }
        // Lattices still waiting in the map would be lost when it goes out of scope.
        if (!flush_shapes(cell, shapes)) return false;
    }
    return true;
}

bool CompactLumoBuilder::finish_spilled_compaction(const std::vector<bool>& selected_cells) {
    // Records written in the sort's order (one lattice read row by row, for example) are read as they are.
    if (!flush_spill()) return false;
    std::vector<SpillRecord>().swap(spill_block_);
    // Merged groups rule out reading the file as it is: records written as group 7 but standing
    // for group 3 would come after those of groups 4 to 6.
    bool in_sort_order = spill_in_order_;
    for (uint64_t group = 0; in_sort_order && group < group_alias_.size(); group++)
        in_sort_order = group_alias_[group] == group;
    SpillHandle sorted;
    if (in_sort_order) {
        if (!rewind_file(spill_file_)) {
            error_.set_error("unable to rewind compact spill file");
            return false;
        }
        sorted.file = spill_file_;
    } else {
        sorted.file =
            sort_spill_records(spill_file_, spill_count_, group_alias_, error_, "compact spill sort", temp_dir_);
        close_spill_file(spill_file_);
    }
    // The handle owns the file now, or the old one has been closed after sorting, so the member
    // must not keep the pointer.
    spill_file_ = nullptr;
    if (!sorted.file) return false;
    // One reader runs through the file for the whole loop. This works because groups are visited
    // by rising index and each takes exactly origin_counts_ records.
    RecordReader<SpillRecord> records(sorted.file, spill_count_);
    ShapeMap shapes;
    int64_t current_cell = -1;
    for (uint64_t u = 0; u < groups_.size(); u++) {
        const uint64_t n = origin_counts_[u];
        if (n == 0) continue;
        const OriginGroup& g = groups_[u];
        const bool reference = g.kind == OriginGroupKind::Reference;
        std::shared_ptr<Component> target;
        bool built = g.cell < cells_.size() && selected_cells[g.cell];
        if (built && reference) built = (target = find_cell_component(g.name, selected_cells)) != nullptr;
        if (!built) {
            // Records of a group that is not built still have to be read past, or the next group
            // would start in the middle of them.
            SpillRecord record;
            for (uint64_t k = 0; k < n; k++)
                if (!records.next(record) || alias_of(record.group) != u) {
                    error_.set_error("invalid compact spill group ordering");
                    return false;
                }
            continue;
        }
        // Waiting lattices belong to the previous cell and are flushed before the cell changes. A
        // cell whose groups are not consecutive is flushed more than once.
        if (current_cell != int64_t(g.cell)) {
            if (current_cell >= 0 && !flush_shapes(uint64_t(current_cell), shapes)) return false;
            current_cell = int64_t(g.cell);
        }
        // The group's records follow one another in row order (by y, then x; scaling keeps the order).
        GroupOrigins origins(*this, records, group_alias_, u, reference, error_);
        // Too few origins for a lattice, so they are placed singly as they are read, without going
        // through the two passes.
        if (n < 4) {
            IntPoint p;
            for (uint64_t k = 0; k < n; k++)
                if (!origins.next(p) || !place_leftover(u, target, p)) return false;
            continue;
        }
        const LatticeCallback callback = [&](const Lattice& lattice) {
            return place_lattice(u, target, lattice, shapes);
        };
        std::FILE* row_left = nullptr;
        uint64_t row_count = 0;
        if (!find_ordered_lattices(origins, n, LatticePass::Row, callback, error_, temp_dir_, row_left, row_count))
            return false;
        // Taking ownership at once means that the returns below also close the file.
        SpillHandle row_leftovers(row_left);
        std::FILE* column_left = nullptr;
        uint64_t column_count = 0;
        // The column pass sees just what the row pass left over, and what it leaves in turn is
        // placed singly.
        if (!find_spilled_lattices(row_leftovers.file, row_count, LatticePass::Column, false, callback, error_,
                                   temp_dir_, column_left, column_count))
            return false;
        SpillHandle leftovers(column_left);
        RecordReader<OriginRecord> reader(leftovers.file, column_count);
        OriginRecord o;
        for (uint64_t k = 0; k < column_count; k++) {
            if (!reader.next(o)) {
                error_.set_error("unable to read compact leftovers");
                return false;
            }
            if (!place_leftover(u, target, {o.x, o.y})) return false;
        }
    }
    // The last cell has no successor to trigger its flush. A value of -1 means that no group was
    // built.
    return current_cell < 0 || flush_shapes(uint64_t(current_cell), shapes);
}

}  // namespace lumo::layout
