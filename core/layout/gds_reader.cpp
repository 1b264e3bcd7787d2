/*
 * Turns a GDSII byte stream into cell, polygon, path, label and placement events for a sink.
 * Records are cut from the stream one at a time and handled by a state machine: a phase tracks the
 * library framing, and while an element is open its records are collected in one shared Element
 * instead. ENDEL checks that element, sends it to the sink and clears it for the next. Faults in
 * areas, paths and references mostly stop the read, while many in texts and properties become
 * warnings, which are gathered and passed on after ENDLIB.
 */
#include "layout/gds_reader.h"

#include <algorithm>
#include <map>
#include <unordered_set>
#include <vector>

#include "geometry/transform.h"
#include "layout/gds_records.h"

namespace lumo::layout {

namespace {

// Bounds the points one element may gather over several XY records, here 16777216, so that a long
// chain of records cannot grow the list without limit.
constexpr uint64_t MAX_XY_POINTS = uint64_t(1) << 24;

// Record types that may be counted and skipped without changing the geometry. Callers ask this
// after testing the records they handle themselves; a type that is in neither group ends the read
// with an error.
bool is_geometry_neutral(uint8_t type) {
    switch (type) {
        case 24: case 29: case 30: case 31: case 32: case 34: case 35: case 36: case 37: case 38: case 39:
        case 40: case 41: case 47: case 50: case 51: case 52: case 53: case 54: case 55: case 56: case 57:
        case 58: case 59:
            return true;
        default:
            return false;
    }
}

// The type accepted here is stored as the element's kind and steers the later checks until ENDEL.
bool is_element_start(uint8_t type) {
    switch (type) {
        case GDS_BOUNDARY: case GDS_PATH: case GDS_SREF: case GDS_AREF: case GDS_TEXT: case GDS_TEXTNODE:
        case GDS_NODE: case GDS_BOX:
            return true;
        default:
            return false;
    }
}

// The record the type number of an element must come in.
uint8_t type_record_of(uint8_t element) {
    // References fall under the default too, so a DATATYPE inside an SREF or AREF is accepted,
    // though the placement built from it does not use the value.
    switch (element) {
        case GDS_BOX: return GDS_BOXTYPE;
        case GDS_TEXT: return GDS_TEXTTYPE;
        case GDS_NODE:
        case GDS_TEXTNODE: return GDS_NODETYPE;
        default: return GDS_DATATYPE;
    }
}

// What the framing expects next. The phases run in this order up to Library; from there BGNSTR
// leads through Strname to Structure, ENDSTR leads back to Library, and ENDLIB leads to Finished.
enum class Phase { Header, Bgnlib, Libname, Units, Library, Strname, Structure, Finished };

// One element between its opening record and ENDEL.
struct Element {
    uint8_t kind = 0;  // 0: none
    // Position of the opening record, used for messages about the element as a whole and handed to
    // the sink with it.
    uint64_t offset = 0;
    uint32_t layer = 0;
    bool has_layer = false;
    uint32_t type_number = 0;
    bool has_type = false;
    // Coordinates as stored in the file, unscaled. The repeated closing point of an area stays in
    // the list until send() drops it.
    std::vector<IntPoint> points;
    bool has_xy = false;
    // Set by the first other record after an XY. Adjacent XY records join into one list, but one
    // that comes later is an error.
    bool xy_closed = false;
    int64_t width = 0;
    bool has_width = false;
    // False for a negative WIDTH, which in GDSII is an absolute width that magnification does not
    // change. A stored -500 becomes width 500 with this flag false.
    bool width_scales = true;
    int32_t path_type = 0;
    bool has_path_type = false;
    int64_t begin_extension = 0, end_extension = 0;
    bool has_begin_extension = false, has_end_extension = false;
    std::string name;
    bool has_name = false;
    uint16_t columns = 0, rows = 0;
    bool has_colrow = false;
    std::string text;
    bool has_text = false;
    int32_t anchor = 0;
    bool has_anchor = false;
    bool x_reflection = false;
    bool has_strans = false;
    double magnification = 1.0, rotation = 0.0;
    bool has_magnification = false, has_rotation = false;
    // In file order, repeated attributes included; element_properties() settles which value
    // counts.
    std::vector<std::pair<uint16_t, std::string>> properties;
    // Meaningful only while pending is true.
    uint16_t pending_attribute = 0;
    bool pending = false;

    // Back to the state of a new element, keeping the capacity of the lists.
    void reset() {
        // Clearing the kind is what returns handle() to the library framing. A field added to
        // Element has to be cleared here as well, or its value leaks into the next element.
        kind = 0;
        offset = 0;
        layer = type_number = 0;
        has_layer = has_type = has_xy = xy_closed = false;
        points.clear();
        width = 0;
        has_width = false;
        width_scales = true;
        path_type = 0;
        has_path_type = false;
        begin_extension = end_extension = 0;
        has_begin_extension = has_end_extension = false;
        name.clear();
        has_name = false;
        columns = rows = 0;
        has_colrow = false;
        text.clear();
        has_text = false;
        anchor = 0;
        has_anchor = false;
        x_reflection = has_strans = false;
        magnification = 1.0;
        rotation = 0.0;
        has_magnification = has_rotation = false;
        properties.clear();
        pending_attribute = 0;
        pending = false;
    }
};

// Reads one library and is then spent, because phase, counters and warnings are not set back. It
// holds references to the stream, file name, sink and error handler, which must outlive it.
class GdsReader {
public:
    GdsReader(InputStream& stream, const std::string& file, std::shared_ptr<Properties>& library_properties,
              detail::EventSink& sink, int64_t grid, ErrorHandler& error)
        : stream_(stream), file_(file), library_properties_(library_properties), sink_(sink), grid_(grid),
          error_(error) {}

    // Both ways of getting a record fill record_ and call handle(), so the outcome does not depend
    // on where the buffer happens to end. A false return from a handler ends the read at once.
    bool read() {
        while (phase_ != Phase::Finished) {
            // The records that lie whole in the stream's buffer are handled in place; the one across its end
            // (or a defective header) goes through read_gds_record, which refills the buffer.
            const std::span<const uint8_t> window = stream_.buffered();
            const uint8_t* const start = window.data();
            const uint8_t* p = start;
            const uint8_t* const end = start + window.size();
            // The stream position stays put while the inner loop runs, so a record's offset is
            // this base plus its distance from the start of the window.
            const uint64_t base = stream_.position;
            bool handled = true;
            while (phase_ != Phase::Finished && end - p >= 4) {
                // The big-endian length counts the 4-byte header as well: bytes 00 06 mean a
                // record of 6 bytes with a payload of 2.
                const std::size_t length = std::size_t((p[0] << 8) | p[1]);
                // Each of these tests leaves p on the header, so read_gds_record meets the same
                // record from its first byte and can complete it or report what is wrong with it.
                if (length < 4 || length % 2 != 0 || std::size_t(end - p) < length || !gds_payload_fits(p[3], length - 4))
                    break;
                record_.offset = base + uint64_t(p - start);
                record_.length = uint16_t(length);
                record_.record_type = p[2];
                record_.data_type = p[3];
                // This points into the stream's buffer, so handlers must copy whatever has to
                // outlast the record, as they do with names, texts and points.
                record_.payload = {p + 4, length - 4};
                p += length;
                if (!handle()) {
                    handled = false;
                    break;
                }
            }
            // The handled bytes are consumed in one step, after the last use of the window and
            // before anything else reads the stream.
            if (p != start) stream_.take(std::size_t(p - start));
            if (!handled) return false;
            // ENDLIB may have been handled in the buffer. What follows it can be padding, which
            // must not be parsed as a record.
            if (phase_ == Phase::Finished) break;
            if (!read_gds_record(stream_, record_, error_)) {
                // The file name is put in front only when the message lacks it, so it does not
                // appear twice.
                if (error_.message.find(file_) == std::string::npos) error_.set_error(file_ + ": " + take_message());
                return false;
            }
            if (!handle()) return false;
        }
        return finish();
    }

private:
    InputStream& stream_;
    const std::string& file_;
    std::shared_ptr<Properties>& library_properties_;
    detail::EventSink& sink_;
    int64_t grid_;
    ErrorHandler& error_;
    GdsRecord record_;
    Phase phase_ = Phase::Header;
    // The sink's handle for the cell opened by the latest STRNAME, passed along with the elements
    // that follow.
    uint64_t cell_ = 0;
    Element element_;
    const LayoutRepetition no_repetition_;
    // Counts of skipped records by type; the ordered map makes the summary list them by ascending
    // type number.
    std::map<uint8_t, uint64_t> ignored_;
    GdsWarningTable warnings_;

    // ---- diagnostics ----

    bool fail(const std::string& context, const std::string& message) {
        // Blames the current record and its offset; fail_element() blames the record that opened
        // the element, which suits faults that show up only at ENDEL.
        report_gds_error(error_, file_, record_.record_type, record_.offset, context, message);
        return false;
    }
    bool fail_element(const std::string& context, const std::string& message) {
        report_gds_error(error_, file_, element_.kind, element_.offset, context, message);
        return false;
    }
    void tolerate(const std::string& context, const std::string& message) {
        // Kept in the table until finish() hands it to the sink, so a read that fails earlier does
        // not deliver these warnings.
        warnings_.add(record_.record_type, record_.offset, context, message);
    }
    void tolerate_element(const std::string& context, const std::string& message) {
        warnings_.add(element_.kind, element_.offset, context, message);
    }
    // The handler's message, taken out so that a positioned text can replace it.
    std::string take_message() {
        // Clearing the level along with the text matters where a failure is tolerated: the handler
        // must not go on holding an error for a transform that was merely ignored. The explicit
        // clear is needed because a moved-from string has no specified content.
        std::string message = std::move(error_.message);
        error_.message.clear();
        error_.level = 0;
        return message;
    }

    // ---- payloads ----

    bool is(uint8_t data_type, std::size_t size) const {
        // The size must match exactly, so handlers can read at fixed payload offsets once this has
        // returned true.
        return record_.data_type == data_type && record_.payload.size() == size;
    }
    bool empty_record() const { return is(GDS_NO_DATA, 0); }
    // A 2-byte or 4-byte unsigned tag value.
    bool tag_value(uint32_t& value) const {
        // The two widths are both read as unsigned: a 2-byte FF FF gives 65535 and a 4-byte FF FF
        // FF FF gives 4294967295.
        if (is(GDS_INT2, 2)) {
            value = record_.uint16_at(0);
            return true;
        }
        if (is(GDS_INT4, 4)) {
            value = uint32_t(record_.int32_at(0));
            return true;
        }
        return false;
    }
    // The real of an 8-byte payload, converted to the nearest double through numerator and denominator.
    bool real(double& value) {
        // The caller must have checked for an 8-byte payload. On failure the decoder's text stays
        // in the handler for the caller to take over or discard.
        ExactRational exact;
        if (!gds_real_to_rational(record_.uint64_at(0), exact, error_)) return false;
        value = rational_to_double(exact);
        return true;
    }

    // ---- library framing ----

    bool handle() {
        // An open element takes precedence over the phase, which remains Structure until the
        // element ends. ENDSTR or ENDLIB inside an element therefore reaches element_record() and
        // not the framing.
        if (element_.kind != 0) return element_record();
        const uint8_t type = record_.record_type;
        switch (phase_) {
            case Phase::Header:
                // Only the form of the record is checked; the version number in it is not used.
                if (type != GDS_HEADER || !is(GDS_INT2, 2)) return fail("library", "expected HEADER");
                phase_ = Phase::Bgnlib;
                return true;
            case Phase::Bgnlib:
                // The 24 bytes hold two dates of six 2-byte numbers each; their values are not
                // kept.
                if (type != GDS_BGNLIB || !is(GDS_INT2, 24)) return fail("library", "expected BGNLIB");
                phase_ = Phase::Libname;
                return true;
            case Phase::Libname:
                // Optional records that may stand before LIBNAME, in whatever order and number.
                // They are counted and the phase does not move.
                if (type == GDS_LIBDIRSIZE || type == GDS_SRFNAME || type == GDS_LIBSECUR) {
                    ignored_[type]++;
                    return true;
                }
                if (type != GDS_LIBNAME || record_.data_type != GDS_STRING_DATA)
                    return fail("library", "expected LIBNAME");
                phase_ = Phase::Units;
                return true;
            case Phase::Units:
                // The optional records between LIBNAME and UNITS are treated the same way. The
                // general list of neutral types is not consulted until the units are known.
                if (type == GDS_REFLIBS || type == GDS_FONTS || type == GDS_GENERATIONS || type == GDS_ATTRTABLE ||
                    type == GDS_FORMAT || type == GDS_MASK || type == GDS_ENDMASKS) {
                    ignored_[type]++;
                    return true;
                }
                if (type != GDS_UNITS || !is(GDS_REAL8, 16)) return fail("library", "expected UNITS");
                return units();
            case Phase::Library:
                if (type == GDS_BGNSTR) {
                    if (!is(GDS_INT2, 24)) return fail("library", "invalid BGNSTR");
                    phase_ = Phase::Strname;
                    return true;
                }
                if (type == GDS_ENDLIB) {
                    if (!empty_record()) return fail("library", "invalid ENDLIB");
                    phase_ = Phase::Finished;
                    return true;
                }
                if (is_geometry_neutral(type)) {
                    ignored_[type]++;
                    return true;
                }
                return fail("library/cell", "unexpected library record");
            case Phase::Strname:
                if (type != GDS_STRNAME || record_.data_type != GDS_STRING_DATA)
                    return fail("structure", "expected STRNAME");
                // From here on the elements belong to this cell, until another STRNAME replaces
                // the handle.
                cell_ = sink_.begin_cell(record_.string());
                phase_ = Phase::Structure;
                return true;
            case Phase::Structure:
                if (type == GDS_ENDSTR) {
                    if (!empty_record()) return fail("structure", "invalid ENDSTR");
                    phase_ = Phase::Library;
                    return true;
                }
                if (is_element_start(type)) {
                    if (!empty_record()) return fail("structure", "element-start record must have no payload");
                    // A nonzero kind sends the following records to element_record(); the phase
                    // itself does not change.
                    element_.kind = type;
                    element_.offset = record_.offset;
                    return true;
                }
                if (is_geometry_neutral(type)) {
                    ignored_[type]++;
                    return true;
                }
                return fail("library/cell", "unexpected or geometry-bearing record");
            case Phase::Finished:
                return true;
        }
        return true;
    }

    bool units() {
        // UNITS holds the database unit first in user units and then in metres. Both must be
        // positive, but only the metres enter the scale.
        ExactRational user, metres;
        const bool decoded = gds_real_to_rational(record_.uint64_at(0), user, error_) &&
                             gds_real_to_rational(record_.uint64_at(8), metres, error_);
        if (!decoded) return fail("library UNITS", take_message());
        if (user.numerator <= 0 || metres.numerator <= 0) return fail("library UNITS", "units must be positive");
        ExactRational scale;
        // Database units become internal units by way of micrometres: metres times 1000000 times
        // DATABASE_UNIT. With a unit of 1e-9 metres the scale is about DATABASE_UNIT / 1000. It
        // stays a fraction, so no rounding enters here.
        if (!make_rational(metres.numerator * BigInt(DATABASE_UNIT) * 1000000, metres.denominator, scale, error_,
                           "GDSII unit scale"))
            return false;
        // The grid supports the unit when the unit is a whole multiple of it within a relative 2^-52.
        const BigInt g = grid_;
        // A grid of zero or less gives q = 0, which leads to the warning below without dividing by
        // it.
        const BigInt q = g > 0 ? big_int_divide_round_away(scale.numerator, scale.denominator * g) : BigInt(0);
        const BigInt qg = q * g * scale.denominator;
        // Multiplying by 2^52 instead of dividing keeps the comparison in whole numbers. The
        // tolerance is needed because a GDSII real cannot hold a value such as 1e-9 exactly. With
        // grid 5, a scale of 10 gives q = 2 and no difference, so no warning; a scale of 12 is at
        // least 2 away from a multiple and warns.
        if (q < 1 || boost::multiprecision::abs(scale.numerator - qg) * (BigInt(1) << 52) > qg)
            sink_.add_warning(
                "current config.grid does not exactly support the GDSII database unit; polygon vertices are snapped "
                "to config.grid");
        // The sink has to know the scale before the first cell or element reaches it, which the
        // phase order ensures.
        if (!sink_.units(scale)) return false;
        // The caller's pointer is replaced only now, so a read that fails in the header or the
        // units leaves it as it was.
        library_properties_ = make_properties();
        phase_ = Phase::Library;
        return true;
    }

    // ---- elements ----

    bool element_record() {
        Element& e = element_;
        const uint8_t type = record_.record_type;
        // Even a skipped record ends the coordinate sequence, since this runs before the type is
        // looked at.
        if (type != GDS_XY && e.has_xy) e.xy_closed = true;
        // PROPVALUE uses up the waiting attribute, and ENDEL is exempt because end_element()
        // reports a leftover one in its own words.
        if (e.pending && type != GDS_PROPVALUE && type != GDS_ENDEL) {
            tolerate("current element", "PROPATTR not followed by PROPVALUE was dropped");
            e.pending = false;
        }
        const bool is_reference = e.kind == GDS_SREF || e.kind == GDS_AREF;
        switch (type) {
            case GDS_XY:
                return xy_record();
            case GDS_LAYER:
            case GDS_DATATYPE:
            case GDS_TEXTTYPE:
            case GDS_NODETYPE:
            case GDS_BOXTYPE:
                return tag_record(type);
            case GDS_WIDTH:
            case GDS_PATHTYPE:
            case GDS_BGNEXTN:
            case GDS_ENDEXTN:
                return path_record(type);
            case GDS_SNAME:
                if (!is_reference || record_.data_type != GDS_STRING_DATA || e.has_name)
                    return fail("reference", "invalid SNAME");
                e.name = record_.string();
                e.has_name = true;
                return true;
            case GDS_COLROW:
                if (e.kind != GDS_AREF || !is(GDS_INT2, 4) || e.has_colrow) return fail("AREF", "invalid COLROW");
                e.columns = record_.uint16_at(0);
                e.rows = record_.uint16_at(2);
                // The counts later serve as divisors of the lattice steps, so zero has to be
                // refused here.
                if (e.columns == 0 || e.rows == 0) return fail("AREF", "columns and rows must be positive");
                e.has_colrow = true;
                return true;
            case GDS_STRING:
            case GDS_PRESENTATION:
            case GDS_STRANS:
                return text_record(type);
            case GDS_MAG:
            case GDS_ANGLE:
                return transform_real(type == GDS_MAG);
            case GDS_PROPATTR:
            case GDS_PROPVALUE:
                return property_record(type);
            case GDS_ENDEL:
                if (!empty_record()) return fail("current element", "invalid ENDEL");
                return end_element();
            default:
                if (is_geometry_neutral(type)) {
                    ignored_[type]++;
                    return true;
                }
                return fail("current element", "unknown or invalid geometry-bearing record");
        }
    }

    // Coordinates, appended to those of earlier XY records of the element.
    bool xy_record() {
        // A record that passes adds at least one point, so has_xy also guarantees that the list is
        // not empty; end_element() and send() rely on that when they take the first and last
        // point.
        Element& e = element_;
        if (e.xy_closed)
            return fail("current element", "late XY record is not adjacent to the coordinate sequence");
        const std::size_t size = record_.payload.size();
        if (record_.data_type != GDS_INT4 || size == 0 || size % 8 != 0)
            return fail("current element", "XY must contain 1 to 8191 complete coordinate pairs");
        const std::size_t n = size / 8;
        // Checked before the list grows, so an element over the bound costs no further memory.
        if (e.points.size() + n > MAX_XY_POINTS)
            return fail("current element", "logical XY count exceeds configured bound");
        const uint8_t* p = record_.payload.data();
        // Exact for one XY record, doubling over several.
        const std::size_t first = e.points.size();
        // For example, a full list of 8191 points that receives 10 more reserves 16382 places, not
        // 8201, which keeps a long chain of records from copying the list each time.
        if (e.points.capacity() < first + n) e.points.reserve(std::max(first + n, 2 * e.points.capacity()));
        e.points.resize(first + n);
        IntPoint* out = e.points.data() + first;
        for (std::size_t k = 0; k < n; k++, p += 8) {
            // Big-endian bytes are put together as unsigned, because shifting a high byte into the
            // sign bit of a signed value is best avoided; the cast then restores the sign, so FF
            // FF FF FE becomes -2.
            const int32_t x = int32_t((uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]);
            const int32_t y = int32_t((uint32_t(p[4]) << 24) | (uint32_t(p[5]) << 16) | (uint32_t(p[6]) << 8) | p[7]);
            out[k] = {x, y};
        }
        e.has_xy = true;
        return true;
    }

    // LAYER and the element type records (DATATYPE, TEXTTYPE, NODETYPE, BOXTYPE).
    bool tag_record(uint8_t type) {
        // Repeated or malformed tags are errors for texts too, unlike most other faults in a TEXT.
        Element& e = element_;
        switch (type) {
            case GDS_LAYER: {
                uint32_t value;
                if (!tag_value(value)) return fail("current element", "tag record must use a 2-byte or 4-byte integer");
                if (e.has_layer) return fail("current element", "duplicate LAYER");
                e.layer = value;
                e.has_layer = true;
                return true;
            }
            case GDS_DATATYPE:
            case GDS_TEXTTYPE:
            case GDS_NODETYPE:
            case GDS_BOXTYPE: {
                uint32_t value;
                if (!tag_value(value)) return fail("current element", "tag record must use a 2-byte or 4-byte integer");
                // The type record must suit the kind of element: a BOX takes BOXTYPE, and a
                // DATATYPE inside it fails.
                if (type != type_record_of(e.kind) || e.has_type)
                    return fail("current element", "unexpected or duplicate element type record");
                e.type_number = value;
                e.has_type = true;
                return true;
            }
            default:
                return true;
        }
    }

    // The records that shape a PATH: WIDTH, PATHTYPE, BGNEXTN and ENDEXTN.
    bool path_record(uint8_t type) {
        // Strict inside a PATH. A WIDTH or PATHTYPE is passed over silently in a TEXT and with a
        // warning in other elements, whereas an extension outside a PATH is an error.
        Element& e = element_;
        const bool is_text = e.kind == GDS_TEXT;
        switch (type) {
            case GDS_WIDTH:
                if (e.kind == GDS_PATH) {
                    if (!is(GDS_INT4, 4) || e.has_width) return fail("PATH", "invalid WIDTH");
                    // Held in 64 bits so that the lowest 32-bit value, -2147483648, can be negated
                    // without overflow.
                    const int64_t value = record_.int32_at(0);
                    e.width = value < 0 ? -value : value;
                    e.width_scales = value >= 0;
                    e.has_width = true;
                } else if (!is_text) {
                    tolerate("element", "WIDTH record outside PATH was ignored");
                }
                return true;
            case GDS_PATHTYPE:
                if (e.kind == GDS_PATH) {
                    if (!is(GDS_INT2, 2) || e.has_path_type) return fail("PATH", "invalid PATHTYPE");
                    const int16_t value = int16_t(record_.uint16_at(0));
                    if (value != 0 && value != 1 && value != 2 && value != 4) return fail("PATH", "unsupported PATHTYPE");
                    e.path_type = value;
                    e.has_path_type = true;
                } else if (!is_text) {
                    tolerate("element", "PATHTYPE record outside PATH was ignored");
                }
                return true;
            case GDS_BGNEXTN:
            case GDS_ENDEXTN: {
                // Binding the flag once lets both extensions share the checks while each may still
                // appear once.
                bool& seen = type == GDS_BGNEXTN ? e.has_begin_extension : e.has_end_extension;
                if (e.kind != GDS_PATH || !is(GDS_INT4, 4) || seen) return fail("PATH", "invalid path extension");
                (type == GDS_BGNEXTN ? e.begin_extension : e.end_extension) = record_.int32_at(0);
                seen = true;
                return true;
            }
            default:
                return true;
        }
    }

    // The records of a TEXT (STRING, PRESENTATION), and STRANS of a TEXT or reference.
    bool text_record(uint8_t type) {
        // In a TEXT an unusable record costs a warning and the element goes on; the same STRANS
        // fault in a reference ends the read.
        Element& e = element_;
        const bool is_text = e.kind == GDS_TEXT;
        const bool is_reference = e.kind == GDS_SREF || e.kind == GDS_AREF;
        switch (type) {
            case GDS_STRING:
                if (!is_text) {
                    tolerate("element", "STRING record outside TEXT was ignored");
                } else if (e.has_text) {
                    // The first STRING wins; later ones do not replace or extend it.
                    tolerate("TEXT", "duplicate STRING record was ignored");
                } else {
                    if (record_.data_type != GDS_STRING_DATA) tolerate("TEXT", "STRING record is not an ASCII string");
                    e.text = record_.string();
                    e.has_text = true;
                }
                return true;
            case GDS_PRESENTATION:
                if (!is_text || e.has_anchor || record_.payload.size() != 2) {
                    tolerate("TEXT", "unusable PRESENTATION record was ignored");
                } else {
                    if (record_.data_type != GDS_BIT_ARRAY) tolerate("TEXT", "PRESENTATION record is not a bit array");
                    const uint16_t value = record_.uint16_at(0);
                    // The lowest two bits are the horizontal position and the next two the
                    // vertical one, each from 0 to 2. A value of 5 gives 1 and 1, so anchor 5; a
                    // value of 11 gives 3 and 2, the 3 becomes 0, and the anchor is 8.
                    int32_t horizontal = value & 3, vertical = (value >> 2) & 3;
                    if (horizontal == 3 || vertical == 3) {
                        tolerate("TEXT", "out-of-range presentation anchor subfield was clamped");
                        if (horizontal == 3) horizontal = 0;
                        if (vertical == 3) vertical = 0;
                    }
                    e.anchor = horizontal + 4 * vertical;
                    e.has_anchor = true;
                }
                return true;
            case GDS_STRANS:
                if (is_text) {
                    if (e.has_strans || record_.payload.size() != 2) {
                        tolerate("TEXT", "unusable STRANS record was ignored");
                        return true;
                    }
                    // The type mismatch is only noted; the two bytes are still used as flags.
                    if (record_.data_type != GDS_BIT_ARRAY) tolerate("TEXT", "STRANS record is not a bit array");
                } else if (is_reference) {
                    if (e.has_strans || !is(GDS_BIT_ARRAY, 2)) return fail("transform", "invalid STRANS");
                } else {
                    tolerate("element", "STRANS record outside a reference or TEXT was ignored");
                    return true;
                }
                {
                    const uint16_t value = record_.uint16_at(0);
                    // The top bit asks for the reflection. The two flags tested below would make
                    // magnification or rotation absolute; they bring a warning and the values are
                    // applied as ordinary ones.
                    e.x_reflection = (value & 0x8000) != 0;
                    e.has_strans = true;
                    if (value & 0x0006) sink_.add_warning("absolute GDSII magnification/rotation flags were ignored");
                }
                return true;
            default:
                return true;
        }
    }

    // PROPATTR and PROPVALUE: an attribute waits for its value.
    bool property_record(uint8_t type) {
        Element& e = element_;
        switch (type) {
            case GDS_PROPATTR:
                if (!is(GDS_INT2, 2)) {
                    tolerate("current element", "unusable PROPATTR record was ignored");
                } else {
                    // An attribute still waiting from an earlier PROPATTR has by now been dropped,
                    // with a warning, by element_record().
                    e.pending_attribute = record_.uint16_at(0);
                    e.pending = true;
                }
                return true;
            case GDS_PROPVALUE:
                if (!e.pending || record_.data_type != GDS_STRING_DATA) {
                    tolerate("current element", "unusable PROPVALUE record was ignored");
                } else {
                    std::string value(record_.payload.begin(), record_.payload.end());
                    // Stored values end in a zero byte whether or not the record was padded with
                    // one: a payload of "ab" becomes 3 bytes, while "abc" plus a zero byte stays
                    // at 4.
                    if (value.empty() || value.back() != '\0') value.push_back('\0');
                    e.properties.emplace_back(e.pending_attribute, std::move(value));
                }
                // Cleared even when the value was refused, so each value needs a PROPATTR of its
                // own.
                e.pending = false;
                return true;
            default:
                return true;
        }
    }

    // Reads MAG or ANGLE by one set of rules: a fault is an error in a reference, a warning in a
    // TEXT, and in other elements the record is ignored whatever it holds.
    bool transform_real(bool magnification) {
        Element& e = element_;
        bool& seen = magnification ? e.has_magnification : e.has_rotation;
        // This also establishes the 8-byte payload that real() depends on.
        const bool usable = is(GDS_REAL8, 8) && !seen;
        if (e.kind == GDS_SREF || e.kind == GDS_AREF) {
            if (!usable) return fail("transform", "invalid real transform");
            double value;
            if (!real(value)) return fail("transform", take_message());
            if (magnification && value <= 0) return fail("transform", "magnification must be positive");
            (magnification ? e.magnification : e.rotation) = value;
            seen = true;
            return true;
        }
        if (e.kind != GDS_TEXT) {
            tolerate("element", "transform record outside a reference or TEXT was ignored");
            return true;
        }
        if (!usable) {
            tolerate("TEXT", "unusable transform record was ignored");
            return true;
        }
        double value;
        if (!real(value)) {
            // The text is thrown away on purpose: the call empties the handler so that the read
            // can go on with the default value.
            take_message();
            tolerate("TEXT", "undecodable transform record was ignored");
            return true;
        }
        if (magnification && value <= 0) {
            tolerate("TEXT", "nonpositive magnification was ignored");
            return true;
        }
        (magnification ? e.magnification : e.rotation) = value;
        // Set only once a value is accepted, so in a TEXT a refused MAG or ANGLE can still be
        // followed by a usable one.
        seen = true;
        return true;
    }

    // Walks the list backwards so that the last value of a repeated attribute is the one kept.
    // Given 1=a, 2=b, 1=c it adds 1=c, then 2=b, and skips 1=a. An element without properties gets
    // a null pointer, not an empty set.
    std::shared_ptr<Properties> element_properties() const {
        const auto& list = element_.properties;
        if (list.empty()) return nullptr;
        auto properties = make_properties();
        std::unordered_set<uint16_t> seen;
        for (auto pair = list.rbegin(); pair != list.rend(); ++pair)
            if (seen.insert(pair->first).second) add_gds_property(properties, pair->first, pair->second);
        return properties;
    }

    // Checks what can be judged only once the element is complete, then sends it. Required fields
    // come first, because the point checks after them need a list that is not empty. A label
    // lacking its basics is skipped and the read continues; other kinds fail.
    bool end_element() {
        Element& e = element_;
        if (e.pending) {
            tolerate("current element", "PROPATTR without a PROPVALUE was dropped");
            e.pending = false;
        }
        const uint8_t kind = e.kind;
        const bool label_kind = kind == GDS_TEXT || kind == GDS_NODE || kind == GDS_TEXTNODE;
        bool skip = false;
        if (kind == GDS_SREF) {
            if (!e.has_name || !e.has_xy) return fail_element("element", "missing required element field");
        } else if (kind == GDS_AREF) {
            if (!e.has_name || !e.has_xy || !e.has_colrow) return fail_element("element", "missing required element field");
        } else if (label_kind) {
            if (!e.has_layer || !e.has_type || !e.has_xy) {
                tolerate_element("element", "label without a layer, type, or position was skipped");
                skip = true;
            } else if (kind == GDS_TEXT && !e.has_text) {
                tolerate_element("TEXT", "element without a STRING was kept empty");
            }
        } else if (!e.has_layer || !e.has_type || !e.has_xy) {
            return fail_element("element", "missing required element field");
        }
        // Closure is tested on the file's integers, so it is exact and does not depend on scale or
        // grid.
        if ((kind == GDS_BOUNDARY || kind == GDS_BOX) && e.points.front() != e.points.back())
            return fail_element("area element", "polygon is not closed");
        if (kind == GDS_BOX && e.points.size() != 5) return fail_element("BOX", "BOX must contain 5 points");
        if (kind == GDS_SREF && e.points.size() != 1) return fail_element("element", "element must contain exactly 1 point");
        if (kind == GDS_TEXT && !skip && e.points.size() > 1)
            tolerate_element("TEXT", "element with several points became one label per point");
        if (kind == GDS_AREF && e.points.size() != 3) return fail_element("AREF", "AREF must contain exactly 3 control points");
        if (kind == GDS_PATH) {
            const bool any = e.has_begin_extension || e.has_end_extension;
            // Extensions and path type 4 must come together: type 4 needs both of them, and the
            // other types may have neither. This waits until ENDEL because the records may arrive
            // in either order.
            if (e.path_type == 4 && !(e.has_begin_extension && e.has_end_extension))
                return fail_element("PATH", "PATHTYPE 4 requires BGNEXTN and ENDEXTN");
            if (e.path_type != 4 && any) return fail_element("PATH", "path extensions require PATHTYPE 4");
        }
        if (!skip && !send()) {
            // A sink may refuse an element without giving a reason; this keeps the positioned
            // report from being blank.
            if (error_.ok() && error_.message.empty()) error_.message = "element conversion failed";
            return fail_element("element conversion", take_message());
        }
        // Reached for skipped elements as well, which must not leave fields behind for the next
        // one.
        e.reset();
        return true;
    }

    // Hands the checked element to the sink in file units. It relies on the checks of
    // end_element(), such as three points for an AREF, and may empty parts of the element, since a
    // reset follows.
    bool send() {
        Element& e = element_;
        const std::shared_ptr<Properties> properties = element_properties();
        const LayoutRepetition& none = no_repetition_;
        const Layer layer{e.layer, e.type_number};
        bool ok = true;
        switch (e.kind) {
            case GDS_BOUNDARY:
            case GDS_BOX:
                // The sink gets the outline without its repeated closing point: a BOX of 5 points
                // arrives with 4. A lone point is kept so that the list does not become empty.
                if (e.points.size() > 1) e.points.pop_back();
                ok = sink_.polygon(cell_, e.kind == GDS_BOX, layer, e.points, none, properties, e.offset);
                break;
            case GDS_PATH:
                ok = sink_.path(cell_, layer, e.points, e.width, e.width_scales, e.path_type,
                                e.path_type == 4 ? e.begin_extension : 0, e.path_type == 4 ? e.end_extension : 0,
                                none, properties, e.offset);
                break;
            case GDS_TEXT:
                // The points go over in a single call, although each of them stands for a label of
                // its own.
                ok = sink_.label(cell_, layer, e.points, e.text, e.anchor, e.rotation, e.magnification,
                                 e.x_reflection, none, properties, e.offset);
                break;
            case GDS_NODE:
            case GDS_TEXTNODE:
                // Nodes have no text or transform of their own, so they pass as empty labels with
                // neutral values.
                ok = sink_.label(cell_, layer, e.points, std::string(), 0, 0.0, 1.0, false, none, properties,
                                 e.offset);
                break;
            case GDS_SREF:
            case GDS_AREF: {
                LayoutPlacement placement;
                placement.cell = cell_;
                // Moving the name is fine here because the element is not used by name again
                // before its reset.
                placement.name = std::move(e.name);
                placement.origin = e.points[0];
                placement.rotation = e.rotation;
                placement.magnification = e.magnification;
                placement.x_reflection = e.x_reflection;
                placement.record_kind = e.kind == GDS_SREF ? GdsSref : GdsAref;
                placement.properties = properties;
                placement.offset = e.offset;
                if (e.kind == GDS_AREF) {
                    LayoutRepetition& r = placement.repetition;
                    r.kind = LayoutRepetition::Lattice;
                    r.count_a = e.columns;
                    r.count_b = e.rows;
                    // The second and third control points lie a whole array width and height from
                    // the origin, not one pitch. The full span is kept with the count as divisor,
                    // so no pitch is rounded: 3 columns over 1000 units stay 1000 / 3, where a
                    // rounded pitch of 333 would drift.
                    r.step_a = {e.points[1].x - e.points[0].x, e.points[1].y - e.points[0].y};
                    r.step_b = {e.points[2].x - e.points[0].x, e.points[2].y - e.points[0].y};
                    r.divisor_a = e.columns;
                    r.divisor_b = e.rows;
                    int64_t turns;
                    // Only the answer whether the rotation is a quarter turn is kept; the number
                    // of turns is not needed here.
                    r.right_angle = quarter_turns(e.rotation, turns);
                }
                ok = sink_.placement(std::move(placement));
                break;
            }
        }
        // An error the sink has reported counts as failure even if its call returned true.
        return ok && error_.ok();
    }

    // ---- end of library ----

    bool finish() {
        // Runs after ENDLIB. Zero bytes up to the end of the stream are accepted as tape padding,
        // and the first other byte brings one warning and ends the scan. An error while reading
        // this tail still fails the whole read.
        uint8_t block[4096];
        bool scanning = true;
        while (scanning) {
            // Taken before the read, so that start + k is the byte's position in the file.
            const uint64_t start = stream_.position;
            std::size_t count = 0;
            if (!stream_.read_some(block, sizeof(block), count, error_)) return false;
            if (count == 0) break;
            for (std::size_t k = 0; k < count; k++)
                if (block[k] != 0) {
                    sink_.add_warning(file_ + ": nonzero trailing tape data at byte " + std::to_string(start + k) +
                                      " was ignored; only the first library was read");
                    // The break leaves only the inner loop; this flag stops the outer one.
                    scanning = false;
                    break;
                }
        }
        if (!ignored_.empty()) {
            std::string text = "ignored geometry-neutral GDSII records:";
            for (const auto& [type, count] : ignored_) {
                text += ' ';
                text += gds_record_name(type);
                text += '=';
                text += std::to_string(count);
            }
            sink_.add_warning(std::move(text));
        }
        // The last step, when no further tolerated fault can be added to the table.
        warnings_.flush_to(sink_, file_);
        return true;
    }
};

}  // namespace

// Knows the sink only by its interface, so the parsing does not depend on what is built from the
// events. A new reader is made for each call.
bool read_gds_library(InputStream& stream, const std::string& file, std::shared_ptr<Properties>& library_properties,
                      detail::EventSink& sink, int64_t grid, ErrorHandler& error) {
    GdsReader reader(stream, file, library_properties, sink, grid, error);
    return reader.read();
}

LoadedComponents load_gds(InputStream& stream, const std::string& file, std::shared_ptr<Properties>& library_properties,
                          const LoadOptions& options, ErrorHandler& error) {
    CompactLumoBuilder builder(options, file, error);
    // A failed read returns an empty result at once, and the builder's warnings are then not
    // reported.
    if (!read_gds_library(stream, file, library_properties, builder, options.context.grid, error)) return {};
    LoadedComponents result = builder.build_result();
    builder.report_warnings(error);
    // The read may have succeeded and an error still have come up while building or reporting, so
    // the result is withheld until this last test.
    if (!error.ok()) return {};
    return result;
}

}  // namespace lumo::layout
