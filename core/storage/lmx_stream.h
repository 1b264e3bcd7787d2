#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <iosfwd>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/base_type.h"
#include "base/byte_cursor.h"
#include "base/codec.h"
#include "base/error_handler.h"
#include "base/geometry_context.h"
#include "storage/lmx_tables.h"

namespace lumo {

class Properties;
class Native;
struct ConfigSettings;

constexpr uint16_t LMX_VERSION = 7;
// Records read while reading another nest at most this deep (a component hierarchy two levels per
// reference); deeper data is refused as corrupt instead of exhausting the stack. The writer refuses to
// nest deeper, so that what it writes can be read.
constexpr unsigned LMX_MAX_READ_DEPTH = 2000;
constexpr std::size_t LMX_HEADER_SIZE = 26;
// Files of up to 256 MiB are read whole, in one transfer. Larger ones are read through windows of this many
// bytes, one per nesting level up to LMX_READ_WINDOWS (deeper records share the last): a record and the
// records it refers to (written just before it) each keep their window, so a file is read in large pieces
// and in order, whatever its size.
constexpr std::size_t LMX_READ_WINDOW = std::size_t(1) << 20;
constexpr unsigned LMX_READ_WINDOWS = 8;
// Records of a file are gathered in memory and written in blocks of at least this many bytes.
constexpr std::size_t LMX_WRITE_BLOCK = std::size_t(1) << 20;

// Where the reading of a record was entered from, restored when the record is done.
struct ReadFrame {
    ByteCursor* input = nullptr;
    // The position of `input`, kept when the record is read through that same cursor (deep nesting).
    uint64_t position = 0;
};

class Component;
class Technology;
class ReplacingFile;

// A native stream opened for reading or writing: the operations every format version offers (listing and
// loading components and technologies, closing). Version 7 is LmxStream; files of older versions have
// a reader of their own, chosen by open_lmx_stream.
class AbstractLmxStream : public BaseType {
public:
    enum Mode { Read = 0, Write = 1 };

    uint16_t version = LMX_VERSION;
    int mode = Read;
    bool closed = false;
    // Record layout version by type id: set by the record writers, or read from the trailer.
    std::array<uint8_t, TYPE_ID_COUNT> type_versions{};

    explicit AbstractLmxStream(int stream_mode) : BaseType(StoreType), mode(stream_mode) {}

    bool append_key(std::string& key, KeyMap& keyed) const override { return false; }
    std::string str(bool repr) const override;

    // Finishes the file (write mode) and releases it; a second call does nothing.
    virtual void close(ErrorHandler& error) = 0;
    // Names of the components (all, or the explicitly written ones); (name, version) of the technologies.
    virtual std::set<std::string> components_by_name(bool only_explicit, ErrorHandler& error) = 0;
    virtual std::set<std::pair<std::string, std::string>> technologies_by_name(bool only_explicit,
                                                                               ErrorHandler& error) = 0;
    // Loads in stored order; a load that fails empties the result (the error is reported).
    virtual std::vector<std::shared_ptr<Component>> load_components(bool only_explicit, ErrorHandler& error) = 0;
    // Every component of that name, explicit or not.
    virtual std::vector<std::shared_ptr<Component>> load_component(const std::string& name, ErrorHandler& error) = 0;
    virtual std::vector<std::shared_ptr<Technology>> load_technologies(bool only_explicit, ErrorHandler& error) = 0;
    virtual std::vector<std::shared_ptr<Technology>> load_technology(const std::string& name,
                                                                     const std::string& version,
                                                                     ErrorHandler& error) = 0;
};

// Opens a file for reading with the reader of its format version (the version field of its header). An
// unreadable file gives "Unable to open '<name>'." and no stream; otherwise the stream is returned even
// when its header was refused (the error is in `error`).
std::shared_ptr<AbstractLmxStream> open_lmx_stream(const std::string& filename, ErrorHandler& error);

// Native stream of object records (version 7): header, records, trailer with index and
// configuration. Records are written once per object id and referred to by offset. A stream is read
// through byte cursors over its source (held whole in memory up to a size; see LMX_READ_WINDOW).
class LmxStream : public AbstractLmxStream {
public:
    // The output of a stream in write mode (a file's receives the bytes in blocks; see `position`).
    std::shared_ptr<std::iostream> stream;
    // The bytes of a stream in read mode.
    std::shared_ptr<ByteSource> source;

    WrittenIds written_ids;
    ObjectTable objects;
    std::vector<IndexEntry> explicit_entries;
    // Offsets listed in explicit_entries (written streams).
    std::unordered_set<uint64_t> explicit_offsets;
    std::string config_data;
    bool store_properties = true;
    bool store_config = true;
    // The grid and tolerance of the geometry read from the stream (polygons are snapped to the grid).
    GeometryContext geometry;
    // The configuration written to the stream's configuration record (not owned; null: the defaults).
    const ConfigSettings* settings = nullptr;

    // Where record readers read from (a cursor over the source, a window of its own for each nesting
    // level); the configuration reader and tests may point it elsewhere.
    ByteCursor* input = nullptr;

    // Writes to `bytes` (mode Write) or reads them (mode Read).
    LmxStream(std::shared_ptr<std::iostream> bytes, int mode, ErrorHandler& error);
    LmxStream(std::nullptr_t, int stream_mode, ErrorHandler& error)
        : LmxStream(std::shared_ptr<std::iostream>(), stream_mode, error) {}
    // Reads a source (a file, memory).
    LmxStream(std::shared_ptr<ByteSource> bytes, ErrorHandler& error);
    // Reads a file (mode Read), or writes one (mode Write): the bytes go to a temporary file beside it,
    // which replaces the file when close succeeds. "Unable to open '<name>'." when that cannot be done.
    LmxStream(const std::string& filename, int mode, ErrorHandler& error);
    ~LmxStream() override;

    std::string str(bool repr) const override;

    void init_header(ErrorHandler& error);
    // Writes the trailer and the final header (write mode) and releases the bytes; a file written through
    // a temporary file replaces its target only when all of that succeeded.
    void close(ErrorHandler& error) override;
    // Closes without finishing: a file being written is removed and its target left as it was.
    void discard();

    std::set<std::string> components_by_name(bool only_explicit, ErrorHandler& error) override;
    std::set<std::pair<std::string, std::string>> technologies_by_name(bool only_explicit,
                                                                       ErrorHandler& error) override;
    std::vector<std::shared_ptr<Component>> load_components(bool only_explicit, ErrorHandler& error) override;
    std::vector<std::shared_ptr<Component>> load_component(const std::string& name, ErrorHandler& error) override;
    std::vector<std::shared_ptr<Technology>> load_technologies(bool only_explicit, ErrorHandler& error) override;
    std::vector<std::shared_ptr<Technology>> load_technology(const std::string& name, const std::string& version,
                                                             ErrorHandler& error) override;

    // Record heads.
    void write_type_tag(std::string& buffer, BaseType& object, uint8_t version, ErrorHandler& error);
    bool read_type_tag(ObjectTypeId expected, uint8_t supported,
                       std::shared_ptr<Properties>& properties, ErrorHandler& error);
    uint8_t peek_type_tag();

    // Writes the object's record once per object id; returns its offset (0 for none). A record whose
    // writer reported an error or left an error of the embedding language pending is not stored (0).
    template <class T>
    uint64_t write_object(const std::shared_ptr<T>& object, bool is_explicit, ErrorHandler& error);

    // Reads (once) and shares the object recorded at an offset; offset 0 gives none.
    template <class T>
    std::shared_ptr<T> read_object(uint64_t offset, bool required, const char* what, ErrorHandler& error);

    bool write_config(ErrorHandler& error);

    // Primitive readers on the current input.
    uint64_t read_varint64() { return lumo::read_varint64(*input); }
    int64_t read_svarint64() { return lumo::read_svarint64(*input); }
    uint32_t read_varint32() { return lumo::read_varint32(*input); }
    uint8_t read_byte() { return lumo::read_byte(*input); }
    double read_double() { return lumo::read_double(*input); }
    std::string read_string() { return lumo::read_string(*input); }
    std::vector<uint8_t> read_bytes() { return lumo::read_bytes(*input); }
    IntPoint read_point() { return lumo::read_point(*input); }
    DoublePoint read_double_point() {
        const double x = read_double();
        return {x, read_double()};
    }
    std::vector<IntPoint> read_points() { return lumo::read_points(*input); }
    bool input_ok() const { return input && input->ok(); }

    // Type of the record at an offset of the index; 0 when unknown.
    uint8_t type_at(uint64_t offset) const;
    // Write mode: the offset the next record gets (the bytes written so far, header included; 0 without
    // an output).
    uint64_t position() const { return stream ? written_ + pending_.size() : 0; }

private:
    // Bookkeeping around one written record: false when it is not to be written now (already stored,
    // with its offset; or nested too deeply, reported, with offset 0).
    bool begin_write(BaseType& object, bool is_explicit, uint64_t& offset, ErrorHandler& error);
    // The empty buffer of the record being written at the current depth (its room is kept for the next one).
    std::string& record_buffer();
    // Appends and indexes the record; a failed record is forgotten instead (offset 0).
    uint64_t finish_write(BaseType& object, const std::string& buffer, bool is_explicit, bool failed);
    // Resolves an offset: a loaded object, or (returning true in `read`) a slot marked as being read with
    // the input moved to the record (the window of the next nesting level, positioned there).
    ObjectSlot* begin_read(uint64_t offset, bool required, const char* what, ErrorHandler& error,
                           ReadFrame& frame, bool& read);
    void end_read(uint64_t offset, const ReadFrame& frame, std::shared_ptr<BaseType> object);
    // The cursor that reads records at a nesting depth (0: those read from the stream's user): the window of
    // that level, or the input itself when it is not the stream's own.
    ByteCursor* window(unsigned depth);
    // The report of a loaded slot that holds an object of another kind than asked for.
    [[gnu::cold, gnu::noinline]] void report_mismatch(uint64_t offset, const char* what, const BaseType& found,
                                                      ErrorHandler& error);
    // The reports of an offset that resolves to no record to read.
    [[gnu::cold, gnu::noinline]] static void report_unresolved(uint64_t offset, const char* what, const char* problem,
                                                               ErrorHandler& error);
    // Appends to the output: at once to a caller's stream, in blocks to a file.
    void append_output(const std::string& bytes);
    // Hands the bytes gathered for a file to it.
    void flush_pending();
    // Whether the input is the stream's cursor or one of its windows.
    bool reads_own_windows() const;
    // Offsets of the records of one type (all, or the explicit ones) in stored order.
    std::vector<uint64_t> offsets_of(ObjectTypeId type, bool only_explicit) const;
    // The first strings of the record at an offset (a component's name; a technology's name and version)
    // without loading it; false when they cannot be read there.
    bool peek_names(uint64_t offset, ObjectTypeId type, uint8_t supported, unsigned count, std::string* names);

    // Drops the bytes, the tables and the file being written (removed unless committed).
    void release();

    std::unique_ptr<ReplacingFile> file_;
    std::unique_ptr<ByteCursor> cursor_;
    std::vector<std::unique_ptr<ByteCursor>> windows_;
    // Buffers of the records being written, one per depth (stable while deeper ones are added).
    std::deque<std::string> record_buffers_;
    // Write mode: bytes already handed to the output, and those gathered since for a file.
    uint64_t written_ = 0;
    std::string pending_;
    // Records being read, and being written, one inside the other.
    unsigned read_depth_ = 0;
    unsigned write_depth_ = 0;
};

// The errors of one record being written: the record's writer reports into `errors`, which `failed` passes
// on to the caller's handler.
class RecordErrors {
public:
    ErrorHandler errors;

    explicit RecordErrors(ErrorHandler& outer);
    // Whether the record failed (an error reported; writers backed by the embedding language report their
    // failures there too); reports to the outer handler what the record reported.
    bool failed();

private:
    ErrorHandler& outer_;
};

// Record versions of the kinds whose names the stream reads without loading them.
constexpr uint8_t COMPONENT_RECORD_VERSION = 1;
constexpr uint8_t TECHNOLOGY_RECORD_VERSION = 0;

template <class T>
uint64_t LmxStream::write_object(const std::shared_ptr<T>& object, bool is_explicit, ErrorHandler& error) {
    if (!object) return 0;
    uint64_t offset = 0;
    if (!begin_write(*object, is_explicit, offset, error)) return offset;
    std::string& buffer = record_buffer();
    RecordErrors record(error);
    try {
        T::write_lmx(*this, buffer, object, record.errors);
    } catch (...) {
        finish_write(*object, buffer, is_explicit, true);
        throw;
    }
    return finish_write(*object, buffer, is_explicit, record.failed());
}

template <class T>
std::shared_ptr<T> LmxStream::read_object(uint64_t offset, bool required, const char* what,
                                          ErrorHandler& error) {
    ReadFrame frame;
    bool read = false;
    ObjectSlot* slot = begin_read(offset, required, what, error, frame, read);
    if (!slot) return nullptr;
    if (!read) {
        std::shared_ptr<T> loaded = std::dynamic_pointer_cast<T>(slot->object);
        if (!loaded && required) report_mismatch(offset, what, *slot->object, error);
        return loaded;
    }
    std::shared_ptr<T> result;
    try {
        result = T::read_lmx(*this, error);
    } catch (...) {
        end_read(offset, frame, nullptr);
        throw;
    }
    end_read(offset, frame, result);
    return result;
}

template <>
uint64_t LmxStream::write_object<Native>(const std::shared_ptr<Native>& object, bool is_explicit,
                                         ErrorHandler& error);
template <>
std::shared_ptr<Native> LmxStream::read_object<Native>(uint64_t offset, bool required, const char* what,
                                                       ErrorHandler& error);


}  // namespace lumo
