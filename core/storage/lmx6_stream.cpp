#include "storage/lmx6_stream.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <new>
#include <sstream>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define LUMORA_LMX6_BIT_EXTRACTION 1
#else
#define LUMORA_LMX6_BIT_EXTRACTION 0
#endif

#include "base/parametric_data.h"
#include "base/properties.h"
#include "base/script_hooks.h"
#include "base/units.h"
#include "design/component.h"
#include "circuit/s_matrix.h"
#include "design/model.h"
#include "design/port.h"
#include "design/port3d.h"
#include "design/reference.h"
#include "design/terminal.h"
#include "fitting/pole_residue_matrix.h"
#include "geometry/label.h"
#include "geometry/structure.h"
#include "solid/structure3d.h"
#include "storage/lmx_header.h"
#include "technology/extrusion_spec.h"
#include "technology/layer_spec.h"
#include "technology/mask_spec.h"
#include "technology/port_spec.h"
#include "timedomain/time_domain_model.h"

namespace lumo {

namespace {

constexpr uint8_t LMX6_TYPE_COUNT = 19;
// The tolerance a file gives when it stores none that can be used (database units).
constexpr int64_t LMX6_DEFAULT_TOLERANCE = 500;

const char* refused_version(uint16_t version) {
    return version > 6 ? "This lmx file is not supported by the LMX6 reader." : nullptr;
}

std::string hex_text(uint64_t value) {
    std::ostringstream s;
    s << std::hex << value;
    return s.str();
}

// Built by appending: GCC 12 reports false overlaps in "text" + temporary at -O3.
std::string at_offset(uint64_t offset) {
    std::string text = "Object at 0x";
    text += hex_text(offset);
    return text;
}

std::shared_ptr<Model> read_model_record(Lmx6Stream& stream, ErrorHandler& error) {
    if (stream.read_flag()) {
        stream.mark_absent();
        return nullptr;
    }
    const ScriptHooks& hooks = script_hooks();
    if (!hooks.lmx6_model_class) {
        error.set_error("Unrecognized object type: invalid or corrupted file.");
        return nullptr;
    }
    std::shared_ptr<Model> model = hooks.lmx6_model_class(stream, error);
    if (!model) return nullptr;
    if (hooks.lmx6_parametric_data) model->parametric_data = hooks.lmx6_parametric_data(stream, error);
    read_lmx6_properties(*model, stream);
    return model;
}

std::shared_ptr<MaskSpec> read_mask_spec_record(Lmx6Stream& stream, ErrorHandler& error) {
    auto mask = std::make_shared<MaskSpec>(read_lmx6_mask_spec(stream, error));
    read_lmx6_properties(*mask, stream);
    return mask;
}

std::shared_ptr<ElectricalSpec> read_electrical_spec_record(Lmx6Stream& stream) {
    auto spec = make_electrical_spec();
    spec->voltage_path = stream.read_points();
    spec->current_path = stream.read_points();
    return spec;
}

}  // namespace

Lmx6FileTable::Lmx6FileTable() {
    // An odd multiplier mixed (splitmix64) from the clock and the table's address.
    uint64_t z = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                 uint64_t(reinterpret_cast<std::uintptr_t>(this));
    z += 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    spread_multiplier_ = (z ^ (z >> 31)) | 1;
    multiplier_ = spread_multiplier_;
}

void Lmx6FileTable::order_by(uint64_t span) {
    if (!empty() || span == 0) return;
    span_ = span;
    // One slot per 128 bytes, between 64 and 2^20 slots.
    first_capacity_ = 64;
    while (first_capacity_ < (std::size_t(1) << 20) && first_capacity_ < span / 128) first_capacity_ *= 2;
    clear();
}

Lmx6FileTable::Slots Lmx6FileTable::allocate(std::size_t capacity) {
    Slots slots(static_cast<Slot*>(std::calloc(capacity + ORDER_TAIL, sizeof(Slot))));
    if (!slots) throw std::bad_alloc();
    return slots;
}

void Lmx6FileTable::set_capacity(std::size_t capacity) {
    capacity_ = capacity;
    mask_ = capacity - 1;
    shift_ = 64 - unsigned(std::countr_zero(capacity));
}

Lmx6FileTable::Slot* Lmx6FileTable::place_in_order(uint64_t key) {
    const std::size_t start = home(key);
    std::size_t i = start;
    while (slots_[i].key != FREE && slots_[i].key < key) i++;
    if (i - start > ORDER_REACH) return nullptr;
    // The run from i up moves one place: each of its entries must stay within reach, and the last slot free.
    std::size_t end = i;
    while (slots_[end].key != FREE) {
        if (end - i >= ORDER_REACH || end + 1 - home(slots_[end].key) > ORDER_REACH) return nullptr;
        end++;
    }
    if (end + 1 >= capacity_ + ORDER_TAIL) return nullptr;
    moved_ += end - i;
    std::memmove(&slots_[i + 1], &slots_[i], (end - i) * sizeof(Slot));
    slots_[i] = Slot{key, {}};
    return &slots_[i];
}

bool Lmx6FileTable::rehash(const Slot* from, std::size_t count, std::size_t capacity) {
    Slots old = std::move(slots_);
    const std::size_t old_capacity = capacity_;
    slots_ = allocate(capacity);
    set_capacity(capacity);
    // In offset order the entries come sorted, and each goes to its home or just after the one before.
    // Spread, a doubled array puts a key at twice its old home or one more, so both arrays are walked in order.
    std::size_t next = 0;
    for (std::size_t k = 0; k < count; k++) {
        const Slot& slot = from[k];
        if (slot.key == FREE) continue;
        std::size_t i = home(slot.key);
        if (ordered_) {
            i = std::max(i, next);
            if (i - home(slot.key) > ORDER_REACH || i + 1 >= capacity + ORDER_TAIL) {
                slots_ = std::move(old);
                set_capacity(old_capacity);
                return false;
            }
            next = i + 1;
        } else {
            while (slots_[i].key != FREE) i = (i + 1) & mask_;
        }
        slots_[i] = slot;
    }
    return true;
}

void Lmx6FileTable::spread(std::size_t capacity) {
    ordered_ = false;
    multiplier_ = spread_multiplier_;
    rehash(slots_.get(), capacity_ + ORDER_TAIL, capacity);
}

Lmx6FileEntry& Lmx6FileTable::insert(uint64_t offset, const Lmx6FileEntry& entry) {
    // An existing entry never moves: callers keep pointers to entries across look-ups.
    if (Lmx6FileEntry* found = find(offset)) return *found;
    return add(offset, entry);
}

Lmx6FileEntry& Lmx6FileTable::add(uint64_t offset, const Lmx6FileEntry& entry) {
    // At most half full: probes stay short.
    if (!slots_) {
        slots_ = allocate(ordered_ ? first_capacity_ : 64);
        set_capacity(ordered_ ? first_capacity_ : 64);
    } else if (2 * (size_ + 1) > capacity_) {
        if (!rehash(slots_.get(), capacity_ + ORDER_TAIL, 2 * capacity_)) spread(2 * capacity_);
    }
    const uint64_t key = offset + 1;
    if (ordered_ && moved_ > 8 * (size_ + ORDER_REACH)) spread(capacity_);
    if (ordered_) {
        // A run too dense for the array: more slots while the table is not too empty for them (so the
        // doublings cost in all a few passes over the entries), else the spread placement.
        Slot* slot = place_in_order(key);
        if (!slot && capacity_ < 8 * (size_ + 1) && rehash(slots_.get(), capacity_ + ORDER_TAIL, 2 * capacity_))
            slot = place_in_order(key);
        if (slot) {
            slot->entry = entry;
            size_++;
            return slot->entry;
        }
        spread(capacity_);
    }
    std::size_t i = home(key);
    while (slots_[i].key != FREE) i = (i + 1) & mask_;
    slots_[i].key = key;
    slots_[i].entry = entry;
    size_++;
    return slots_[i].entry;
}

void Lmx6FileTable::release_objects() {
    // An object made by make_shared has its counts just before it.
    constexpr std::size_t ahead = 8;
    const std::size_t n = objects_.size();
    for (std::size_t k = 0; k < n; k++) {
        if (k + ahead < n) {
            if (const void* next = objects_[k + ahead].get())
                __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(next) - 8), 1);
        }
        objects_[k].reset();
    }
    objects_.clear();
}

Lmx6Stream::Lmx6Stream(std::shared_ptr<ByteSource> bytes, ErrorHandler& error)
    : AbstractLmxStream(Read), source_(std::move(bytes)) {
    version = 0;
    // References jump back and forth through the file: the bytes are held whole (up to a bound) and read
    // once instead of once per jump.
    if (source_) {
        const uint64_t size = source_->size();
        if (const auto* memory = dynamic_cast<const MemorySource*>(source_.get())) {
            // Bytes already in memory are read where they are.
            cursor_ = std::make_unique<ByteCursor>(std::string_view(memory->bytes()));
        } else if (size <= LMX6_MAX_BUFFER) {
            // Left uninitialised: the read fills it.
            bytes_ = std::make_unique_for_overwrite<uint8_t[]>(std::size_t(std::max<uint64_t>(size, 1)));
            uint64_t filled = 0;
            while (filled < size) {
                const std::size_t n = source_->read_at(filled, bytes_.get() + filled, std::size_t(size - filled));
                if (n == 0) break;
                filled += n;
            }
            if (filled == size)
                cursor_ = std::make_unique<ByteCursor>(std::span<const uint8_t>(bytes_.get(), std::size_t(size)));
            else
                bytes_.reset();
        }
        // Larger files, or a source that gave fewer bytes than it holds: read in windows.
        if (!cursor_)
            cursor_ = std::make_unique<ByteCursor>(
                *source_, std::size_t(std::clamp<uint64_t>(size, 1 << 16, LMX6_MAX_BUFFER)));
    }
    read_header(error);
}

Lmx6Stream::~Lmx6Stream() { closed = true; }

std::string Lmx6Stream::str(bool repr) const {
    if (repr) return "LmxStream(..., 'r')";
    return "LmxStream in read mode";
}

void Lmx6Stream::read_header(ErrorHandler& error) {
    if (!cursor_) return;
    ByteCursor& in = *cursor_;
    const uint64_t length = in.size();
    uint64_t trailer_offset = 0;
    if (!read_lmx_header(in, refused_version, version, trailer_offset, error)) return;
    const int64_t grid = static_cast<int64_t>(read_varint());
    const int64_t tolerance = static_cast<int64_t>(read_varint());
    config.grid = grid <= MINIMAL_GRID ? MINIMAL_GRID : grid;
    // A tolerance of 0 would keep curve sampling from ever finishing; the current format's rule applies.
    config.tolerance = tolerance <= 0 ? LMX6_DEFAULT_TOLERANCE : tolerance;
    if (!in.ok()) {
        error.set_error("Unable to read header from lmx stream.");
        return;
    }

    // Records are mostly read in file order: their entries are placed in that order.
    objects.order_by(length);
    in.seek(trailer_offset);
    // A component entry takes at least three bytes (offset, flag, name length), a technology entry four.
    const uint64_t component_count = read_count(3);
    for (uint64_t i = 0; i < component_count && in.ok(); i++) {
        const uint64_t offset = read_varint();
        const bool is_explicit = read_flag();
        std::string name = read_string();
        if (!in.ok()) break;
        Lmx6FileEntry entry;
        entry.type = uint8_t(Lmx6Type::Component);
        entry.is_explicit = is_explicit;
        entry.listing = uint32_t(component_index.size());
        objects.try_emplace(offset, entry);
        component_index.emplace_back(std::move(name), offset);
    }
    const uint64_t technology_count = read_count(4);
    for (uint64_t i = 0; i < technology_count && in.ok(); i++) {
        const uint64_t offset = read_varint();
        const bool is_explicit = read_flag();
        std::string name = read_string();
        std::string technology_version = read_string();
        if (!in.ok()) break;
        Lmx6FileEntry entry;
        entry.type = uint8_t(Lmx6Type::Technology);
        entry.is_explicit = is_explicit;
        entry.listing = uint32_t(technology_index.size());
        objects.try_emplace(offset, entry);
        technology_index.push_back({{std::move(name), std::move(technology_version)}, offset});
    }
    read_lmx6_properties(*this, *this);
    // A damaged table would otherwise list part of the file without a word.
    if (!in.ok()) {
        objects.clear();
        component_index.clear();
        technology_index.clear();
        properties.reset();
        error.set_error("Unable to read header from lmx stream.");
    }
}

void Lmx6Stream::close(ErrorHandler& error) {
    if (closed) return;
    closed = true;
    if (cursor_ && !cursor_->ok()) error.set_error("File I/O error.");
}

double Lmx6Stream::read_double() { return lumo::read_double(*cursor_); }

std::string Lmx6Stream::read_string() { return read_raw(read_varint32()); }

std::string Lmx6Stream::read_raw(uint64_t length) {
    std::string bytes;
    if (cursor_->ok()) cursor_->append(bytes, length);
    return bytes;
}

IntPoint Lmx6Stream::read_vector2() {
    const int64_t x = read_svarint();
    return {x, read_svarint()};
}

Layer Lmx6Stream::read_layer() {
    Layer layer;
    layer.layer = read_varint32();
    layer.datatype = read_varint32();
    return layer;
}

namespace {

// The groups of the `length` (1 to 8) bytes of a code in `word` (little-endian) packed together.
inline uint64_t pack_groups(uint64_t word, unsigned length) {
    uint64_t x = word & (~uint64_t(0) >> (64 - 8 * length)) & 0x7F7F7F7F7F7F7F7Full;
    x = ((x & 0x7F007F007F007F00ull) >> 1) | (x & 0x007F007F007F007Full);
    x = ((x & 0x3FFF00003FFF0000ull) >> 2) | (x & 0x00003FFF00003FFFull);
    return ((x & 0x0FFFFFFF00000000ull) >> 4) | (x & 0x000000000FFFFFFFull);
}

// The same for codes of 1 to 4 bytes in 32 bits (the masks fit in instructions, no registers held for them).
inline uint32_t pack_groups32(uint32_t word, unsigned length) {
    uint32_t x = word & (~uint32_t(0) >> (32 - 8 * length)) & 0x7F7F7F7Fu;
    x = ((x & 0x7F007F00u) >> 1) | (x & 0x007F007Fu);
    return ((x & 0x3FFF0000u) >> 2) | (x & 0x00003FFFu);
}

// A code of at most nine 7-bit groups at `p` (nine bytes readable), `p` moved past it; false, `p` kept,
// when it is longer.
inline bool decode_code(const uint8_t*& p, uint64_t& code) {
    if constexpr (std::endian::native == std::endian::little) {
        // Codes of up to eight groups without a branch per byte: the first byte with a clear top bit
        // ends the code, and the groups of the bytes before it are packed together.
        uint64_t word;
        std::memcpy(&word, p, 8);
        const uint64_t ends = ~word & 0x8080808080808080ull;
        if (ends) {
            const unsigned length = unsigned(std::countr_zero(ends)) / 8 + 1;
            p += length;
            code = pack_groups(word, length);
            return true;
        }
    }
    uint64_t value = 0;
    for (unsigned i = 0; i < 9; i++) {
        const uint8_t byte = p[i];
        value |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
        if (!(byte & 0x80)) {
            p += i + 1;
            code = value;
            return true;
        }
    }
    return false;
}

// The code of `length` (1 to 8) bytes at `p` (eight bytes readable).
inline uint64_t code_at(const uint8_t* p, unsigned length) {
    if (length <= 4) {
        uint32_t word;
        std::memcpy(&word, p, 4);
        return pack_groups32(word, length);
    }
    uint64_t word;
    std::memcpy(&word, p, 8);
    return pack_groups(word, length);
}

// Codes of 1 to 8 bytes unpacked by shifts and masks (any processor).
struct ShiftedCodes {
    static uint64_t at(const uint8_t* p, unsigned length) { return code_at(p, length); }
};

#if LUMORA_LMX6_BIT_EXTRACTION
// The same by one bit extraction (BMI2; eight bytes readable at `p`). The decoding built on it also clears
// the lowest set bit in one instruction (BMI1): the code ends of a window are taken off that way, one
// after another, so that chain is half as long.
struct ExtractedCodes {
    __attribute__((target("bmi,bmi2"))) static uint64_t at(const uint8_t* p, unsigned length) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        return _pext_u64(word, _bzhi_u64(0x7F7F7F7F7F7F7F7Full, 8 * length));
    }
};
#endif

// The two codes of a point (x and y) at `p` (eighteen bytes readable), each of at most eight groups,
// `p` moved past them; false, `p` kept, when either is longer. Both ends are found from one load, so
// the next point's position does not wait for the first code's length.
template <class Codes>
[[gnu::always_inline]] inline bool decode_pair(const uint8_t*& p, uint64_t& cx, uint64_t& cy) {
#if defined(__SSE2__)
    if constexpr (std::endian::native == std::endian::little) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const unsigned ends = ~unsigned(_mm_movemask_epi8(bytes)) & 0xFFFFu;
        const unsigned rest = ends & (ends - 1);
        if (rest != 0) {
            const unsigned first = unsigned(std::countr_zero(ends)) + 1;
            const unsigned second = unsigned(std::countr_zero(rest)) + 1 - first;
            if (first <= 8 && second <= 8) {
                cx = Codes::at(p, first);
                cy = Codes::at(p + first, second);
                p += first + second;
                return true;
            }
        }
    }
#endif
    const uint8_t* q = p;
    if (!decode_code(q, cx) || !decode_code(q, cy)) return false;
    p = q;
    return true;
}

#if defined(__SSE2__)
// Bytes of a window whose code ends are found at once, and bytes readable at its start.
constexpr std::ptrdiff_t WINDOW_BYTES = 32;
constexpr std::ptrdiff_t WINDOW_READABLE = WINDOW_BYTES + 8;

// The points (x, y code pairs of at most eight bytes per code) that end within the 32 bytes at `p`, each
// given to `point` with its two codes; the bytes they take (0 when the first pair does not end there or
// has a longer code). The ends of all codes of the window come from two loads, so a point waits for the
// one before it only through a few register operations, not through a load per code.
template <class Codes, class Point>
[[gnu::always_inline]] inline std::size_t decode_window(const uint8_t* p, uint64_t& i, uint64_t count,
                                                        Point&& point) {
    if constexpr (std::endian::native != std::endian::little) return 0;
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    uint32_t ends = ~(uint32_t(_mm_movemask_epi8(low)) | (uint32_t(_mm_movemask_epi8(high)) << 16));
    std::size_t used = 0;
    for (; i < count; i++) {
        const uint32_t rest = ends & (ends - 1);
        if (rest == 0) break;
        const unsigned middle = unsigned(std::countr_zero(ends)) + 1;
        const unsigned after = unsigned(std::countr_zero(rest)) + 1;
        const unsigned first = middle - unsigned(used);
        const unsigned second = after - middle;
        if (first > 8 || second > 8) break;
        point(Codes::at(p + used, first), Codes::at(p + middle, second));
        used = after;
        ends = rest & (rest - 1);
    }
    return used;
}
#endif

// snap_coordinate by multiplication: a value below 2^52 in magnitude is moved onto [0, 2^54) by a multiple
// of the grid and divided through the grid's 64-bit reciprocal, which gives the quotient or one less; one
// correction settles it. Other values take snap_coordinate itself.
//
// `on_grid` tells a value that snapping keeps as it is, by an exact division test: for grid = odd * 2^k, a
// multiple of the grid times the odd factor's inverse (mod 2^64), rotated right by k, is the quotient;
// anything else gives more than every quotient. The value is moved by a multiple of the grid first so
// that values from -shift_ up compare as unsigned; the limit also refuses lower ones.
class GridSnap {
public:
    explicit GridSnap(int64_t grid)
        : grid_(grid),
          reciprocal_(~uint64_t(0) / uint64_t(grid)),
          bias_(((uint64_t(1) << 52) / uint64_t(grid) + 1) * uint64_t(grid)),
          odd_shift_(unsigned(std::countr_zero(uint64_t(grid)))),
          shift_(((uint64_t(1) << 62) / uint64_t(grid)) * uint64_t(grid)) {
        const uint64_t odd = uint64_t(grid) >> odd_shift_;
        // Newton's steps double the correct low bits: 3, 6, 12, 24, 48, 96.
        uint64_t inverse = odd;
        for (int i = 0; i < 5; i++) inverse *= 2 - odd * inverse;
        inverse_ = inverse;
        limit_ = ((uint64_t(1) << 63) - 1 + shift_) / uint64_t(grid);
    }

    bool on_grid(int64_t value) const {
        return std::rotr((uint64_t(value) + shift_) * inverse_, int(odd_shift_)) <= limit_;
    }

    int64_t operator()(int64_t value) const {
        constexpr int64_t range = int64_t(1) << 52;
        if (value <= -range || value >= range || grid_ >= range) return snap_coordinate(value, grid_);
        const uint64_t grid = uint64_t(grid_);
        const uint64_t n = uint64_t(value + grid_ / 2) + bias_;
        const uint64_t q = uint64_t((static_cast<unsigned __int128>(n) * reciprocal_) >> 64);
        const uint64_t below = q * grid;
        return int64_t(below + (n - below >= grid ? grid : 0) - bias_);
    }

private:
    int64_t grid_;
    uint64_t reciprocal_;
    uint64_t bias_;
    unsigned odd_shift_;
    uint64_t shift_;
    uint64_t inverse_ = 0;
    uint64_t limit_ = 0;
};

// signed_from_code without a branch on the sign (signs of coordinate steps do not follow a pattern).
inline int64_t step_from_code(uint64_t code) {
    const int64_t negate = -static_cast<int64_t>(code & 1);
    return (static_cast<int64_t>(code >> 1) ^ negate) - negate;
}

// A point list being decoded: running coordinates, codes read, points kept.
struct PointRun {
    uint64_t x = 0, y = 0, i = 0;
    std::size_t n = 0;
};

// A point off the grid snapped, out of the decoding loops (their registers stay free for the common case).
[[gnu::noinline, gnu::cold]] IntPoint snap_point(const GridSnap& snapped, IntPoint point) {
    return {snapped(point.x), snapped(point.y)};
}

// Adds the point (x, y) at `at`, moved past it (a pointer, not a count: one register, no address to form);
// rings snap it (`Snap`) and drop a repeat of the point before (there is none at `out`).
template <bool Ring, bool Snap>
[[gnu::always_inline]] inline void keep_point(IntPoint* out, IntPoint*& at, uint64_t x, uint64_t y,
                                              const GridSnap& snapped) {
    IntPoint point{static_cast<int64_t>(x), static_cast<int64_t>(y)};
    if constexpr (Ring) {
        // Coordinates already on the grid (the common case) stay as they are.
        if constexpr (Snap) {
            if (!(snapped.on_grid(point.x) & snapped.on_grid(point.y))) point = snap_point(snapped, point);
        }
        if (at != out && at[-1] == point) return;
    }
    *at++ = point;
}

// The points of `count` whose codes lie in [p, end), decoded in place into `out`; the position after
// them. The running state and the snapping constants (taken by value) live in locals, so registers: the
// stores to `out` cannot change them.
template <bool Ring, bool Snap, class Codes>
[[gnu::always_inline]] inline const uint8_t* decode_points(const uint8_t* p, const uint8_t* end, uint64_t count,
                                                           IntPoint* const out, const GridSnap snapped,
                                                           PointRun& run) {
    uint64_t x = run.x, y = run.y, i = run.i;
    IntPoint* at = out + run.n;
#if defined(__SSE2__)
    auto point = [&](uint64_t cx, uint64_t cy) {
        x += static_cast<uint64_t>(step_from_code(cx));
        y += static_cast<uint64_t>(step_from_code(cy));
        keep_point<Ring, Snap>(out, at, x, y, snapped);
    };
    while (i < count && end - p >= WINDOW_READABLE) {
        const std::size_t used = decode_window<Codes>(p, i, count, point);
        if (used == 0) break;
        p += used;
    }
#endif
    for (; i < count && end - p >= 18; i++) {
        uint64_t cx, cy;
        if (!decode_pair<Codes>(p, cx, cy)) break;
        x += static_cast<uint64_t>(step_from_code(cx));
        y += static_cast<uint64_t>(step_from_code(cy));
        keep_point<Ring, Snap>(out, at, x, y, snapped);
    }
    run = {x, y, i, std::size_t(at - out)};
    return p;
}

template <bool Ring, bool Snap>
const uint8_t* decode_shifted(const uint8_t* p, const uint8_t* end, uint64_t count, IntPoint* out,
                              const GridSnap& snapped, PointRun& run) {
    return decode_points<Ring, Snap, ShiftedCodes>(p, end, count, out, snapped, run);
}

#if LUMORA_LMX6_BIT_EXTRACTION
template <bool Ring, bool Snap>
__attribute__((target("bmi,bmi2"))) const uint8_t* decode_extracted(const uint8_t* p, const uint8_t* end,
                                                                uint64_t count, IntPoint* out,
                                                                const GridSnap& snapped, PointRun& run) {
    return decode_points<Ring, Snap, ExtractedCodes>(p, end, count, out, snapped, run);
}
#endif

// The buffered points by the way chosen: bit extraction or shifts, snapping or not.
template <bool Ring>
const uint8_t* decode_buffered(bool extract, bool snap, const uint8_t* p, const uint8_t* end, uint64_t count,
                               IntPoint* out, const GridSnap& snapped, PointRun& run) {
#if LUMORA_LMX6_BIT_EXTRACTION
    if (extract)
        return snap ? decode_extracted<Ring, true>(p, end, count, out, snapped, run)
                    : decode_extracted<Ring, false>(p, end, count, out, snapped, run);
#endif
    return snap ? decode_shifted<Ring, true>(p, end, count, out, snapped, run)
                : decode_shifted<Ring, false>(p, end, count, out, snapped, run);
}

}  // namespace

bool lmx6_bit_extraction_available() {
#if LUMORA_LMX6_BIT_EXTRACTION
    static const bool available = __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
    return available;
#else
    return false;
#endif
}

template <bool Ring>
std::vector<IntPoint> Lmx6Stream::read_point_list(int64_t grid) {
    const uint64_t count = read_count(2);
    // Sized for every point and cut to the points kept: the loops write through a local pointer and count,
    // which stay in registers (the list's own end would be reloaded after every store).
    std::vector<IntPoint> points(count);
    IntPoint* const out = points.data();
    const bool snap = Ring && grid > 1;
    static const GridSnap unsnapped(2);
    if (snap && grid != ring_snap_grid_) {
        ring_snap_ = std::make_shared<const GridSnap>(grid);
        ring_snap_grid_ = grid;
    }
    const GridSnap& snapped = snap ? *static_cast<const GridSnap*>(ring_snap_.get()) : unsnapped;
    PointRun run;
    // Points whose codes lie in the buffer are decoded in place, the rest through the cursor.
    const std::span<const uint8_t> bytes = cursor_->buffered();
    const uint8_t* const start = bytes.data();
    const uint8_t* const end = start + bytes.size();
    // The flag alone never reaches the bit-extraction code on a processor without it.
    const bool extract = bit_extraction && lmx6_bit_extraction_available();
    const uint8_t* const p = decode_buffered<Ring>(extract, snap, start, end, count, out, snapped, run);
    if (p != start) (void)cursor_->take(std::size_t(p - start));
    IntPoint* at = out + run.n;
    for (uint64_t i = run.i, x = run.x, y = run.y; i < count && cursor_->ok(); i++) {
        x += static_cast<uint64_t>(read_svarint());
        y += static_cast<uint64_t>(read_svarint());
        if (snap)
            keep_point<Ring, true>(out, at, x, y, snapped);
        else
            keep_point<Ring, false>(out, at, x, y, snapped);
    }
    std::size_t n = std::size_t(at - out);
    if (!cursor_->ok()) n = 0;
    if constexpr (Ring) {
        if (n >= 2 && out[n - 1] == out[0]) n--;
    }
    points.resize(n);
    return points;
}

std::vector<IntPoint> Lmx6Stream::read_points() { return read_point_list<false>(0); }

std::vector<IntPoint> Lmx6Stream::read_ring(int64_t grid) { return read_point_list<true>(grid); }

uint64_t Lmx6Stream::read_count(unsigned item_bytes) {
    const uint64_t count = read_varint();
    if (!cursor_->ok()) return 0;
    // count > remaining / item_bytes without a division (a count is read for every point list).
    uint64_t bytes;
    if (__builtin_mul_overflow(count, uint64_t(item_bytes), &bytes) || bytes > cursor_->remaining()) {
        cursor_->fail();
        return 0;
    }
    return count;
}

void Lmx6Stream::warn_absent(uint64_t offset, ErrorHandler& error) {
    if (absent_warnings_ >= LMX6_MAX_ABSENT_WARNINGS) return;
    absent_warnings_++;
    error.warning(at_offset(offset) + " is marked absent and was skipped.");
}

bool Lmx6Stream::enter(ErrorHandler& error) {
    if (nesting_ >= LMX6_MAX_NESTING) {
        error.set_error(LMX6_TOO_DEEP);
        return false;
    }
    nesting_++;
    return true;
}

std::shared_ptr<void> Lmx6Stream::read_object(Lmx6Type type, uint64_t offset, ErrorHandler& error) {
    last_absent_ = false;
    if (!cursor_) return nullptr;
    ByteCursor& in = *cursor_;
    using State = Lmx6FileEntry::State;
    Lmx6FileEntry* const listed = objects.find(offset);
    if (listed) {
        const Lmx6FileEntry& entry = *listed;
        if (entry.state == State::Reading) {
            // Solids name their kind, as the current format's reader does.
            std::string text = type == Lmx6Type::Structure3D ? "Structure3D at 0x" + hex_text(offset) : at_offset(offset);
            text += " is self-referencing: invalid or corrupted file.";
            error.set_error(std::move(text));
            return nullptr;
        }
        // A record read as one kind is never handed out as another.
        if (entry.state != State::Unread && entry.type != uint8_t(type)) {
            error.set_error("Unexpected object type: invalid or corrupted file.");
            return nullptr;
        }
        if (entry.state == State::Loaded) return objects.object(entry);
        if (entry.state == State::Failed) {
            error.set_error(std::string(failures[offset]));
            return nullptr;
        }
    }
    const uint64_t saved = in.position();
    in.seek(offset);
    const uint8_t found = read_byte();
    if (!in.ok() || found != uint8_t(type)) {
        in.clear();
        in.seek(saved);
        error.set_error("Unexpected object type: invalid or corrupted file.");
        return nullptr;
    }
    // Entries exist only for offsets holding a record head of their type, so the table stays within the
    // size of the file.
    Lmx6FileEntry* entry = listed ? listed : &objects.add(offset);
    if ((type == Lmx6Type::Component || type == Lmx6Type::Technology) && entry->type != uint8_t(type)) {
        in.seek(saved);
        error.set_error("Object not found in file table: invalid or corrupted file.");
        return nullptr;
    }
    if (!enter(error)) {
        in.seek(saved);
        return nullptr;
    }
    entry->type = uint8_t(type);
    entry->state = State::Reading;
    const std::size_t table_size = objects.size();
    absent_ = false;
    ErrorHandler record_error;
    std::shared_ptr<void> object;
    try {
        object = read_record(type, record_error);
    } catch (...) {
        leave();
        objects[offset].state = State::Unread;
        throw;
    }
    leave();
    const bool absent = absent_;
    absent_ = false;
    const bool input_failed = !in.ok();
    for (const std::string& warning : record_error.warnings) error.warning(warning);
    in.clear();
    in.seek(saved);
    // The table may have grown while the record was read (which moves its entries).
    if (objects.size() != table_size) entry = &objects[offset];
    if (record_error.script_error) {
        // A failure of the embedding language (a stored Python value that cannot be rebuilt) is passed on
        // as itself; what the record gave is not kept, and a later reference reads it again.
        entry->state = State::Unread;
        error.set_script_error(record_error.script_error, record_error.message);
        return nullptr;
    }
    if (input_failed) record_error.set_error(LMX6_INPUT_ERROR);
    if (!record_error.ok()) {
        failures[offset] = record_error.message;
        error.set_error(record_error.message);
        entry->state = State::Failed;
        return nullptr;
    }
    if (object) {
        entry->state = State::Loaded;
        objects.set_object(*entry, object);
    } else if (absent) {
        entry->state = State::Unread;
        last_absent_ = true;
    } else {
        entry->state = State::Failed;
        std::string& failure = failures[offset];
        failure = "Unable to read ";
        failure += at_offset(offset);
        failure += ": invalid or corrupted file.";
        error.set_error(std::string(failure));
    }
    return object;
}

std::shared_ptr<void> Lmx6Stream::read_reference(Lmx6Type type, ErrorHandler& error, uint64_t* offset) {
    const uint64_t at = read_varint();
    if (offset) *offset = at;
    if (!input_ok()) {
        last_absent_ = false;
        error.set_error(LMX6_INPUT_ERROR);
        return nullptr;
    }
    // References come in lists: the table slot of the next one is fetched while this one is read.
    uint64_t next;
    if (buffered_code(next, false)) objects.prefetch(next / 2);
    return read_object(type, at, error);
}

std::shared_ptr<void> Lmx6Stream::read_record(Lmx6Type type, ErrorHandler& error) {
    switch (type) {
        case Lmx6Type::Model: return read_model_record(*this, error);
        case Lmx6Type::Medium: return read_lmx6_medium(*this, error);
        case Lmx6Type::Technology: return read_lmx6_technology(*this, error);
        case Lmx6Type::LayerSpec: return read_lmx6_layer_spec(*this, error);
        case Lmx6Type::ExtrusionSpec: return read_lmx6_extrusion_spec(*this, error);
        case Lmx6Type::MaskSpec: return read_mask_spec_record(*this, error);
        case Lmx6Type::PortSpec: return read_lmx6_port_spec(*this, error);
        case Lmx6Type::ElectricalSpec: return read_electrical_spec_record(*this);
        case Lmx6Type::Structure: return read_lmx6_structure(*this, error);
        case Lmx6Type::Port: return read_lmx6_port(*this, error);
        case Lmx6Type::Port3D: return read_lmx6_port3d(*this, error);
        case Lmx6Type::Label: return read_lmx6_label(*this, error);
        case Lmx6Type::Component: return read_lmx6_component(*this, error);
        case Lmx6Type::Reference: return read_lmx6_reference(*this, error);
        case Lmx6Type::SMatrix: return read_lmx6_s_matrix(*this, error);
        case Lmx6Type::Terminal: return read_lmx6_terminal(*this, error);
        case Lmx6Type::Structure3D: return read_lmx6_structure3d(*this, error);
        case Lmx6Type::PoleResidueMatrix: return read_lmx6_pole_residue_matrix(*this, error);
        case Lmx6Type::TimeDomainModel: return read_lmx6_time_domain_model(*this, error);
        default: break;
    }
    error.set_error("Unrecognized object type: invalid or corrupted file.");
    return nullptr;
}

// The first listing of an offset decides its name and explicit flag.

std::shared_ptr<BaseType> lmx6_base_object(Lmx6Type type, const std::shared_ptr<void>& object) {
    switch (type) {
        case Lmx6Type::Model: return std::static_pointer_cast<Model>(object);
        case Lmx6Type::Medium: return std::static_pointer_cast<Medium>(object);
        case Lmx6Type::Technology: return std::static_pointer_cast<Technology>(object);
        case Lmx6Type::LayerSpec: return std::static_pointer_cast<LayerSpec>(object);
        case Lmx6Type::ExtrusionSpec: return std::static_pointer_cast<ExtrusionSpec>(object);
        case Lmx6Type::MaskSpec: return std::static_pointer_cast<MaskSpec>(object);
        case Lmx6Type::PortSpec: return std::static_pointer_cast<PortSpec>(object);
        case Lmx6Type::Structure: return std::static_pointer_cast<Structure>(object);
        case Lmx6Type::Port: return std::static_pointer_cast<Port>(object);
        case Lmx6Type::Port3D: return std::static_pointer_cast<Port3D>(object);
        case Lmx6Type::Label: return std::static_pointer_cast<Label>(object);
        case Lmx6Type::Component: return std::static_pointer_cast<Component>(object);
        case Lmx6Type::Reference: return std::static_pointer_cast<Reference>(object);
        case Lmx6Type::SMatrix: return std::static_pointer_cast<SMatrix>(object);
        case Lmx6Type::Terminal: return std::static_pointer_cast<Terminal>(object);
        case Lmx6Type::Structure3D: return std::static_pointer_cast<Structure3D>(object);
        case Lmx6Type::PoleResidueMatrix: return std::static_pointer_cast<PoleResidueMatrix>(object);
        case Lmx6Type::TimeDomainModel: return std::static_pointer_cast<TimeDomainModel>(object);
        default: return nullptr;
    }
}

std::set<std::string> Lmx6Stream::components_by_name(bool only_explicit, ErrorHandler&) {
    std::set<std::string> names;
    for (const auto& listed : component_index) {
        const Lmx6FileEntry& entry = objects[listed.second];
        if (entry.type == uint8_t(Lmx6Type::Component) && (!only_explicit || entry.is_explicit))
            names.insert(component_index[entry.listing].first);
    }
    return names;
}

std::set<std::pair<std::string, std::string>> Lmx6Stream::technologies_by_name(bool only_explicit, ErrorHandler&) {
    std::set<std::pair<std::string, std::string>> names;
    for (const auto& listed : technology_index) {
        const Lmx6FileEntry& entry = objects[listed.second];
        if (entry.type == uint8_t(Lmx6Type::Technology) && (!only_explicit || entry.is_explicit))
            names.insert(technology_index[entry.listing].first);
    }
    return names;
}

std::vector<std::shared_ptr<Component>> Lmx6Stream::load_components(bool only_explicit, ErrorHandler& error) {
    std::vector<std::shared_ptr<Component>> components;
    if (mode == Write) {
        error.set_error("LmxStream in write mode: cannot load component from it.");
        return components;
    }
    for (const auto& [name, offset] : component_index) {
        if (only_explicit && !objects[offset].is_explicit) continue;
        if (auto component = read_at<Component>(Lmx6Type::Component, offset, error))
            components.push_back(std::move(component));
    }
    return components;
}

std::vector<std::shared_ptr<Component>> Lmx6Stream::load_component(const std::string& name, ErrorHandler& error) {
    std::vector<std::shared_ptr<Component>> components;
    if (mode == Write) {
        error.set_error("LmxStream in write mode: cannot load component from it.");
        return components;
    }
    for (const auto& [listed, offset] : component_index) {
        if (listed != name) continue;
        if (auto component = read_at<Component>(Lmx6Type::Component, offset, error))
            components.push_back(std::move(component));
    }
    return components;
}

std::vector<std::shared_ptr<Technology>> Lmx6Stream::load_technologies(bool only_explicit, ErrorHandler& error) {
    std::vector<std::shared_ptr<Technology>> technologies;
    if (mode == Write) {
        error.set_error("LmxStream in write mode: cannot load technology from it.");
        return technologies;
    }
    for (const auto& [key, offset] : technology_index) {
        if (only_explicit && !objects[offset].is_explicit) continue;
        if (auto technology = read_at<Technology>(Lmx6Type::Technology, offset, error))
            technologies.push_back(std::move(technology));
    }
    return technologies;
}

std::vector<std::shared_ptr<Technology>> Lmx6Stream::load_technology(const std::string& name,
                                                                     const std::string& technology_version,
                                                                     ErrorHandler& error) {
    std::vector<std::shared_ptr<Technology>> technologies;
    if (mode == Write) {
        error.set_error("LmxStream in write mode: cannot load technology from it.");
        return technologies;
    }
    for (const auto& [key, offset] : technology_index) {
        if (key.first != name || key.second != technology_version) continue;
        if (auto technology = read_at<Technology>(Lmx6Type::Technology, offset, error))
            technologies.push_back(std::move(technology));
    }
    return technologies;
}

}  // namespace lumo
