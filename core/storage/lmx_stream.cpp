/*
 * Reads and writes lmx streams: a 26-byte head, records addressed by offset, and a trailer with
 * the properties offset, type versions, record index, explicit entries and configuration. When
 * writing, begin_write registers an object, its record is built in a buffer, and finish_write
 * appends it after the records it refers to; close adds the trailer and fills in the sizes left
 * open in the head. When reading, the trailer is loaded first and records follow on demand through
 * begin_read and end_read, which keep each loaded object in its slot so that shared references
 * give the same object.
 */
#include "storage/lmx_stream.h"

#include "storage/lmx6_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ext/stdio_filebuf.h>
#include <ostream>
#include <sstream>

#include "base/config_settings.h"
#include "base/native.h"
#include "base/properties.h"
#include "base/replacing_file.h"
#include "base/script_hooks.h"
#include "base/text_encoding.h"
#include "design/component.h"
#include "storage/lmx_header.h"
#include "technology/technology.h"

namespace lumo {

namespace {

// The closing zero is part of the identifier: all eight bytes are written and compared.
const char LMX_MAGIC[8] = {'K', 'A', 'D', 'O', 'L', 'M', 'X', '\0'};

// Assembles the value from its lowest byte up, whatever the byte order of the machine. Bytes 2C 01
// followed by six zeros give 44 + 256 = 300.
uint64_t get_uint64(const uint8_t* bytes) {
    uint64_t value = 0;
    for (unsigned i = 0; i < 8; i++) value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    return value;
}

// LmxStream reads exactly LMX_VERSION. Files up to version 6 opened by name go to Lmx6Stream in
// open_lmx_stream and do not meet this refusal.
const char* refused_version(uint16_t version) {
    if (version < LMX_VERSION) return "This lmx file does not support this function.";
    if (version > LMX_VERSION)
        return "This lmx file was created with a more recent version of lumora and cannot be loaded in this version.";
    return nullptr;
}

// A stream on an open descriptor, which it closes.
class DescriptorStream : public std::iostream {
public:
    // The base class is constructed before buffer_, so it starts without a buffer. The rdbuf call
    // then attaches the finished buffer and clears the bad state that the null one had set.
    explicit DescriptorStream(int fd) : std::iostream(nullptr), buffer_(fd, std::ios::out | std::ios::binary) {
        rdbuf(&buffer_);
    }
    // Flushes and closes the descriptor; false when either fails.
    bool close() { return buffer_.is_open() && buffer_.close() != nullptr; }

private:
    // Owns the descriptor and closes it on destruction, even when close was not called.
    __gnu_cxx::stdio_filebuf<char> buffer_;
};

// Files up to this size are read whole, in one transfer, before their records are read.
constexpr uint64_t LMX_WHOLE_READ = uint64_t(256) << 20;

// Replaces a source of at most LMX_WHOLE_READ bytes by its bytes in memory (kept as it is when they cannot
// all be read: its reads then report the failure).
void hold_whole(std::shared_ptr<ByteSource>& source) {
    // The limit is 256 × 1,048,576 = 268,435,456 bytes. A larger source stays as it is and is read
    // through windows.
    if (dynamic_cast<MemorySource*>(source.get()) || source->size() > LMX_WHOLE_READ) return;
    std::string bytes(std::size_t(source->size()), '\0');
    if (source->read_at(0, reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()) != bytes.size()) return;
    source = std::make_shared<MemorySource>(std::move(bytes));
}

// A cursor over a source: bytes in memory are read where they are, others through windows.
std::unique_ptr<ByteCursor> cursor_over(ByteSource& source) {
    // The cursor refers to the source without owning it, so the source must outlive it; release
    // drops the cursors first for this reason.
    if (const auto* memory = dynamic_cast<const MemorySource*>(&source))
        return std::make_unique<ByteCursor>(std::string_view(memory->bytes()));
    return std::make_unique<ByteCursor>(source, LMX_READ_WINDOW);
}

// Gives lowercase digits without a prefix, so 255 becomes "ff"; the messages add the "0x"
// themselves.
std::string hex_text(uint64_t value) {
    std::ostringstream s;
    s << std::hex << value;
    return s.str();
}

}  // namespace

std::string AbstractLmxStream::str(bool repr) const { return type_name(type_id); }

// Reading wraps the caller's stream in a source, while writing uses it directly. With a null
// stream neither member is set, and init_header returns without reporting anything.
LmxStream::LmxStream(std::shared_ptr<std::iostream> bytes, int mode_, ErrorHandler& error)
    : AbstractLmxStream(mode_) {
    if (mode == Read) {
        if (bytes) source = std::make_shared<StreamSource>(std::move(bytes));
    } else {
        stream = std::move(bytes);
    }
    init_header(error);
}

LmxStream::LmxStream(std::shared_ptr<ByteSource> bytes, ErrorHandler& error)
    : AbstractLmxStream(Read), source(std::move(bytes)) {
    init_header(error);
}

// Writing goes to a ReplacingFile, and the target is replaced only by the commit in close. A
// failed open leaves both source and stream null, which is reported here; init_header then does
// little more than reset the type versions.
LmxStream::LmxStream(const std::string& filename, int mode_, ErrorHandler& error) : AbstractLmxStream(mode_) {
    if (mode == Read) {
        source = FileSource::open(filename);
    } else {
        file_ = std::make_unique<ReplacingFile>();
        int failure = 0;
        // The descriptor passes to the stream, which closes it. file_ is kept because close and
        // discard still need it to commit or drop the result.
        if (file_->open(native_file_name(filename), failure))
            stream = std::make_shared<DescriptorStream>(file_->release_descriptor());
        else
            file_.reset();
    }
    if (!source && !stream) error.set_error("Unable to open '" + filename + "'.");
    init_header(error);
}

// Chooses the reader from the version bytes alone; the identifier and sizes are left for the
// chosen reader to check. The source is handed on, so the file is opened once.
std::shared_ptr<AbstractLmxStream> open_lmx_stream(const std::string& filename, ErrorHandler& error) {
    std::shared_ptr<ByteSource> source = FileSource::open(filename);
    if (!source) {
        error.set_error("Unable to open '" + filename + "'.");
        return nullptr;
    }
    // Files of versions 0 to 6 have a reader of their own. A file too short for a version is left to the
    // current reader, whose header messages are the same.
    ByteCursor in(*source, LMX_HEADER_SIZE);
    // Eight identifier bytes and two version bytes, low byte first. Bytes 6 and 0 give version 6
    // and the older reader; 0 and 1 give 256 and the current one.
    uint8_t head[10];
    if (in.read(head, sizeof head) && (head[8] | (head[9] << 8)) <= 6)
        return std::make_shared<Lmx6Stream>(std::move(source), error);
    return std::make_shared<LmxStream>(std::move(source), error);
}

LmxStream::~LmxStream() {
    // A destructor has no caller to tell: a stream its user did not close is finished as well as it can be.
    ErrorHandler dropped;
    close(dropped);
}

std::string LmxStream::str(bool repr) const {
    if (repr) return std::string("LmxStream(..., '") + (mode == Read ? "r" : "w") + "')";
    return std::string("LmxStream in ") + (mode == Read ? "read" : "write") + " mode";
}

// The 26 bytes are the identifier (8), the version (2), the total size (8) and the trailer offset
// (8). The version is set before the identifier is compared, so a caller sees it even when a later
// check fails; the trailer offset is set on success alone.
bool read_lmx_header(ByteCursor& in, LmxVersionRefusal refusal, uint16_t& version, uint64_t& trailer_offset,
                     ErrorHandler& error) {
    const uint64_t length = in.size();
    uint8_t header[LMX_HEADER_SIZE];
    if (!in.read(header, LMX_HEADER_SIZE)) {
        error.set_error("Invalid header size for lmx stream.");
        return false;
    }
    version = static_cast<uint16_t>(header[8] | (header[9] << 8));
    if (std::memcmp(header, LMX_MAGIC, 8) != 0) {
        error.set_error("Invalid identifier in lmx stream header.");
        return false;
    }
    if (version == 0) {
        error.set_error("This lmx file was created with a beta version of lumora and it is not supported by this release.");
        return false;
    }
    if (const char* refused = refusal(version)) {
        error.set_error(refused);
        return false;
    }
    // The recorded size must equal the real one, which catches a file cut short or extended. It
    // also refuses a file whose sizes were not filled in, since they start as zeros.
    if (get_uint64(header + 10) != length) {
        error.set_error("Invalid lmx stream size.");
        return false;
    }
    trailer_offset = get_uint64(header + 18);
    return true;
}

// In write mode this puts out the head with its sizes open. In read mode it loads the head and the
// whole trailer, so that records can afterwards be found by offset.
void LmxStream::init_header(ErrorHandler& error) {
    type_versions.fill(0);
    if (mode == Write) {
        if (!stream) return;
        // The sizes are set at close.
        std::string header(LMX_MAGIC, 8);
        write_byte(header, LMX_VERSION & 0xFF);
        write_byte(header, LMX_VERSION >> 8);
        // Sixteen zero bytes hold the place of the total size and the trailer offset, at positions
        // 10 and 18.
        header.append(16, '\0');
        append_output(header);
        if (!*stream) error.set_error("Unable to write header to lmx stream.");
        return;
    }

    if (!source) return;
    // This may replace the source by one in memory, so it has to come before the cursor is made
    // over it.
    hold_whole(source);
    cursor_ = cursor_over(*source);
    input = cursor_.get();
    ByteCursor& in = *cursor_;
    const uint64_t length = in.size();
    uint64_t trailer_offset = 0;
    if (!read_lmx_header(in, refused_version, version, trailer_offset, error)) return;
    in.seek(trailer_offset);
    const uint64_t properties_offset = lumo::read_varint64(in);
    const uint8_t table_length = lumo::read_byte(in);
    // The table has no entry for type 0, so TYPE_ID_COUNT - 1 is its largest size, and a longer
    // one would run past type_versions. A shorter table leaves the remaining types at version 0.
    if (in.ok() && table_length > TYPE_ID_COUNT - 1) {
        error.set_error("Invalid type version table size: corrupted or invalid file.");
        return;
    }
    for (unsigned i = 0; i < table_length && in.ok(); i++) type_versions[i + 1] = lumo::read_byte(in);
    // Every index entry takes at least two bytes, so the counts cannot exceed what is left.
    const uint64_t index_count = lumo::read_varint64(in);
    // Checked before the reserve, so a damaged count cannot ask for a huge allocation. With 100
    // bytes left, 50 entries are the most that pass.
    if (index_count > in.remaining() / 2) in.fail();
    std::vector<IndexEntry> index;
    if (in.ok()) index.reserve(index_count);
    for (uint64_t i = 0; i < index_count && in.ok(); i++) {
        const uint64_t offset = lumo::read_varint64(in);
        const uint8_t type = lumo::read_byte(in);
        if (in.ok()) index.push_back({offset, type});
    }
    const uint64_t explicit_count = lumo::read_varint64(in);
    if (explicit_count > in.remaining() / 2) in.fail();
    for (uint64_t i = 0; i < explicit_count && in.ok(); i++) {
        const uint64_t offset = lumo::read_varint64(in);
        const uint8_t type = lumo::read_byte(in);
        if (in.ok()) explicit_entries.push_back({offset, type});
    }
    // Kept as raw bytes; nothing in it is decoded here.
    config_data = lumo::read_string(in);
    if (!in.ok()) {
        // Entries read before the failure are dropped, so a broken trailer does not leave a
        // partial explicit list behind.
        explicit_entries.clear();
        error.set_error("Unable to read header from lmx stream.");
        return;
    }
    // The table must be filled before the next line, because read_object looks the offset up in
    // it. A properties offset of 0 means there are none and is no error, as the object is not
    // required.
    objects.assign(index, length);
    properties = read_object<Properties>(properties_offset, false, nullptr, error);
}

// Finishes the stream once; later calls return at once. For writing, the order matters:
// configuration and properties add records of their own, so they come before the trailer that
// indexes them, and the sizes come last. In read mode there is nothing to finish and the resources
// are just released.
void LmxStream::close(ErrorHandler& caller_error) {
    if (closed) return;
    closed = true;
    // The file replaces its target only when every record of the trailer was written.
    RecordErrors record(caller_error);
    ErrorHandler& error = record.errors;
    bool complete = false;
    if (mode == Write && stream && *stream) {
        uint64_t trailer_offset = 0;
        // Fills config_data, which goes at the end of the trailer, and may append records for the
        // default objects. These must be in the output before trailer_offset is taken.
        if (store_config) write_config(error);
        std::string trailer;
        if (store_properties) {
            const uint64_t properties_offset = write_object(properties, false, error);
            // Taken after the properties record has been appended, so that it points at the first
            // byte of the trailer.
            trailer_offset = position();
            write_varint64(trailer, properties_offset);
        }
        if (store_properties && store_config) {
            write_byte(trailer, TYPE_ID_COUNT - 1);
            // The versions and the index are complete only now, since each write_object call above
            // may have added to both.
            for (unsigned i = 1; i < TYPE_ID_COUNT; i++) write_byte(trailer, type_versions[i]);
            write_varint64(trailer, written_ids.size());
            for (const IndexEntry& entry : written_ids.in_id_order()) {
                write_varint64(trailer, entry.offset);
                write_byte(trailer, entry.type);
            }
            write_varint64(trailer, explicit_entries.size());
            for (const auto& entry : explicit_entries) {
                write_varint64(trailer, entry.offset);
                write_byte(trailer, entry.type);
            }
        }
        if (store_config) write_string(trailer, config_data);
        append_output(trailer);
        const uint64_t total_size = position();
        char sizes[16];
        // Both numbers are stored low byte first: the total size in bytes 0 to 7 and the trailer
        // offset in 8 to 15, matching what read_lmx_header takes from positions 10 and 18.
        for (unsigned i = 0; i < 8; i++) {
            sizes[i] = static_cast<char>(total_size >> (8 * i));
            sizes[8 + i] = static_cast<char>(trailer_offset >> (8 * i));
        }
        // With written_ still 0 the head has not left pending_, so the sizes can be set there
        // without seeking in the file.
        if (file_ && written_ == 0) {
            // A file still whole in memory (every small one) is finished before it goes out.
            pending_.replace(10, 16, sizes, 16);
            flush_pending();
        } else {
            // Gathered bytes must go out before the seek, or they would land over the head. For a
            // caller's own stream nothing is gathered and this does nothing. The final seek puts
            // the position back at the end.
            flush_pending();
            stream->seekp(10, std::ios::beg);
            stream->write(sizes, 16);
            stream->seekp(0, std::ios::end);
        }
        stream->flush();
        if (!*stream) error.set_error("File I/O error.");
        complete = true;
    }
    // failed() stands first so that it runs even when the trailer was not written; it is the call
    // that passes the gathered warnings and errors on to the caller.
    const bool failed = record.failed() || !complete;
    if (file_) {
        // A file whose bytes could not all be written is not put in place, and the caller hears of it.
        const bool written = static_cast<DescriptorStream*>(stream.get())->close();
        int failure = 0;
        if (failed) {
            file_->discard();
            // A failed record was already reported through failed(). An incomplete write has no
            // message yet, so it gets one here.
            if (!complete) caller_error.set_error("File I/O error.");
        } else if (!written || !file_->commit(failure)) {
            file_->discard();
            caller_error.set_error("File I/O error.");
        }
    }
    release();
}

// Abandons the stream without a trailer and drops the new file instead of committing it. Bytes
// already sent to a caller's own stream stay there. With closed set, a later close or the
// destructor does nothing.
void LmxStream::discard() {
    if (closed) return;
    closed = true;
    if (file_) {
        static_cast<DescriptorStream*>(stream.get())->close();
        file_->discard();
    }
    release();
}

// Drops what reading and writing needed, but leaves properties, config_data and type_versions as
// they are.
void LmxStream::release() {
    file_.reset();
    written_ids.clear();
    objects.clear();
    explicit_entries.clear();
    explicit_offsets.clear();
    pending_ = std::string();
    record_buffers_.clear();
    stream.reset();
    // The input may point at one of the cursors destroyed below, so it is reset first. The cursors
    // in turn go before the source they read from.
    input = nullptr;
    windows_.clear();
    cursor_.reset();
    source.reset();
}

// Starts a record with its type byte and, when properties are stored, the offset of its properties
// record. That record is appended to the output while this one is still in its buffer, so it lies
// earlier in the file.
void LmxStream::write_type_tag(std::string& buffer, BaseType& object, uint8_t record_version,
                               ErrorHandler& error) {
    // The trailer keeps one version per type, not per record. An id out of range falls into slot
    // 0, which close does not store.
    type_versions[object.type_id < TYPE_ID_COUNT ? object.type_id : 0] = record_version;
    write_byte(buffer, object.type_id);
    if (store_properties) write_varint64(buffer, write_object(object.properties, false, error));
}

// Accepts a record of the expected type whose version is not newer than the supported one, and
// reads its properties as well. On a mismatch the tag is reported and the position put back to the
// start of the record.
bool LmxStream::read_type_tag(ObjectTypeId expected, uint8_t supported,
                              std::shared_ptr<Properties>& props, ErrorHandler& error) {
    const uint64_t start = input->position();
    const uint8_t found = lumo::read_byte(*input);
    const bool read_ok = input->ok();
    if (read_ok && found == expected && type_versions[expected] <= supported) {
        const uint64_t offset = lumo::read_varint64(*input);
        // This moves to another record and back: end_read restores the input, so the caller
        // continues with the bytes after the tag.
        props = read_object<Properties>(offset, false, nullptr, error);
        return true;
    }
    // The id comes from the file and may exceed the table, so it is checked before it is used as
    // an index.
    const unsigned found_version = found < TYPE_ID_COUNT ? type_versions[found] : 0;
    error.set_error("Expected type '" + type_name(expected) + " <= " + std::to_string(supported) +
                    "' , found '" + (read_ok ? type_name(found) : std::string()) + " == " +
                    std::to_string(found_version) + "'.");
    if (read_ok) input->seek(start);
    return false;
}

// Leaves the position unchanged when the byte could be read; after a failed read the cursor is not
// moved back.
uint8_t LmxStream::peek_type_tag() {
    const uint64_t start = input->position();
    const uint8_t value = lumo::read_byte(*input);
    if (input->ok()) input->seek(start);
    return value;
}

// Gives 0 for an unknown offset and also for a record that is being read at the moment, because
// begin_read sets the type to 0 meanwhile.
uint8_t LmxStream::type_at(uint64_t offset) const {
    const ObjectSlot* slot = objects.find(offset);
    return slot ? slot->type : 0;
}

// True means the caller has to build the record and end with finish_write. False means there is
// nothing to write, with the offset already set: an object shared by two parents is stored once,
// and the second request gets the offset of the first. At the depth limit a new object is refused
// with an error and offset 0.
bool LmxStream::begin_write(BaseType& object, bool is_explicit, uint64_t& offset, ErrorHandler& error) {
    if (write_depth_ >= LMX_MAX_READ_DEPTH) {
        if (const IndexEntry* written = written_ids.find(object.object_id())) {
            offset = written->offset;
            if (is_explicit && explicit_offsets.insert(offset).second) explicit_entries.push_back(*written);
        } else {
            error.set_error("Objects nested too deeply to be written.");
            offset = 0;
        }
        return false;
    }
    // An object being written has an entry of offset 0 until its record is stored.
    bool added = false;
    // Adding the entry before the contents are written stops cycles: a reference back to an object
    // still being written finds the entry and gets offset 0 instead of recursing without end.
    const IndexEntry& written = written_ids.find_or_add(object.object_id(), IndexEntry{0, 0}, added);
    if (!added) {
        offset = written.offset;
        // An object first stored as part of another may be asked for explicitly later. The insert
        // result lets its offset into the explicit list once, however often it is requested.
        if (is_explicit && explicit_offsets.insert(offset).second) explicit_entries.push_back(written);
        return false;
    }
    write_depth_++;
    return true;
}

// Gives each nesting depth a buffer of its own, since a parent's record is half built while its
// children are written. Depth 1 uses buffer 0, and siblings share one in turn. The parent still
// holds its reference while deeper levels are added, so record_buffers_ must be a container whose
// emplace_back keeps references valid.
std::string& LmxStream::record_buffer() {
    // begin_write counted the record in write_depth_.
    while (record_buffers_.size() < write_depth_) record_buffers_.emplace_back();
    std::string& buffer = record_buffers_[write_depth_ - 1];
    buffer.clear();
    return buffer;
}

// Must be called once for each begin_write that returned true, also on failure, to bring
// write_depth_ back down. Children were appended when they finished, so the position taken here
// comes after them.
uint64_t LmxStream::finish_write(BaseType& object, const std::string& buffer, bool is_explicit, bool failed) {
    write_depth_--;
    if (failed) {
        // Nothing of a failed record is kept: a reader would take its partial bytes for a value.
        written_ids.erase(object.id);
        return 0;
    }
    const uint64_t offset = position();
    if (stream) append_output(buffer);
    const IndexEntry entry{offset, object.type_id};
    *written_ids.find(object.id) = entry;
    if (is_explicit && explicit_offsets.insert(offset).second) explicit_entries.push_back(entry);
    return offset;
}

// A caller's stream gets the bytes at once. For a file they are gathered in pending_, and written_
// counts just the part already sent, which close uses to tell whether the head is still in memory.
void LmxStream::append_output(const std::string& bytes) {
    if (!file_) {
        stream->write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        written_ += bytes.size();
        return;
    }
    // Room for a block and the record that completes it, so that gathering does not copy what is gathered.
    if (pending_.capacity() < 2 * LMX_WRITE_BLOCK) pending_.reserve(2 * LMX_WRITE_BLOCK);
    pending_ += bytes;
    if (pending_.size() >= LMX_WRITE_BLOCK) flush_pending();
}

// The stream state is not tested here; a failed write leaves its mark on the stream, and close
// checks for it after the last flush.
void LmxStream::flush_pending() {
    if (pending_.empty()) return;
    stream->write(pending_.data(), static_cast<std::streamsize>(pending_.size()));
    written_ += pending_.size();
    pending_.clear();
}

// Gathers the messages of one record apart from the outer handler, so that failed() judges this
// record alone and not an error reported earlier.
RecordErrors::RecordErrors(ErrorHandler& outer) : outer_(outer) {}

// Passes the warnings and any error on to the outer handler, then tells whether there was an
// error. Each call passes them on again, so it should be made once per record.
bool RecordErrors::failed() {
    for (const std::string& warning : errors.warnings) outer_.warning(warning);
    if (!errors.ok()) {
        // A script failure passes on as itself, so that the edge raises the original exception.
        if (errors.script_error) outer_.set_script_error(errors.script_error, errors.message);
        else outer_.set_error(errors.message);
    }
    return !errors.ok();
}

void LmxStream::report_mismatch(uint64_t offset, const char* what, const BaseType& found, ErrorHandler& error) {
    error.set_error(std::string(what ? what : "Object") + " at 0x" + hex_text(offset) + " holds a " +
                    type_name(found.type_id) + ". Invalid lmx file.");
}

// Explicit offsets come in the order in which they were listed in the trailer or written;
// otherwise the slot table is searched. There a loaded object counts by its own type as well as by
// the type of its slot.
std::vector<uint64_t> LmxStream::offsets_of(ObjectTypeId type, bool only_explicit) const {
    std::vector<uint64_t> offsets;
    if (only_explicit) {
        for (const IndexEntry& entry : explicit_entries)
            if (entry.type == type) offsets.push_back(entry.offset);
        return offsets;
    }
    // The table is in offset order.
    for (const auto& [offset, slot] : objects)
        if (slot.type == type || (slot.object && slot.object->type_id == type)) offsets.push_back(offset);
    return offsets;
}

// Relies on a record starting with its type byte, its properties offset and then its names, so
// that one string gives a component's name and two give a technology's name and version. After a
// false result the names may be partly filled and must not be used; the callers then load the
// whole record.
bool LmxStream::peek_names(uint64_t offset, ObjectTypeId type, uint8_t supported, unsigned count,
                           std::string* names) {
    // A record newer than the supported version may be laid out differently, so its head is not
    // interpreted.
    if (!source || type_versions[type] > supported) return false;
    // A cursor of its own with a small buffer: record heads lie anywhere, and the stream's own cursor keeps
    // its window.
    ByteCursor in(*source, 256);
    in.seek(offset);
    const bool head = lumo::read_byte(in) == type;
    lumo::read_varint64(in);
    for (unsigned i = 0; i < count && head; i++) names[i] = lumo::read_string(in);
    return head && in.ok();
}

std::vector<std::shared_ptr<Component>> LmxStream::load_components(bool only_explicit, ErrorHandler& error) {
    std::vector<std::shared_ptr<Component>> components;
    for (uint64_t offset : offsets_of(ComponentType, only_explicit)) {
        auto component = read_object<Component>(offset, true, "Component", error);
        // One component that cannot be read empties the whole result, so the caller gets either
        // the full list or an error, not part of it.
        if (!component) return {};
        components.push_back(std::move(component));
    }
    return components;
}

std::vector<std::shared_ptr<Technology>> LmxStream::load_technologies(bool only_explicit, ErrorHandler& error) {
    std::vector<std::shared_ptr<Technology>> technologies;
    for (uint64_t offset : offsets_of(TechnologyType, only_explicit)) {
        auto technology = read_object<Technology>(offset, true, "Technology", error);
        if (!technology) return {};
        technologies.push_back(std::move(technology));
    }
    return technologies;
}

// Names come from the record heads, so listing or picking by name loads only what is asked for. A record
// whose name cannot be read there is loaded, which reports what is wrong with it.

std::set<std::string> LmxStream::components_by_name(bool only_explicit, ErrorHandler& error) {
    std::set<std::string> names;
    for (uint64_t offset : offsets_of(ComponentType, only_explicit)) {
        const ObjectSlot* slot = objects.find(offset);
        std::string name;
        // An object already loaded gives its name without touching the source. Otherwise the head
        // is tried, and the full load is the last resort.
        if (slot && slot->object && slot->object->type_id == ComponentType) {
            name = static_cast<const Component&>(*slot->object).name;
        } else if (!peek_names(offset, ComponentType, COMPONENT_RECORD_VERSION, 1, &name)) {
            auto component = read_object<Component>(offset, true, "Component", error);
            if (!component) return {};
            name = component->name;
        }
        names.insert(std::move(name));
    }
    return names;
}

// Works as components_by_name does, with name and version together as the key: the same name in
// two versions gives two entries.
std::set<std::pair<std::string, std::string>> LmxStream::technologies_by_name(bool only_explicit,
                                                                              ErrorHandler& error) {
    std::set<std::pair<std::string, std::string>> names;
    for (uint64_t offset : offsets_of(TechnologyType, only_explicit)) {
        const ObjectSlot* slot = objects.find(offset);
        std::string name_version[2];
        if (slot && slot->object && slot->object->type_id == TechnologyType) {
            const auto& technology = static_cast<const Technology&>(*slot->object);
            name_version[0] = technology.name;
            name_version[1] = technology.version;
        } else if (!peek_names(offset, TechnologyType, TECHNOLOGY_RECORD_VERSION, 2, name_version)) {
            auto technology = read_object<Technology>(offset, true, "Technology", error);
            if (!technology) return {};
            name_version[0] = technology->name;
            name_version[1] = technology->version;
        }
        names.emplace(std::move(name_version[0]), std::move(name_version[1]));
    }
    return names;
}

// Several records may bear the same name, and all of them are returned. No match gives an empty
// list without an error.
std::vector<std::shared_ptr<Component>> LmxStream::load_component(const std::string& name, ErrorHandler& error) {
    std::vector<std::shared_ptr<Component>> components;
    for (uint64_t offset : offsets_of(ComponentType, false)) {
        std::string stored;
        // Only a name that was read and differs rules a record out. One whose head cannot be read
        // goes on to be loaded, which is why the name is compared again afterwards.
        if (peek_names(offset, ComponentType, COMPONENT_RECORD_VERSION, 1, &stored) && stored != name) continue;
        auto component = read_object<Component>(offset, true, "Component", error);
        if (!component) return {};
        if (component->name == name) components.push_back(std::move(component));
    }
    return components;
}

std::vector<std::shared_ptr<Technology>> LmxStream::load_technology(const std::string& name,
                                                                    const std::string& technology_version,
                                                                    ErrorHandler& error) {
    std::vector<std::shared_ptr<Technology>> technologies;
    for (uint64_t offset : offsets_of(TechnologyType, false)) {
        std::string stored[2];
        // The record is passed over when either the name or the version differs; both are compared
        // again after loading, as the head may have been unreadable.
        if (peek_names(offset, TechnologyType, TECHNOLOGY_RECORD_VERSION, 2, stored) &&
            (stored[0] != name || stored[1] != technology_version))
            continue;
        auto technology = read_object<Technology>(offset, true, "Technology", error);
        if (!technology) return {};
        if (technology->name == name && technology->version == technology_version)
            technologies.push_back(std::move(technology));
    }
    return technologies;
}

// Tells three cases apart: offset 0, where the file gave no location; an offset missing from the
// table, when no problem text is passed; and a known location with the given problem added to the
// message.
void LmxStream::report_unresolved(uint64_t offset, const char* what, const char* problem, ErrorHandler& error) {
    const std::string noun = what ? what : "Object";
    if (offset == 0)
        error.set_error(noun + " required, but no location provided. Invalid lmx file.");
    else if (!problem)
        error.set_error(noun + " not found in data: unknown location 0x" + hex_text(offset));
    else
        error.set_error(noun + " at 0x" + hex_text(offset) + problem);
}

// True when the input is the main cursor or one of the windows, and false when a caller has set it
// to a cursor of its own.
bool LmxStream::reads_own_windows() const {
    if (!source || !input) return false;
    if (input == cursor_.get()) return true;
    for (const auto& own : windows_)
        if (own.get() == input) return true;
    return false;
}

ByteCursor* LmxStream::window(unsigned depth) {
    // An input that a caller pointed elsewhere (bytes of its own, a part of the stream) is read through as
    // it is, nested records included.
    if (!reads_own_windows()) return input;
    // Depths beyond the last window share it. With four windows, depths 0 to 2 have one each and
    // depth 3 and deeper use the fourth, where end_read has to restore the position.
    const unsigned level = std::min(depth, LMX_READ_WINDOWS - 1);
    if (windows_.size() <= level) windows_.resize(level + 1);
    // Windows are made on first use. They are held by pointer, so growing the list does not move a
    // cursor that input points to.
    if (!windows_[level]) windows_[level] = cursor_over(*source);
    return windows_[level].get();
}

// There are three outcomes. Null means no object, with an error reported unless the offset was 0
// and not required. A slot with read false holds an object that is already loaded. A slot with
// read true leaves the input at the record, and the caller must then call end_read, whatever comes
// of the reading.
ObjectSlot* LmxStream::begin_read(uint64_t offset, bool required, const char* what, ErrorHandler& error,
                                  ReadFrame& frame, bool& read) {
    read = false;
    if (offset == 0) {
        if (required) report_unresolved(0, what, nullptr, error);
        return nullptr;
    }
    ObjectSlot* found = objects.find(offset);
    if (!found) {
        report_unresolved(offset, what, nullptr, error);
        return nullptr;
    }
    ObjectSlot& slot = *found;
    if (slot.object) return &slot;
    // The type is set to 0 below while a record is being read, so a record reached again from
    // within its own contents is stopped here instead of recursing.
    if (slot.type == 0) {
        report_unresolved(offset, what, " is self-referencing. Invalid file.", error);
        return nullptr;
    }
    if (read_depth_ >= LMX_MAX_READ_DEPTH) {
        error.set_error("Objects nested too deeply: invalid or corrupted file.");
        return nullptr;
    }
    ByteCursor* next = window(read_depth_);
    if (!next) {
        report_unresolved(offset, what, nullptr, error);
        return nullptr;
    }
    read_depth_++;
    slot.type = 0;
    frame.input = input;
    // The position needs saving only when parent and child share a cursor; otherwise the parent's
    // cursor is not moved.
    if (next == input) frame.position = input->position();
    next->clear();
    next->seek(offset);
    input = next;
    read = true;
    return &slot;
}

// Undoes begin_read by restoring the depth and the parent's input, and stores the object in its
// slot so that later references find it. A null object, from a failed read, is not stored.
void LmxStream::end_read(uint64_t offset, const ReadFrame& frame, std::shared_ptr<BaseType> object) {
    read_depth_--;
    // A record read through its parent's own cursor (deep nesting) puts the parent's position back; any
    // other parent's window was not moved.
    if (input == frame.input && input) {
        input->clear();
        input->seek(frame.position);
    }
    input = frame.input;
    if (!object) return;
    ObjectSlot* slot = objects.find(offset);
    if (!slot) return;
    // The type is taken before the next line moves the object away. It also replaces the 0 that
    // marked the record as being read.
    slot->type = object->type_id;
    slot->object = std::move(object);
}

// Shows the full course of a write: begin_write decides whether a record is needed, the tag and
// contents go into the buffer, and finish_write appends it or drops it. A null object gives offset
// 0, which a reader takes as no object.
template <>
uint64_t LmxStream::write_object<Native>(const std::shared_ptr<Native>& object, bool is_explicit,
                                         ErrorHandler& error) {
    if (!object) return 0;
    uint64_t offset = 0;
    if (!begin_write(*object, is_explicit, offset, error)) return offset;
    std::string& buffer = record_buffer();
    RecordErrors record(error);
    bool written = false;
    try {
        write_type_tag(buffer, *object, 0, record.errors);
        written = object->write_lmx(*this, buffer, record.errors);
    } catch (...) {
        // write_lmx may throw, and without this call write_depth_ would stay too high and the
        // entry of offset 0 would remain for an object that was not stored.
        finish_write(*object, buffer, is_explicit, true);
        throw;
    }
    const bool failed = record.failed();
    // An object that returns false without reporting an error is dropped too, and its offset is 0.
    return finish_write(*object, buffer, is_explicit, failed || !written);
}

// Reads a record through the native prototype in the script hooks, or returns the object already
// loaded from that offset.
template <>
std::shared_ptr<Native> LmxStream::read_object<Native>(uint64_t offset, bool required, const char* what,
                                                       ErrorHandler& error) {
    ReadFrame frame;
    bool read = false;
    ObjectSlot* slot = begin_read(offset, required, what, error, frame, read);
    if (!slot) return nullptr;
    if (!read) {
        // The offset comes from the file and may lead to an object of another type. That is
        // reported when the object is required and otherwise gives null.
        std::shared_ptr<Native> loaded = std::dynamic_pointer_cast<Native>(slot->object);
        if (!loaded && required) report_mismatch(offset, what, *slot->object, error);
        return loaded;
    }
    std::shared_ptr<Native> result;
    std::shared_ptr<Properties> head_properties;
    // Version 0 is the one write_object stores for these records, so a higher one is refused.
    if (read_type_tag(NativeType, 0, head_properties, error) && script_hooks().native)
        result = script_hooks().native->read_lmx(*this, error);
    // Runs even when the tag or the hook failed, because the depth and the parent's input have to
    // be restored in any case.
    end_read(offset, frame, result);
    return result;
}

// Builds the configuration bytes that close puts at the end of the trailer. The default objects
// become records of their own, and the bytes hold just their offsets, so this must run while
// records can still be appended.
bool LmxStream::write_config(ErrorHandler& error) {
    static const ConfigSettings defaults;
    // Without settings the built-in defaults are written, so the stored configuration has the same
    // fields either way.
    const ConfigSettings& config = settings ? *settings : defaults;
    std::string buffer;
    write_svarint64(buffer, config.grid);
    write_svarint64(buffer, config.tolerance);
    write_double(buffer, config.default_mesh_refinement);
    write_varint64(buffer, write_object(config.default_technology, false, error));
    write_varint64(buffer, write_object(config.default_time_steppers, false, error));
    write_varint64(buffer, write_object(config.default_kwargs, false, error));
    config_data = std::move(buffer);
    return true;
}

}  // namespace lumo
