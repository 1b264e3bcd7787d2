#pragma once

// Reader of native stream files of format versions 1 to 6 (read only). Only the 26-byte header is shared
// with the current format: integers use 7-bit groups (least significant first, unsigned values stored
// doubled), records carry no Properties reference in their head, and objects are found through a
// component table and a technology table at the trailer offset. Records are numbered by their own type
// numbers (Lmx6Type), not by ObjectTypeId.

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/byte_cursor.h"
#include "base/codec.h"
#include "base/config_settings.h"
#include "storage/lmx_stream.h"
#include "technology/medium.h"
#include "technology/technology.h"

namespace lumo {

class Circle;
class ConstructiveSolid;
class Expression;
class Extruded;
class Label;
class MaskSpec;
class Model;
class ParametricData;
class Path;
class PathInterpolator;
class PathSection;
class PoleResidueMatrix;
class Polygon;
class Polyhedron;
class Port;
class Port3D;
class PortMode;
class Reference;
class SMatrix;
class Structure;
class Structure3D;
class Terminal;
class TimeDomainModel;
class UpdateKwargs;
struct VirtualConnection;

// Record type numbers of version-6 files.
enum class Lmx6Type : uint8_t {
    Model = 1,
    Medium = 2,
    Technology = 3,
    LayerSpec = 4,
    ExtrusionSpec = 5,
    MaskSpec = 6,
    PortSpec = 7,
    Structure = 8,
    Structure3D = 9,
    Port = 10,
    Port3D = 11,
    Label = 12,
    Component = 13,
    Reference = 14,
    SMatrix = 15,
    PoleResidueMatrix = 16,
    ElectricalSpec = 17,
    Terminal = 18,
    TimeDomainModel = 19,
};

// Records, operands and values read inside one another nest at most this deep.
constexpr unsigned LMX6_MAX_NESTING = 1000;

// Bytes of a file held in the read buffer at most (smaller files are held whole: references jump back and
// forth through a file, and every jump out of a window would fill it again).
constexpr uint64_t LMX6_MAX_BUFFER = uint64_t(1) << 28;

// Values that the time-domain models of one stream may hold together, with the residues of the matrices they
// are built over (each model copies them): a small record can build a large model over a shared matrix.
constexpr uint64_t LMX6_MAX_MODEL_VALUES = uint64_t(1) << 24;

// Records skipped because they are marked absent that are named in warnings, per stream.
constexpr unsigned LMX6_MAX_ABSENT_WARNINGS = 16;

constexpr const char* LMX6_TOO_DEEP = "Object nesting too deep: invalid or corrupted file.";
constexpr const char* LMX6_INPUT_ERROR = "File input error.";
constexpr const char* LMX6_INVALID_VALUE = "Invalid value in record: invalid or corrupted file.";
constexpr const char* LMX6_TOO_MANY_MODEL_VALUES = "Time-domain models too large: invalid or corrupted file.";

// One object of the file: listed in a file table or reached by a reference. Kept small: a file can
// reach as many offsets as it has bytes.
struct Lmx6FileEntry {
    enum class State : uint8_t { Unread, Reading, Loaded, Failed };

    // 1 + the position of the object once read in the table's list of objects (its kind is told by
    // `type`), 0 before.
    uint64_t object = 0;
    // Type number: 13 or 3 for entries of the file tables, else 0 until a reference reads the record.
    uint8_t type = 0;
    bool is_explicit = false;
    State state = State::Unread;
    // Position of the first listing in the stream's component or technology table.
    uint32_t listing = 0;
};

// The entries of a stream by offset: open addressing in one array (a file of many small records reaches
// one entry per record, and a node per entry costs more than reading the record). Offsets are below 2^63
// (integers of the file are stored doubled), so offset + 1 never wraps to the free key 0. An entry's address
// holds until the next insertion.
//
// Two placements. In offset order (after order_by, for the offsets of one file): an entry's home slot grows
// with its offset, the array holds the entries sorted and a look-up stops at the first larger key, so the
// records of a file read front to back fall on neighbouring slots (a spread placement costs a cache and a
// translation miss per record). Every entry stays within ORDER_REACH slots of its home, so each look-up and
// insertion stays short; an insertion that cannot keep that (a run of offsets too dense for the array)
// turns the table to the spread placement for good: multiply-shift hashing with a multiplier that differs
// per table, so a file cannot choose offsets that all land on one run of slots.
//
// The objects read are held in a list in the order read: slots stay small and plain, and releasing the
// objects walks them in the order they were made.
class Lmx6FileTable {
public:
    Lmx6FileTable();
    ~Lmx6FileTable() { release_objects(); }
    Lmx6FileTable(const Lmx6FileTable&) = delete;
    Lmx6FileTable& operator=(const Lmx6FileTable&) = delete;

    // Places the entries of an empty table in offset order, offsets below `span` spread over the array
    // (with room for one entry per 128 bytes of it to begin with); larger ones share the last home.
    void order_by(uint64_t span);
    // Whether entries are placed in offset order.
    bool ordered() const { return ordered_; }

    // The entry of `offset`, or null.
    Lmx6FileEntry* find(uint64_t offset) {
        if (!slots_) return nullptr;
        const uint64_t key = offset + 1;
        std::size_t i = home(key);
        if (ordered_) {
            // The last slot stays free, so the walk ends.
            while (slots_[i].key != FREE && slots_[i].key < key) i++;
            return slots_[i].key == key ? &slots_[i].entry : nullptr;
        }
        for (;; i = (i + 1) & mask_) {
            if (slots_[i].key == key) return &slots_[i].entry;
            if (slots_[i].key == FREE) return nullptr;
        }
    }
    // Brings the slot where the look-up of `offset` starts into the cache.
    void prefetch(uint64_t offset) const {
        if (slots_) __builtin_prefetch(&slots_[home(offset + 1)]);
    }
    // The entry of `offset`, added (default) when missing.
    Lmx6FileEntry& operator[](uint64_t offset) { return insert(offset, Lmx6FileEntry{}); }
    // A default entry for `offset`, which has none.
    Lmx6FileEntry& add(uint64_t offset) { return add(offset, Lmx6FileEntry{}); }
    // The object of an entry (empty before one is set).
    const std::shared_ptr<void>& object(const Lmx6FileEntry& entry) const {
        static const std::shared_ptr<void> none;
        return entry.object == 0 ? none : objects_[entry.object - 1];
    }
    void set_object(Lmx6FileEntry& entry, std::shared_ptr<void> object) {
        if (entry.object != 0) {
            objects_[entry.object - 1] = std::move(object);
            return;
        }
        objects_.push_back(std::move(object));
        entry.object = objects_.size();
    }
    // Adds `entry` when `offset` has none yet.
    void try_emplace(uint64_t offset, const Lmx6FileEntry& entry) { insert(offset, entry); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Drops the entries and objects; the placement starts over as order_by left it.
    void clear() {
        slots_.reset();
        capacity_ = 0;
        release_objects();
        size_ = 0;
        moved_ = 0;
        mask_ = 0;
        shift_ = 64;
        ordered_ = span_ != 0;
        multiplier_ = ordered_ ? ~uint64_t(0) / span_ : spread_multiplier_;
    }

    // Slots an entry placed in offset order lies beyond its home at most.
    static constexpr std::size_t ORDER_REACH = 128;

private:
    // Slots are keyed by offset + 1, so a slot of zero bytes is free and a new array is zeroed memory.
    static constexpr uint64_t FREE = 0;
    // Slots past the home range (entries in offset order do not wrap around): an entry lies at most
    // ORDER_REACH beyond its home, and the last slot stays free.
    static constexpr std::size_t ORDER_TAIL = ORDER_REACH + 1;
    struct Slot {
        uint64_t key;
        Lmx6FileEntry entry;
    };
    struct FreeSlots {
        void operator()(Slot* slots) const { std::free(slots); }
    };
    using Slots = std::unique_ptr<Slot[], FreeSlots>;

    // Multiply-shift: the top bits of the product index the slots. In offset order the multiplier is
    // (2^64 - 1) / span and keys are capped at span, so the product does not wrap and grows with the key.
    std::size_t home(uint64_t key) const {
        if (ordered_ && key > span_) key = span_;
        return std::size_t((key * multiplier_) >> shift_);
    }
    Lmx6FileEntry& insert(uint64_t offset, const Lmx6FileEntry& entry);
    Lmx6FileEntry& add(uint64_t offset, const Lmx6FileEntry& entry);
    // A zeroed array of `capacity` home slots (and the tail).
    static Slots allocate(std::size_t capacity);
    void set_capacity(std::size_t capacity);
    // The slot for a new `key` in offset order, the entries after it moved up one place; null (nothing
    // changed) when an entry would end up more than ORDER_REACH beyond its home.
    Slot* place_in_order(uint64_t key);
    // Moves the entries of `from` (`count` slots) into a fresh array of `capacity` home slots; false, the
    // table unchanged, when offset order cannot keep them within reach.
    bool rehash(const Slot* from, std::size_t count, std::size_t capacity);
    // Turns the table to the spread placement with `capacity` home slots.
    void spread(std::size_t capacity);
    // Drops the objects in the order read, fetching the counts of those a few places ahead.
    void release_objects();

    Slots slots_;
    std::size_t capacity_ = 0;
    std::vector<std::shared_ptr<void>> objects_;
    std::size_t size_ = 0;
    std::size_t mask_ = 0;
    uint64_t multiplier_;
    uint64_t spread_multiplier_;
    unsigned shift_ = 64;
    bool ordered_ = false;
    // Offsets below span_ are placed in order, keys capped at span_ (0: spread placement from the start).
    uint64_t span_ = 0;
    // Home slots of the first array in offset order.
    std::size_t first_capacity_ = 64;
    // Entries moved up by insertions in offset order; past a few moves per entry (runs inserted from their
    // end, each insertion moving the whole run) the table turns to the spread placement.
    std::size_t moved_ = 0;
};

// Whether the processor extracts bit fields in one instruction (BMI2, with the bit operations of BMI1), which
// point lists are decoded with.
bool lmx6_bit_extraction_available();

class Lmx6Stream : public AbstractLmxStream {
public:
    // Grid and tolerance from the file; the rest stays default.
    ConfigSettings config;
    // Point lists decoded by bit extraction where the processor has it; off, by shifts and masks (the same points).
    bool bit_extraction = lmx6_bit_extraction_available();
    Lmx6FileTable objects;
    // The file tables in stored order: (name, offset) and ((name, version), offset).
    std::vector<std::pair<std::string, uint64_t>> component_index;
    std::vector<std::pair<std::pair<std::string, std::string>, uint64_t>> technology_index;
    // The errors of records that failed, reported again on later references.
    std::unordered_map<uint64_t, std::string> failures;
    // Virtual connections stored with each reference read (references stay cached by the stream); the
    // components listing a reference take them over.
    std::unordered_map<const Reference*, std::vector<VirtualConnection>> reference_connections;
    // Values taken by the time-domain models read so far (see LMX6_MAX_MODEL_VALUES).
    uint64_t model_values = 0;

    // Reads a source (a file, memory): header, grid, tolerance and the file tables. Problems go to `error`;
    // the stream exists in any case and then lists nothing.
    Lmx6Stream(std::shared_ptr<ByteSource> bytes, ErrorHandler& error);
    ~Lmx6Stream() override;

    std::string str(bool repr) const override;

    // Marks the stream closed ("File I/O error." when the input has failed); loads still work afterwards.
    void close(ErrorHandler& error) override;

    std::set<std::string> components_by_name(bool only_explicit, ErrorHandler& error) override;
    std::set<std::pair<std::string, std::string>> technologies_by_name(bool only_explicit,
                                                                       ErrorHandler& error) override;
    std::vector<std::shared_ptr<Component>> load_components(bool only_explicit, ErrorHandler& error) override;
    std::vector<std::shared_ptr<Component>> load_component(const std::string& name, ErrorHandler& error) override;
    std::vector<std::shared_ptr<Technology>> load_technologies(bool only_explicit, ErrorHandler& error) override;
    std::vector<std::shared_ptr<Technology>> load_technology(const std::string& name, const std::string& version,
                                                             ErrorHandler& error) override;

    // The object recorded at `offset` (read once and then shared), expected to be of `type`. Empty when
    // the record is marked absent (no error, see last_absent) or cannot be read (error reported; a script
    // failure passed on as itself and not kept). The input position is kept.
    std::shared_ptr<void> read_object(Lmx6Type type, uint64_t offset, ErrorHandler& error);
    // A reference at the current position (an unsigned offset) resolved with read_object; the offset read
    // goes to `offset` when asked.
    std::shared_ptr<void> read_reference(Lmx6Type type, ErrorHandler& error, uint64_t* offset = nullptr);
    template <class T>
    std::shared_ptr<T> read(Lmx6Type type, ErrorHandler& error) {
        return std::static_pointer_cast<T>(read_reference(type, error));
    }
    template <class T>
    std::shared_ptr<T> read_at(Lmx6Type type, uint64_t offset, ErrorHandler& error) {
        return std::static_pointer_cast<T>(read_object(type, offset, error));
    }
    // Called by a record reader whose record says it holds no object; read_object then reports it as
    // absent (empty without an error, not cached: reading it again takes two bytes).
    void mark_absent() { absent_ = true; }
    // Whether the last read_object met a record marked absent.
    bool last_absent() const { return last_absent_; }
    // Warns "Object at 0x<offset> is marked absent and was skipped." for the first LMX6_MAX_ABSENT_WARNINGS
    // skipped records of the stream (each warning is a separate message, so a file must not choose their
    // number).
    void warn_absent(uint64_t offset, ErrorHandler& error);

    // Nesting of records, operands and values: false (with LMX6_TOO_DEEP reported) past the limit;
    // every successful enter is paired with a leave.
    bool enter(ErrorHandler& error);
    // The same without a report (false past the limit).
    bool try_enter() {
        if (nesting_ >= LMX6_MAX_NESTING) return false;
        nesting_++;
        return true;
    }
    void leave() { nesting_--; }
    unsigned nesting() const { return nesting_; }

    // Primitives on the input (a read past the end fails it and gives 0 or empty values).
    ByteCursor& input() { return *cursor_; }
    bool input_ok() const { return cursor_ && cursor_->ok(); }
    uint8_t read_byte() { return cursor_->byte(); }
    bool read_flag() { return cursor_->byte() != 0; }
    uint64_t read_varint() {
        uint64_t code;
        return buffered_code(code) ? code / 2 : static_cast<uint64_t>(read_lmx6_varint(*cursor_));
    }
    int64_t read_svarint() {
        uint64_t code;
        return buffered_code(code) ? signed_from_code(code) : read_lmx6_svarint(*cursor_);
    }
    uint32_t read_varint32() { return static_cast<uint32_t>(read_varint()); }
    double read_double();
    std::string read_string();
    // `length` raw bytes; fails the input (empty result) when fewer remain.
    std::string read_raw(uint64_t length);
    IntPoint read_vector2();
    Layer read_layer();
    std::vector<IntPoint> read_points();
    // The same points snapped to `grid` with repeated vertices dropped (consecutive ones and a closing
    // one equal to the first), as a polygon keeps its rings.
    std::vector<IntPoint> read_ring(int64_t grid);
    // A count of items that each take at least `item_bytes` bytes; a count the remaining bytes cannot
    // hold fails the input and gives 0, so no count from the file sizes anything unchecked.
    uint64_t read_count(unsigned item_bytes);

private:
    // A code of at most nine 7-bit groups decoded from the buffer in place (coordinates, counts, offsets);
    // false, nothing consumed, when it is not all buffered or longer.
    // With `consume` false the input does not move.
    bool buffered_code(uint64_t& code, bool consume = true) {
        const std::span<const uint8_t> bytes = cursor_->buffered();
        const std::size_t n = bytes.size() < 9 ? bytes.size() : 9;
        code = 0;
        for (std::size_t i = 0; i < n; i++) {
            code |= static_cast<uint64_t>(bytes[i] & 0x7F) << (7 * i);
            if (!(bytes[i] & 0x80)) {
                if (consume) (void)cursor_->take(i + 1);
                return true;
            }
        }
        return false;
    }

    template <bool Ring>
    std::vector<IntPoint> read_point_list(int64_t grid);
    // The ring snapping of the last grid asked for (built once: its set-up divides).
    std::shared_ptr<const void> ring_snap_;
    int64_t ring_snap_grid_ = 0;
    void read_header(ErrorHandler& error);
    // The record body of one type, the input positioned after its type byte.
    std::shared_ptr<void> read_record(Lmx6Type type, ErrorHandler& error);

    std::shared_ptr<ByteSource> source_;
    // The whole file when it is held in memory (the cursor reads it).
    std::unique_ptr<uint8_t[]> bytes_;
    std::unique_ptr<ByteCursor> cursor_;
    unsigned nesting_ = 0;
    bool absent_ = false;
    bool last_absent_ = false;
    unsigned absent_warnings_ = 0;
};

// The object of a record read as `type` as its core base; empty for kinds that are not core objects.
std::shared_ptr<BaseType> lmx6_base_object(Lmx6Type type, const std::shared_ptr<void>& object);

// Record readers, called by Lmx6Stream::read_object with the input after the record's type byte. Each
// returns a new object, or empty when it cannot be read.
std::shared_ptr<Medium> read_lmx6_medium(Lmx6Stream& stream, ErrorHandler& error);
std::shared_ptr<Technology> read_lmx6_technology(Lmx6Stream& stream, ErrorHandler& error);
std::shared_ptr<LayerSpec> read_lmx6_layer_spec(Lmx6Stream& stream, ErrorHandler& error);
std::shared_ptr<ExtrusionSpec> read_lmx6_extrusion_spec(Lmx6Stream& stream, ErrorHandler& error);
std::shared_ptr<PortSpec> read_lmx6_port_spec(Lmx6Stream& stream, ErrorHandler& error);
// The body of a mask specification (operands nested in it); the bounds after a reported error.
MaskSpec read_lmx6_mask_spec(Lmx6Stream& stream, ErrorHandler& error);
std::shared_ptr<Structure> read_lmx6_structure(Lmx6Stream& stream, ErrorHandler& error);
std::shared_ptr<Label> read_lmx6_label(Lmx6Stream& stream, ErrorHandler& error);
std::shared_ptr<Port> read_lmx6_port(Lmx6Stream& stream, ErrorHandler& error);
std::shared_ptr<Port3D> read_lmx6_port3d(Lmx6Stream& stream, ErrorHandler& error);
std::shared_ptr<Terminal> read_lmx6_terminal(Lmx6Stream& stream, ErrorHandler& error);
std::shared_ptr<Component> read_lmx6_component(Lmx6Stream& stream, ErrorHandler& error);
std::shared_ptr<Reference> read_lmx6_reference(Lmx6Stream& stream, ErrorHandler& error);
std::shared_ptr<SMatrix> read_lmx6_s_matrix(Lmx6Stream& stream, ErrorHandler& error);
std::shared_ptr<Structure3D> read_lmx6_structure3d(Lmx6Stream& stream, ErrorHandler& error);
std::shared_ptr<PoleResidueMatrix> read_lmx6_pole_residue_matrix(Lmx6Stream& stream, ErrorHandler& error);
std::shared_ptr<TimeDomainModel> read_lmx6_time_domain_model(Lmx6Stream& stream, ErrorHandler& error);

// Bodies inside those records. Values no object can take (NaN, infinities, coordinates beyond the
// 64-bit range, sections evaluated beyond the outline bound) report LMX6_INVALID_VALUE.
std::shared_ptr<Circle> read_lmx6_circle(Lmx6Stream& stream, ErrorHandler& error);
// Empty without an error when the polygon is marked absent.
std::shared_ptr<Polygon> read_lmx6_polygon(Lmx6Stream& stream, ErrorHandler& error);
std::shared_ptr<Path> read_lmx6_path(Lmx6Stream& stream, ErrorHandler& error);
std::shared_ptr<PathInterpolator> read_lmx6_path_interpolator(Lmx6Stream& stream, ErrorHandler& error);
std::shared_ptr<PathSection> read_lmx6_path_section(Lmx6Stream& stream, ErrorHandler& error);
std::shared_ptr<PortMode> read_lmx6_port_mode(Lmx6Stream& stream, ErrorHandler& error);
// Solid bodies with the medium of the record's head; the polyhedron and the constructive solid are empty
// without an error when marked absent.
std::shared_ptr<Polyhedron> read_lmx6_polyhedron(Lmx6Stream& stream, std::shared_ptr<Medium> medium,
                                                 ErrorHandler& error);
std::shared_ptr<Extruded> read_lmx6_extruded(Lmx6Stream& stream, std::shared_ptr<Medium> medium, ErrorHandler& error);
std::shared_ptr<ConstructiveSolid> read_lmx6_constructive_solid(Lmx6Stream& stream, std::shared_ptr<Medium> medium,
                                                                ErrorHandler& error);
// Port entries of S matrices and pole-residue matrices, planar then 3D: a name, a presence flag and the
// port's reference when present (a name without a port otherwise). The first entry of a name wins, and a
// name is a planar port or a 3D port, not both. False when a present port cannot be read.
bool read_lmx6_port_maps(Lmx6Stream& stream, std::map<std::string, std::shared_ptr<Port>>& ports,
                         std::map<std::string, std::shared_ptr<Port3D>>& ports3d, ErrorHandler& error);

// Blocks embedded in records.
// Properties block: installs the entries into the object (resets its Properties when there are none).
void read_lmx6_properties(BaseType& object, Lmx6Stream& stream);
// Expression block, compiled (a compile error is reported and the expression still returned).
std::shared_ptr<Expression> read_lmx6_expression(Lmx6Stream& stream, ErrorHandler& error);
// Media block; false when a present medium reference gives no medium.
bool read_lmx6_media(Lmx6Stream& stream, Media& media, ErrorHandler& error);
std::set<LayerConnection> read_lmx6_layer_connections(Lmx6Stream& stream);

}  // namespace lumo
