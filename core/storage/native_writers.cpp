/*
 * Writes the objects that a native value refers to, either into stream bytes or into JSON. In a
 * stream, properties and objects become records of their own, and the value keeps just a tag byte
 * and the record's offset. A medium has no such record: its bytes follow its tag inside the value.
 * The JSON writer builds each form completely before putting it into the output, so a failed or
 * unsupported object adds nothing.
 */
#include "storage/native_writers.h"

#include <vector>

#include "storage/json_records.h"
#include "storage/lmx_stream.h"
#include "storage/records.h"
#include "technology/medium.h"

namespace lumo {

// A record that cannot be written still leaves its offset: the stream's error decides.
NativeWrite LmxNativeWriter::properties(const std::shared_ptr<Properties>& properties) {
    write_byte(out_, native::ObjectRefTag);
    write_varint64(out_, stream_.write_object(properties, false, error_));
    return NativeWrite::written;
}

NativeWrite LmxNativeWriter::object(const std::shared_ptr<BaseType>& object) {
    const RecordFunctions* functions = find_record_functions(object->type_id);
    write_byte(out_, native::ObjectRefTag);
    write_varint64(out_, functions->write_object(stream_, object, false, error_));
    // The tag and offset are already in the output at this point; the result follows the shared
    // error, so an error set earlier also gives failed.
    return error_.ok() ? NativeWrite::written : NativeWrite::failed;
}

NativeWrite LmxNativeWriter::medium(const Medium& medium) {
    std::vector<uint8_t> bytes;
    // Converted before the tag is written, so a failure leaves the output unchanged.
    if (!medium.to_bytes(bytes, error_)) return NativeWrite::failed;
    write_byte(out_, native::OrvixModelTag);
    return counted({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

NativeWrite StoreNativeWriter::object(const std::shared_ptr<BaseType>& object) {
    nlohmann::json record;
    // Unsupported is kept apart from failed: it arises only without a store, for a type that has
    // no plain JSON function, and it sets no error.
    switch (held_object_to_json(object, *find_record_functions(object->type_id), store_, record, error_)) {
        case HeldObjectJson::written: put(std::move(record)); return NativeWrite::written;
        case HeldObjectJson::unsupported: return NativeWrite::unsupported;
        default: return NativeWrite::failed;
    }
}

NativeWrite StoreNativeWriter::medium(const Medium& medium) {
    nlohmann::json form;
    if (!medium.to_json(form, error_)) return NativeWrite::failed;
    put({{"type", "orvix"}, {"value", std::move(form)}});
    return NativeWrite::written;
}

}  // namespace lumo
