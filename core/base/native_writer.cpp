/*
 * Takes native values part by part and keeps them as a flat run of bytes or as a JSON tree. The
 * byte writer appends straight to the caller's string, so a container's count goes in front and
 * its end adds nothing. The JSON writer keeps a stack of open containers: `begin` pushes one,
 * `put` places a finished value in the top one, and `end` pops it and passes it to `put` again.
 * The value finished with no container open becomes the result.
 */
#include "base/native_writer.h"

#include "base/text_encoding.h"

namespace lumo {

void NativeBytesWriter::scalars(const NativeNumber* numbers, std::size_t count) {
    NativeScalarBlock block(out_);
    for (std::size_t i = 0; i < count; i++) {
        // A run may hold integers and floats only; a complex number would be written as its real
        // part alone.
        if (numbers[i].kind == NativeNumber::Integer)
            block.integer(numbers[i].integer);
        else
            block.real(numbers[i].real);
    }
}

NativeWrite NativeBytesWriter::counted(std::string_view bytes) {
    if (write_counted(out_, bytes)) return NativeWrite::written;
    long_size = bytes.size();
    return NativeWrite::too_long;
}

NativeWrite NativeBytesWriter::text(std::string_view text, bool bytes) {
    write_byte(out_, bytes ? native::BytesTag : native::StringTag);
    return counted(text);
}

void NativeBytesWriter::begin(Container kind, uint64_t count) {
    // Indexed by the container kind, so the order must follow NativeContainer (list, tuple, set,
    // dict), which differs from the order of the tag values.
    static constexpr native::Tag tags[] = {native::ListTag, native::TupleTag, native::SetTag, native::DictTag};
    write_byte(out_, tags[static_cast<int>(kind)]);
    write_varint64(out_, count);
}

NativeWrite NativeBytesWriter::regex(std::string_view pattern, int64_t flags) {
    write_byte(out_, native::RegexTag);
    const NativeWrite result = counted(pattern);
    // The flags follow only a pattern that was written in full.
    if (result == NativeWrite::written) write_svarint64(out_, flags);
    return result;
}

void NativeJsonWriter::put(nlohmann::json value) {
    if (open_.empty()) {
        result_ = std::move(value);
        return;
    }
    // In a dict, values alternate between key and value: for {"a": None}, "a" waits in `key`, then
    // null completes the pair ["a", null].
    Open& top = open_.back();
    if (top.kind != Container::dict) {
        top.values.push_back(std::move(value));
    } else if (!top.has_key) {
        top.key = std::move(value);
        top.has_key = true;
    } else {
        // Built with json::array because a plain brace list of two can be taken for an object.
        top.values.push_back(nlohmann::json::array({std::move(top.key), std::move(value)}));
        top.has_key = false;
    }
}

void NativeJsonWriter::scalars(const NativeNumber* numbers, std::size_t count) {
    for (std::size_t i = 0; i < count; i++) number(numbers[i]);
}

NativeWrite NativeJsonWriter::text(std::string_view text, bool bytes) {
    if (bytes)
        put({{"type", "b64encoded"}, {"value", base64_encode(text)}});
    else
        put(std::string(text));
    return NativeWrite::written;
}

void NativeJsonWriter::begin(Container kind, uint64_t) {
    open_.push_back({kind, nlohmann::json::array(), nullptr});
}

// Lists are plain arrays; tuples and dicts are typed records of their values.
void NativeJsonWriter::end() {
    Open done = std::move(open_.back());
    // Popped before `put`, so that the finished container lands in its parent and not in itself.
    open_.pop_back();
    if (done.kind == Container::list) return put(std::move(done.values));
    put({{"type", done.kind == Container::dict ? "dict" : "tuple"}, {"values", std::move(done.values)}});
}

NativeWrite NativeJsonWriter::regex(std::string_view pattern, int64_t flags) {
    put({{"flags", flags}, {"pattern", std::string(pattern)}, {"type", "regex"}});
    return NativeWrite::written;
}

NativeWrite NativeJsonWriter::properties(const std::shared_ptr<Properties>& properties) {
    put({{"data", Properties::to_json(properties)}, {"type", "lumora"}});
    return NativeWrite::written;
}

}  // namespace lumo
