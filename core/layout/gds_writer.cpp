/*
 * Encodes prepared layout components as a GDSII library of big-endian binary records and writes it
 * to a stream or file. The entry functions near the end narrow down to one writer object whose
 * library method emits the header records, then a structure per component, then the closing
 * record. Each structure walks its shapes, labels and references, which go through element
 * methods, then record methods, then byte methods that append to one shared buffer. Byte methods
 * assume that room was reserved beforehand, and coordinates are divided by the grid and checked
 * against 32 bits. With several threads, extra writer objects encode cells in memory and the
 * calling one copies their bytes out in component order. Failure travels back as false, normally
 * with a message in the error handler.
 */
#include "layout/gds_writer.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <utility>

#include "base/parallel.h"
#include "base/properties.h"
#include "design/component.h"
#include "design/reference.h"
#include "geometry/boolean.h"
#include "geometry/label.h"
#include "geometry/path.h"
#include "geometry/polygon.h"
#include "geometry/rectangle.h"
#include "geometry/transform.h"
#include "geometry/triangulation.h"
#include "layout/exact_rational.h"
#include "layout/gds_records.h"

namespace lumo::layout {

namespace {

using Int128 = __int128;

// An empty buffer must hold a whole record, because payloads are reserved in one piece after the
// header. The largest accepted payload plus header is 65530 + 4 = 65534 bytes, which fits.
constexpr std::size_t BUFFER_SIZE = 65536;
// The 16-bit record length counts the 4 header bytes too, so 65535 - 4 = 65531 remain. Payloads
// must also be even, which makes 65530 the largest that begin_record accepts.
constexpr std::size_t MAX_PAYLOAD = 65531;
// A point takes 8 bytes, and 65531 / 8 rounds down to 8191, giving a payload of 65528 bytes.
constexpr std::size_t XY_POINTS = 8191;
// Cells encoded at once per thread, threads at most, and the largest cell body encoded in memory.
constexpr std::size_t CELLS_PER_ENCODER = 2;
constexpr unsigned MAX_ENCODERS = 8;
// Bounds the encoded bytes waiting in one window: 2 cells for each of 8 threads at 8 MiB each is
// 128 MiB. A body of exactly this size is still accepted; one byte more leaves the cell to the
// calling thread.
constexpr std::size_t CELL_BODY_LIMIT = std::size_t(8) << 20;

// Rotation, magnification and reflection of a reference or label.
struct Transform {
    double rotation;
    double magnification;
    bool x_reflection;
};

// Holds references to the stream, preparation map, context and error handler, so these must
// outlive it. The same class serves in two modes: the calling thread's writer drains its
// fixed-size buffer to the stream, while a worker's writer has in_memory_ set and keeps one cell
// body in a growing buffer.
class GdsWriter {
public:
    GdsWriter(OutputStream& output, const PreparationMap& preparation, bool paths_to_polygons, uint64_t fracture_limit,
              const GeometryContext& context, ErrorHandler& error)
        : stream_(output),
          map_(preparation),
          paths_to_polygons_(paths_to_polygons),
          fracture_limit_(fracture_limit),
          context_(context),
          grid_(context.grid),
          error_(error),
          buffer_(BUFFER_SIZE) {
        // The clock is read once per writer, so the library record and the structure records carry
        // the same time.
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        if (now != std::time_t(-1) && localtime_r(&now, &local)) {
            // tm_year counts from 1900 and is stored unchanged, so 2024 becomes 124. tm_mon counts
            // from 0, hence the 1 added to the month.
            time_[0] = uint16_t(local.tm_year);
            time_[1] = uint16_t(local.tm_mon + 1);
            time_[2] = uint16_t(local.tm_mday);
            time_[3] = uint16_t(local.tm_hour);
            time_[4] = uint16_t(local.tm_min);
            time_[5] = uint16_t(local.tm_sec);
        } else {
            // Without a usable clock the date is still a valid month and day: year 0, January 1,
            // midnight.
            time_[0] = 0;
            time_[1] = 1;
            time_[2] = time_[3] = time_[4] = time_[5] = 0;
        }
    }

    // Emits the records in the order the format requires: header, library begin, name, units,
    // structures, library end. The stream is flushed only after the background writer, if one was
    // made, has finished, since blocks may still be queued there.
    bool library(const PreparedComponents& components, const std::string& name) {
        if (!int2_record(GDS_HEADER, 600) || !timestamp_record(GDS_BGNLIB) || !string_record(GDS_LIBNAME, name) ||
            !units())
            return false;
        // The end record goes through the same buffer as the cells, so the last drain has to come
        // after it.
        if (!cells(components) || !begin_record(GDS_ENDLIB, GDS_NO_DATA, 0)) return false;
        if (fill_ > 0 && !drain("GDSII library", true)) return false;
        if (writer_ && !writer_->finish(error_)) return false;
        return stream_.flush(error_);
    }

private:
    OutputStream& stream_;
    const PreparationMap& map_;
    bool paths_to_polygons_;
    uint64_t fracture_limit_;
    const GeometryContext& context_;
    int64_t grid_;
    ErrorHandler& error_;
    std::vector<uint8_t> buffer_;
    // Number of valid bytes at the front of buffer_. The put methods write at this offset and
    // advance it.
    std::size_t fill_ = 0;
    uint16_t time_[6];
    // Full buffers go to the stream on a thread of its own, made when the first one is full.
    std::optional<BackgroundWriter> writer_;
    // A cell body encoded in memory (on a worker): the buffer grows; `deferred` when the cell is left to the
    // calling thread (a kind of shape other than polygons and rectangles, or a body beyond the limit).
    bool in_memory_ = false;
    // Tells a deliberate stop from an error: when it is set, a false result carries no message and
    // the bytes encoded so far are to be dropped.
    bool deferred_ = false;
    // Outline of the packed polygon being written.
    Polygon scratch_polygon_;

    // ---- bytes ----

    bool drain(const char* label, bool last = false) {
        // The background thread exists only once a buffer has filled before the end. From then on
        // the final partial buffer takes the same route, which keeps the bytes in order.
        if (!writer_) {
            // A library within one buffer is written at once.
            if (last) return stream_.write_all(buffer_.data(), std::exchange(fill_, 0), error_, label);
            writer_.emplace(stream_, 8);
        }
        // fill_ is reset only on success. Afterwards the code writes from the start of buffer_
        // again and relies on it still having BUFFER_SIZE bytes.
        if (!writer_->write(buffer_, fill_, error_, label)) return false;
        fill_ = 0;
        return true;
    }
    // Room for n more bytes.
    bool place(std::size_t n, const char* label) {
        // A worker's writer returns from this branch in each case, so it does not reach drain and
        // its stream receives nothing.
        if (in_memory_) {
            // Stops encoding without setting an error. The false result unwinds through the
            // callers, and cells() sees deferred_ and writes the cell again on the calling thread.
            if (fill_ + n > CELL_BODY_LIMIT) {
                deferred_ = true;
                return false;
            }
            // At least doubling keeps the copying cost of growth low for many small records. The
            // taller of the two sizes covers a single request larger than the doubled buffer.
            if (buffer_.size() - fill_ < n) buffer_.resize(std::max(2 * buffer_.size(), fill_ + n));
            return true;
        }
        // Drains the buffer early rather than splitting the request, so the n bytes lie together.
        // This works only for n up to BUFFER_SIZE, which the payload limit in begin_record ensures
        // for record contents.
        if (fill_ > 0 && BUFFER_SIZE - fill_ < n) return drain(label);
        return true;
    }
    // Bytes encoded elsewhere, through the buffer.
    bool append(const uint8_t* bytes, std::size_t n) {
        // Cuts the input wherever the buffer fills, even inside a record, because the output is
        // one continuous byte stream. With 65000 bytes in the buffer and 1000 to add, 536 go in,
        // the buffer is drained, and the other 464 start the next one.
        while (n > 0) {
            if (fill_ == BUFFER_SIZE && !drain("GDSII structure")) return false;
            const std::size_t k = std::min(n, BUFFER_SIZE - fill_);
            std::memcpy(buffer_.data() + fill_, bytes, k);
            fill_ += k;
            bytes += k;
            n -= k;
        }
        return true;
    }
    // High byte first, as GDSII is big-endian. Like the other put methods it does no bounds check:
    // place() must have reserved the bytes.
    void put16(uint16_t v) {
        buffer_[fill_++] = uint8_t(v >> 8);
        buffer_[fill_++] = uint8_t(v);
    }
    void put32(uint32_t v) {
        uint8_t* p = buffer_.data() + fill_;
        p[0] = uint8_t(v >> 24);
        p[1] = uint8_t(v >> 16);
        p[2] = uint8_t(v >> 8);
        p[3] = uint8_t(v);
        fill_ += 4;
    }
    void put64(uint64_t v) {
        put32(uint32_t(v >> 32));
        put32(uint32_t(v));
    }

    // ---- records ----

    bool begin_record(uint8_t type, uint8_t data_type, std::size_t payload) {
        if (payload % 2 != 0 || payload > MAX_PAYLOAD) {
            error_.set_error("GDSII record payload exceeds the 16-bit record length");
            return false;
        }
        if (!place(4, "GDSII record header")) return false;
        // The stored length includes the header, so a record without data has length 4.
        put16(uint16_t(payload + 4));
        buffer_[fill_++] = type;
        buffer_[fill_++] = data_type;
        return true;
    }
    bool int2_record(uint8_t type, uint16_t value, uint8_t data_type = GDS_INT2) {
        if (!begin_record(type, data_type, 2) || !place(2, "GDSII 16-bit record")) return false;
        put16(value);
        return true;
    }
    bool int4_record(uint8_t type, int32_t value) {
        if (!begin_record(type, GDS_INT4, 4) || !place(4, "GDSII 32-bit record")) return false;
        put32(uint32_t(value));
        return true;
    }
    // Picks the narrowest form: 65535 still goes out as a 2-byte integer, 65536 as a 4-byte one.
    // The data type in the header tells a reader which was used.
    bool number_record(uint8_t type, uint32_t value) {
        if (value <= 65535) return int2_record(type, uint16_t(value));
        return int4_record(type, int32_t(value));
    }
    // Pads odd text with one zero byte, since record lengths must be even. "TOP" has 3 characters,
    // so the payload is 4 and the record length 8. Empty text gives a record with a header only,
    // and text beyond the payload limit fails in begin_record.
    bool string_record(uint8_t type, const std::string& text) {
        const std::size_t n = text.size();
        if (!begin_record(type, GDS_STRING_DATA, n + n % 2)) return false;
        if (n > 0) {
            if (!place(n, "GDSII string")) return false;
            std::memcpy(buffer_.data() + fill_, text.data(), n);
            fill_ += n;
        }
        if (n % 2 != 0) {
            if (!place(1, "GDSII string padding")) return false;
            buffer_[fill_++] = 0;
        }
        return true;
    }
    bool timestamp_record(uint8_t type) {
        if (!begin_record(type, GDS_INT2, 24) || !place(24, "GDSII timestamp")) return false;
        // The record holds two timestamps of six 16-bit values, 24 bytes together. Both copies get
        // the same time.
        for (int copy = 0; copy < 2; copy++)
            for (uint16_t value : time_) put16(value);
        return true;
    }
    // Appends one 8-byte real to a record already begun with enough payload. Taking an exact ratio
    // means the value is converted once, from the exact number, to the file's own real format.
    bool real_bits(const ExactRational& value, const char* label) {
        uint64_t bits;
        if (!rational_to_gds_real(value, bits, error_) || !place(8, label)) return false;
        put64(bits);
        return true;
    }
    bool real_record(uint8_t type, double value, const char* label) {
        // Infinity and NaN have no rational value, so they must be stopped before
        // double_to_rational.
        if (!std::isfinite(value)) {
            error_.set_error(std::string(label) + " is not finite");
            return false;
        }
        return begin_record(type, GDS_REAL8, 8) && real_bits(double_to_rational(value), "GDSII real value");
    }
    // One file unit is one grid step. It is stated first as a fraction of the user unit, grid_ /
    // DATABASE_UNIT, and then in metres with a further factor of a million in the denominator, the
    // user unit being a micrometre. Both reals share one 16-byte record.
    bool units() {
        ExactRational user, metres;
        if (!make_rational(grid_, DATABASE_UNIT, user, error_, "GDSII user unit") ||
            !make_rational(grid_, BigInt(DATABASE_UNIT) * 1000000, metres, error_, "GDSII database unit"))
            return false;
        return begin_record(GDS_UNITS, GDS_REAL8, 16) && real_bits(user, "GDSII real value") &&
               real_bits(metres, "GDSII real value");
    }
    bool layer_records(const Layer& layer, uint8_t type_record) {
        return number_record(GDS_LAYER, layer.layer) && number_record(type_record, layer.datatype);
    }

    // ---- coordinates ----

    template <class T>
    static inline T divide_rounded(T v, T divisor) {
        // C++ division truncates toward zero and the remainder takes the sign of v, so the
        // quotient is moved one step outward when the remainder reaches half the divisor. With
        // divisor 100, 149 gives 1, 150 gives 2 and -150 gives -2. For an odd divisor h is rounded
        // up: with 5 it is 3, so 2 gives 0 and 3 gives 1.
        T q = v / divisor;
        const T r = v % divisor;
        const T h = divisor / 2 + divisor % 2;
        if (r >= h)
            q++;
        else if (r <= -h)
            q--;
        return q;
    }

    // round(v / grid), halves away from zero, within 32 bits.
    template <class T>
    bool to_file(T v, int32_t& out) {
        // Checked before dividing, since a zero grid would be a division by zero.
        if (grid_ <= 0) {
            error_.set_error("GDSII export requires a positive grid");
            return false;
        }
        // The default grid (1 nm) divides by a constant, which compiles to a multiplication.
        const T q = grid_ == 100 ? divide_rounded<T>(v, T(100)) : divide_rounded<T>(v, T(grid_));
        if (q < std::numeric_limits<int32_t>::min() || q > std::numeric_limits<int32_t>::max()) {
            error_.set_error("GDSII coordinate exceeds the 32-bit coordinate range");
            return false;
        }
        out = int32_t(q);
        return true;
    }
    // The floating-point counterpart of to_file, for lengths that come from a width times a
    // factor. std::round also moves halves away from zero, so 250 on a grid of 100 gives 3. The
    // finite and range tests come before the cast because converting an out-of-range double to
    // int32_t is undefined.
    bool length_to_file(double length, const char* label, int32_t& out) {
        if (grid_ <= 0) {
            error_.set_error("GDSII export requires a positive grid");
            return false;
        }
        const double q = std::round(length / double(grid_));
        if (!std::isfinite(q) || q < std::numeric_limits<int32_t>::min() || q > std::numeric_limits<int32_t>::max()) {
            error_.set_error(std::string(label) + " exceeds the 32-bit coordinate range");
            return false;
        }
        out = int32_t(q);
        return true;
    }
    // Takes 128-bit input so that array corners, computed as origin plus count times spacing,
    // reach the range check without wrapping. The caller must have begun the XY record.
    bool put_point(Int128 x, Int128 y) {
        int32_t fx, fy;
        if (!to_file(x, fx) || !place(4, "GDSII x coordinate")) return false;
        put32(uint32_t(fx));
        if (!to_file(y, fy) || !place(4, "GDSII y coordinate")) return false;
        put32(uint32_t(fy));
        return true;
    }
    // round(v / Grid), halves away from zero, as divide_rounded: one truncating division of v moved away
    // from zero by Grid / 2. The sum wraps only for |v| within Grid / 2 of 2^63, whose quotient lies far
    // outside 32 bits either way (Grid below 2^31).
    template <int64_t Grid>
    static int64_t rounded_quotient(int64_t v) {
        static_assert(Grid > 0 && Grid < (int64_t(1) << 31));
        // The shift makes a mask of all ones for negative v and zero otherwise; XOR and
        // subtraction then negate Grid / 2 only for negative v. With Grid 100, -150 becomes -200
        // and yields -2, while -149 becomes -199 and yields -1.
        const uint64_t sign = uint64_t(v >> 63);
        return int64_t(uint64_t(v) + ((uint64_t(Grid / 2) ^ sign) - sign)) / Grid;
    }
    // Points in file units, big-endian, into room made beforehand; false when one leaves the 32-bit range.
    template <int64_t Grid>
    bool put_points(const IntPoint* points, std::size_t n) {
        // Grid 0 as template argument means that the divisor is read from grid_ at run time. It
        // must be positive here, which xy() has checked.
        const int64_t grid = Grid > 0 ? Grid : grid_;
        constexpr int64_t low = std::numeric_limits<int32_t>::min(), high = std::numeric_limits<int32_t>::max();
        uint8_t* out = buffer_.data() + fill_;
        bool fits = true;
        const int64_t half = grid / 2 + grid % 2;
        for (std::size_t k = 0; k < n; k++, out += 8) {
            int64_t x, y;
            if constexpr (Grid > 0) {
                x = rounded_quotient<Grid>(points[k].x);
                y = rounded_quotient<Grid>(points[k].y);
            } else {
                // Rounded halves away from zero, as divide_rounded, without branches.
                const int64_t rx = points[k].x % grid, ry = points[k].y % grid;
                x = points[k].x / grid + int64_t(rx >= half) - int64_t(rx <= -half);
                y = points[k].y / grid + int64_t(ry >= half) - int64_t(ry <= -half);
            }
            // One unsigned comparison tests both ends of the range: subtracting the lower limit
            // maps valid values to 0 through 2^32 - 1, and anything below it wraps to a huge
            // number. For x = 2^31 the difference is 2^32, which fails. The bitwise operators
            // avoid branches, so the loop runs through to the end even after a bad point.
            fits &= (uint64_t(x) - uint64_t(low) <= uint64_t(high) - uint64_t(low)) &
                    (uint64_t(y) - uint64_t(low) <= uint64_t(high) - uint64_t(low));
            uint32_t words[2] = {uint32_t(x), uint32_t(y)};
            if constexpr (std::endian::native == std::endian::little) {
                words[0] = __builtin_bswap32(words[0]);
                words[1] = __builtin_bswap32(words[1]);
            }
            std::memcpy(out, words, 8);
        }
        // Advances even when a point did not fit. The bytes are then meaningless, but the false
        // result makes the callers abandon the output.
        fill_ += 8 * n;
        return fits;
    }
    bool put_points(const IntPoint* points, std::size_t n) {
        // The default grid divides by a constant, which compiles to a multiplication.
        if (grid_ == 100 ? put_points<100>(points, n) : put_points<0>(points, n)) return true;
        error_.set_error("GDSII coordinate exceeds the 32-bit coordinate range");
        return false;
    }
    // XY records of at most 8191 points; `closed` repeats the first point at the end.
    bool xy(const IntPoint* points, std::size_t n, bool closed) {
        if (grid_ <= 0) {
            error_.set_error("GDSII export requires a positive grid");
            return false;
        }
        // The closing point counts as an ordinary one when splitting. A ring of 8191 vertices has
        // 8192 points, so the first record holds 8191 and a second record holds just the repeated
        // first point.
        const std::size_t total = n + (closed && n > 0 ? 1 : 0);
        std::size_t written = 0;
        while (written < total) {
            const std::size_t count = std::min(XY_POINTS, total - written);
            // A whole record fits the buffer.
            if (!begin_record(GDS_XY, GDS_INT4, 8 * count) || !place(8 * count, "GDSII x coordinate")) return false;
            // Number of real vertices in this record; it falls one short of count only in the
            // record that ends with the closing point. In the case of 8191 vertices, the second
            // record has listed = 0 and count = 1.
            const std::size_t listed = std::min(written + count, n) - written;
            if (!put_points(points + written, listed)) return false;
            if (listed < count && !put_points(points, 1)) return false;
            written += count;
        }
        return true;
    }

    // ---- elements ----

    bool properties(const std::shared_ptr<Properties>& properties) {
        if (!properties) return true;
        const auto entry = properties->entries.find(GDS_PROPERTY_NAME);
        if (entry == properties->entries.end()) return true;
        for (const PropertyValue& value : entry->second) {
            if (value.index() != 3) continue;
            const auto& list = std::get<3>(value);
            if (list.size() < 2 || list[0].index() != 0 || list[1].index() != 2) continue;
            const int64_t attribute = std::get<int64_t>(list[0]);
            // The attribute number is stored in 16 bits, so a value outside 0 to 65535 would
            // otherwise be cut to a different number.
            if (attribute < 0 || attribute > 65535) {
                error_.set_error("GDSII property attribute exceeds the 16-bit unsigned range");
                return false;
            }
            std::string text = std::get<std::string>(list[1]);
            // Makes the length even before the record begins. An odd text that already ends in a
            // zero byte loses it, and others gain one: "abc" becomes 4 bytes, while "ab" plus a
            // zero byte becomes 2.
            if (text.size() % 2 != 0) {
                if (text.back() == '\0')
                    text.pop_back();
                else
                    text.push_back('\0');
            }
            if (!int2_record(GDS_PROPATTR, uint16_t(attribute)) || !begin_record(GDS_PROPVALUE, GDS_STRING_DATA, text.size()))
                return false;
            if (!text.empty()) {
                if (!place(text.size(), "GDSII property value")) return false;
                std::memcpy(buffer_.data() + fill_, text.data(), text.size());
                fill_ += text.size();
            }
        }
        return true;
    }
    // Properties belong to the element they follow, so they must come after its geometry and
    // before the end record.
    bool end_element(const std::shared_ptr<Properties>& props) {
        return properties(props) && begin_record(GDS_ENDEL, GDS_NO_DATA, 0);
    }
    bool transform(const Transform& t) {
        // An identity transform is left out, as readers assume it when the records are absent.
        if (t.rotation == 0 && t.magnification == 1 && !t.x_reflection) return true;
        // A NaN passes this test, but it also differs from 1 and is then rejected by real_record
        // as not finite.
        if (t.magnification <= 0) {
            error_.set_error("GDSII magnification must be positive");
            return false;
        }
        // The flags record must come first because the magnification and angle records depend on
        // it. It is written even without reflection; 0x8000 is its highest bit, the one for
        // reflection.
        if (!int2_record(GDS_STRANS, t.x_reflection ? 0x8000 : 0, GDS_BIT_ARRAY)) return false;
        if (t.magnification != 1 && !real_record(GDS_MAG, t.magnification, "GDSII magnification")) return false;
        if (t.rotation != 0 && !real_record(GDS_ANGLE, t.rotation, "GDSII rotation")) return false;
        return true;
    }

    bool boundary(const IntPoint* ring, std::size_t n, const Layer& layer, const std::shared_ptr<Properties>& props) {
        // Fewer than three vertices enclose no area: the element is dropped and counts as success.
        if (n < 3) return true;
        return begin_record(GDS_BOUNDARY, GDS_NO_DATA, 0) && layer_records(layer, GDS_DATATYPE) && xy(ring, n, true) &&
               end_element(props);
    }
    // Replaces one polygon by a boundary per triangle, each carrying the same layer and
    // properties. Used when a polygon has too many vertices or still has holes after the merge,
    // since a boundary is a single ring.
    bool triangles(const Polygon& polygon, const Layer& layer, const std::shared_ptr<Properties>& props) {
        const Triangulation triangulation = triangulate_polygon(polygon, context_);
        if (triangulation.triangles.empty()) {
            error_.set_error("Unable to fracture polygon for GDSII export");
            return false;
        }
        for (const auto& triangle : triangulation.triangles) {
            const IntPoint corners[3] = {triangulation.vertices[triangle[0]], triangulation.vertices[triangle[1]],
                                         triangulation.vertices[triangle[2]]};
            if (!boundary(corners, 3, layer, props)) return false;
        }
        return true;
    }
    bool fractures(const Polygon& polygon) const {
        // A limit below 5 switches splitting off. The repeated closing point is not counted, and a
        // polygon with exactly the limit stays whole: with a limit of 200, splitting starts at 201
        // vertices.
        return fracture_limit_ >= 5 && polygon.vertices.size() > fracture_limit_;
    }
    // A polygon without holes goes out directly. One with holes is first merged on its own, which
    // is meant to return rings without holes; a piece that still has some, or exceeds the fracture
    // limit, is triangulated.
    bool polygon(const Polygon& polygon, const Layer& layer, const std::shared_ptr<Properties>& props) {
        if (polygon.holes.empty()) {
            if (fractures(polygon)) return triangles(polygon, layer, props);
            return boundary(polygon.vertices.data(), polygon.vertices.size(), layer, props);
        }
        // A failed merge leaves no pieces, which is reported below with this writer's message.
        ErrorHandler scratch;
        const std::vector<Polygon> pieces = merge_polygons({polygon}, context_, scratch);
        if (pieces.empty()) {
            error_.set_error("Unable to remove polygon holes for GDSII export");
            return false;
        }
        for (const Polygon& piece : pieces) {
            const bool ok = !piece.holes.empty() || fractures(piece)
                                ? triangles(piece, layer, props)
                                : boundary(piece.vertices.data(), piece.vertices.size(), layer, props);
            if (!ok) return false;
        }
        return true;
    }
    // Writes a centre line with a width instead of an outline. The caller must have checked
    // is_plain_path, because one constant width, no offset and one kind of cap are all that these
    // records express.
    bool path(const Path& path, const Layer& layer) {
        std::vector<IntPoint> centre;
        path.line_vertices(centre, 0.0, 1.0, true, context_, error_);
        if (!error_.ok()) return false;
        if (centre.empty()) return true;
        // A centre line reduced to a single point has no direction to draw along, so the outline
        // is written as a polygon.
        if (centre.size() == 1) {
            const Polygon outline = path.to_polygon(context_, error_);
            if (!error_.ok()) return false;
            return polygon(outline, layer, path.properties);
        }
        const auto& caps = path.cap_extensions;
        int16_t type = 4;
        // Path types: 1 for round ends, 2 for square ends extended by half the width, 0 for flush
        // ends, 4 for explicit extensions. Looking at the first cap alone is enough for roundness,
        // as is_plain_path requires both to agree.
        if (path.round_caps[0])
            type = 1;
        else if (caps[0] == 0.5 && caps[1] == 0.5)
            type = 2;
        else if (caps[0] == 0 && caps[1] == 0)
            type = 0;
        const Int128 magnitude = path.end_width < 0 ? -Int128(path.end_width) : Int128(path.end_width);
        int32_t width;
        // The sign of the width carries meaning in GDSII: a negative one is absolute and does not
        // scale with the magnification of references. Thus a width of 1000 on a grid of 100 is
        // written as 10 when the profile scales and as -10 when it doesn't.
        if (!to_file(path.scale_profile ? magnitude : -magnitude, width)) return false;
        if (!begin_record(GDS_PATH, GDS_NO_DATA, 0) || !layer_records(layer, GDS_DATATYPE) ||
            !int2_record(GDS_PATHTYPE, uint16_t(type)) || !int4_record(GDS_WIDTH, width))
            return false;
        if (type == 4) {
            // Cap extensions are stored as multiples of the width. With a width of 1000, a factor
            // of 0.25 and a grid of 100, the extension is 250, which is written as 3.
            const double w = double(magnitude);
            int32_t begin, end;
            if (!length_to_file(w * caps[0], "GDSII path beginning extension", begin) ||
                !length_to_file(w * caps[1], "GDSII path ending extension", end) ||
                !int4_record(GDS_BGNEXTN, begin) || !int4_record(GDS_ENDEXTN, end))
                return false;
        }
        return xy(centre.data(), centre.size(), false) && end_element(path.properties);
    }
    // Whether a rectangle's corners are its outline as is: on the grid, distinct, counter-clockwise (its
    // polygon would snap, drop repeated corners and turn to counter-clockwise).
    bool plain_ring(const IntPoint (&ring)[4]) const {
        // Keeps coordinates well below the 64-bit limits; corners outside take the ordinary
        // polygon route.
        constexpr int64_t limit = int64_t(1) << 62;
        if (grid_ <= 0) return false;
        for (const IntPoint& p : ring)
            if (p.x % grid_ != 0 || p.y % grid_ != 0 || p.x <= -limit || p.x >= limit || p.y <= -limit ||
                p.y >= limit)
                return false;
        for (int k = 0; k < 4; k++)
            if (ring[k] == ring[(k + 1) % 4]) return false;
        // The shoelace sum is twice the signed area, positive for counter-clockwise order. Zero
        // means a degenerate ring, which is refused too.
        Int128 twice_area = 0;
        for (int k = 0; k < 4; k++) twice_area += cross_product(ring[k], ring[(k + 1) % 4]);
        return twice_area > 0;
    }
    // Sends each kind of shape down the cheapest route that gives the right outline: path records
    // for plain paths, direct rings for polygons and simple rectangles, and conversion to a
    // polygon for everything else.
    bool shape(const Structure& structure, const Layer& layer) {
        // Other kinds keep caches that are filled on first use: they are written on the calling thread.
        if (in_memory_ && structure.type_id != PolygonType && structure.type_id != RectangleType) {
            deferred_ = true;
            return false;
        }
        if (structure.type_id == PathType) {
            const Path& p = static_cast<const Path&>(structure);
            if (!paths_to_polygons_ && is_plain_path(p)) return path(p, layer);
        }
        if (structure.type_id == PolygonType)
            return polygon(static_cast<const Polygon&>(structure), layer, structure.properties);
        if (structure.type_id == RectangleType) {
            IntPoint corners[4];
            // A rotated, off-grid or degenerate rectangle may fail either test and then falls
            // through to the general conversion below.
            if (static_cast<const Rectangle&>(structure).corners(corners) && plain_ring(corners))
                return boundary(corners, 4, layer, structure.properties);
        }
        const Polygon converted = structure.to_polygon(context_, error_);
        if (!error_.ok()) return false;
        return polygon(converted, layer, structure.properties);
    }
    // A packed shape, written as its object would be (circles through an object of their own, whose
    // caches no other thread sees).
    bool packed_shape(const PackedShape& packed, const Layer& layer) {
        // A null pointer, which properties() accepts as nothing to write.
        static const std::shared_ptr<Properties> no_properties;
        switch (packed.kind) {
            case PackedShape::Rectangle:
                return shape(Rectangle(packed.a, packed.b, 0.0), layer);
            case PackedShape::Polygon: {
                // The same scratch polygon is refilled for each packed one, which saves an
                // allocation per shape. It belongs to this writer, so workers don't share it.
                return polygon(unpack_polygon(packed, scratch_polygon_), layer, no_properties);
            }
            case PackedShape::Circle: {
                const std::shared_ptr<Structure> circle = make_loaded_circle(packed.a, packed.b.x, packed.b.y);
                const Polygon converted = circle->to_polygon(context_, error_);
                if (!error_.ok()) return false;
                return polygon(converted, layer, no_properties);
            }
        }
        return false;
    }
    // The record order is fixed by the format: layer, text type, presentation, transform,
    // position, then the string. The origin is written as an XY record with one point.
    bool label(const Label& label, const Layer& layer) {
        return begin_record(GDS_TEXT, GDS_NO_DATA, 0) && layer_records(layer, GDS_TEXTTYPE) &&
               int2_record(GDS_PRESENTATION, uint16_t(label.anchor), GDS_BIT_ARRAY) &&
               transform({label.rotation, label.scaling, label.x_reflection}) && xy(&label.origin, 1, false) &&
               string_record(GDS_STRING, label.text) && end_element(label.properties);
    }

    // Places a single instance. The position comes as 128-bit values because the fallback in
    // reference() computes it from array indices.
    bool sref(const Reference& reference, const std::string& name, Int128 x, Int128 y) {
        return begin_record(GDS_SREF, GDS_NO_DATA, 0) && string_record(GDS_SNAME, name) &&
               transform({reference.rotation, reference.scaling, reference.x_reflection}) &&
               begin_record(GDS_XY, GDS_INT4, 8) && put_point(x, y) && end_element(reference.properties);
    }
    bool reference(const Reference& reference) {
        // The lookup uses the component's address, and the written name comes from the prepared
        // entry, not from the reference's own component. The name in this record is what ties the
        // instance to its structure.
        const auto target = map_.find(reference.component.get());
        if (target == map_.end()) {
            error_.set_error("GDSII reference target was not prepared for export");
            return false;
        }
        const std::string& name = target->second->name;
        const Repetition& r = reference.repetition;
        const Int128 ox = reference.origin.x, oy = reference.origin.y;
        // An empty repetition places nothing and is not an error.
        if (r.columns == 0 || r.rows == 0) return true;
        if (r.count() == 1) return sref(reference, name, ox, oy);
        int64_t turns;
        // An array record is used only if the rotation is a number of quarter turns, because the
        // repetition steps along x and y while the file's column and row axes turn with the
        // reference. Other rotations are written as single instances.
        if (quarter_turns(reference.rotation, turns)) {
            // The array corner lies one full step past the last column, as readers divide the
            // distance by the column count. Three columns spaced 1000 apart from origin 0 have
            // instances at 0, 1000 and 2000, and the corner at 3000.
            const Int128 column_end = ox + Int128(r.columns) * r.spacing.x;
            const Int128 row_end = oy + Int128(r.rows) * r.spacing.y;
            const bool odd = turns % 2 != 0;
            // After an odd number of quarter turns the file's columns run along y, so counts and
            // corner points are exchanged together. A repetition of 3 columns and 2 rows turned by
            // 90 degrees is written as 2 columns and 3 rows, with the row end as the first corner.
            const uint32_t columns = odd ? r.rows : r.columns;
            const uint32_t rows = odd ? r.columns : r.rows;
            // Both counts are stored as 16-bit values. The single instances written for other
            // rotations have no such limit.
            if (columns > 65535 || rows > 65535) {
                error_.set_error("GDSII array reference exceeds 65535 columns or rows");
                return false;
            }
            if (!begin_record(GDS_AREF, GDS_NO_DATA, 0) || !string_record(GDS_SNAME, name) ||
                !transform({reference.rotation, reference.scaling, reference.x_reflection}) ||
                !begin_record(GDS_COLROW, GDS_INT2, 4) || !place(2, "GDSII array columns"))
                return false;
            put16(uint16_t(columns));
            if (!place(2, "GDSII array rows")) return false;
            put16(uint16_t(rows));
            if (!begin_record(GDS_XY, GDS_INT4, 24) || !put_point(ox, oy)) return false;
            const bool ok = odd ? put_point(ox, row_end) && put_point(column_end, oy)
                                : put_point(column_end, oy) && put_point(ox, row_end);
            return ok && end_element(reference.properties);
        }
        // Row by row, one complete element per instance, each repeating the transform and the
        // properties.
        for (uint32_t i = 0; i < r.rows; i++)
            for (uint32_t j = 0; j < r.columns; j++)
                if (!sref(reference, name, ox + Int128(j) * r.spacing.x, oy + Int128(i) * r.spacing.y)) return false;
        return true;
    }

    // Cells in order. With several threads, cells are encoded in memory on workers, a window of them at a
    // time, and copied out in order; a cell a worker leaves (see `deferred_`) is written here between
    // windows, when no worker runs. Failures and warnings come in cell order, as from one thread.
    bool cells(const PreparedComponents& components) {
        // A thread count of 0 in the context means as many as there are cores available; either
        // way it is capped at MAX_ENCODERS.
        const unsigned threads = std::min(context_.threads == 0 ? available_cores() : context_.threads, MAX_ENCODERS);
        if (threads <= 1 || components.size() <= 1) {
            for (const auto& component : components)
                if (!structure(*component)) return false;
            return true;
        }
        struct Encoder {
            MemoryOutputStream unused;
            ErrorHandler error;
            std::unique_ptr<GdsWriter> writer;
        };
        // Two cells per thread give a window some slack when cell sizes differ. With 4 threads
        // there are 8 encoders, so 20 components are handled in windows of 8, 8 and 4.
        std::vector<Encoder> encoders(CELLS_PER_ENCODER * threads);
        for (Encoder& encoder : encoders) {
            // The stream passed here is a placeholder, since an in-memory writer does not drain.
            // Each encoder has its own error handler so that messages can be reported later in
            // cell order.
            encoder.writer = std::make_unique<GdsWriter>(encoder.unused, map_, paths_to_polygons_, fracture_limit_,
                                                         context_, encoder.error);
            encoder.writer->in_memory_ = true;
            // Each encoder read the clock in its own constructor. Copying the main writer's time
            // over it makes the structure timestamps equal, however a cell was encoded.
            std::copy(std::begin(time_), std::end(time_), std::begin(encoder.writer->time_));
        }
        for (std::size_t start = 0; start < components.size(); start += encoders.size()) {
            const std::size_t count = std::min(encoders.size(), components.size() - start);
            // Each index uses its own encoder and so needs no locking. The result of structure()
            // is not needed here, because the outcome is kept in deferred_ and the encoder's error
            // handler. Only fill_ is reset between windows, which lets a grown buffer be reused.
            parallel_for(count, threads, [&](std::size_t k) {
                GdsWriter& writer = *encoders[k].writer;
                encoders[k].error = ErrorHandler();
                writer.fill_ = 0;
                writer.deferred_ = false;
                writer.structure(*components[start + k]);
            });
            for (std::size_t k = 0; k < count; k++) {
                const Encoder& encoder = encoders[k];
                // Must be tested before the errors and the bytes are used. The partial body and
                // its warnings are dropped, and writing the cell again from the start reports any
                // warnings anew, so they don't appear twice.
                if (encoder.writer->deferred_) {
                    if (!structure(*components[start + k])) return false;
                    continue;
                }
                for (const std::string& warning : encoder.error.warnings) error_.warning(warning);
                if (!encoder.error.ok()) {
                    std::string message = encoder.error.message;
                    error_.set_error(message);
                    return false;
                }
                // The encoder's buffer is often larger than the cell body; fill_ bounds the valid
                // part.
                if (!append(encoder.writer->buffer_.data(), encoder.writer->fill_)) return false;
            }
        }
        return true;
    }

    // Asks for the first two 64-byte cache lines. A prefetch is only a hint and does not fault, so
    // the object may be smaller than 128 bytes.
    static void prefetch_object(const Structure* structure) {
        const char* bytes = reinterpret_cast<const char*>(structure);
        __builtin_prefetch(bytes);
        __builtin_prefetch(bytes + 64);
    }
    // The first kilobyte of a polygon's outline (the rest follows in order).
    static void prefetch_vertices(const Structure& structure) {
        if (structure.type_id != PolygonType) return;
        const Ring& ring = static_cast<const Polygon&>(structure).vertices;
        const char* bytes = reinterpret_cast<const char*>(ring.data());
        const std::size_t size = std::min<std::size_t>(ring.size() * sizeof(IntPoint), 1024);
        for (std::size_t offset = 0; offset < size; offset += 64) __builtin_prefetch(bytes + offset);
    }

    // Writes one cell: begin record, name, shapes by layer, labels, references, end record. It
    // runs on both the calling thread's writer and the workers', so it must not change the
    // component.
    bool structure(const Component& component) {
        if (!timestamp_record(GDS_BGNSTR) || !string_record(GDS_STRNAME, component.name)) return false;
        for (const auto& [layer, structures] : component.structures) {
            if (structures.packed()) {
                // Loaded shapes are written from their packed form, making no object.
                bool ok = true;
                // The visit has no early exit here, so after a failure ok makes the remaining
                // calls do nothing.
                structures.visit([&](const std::shared_ptr<Structure>& s) { ok = ok && shape(*s, layer); },
                                 [&](const PackedShape& s) { ok = ok && packed_shape(s, layer); });
                if (!ok) return false;
                continue;
            }
            const std::size_t n = structures.size();
            for (std::size_t i = 0; i < n; i++) {
                // Shapes lie apart in memory: their objects, then their vertices, are asked for ahead.
                if (i + 8 < n) prefetch_object(structures[i + 8].get());
                // prefetch_vertices reads the object itself to find the vertices. Running 4 shapes
                // ahead, it comes 4 steps after that object was requested, which gives it time to
                // arrive.
                if (i + 4 < n) prefetch_vertices(*structures[i + 4]);
                if (!shape(*structures[i], layer)) return false;
            }
        }
        for (const auto& [layer, labels] : component.labels)
            for (const auto& l : labels)
                if (!label(*l, layer)) return false;
        for (const auto& r : component.references)
            if (!reference(*r)) return false;
        return begin_record(GDS_ENDSTR, GDS_NO_DATA, 0);
    }
};

}  // namespace

// Whether a path can be written as a path record: equal kinds of cap, the same constant width in
// all sections, no offset and no special joins. A path without sections passes, and path() then
// deals with the centre line it yields.
bool is_plain_path(const Path& path) {
    if (path.round_caps[0] != path.round_caps[1]) return false;
    bool first = true;
    double width = 0;
    for (const auto& section : path.path_sections) {
        double w, offset;
        if (!section->width->constant_value(w) || !section->offset->constant_value(offset)) return false;
        if (first) {
            width = w;
            first = false;
        } else if (std::fabs(w - width) >= 1e-16) {
            return false;
        }
        // Written as a negated less-than so that a NaN offset is refused as well.
        if (!(std::fabs(offset) < 1e-16)) return false;
        if (section->kind == SegmentSectionKind) {
            const auto& segment = static_cast<const SegmentPathSection&>(*section);
            // A section of two vertices has no inner corner, so its join settings have no effect.
            // From three vertices on, round joins or a bevel limit of zero or more would change
            // the outline in a way the record can't describe.
            if (segment.vertices.size() >= 3 && (segment.round_joins || segment.bevel_join_limit >= 0)) return false;
        }
    }
    return true;
}

bool write_gds_stream(OutputStream& stream, const PreparedComponents& components, const PreparationMap& map,
                      bool paths_to_polygons, uint64_t fracture_limit, const std::string& library_name,
                      const GeometryContext& context, ErrorHandler& error) {
    GdsWriter writer(stream, map, paths_to_polygons, fracture_limit, context, error);
    return writer.library(components, library_name);
}

bool write_gds_library(const std::string& filename, const PreparedComponents& components, const PreparationMap& map,
                       bool paths_to_polygons, uint64_t fracture_limit, const std::string& library_name,
                       const GeometryContext& context, ErrorHandler& error) {
    // The commit is reached only if the whole library was written, so a failed export ends without
    // it.
    FileOutputStream stream(filename, error);
    if (!stream.is_open()) return false;
    return write_gds_stream(stream, components, map, paths_to_polygons, fracture_limit, library_name, context,
                            error) &&
           stream.commit(error);
}

bool write_gds(const std::string& filename, const std::vector<Component*>& components, bool paths_to_polygons,
               uint64_t fracture_limit, const std::string& library_name, const PreExportCallback& callback,
               const GeometryContext& context, ErrorHandler& error) {
    // Both must live until the export returns, since the writer keeps a reference to the map and
    // reads the prepared components throughout.
    PreparedComponents prepared;
    PreparationMap map;
    return prepare_layout_export(components, prepared, map, callback, context, error) &&
           write_gds_library(filename, prepared, map, paths_to_polygons, fracture_limit, library_name, context,
                             error);
}

bool write_component_gds(const std::shared_ptr<Component>& component, const std::string& filename,
                         bool paths_to_polygons, uint64_t fracture_limit, const PreExportCallback& callback,
                         const GeometryContext& context, ErrorHandler& error) {
    // An empty file name selects a default derived from the component's name, which also serves as
    // the library name.
    const std::string name = filename.empty() ? default_layout_file_name(component->name) : filename;
    return write_gds(name, {component.get()}, paths_to_polygons, fracture_limit, component->name, callback, context,
                     error);
}

// Rebuilds the vertices from a flat list x0, y0, x1, y1 and so on, two numbers per vertex. The
// result is the caller's scratch object, valid only until its next use. The cache has to be
// cleared because it would still describe the previous outline. Only the vertices are replaced, so
// scratch should come in without holes.
Polygon& unpack_polygon(const PackedShape& packed, Polygon& scratch) {
    const std::size_t n = packed.coordinates.size() / 2;
    scratch.vertices.resize(n);
    for (std::size_t k = 0; k < n; k++)
        scratch.vertices[k] = {packed.coordinates[2 * k], packed.coordinates[2 * k + 1]};
    scratch.clear_cache();
    return scratch;
}

}  // namespace lumo::layout
