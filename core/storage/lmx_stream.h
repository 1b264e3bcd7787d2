#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/base_type.h"
#include "base/byte_cursor.h"
#include "base/codec.h"
#include "base/error_handler.h"
#include "base/geometry_context.h"

namespace lumo {

class Properties;
class Native;
struct ConfigSettings;

constexpr uint16_t LMX_VERSION = 7;
// Records read while reading another nest at most this deep (a component hierarchy two levels per
// reference); deeper data is refused as corrupt instead of exhausting the stack.
constexpr unsigned LMX_MAX_READ_DEPTH = 2000;
constexpr std::size_t LMX_HEADER_SIZE = 26;

struct IndexEntry {
    uint64_t offset = 0;
    uint8_t type = 0;
};

struct ObjectSlot {
    std::shared_ptr<BaseType> object;
    uint8_t type = 0;
};

struct ObjectIdLess {
    bool operator()(const ObjectId& a, const ObjectId& b) const { return a < b; }
};

// Native stream of object records (version 7): header, records, trailer with index and
// configuration. Records are written once per object id and referred to by offset. A stream is read
// through a byte cursor over its source, so only the parts read are held in memory.
class LmxStream : public BaseType {
public:
    enum Mode { Read = 0, Write = 1 };

    // The output of a stream in write mode.
    std::shared_ptr<std::iostream> stream;
    // The bytes of a stream in read mode.
    std::shared_ptr<ByteSource> source;
    uint16_t version = LMX_VERSION;
    int mode = Write;
    bool closed = false;
    std::array<uint8_t, TYPE_ID_COUNT> type_versions{};

    std::map<ObjectId, IndexEntry, ObjectIdLess> written_ids;
    std::unordered_map<uint64_t, ObjectSlot> objects;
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

    // Where record readers read from (a cursor over the source); the configuration reader and tests may
    // point it elsewhere.
    ByteCursor* input = nullptr;

    // Writes to `bytes` (mode Write) or reads them (mode Read).
    LmxStream(std::shared_ptr<std::iostream> bytes, int mode, ErrorHandler& error);
    // Reads a source (a file, memory).
    LmxStream(std::shared_ptr<ByteSource> bytes, ErrorHandler& error);
    ~LmxStream() override;

    std::string str(bool repr) const override;

    void init_header(ErrorHandler& error);
    void close(ErrorHandler& error);

    // Record heads.
    void write_type_tag(std::string& buffer, BaseType& object, uint8_t version, ErrorHandler& error);
    bool read_type_tag(ObjectTypeId expected, uint8_t supported,
                       std::shared_ptr<Properties>& properties, ErrorHandler& error);
    uint8_t peek_type_tag();

    // Writes the object's record once per object id; returns its offset (0 for none).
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

private:
    // Bookkeeping around one written record.
    bool begin_write(BaseType& object, bool is_explicit, uint64_t& offset);
    uint64_t finish_write(BaseType& object, const std::string& buffer, bool is_explicit);
    // Resolves an offset: a loaded object, or (returning true in `read`) a slot marked as
    // being read with the input positioned at the record.
    ObjectSlot* begin_read(uint64_t offset, bool required, const char* what, ErrorHandler& error,
                           uint64_t& saved, bool& read);
    void end_read(uint64_t offset, uint64_t saved, std::shared_ptr<BaseType> object);

    std::unique_ptr<ByteCursor> cursor_;
    // Records being read, one inside the other.
    unsigned read_depth_ = 0;
};

template <class T>
uint64_t LmxStream::write_object(const std::shared_ptr<T>& object, bool is_explicit, ErrorHandler& error) {
    if (!object) return 0;
    uint64_t offset = 0;
    if (!begin_write(*object, is_explicit, offset)) return offset;
    std::string buffer;
    T::write_lmx(*this, buffer, object, error);
    return finish_write(*object, buffer, is_explicit);
}

template <class T>
std::shared_ptr<T> LmxStream::read_object(uint64_t offset, bool required, const char* what,
                                          ErrorHandler& error) {
    uint64_t saved = 0;
    bool read = false;
    ObjectSlot* slot = begin_read(offset, required, what, error, saved, read);
    if (!slot) return nullptr;
    if (!read) return std::dynamic_pointer_cast<T>(slot->object);
    std::shared_ptr<T> result;
    try {
        result = T::read_lmx(*this, error);
    } catch (...) {
        end_read(offset, saved, nullptr);
        throw;
    }
    end_read(offset, saved, result);
    return result;
}

template <>
uint64_t LmxStream::write_object<Native>(const std::shared_ptr<Native>& object, bool is_explicit,
                                         ErrorHandler& error);
template <>
std::shared_ptr<Native> LmxStream::read_object<Native>(uint64_t offset, bool required, const char* what,
                                                       ErrorHandler& error);


}  // namespace lumo
