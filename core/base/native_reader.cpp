/*
 * Turns a tagged byte stream or a JSON tree into a sequence of calls on a NativeBuilder, with the
 * open containers kept on an explicit stack. Each turn of a main loop reads one value, or a run of
 * numbers from bytes; an inner loop then closes the containers that are complete and picks the
 * next member. A container keeps its level until its end is accepted, while a plain value gives
 * its level back at once. A false result from any step ends the reading, and Levels gives back
 * whatever is still entered.
 */
#include "base/native_reader.h"

#include <array>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/json_numbers.h"
#include "base/native_values.h"
#include "base/text_encoding.h"

namespace lumo {

namespace {

using Container = NativeBuilder::Container;
using nlohmann::json;

// The levels entered; all of them are left when the reader stops, however it stops.
class Levels {
public:
    explicit Levels(NativeBuilder& builder) : builder_(builder) {}
    // Covers early returns as well as exceptions thrown by the JSON library, so the builder's
    // depth is balanced on every way out.
    ~Levels() {
        while (count_ > 0) leave();
    }
    // A copy would leave the same levels a second time.
    Levels(const Levels&) = delete;
    Levels& operator=(const Levels&) = delete;

    bool enter() {
        // A refused enter is not counted, so no leave follows it.
        if (!builder_.enter()) return false;
        count_++;
        return true;
    }
    void leave() {
        count_--;
        builder_.leave();
    }

private:
    NativeBuilder& builder_;
    std::size_t count_ = 0;
};

// Returns false so that a caller can report the damage and stop in one expression.
bool unrecognized(NativeBuilder& builder) {
    builder.unrecognized();
    return false;
}

// Peeks at the next tag without consuming it. With nothing buffered the answer is false, and the
// number is then read the ordinary way with the same result.
bool scalar_next(const ByteCursor& in) {
    const auto bytes = in.buffered();
    return !bytes.empty() && (bytes[0] == native::IntegerTag || bytes[0] == native::FloatTag);
}

// The member at hand and those after it (at most `left` more, counted down) while they are integers or floats,
// handed over a block (`run`) at a time; false when the reader stops (damage is reported at the level of the
// damaged member, as for any other).
bool read_scalar_run(ByteCursor& in, uint64_t& left, std::span<NativeNumber> run, Levels& levels,
                     NativeBuilder& builder) {
    // The caller has already taken the member at hand off `left`. With 100 buffered integers and a
    // block of 64, `left` starts at 99; the first block goes out with `left` at 36 and the second,
    // of 36 numbers, when it has reached 0.
    std::size_t used = 0;
    while (true) {
        // Any tag other than the integer one is a float here, since scalar_next let only these two
        // through.
        if (read_byte(in) == native::IntegerTag)
            run[used] = {NativeNumber::Integer, read_svarint64(in)};
        else
            run[used] = {NativeNumber::Float, 0, read_double(in)};
        if (!in.ok()) {
            // The intact numbers before the damage are handed over first, so the builder sees the
            // same order of events as when members are read singly. The level entered next is left
            // by the destructor of Levels.
            if (used > 0 && !builder.scalars(run.data(), used)) return false;
            return levels.enter() && unrecognized(builder);
        }
        // Decided before the block is flushed, because the end of the run must flush a partly
        // filled block too.
        const bool more = left > 0 && scalar_next(in);
        if (++used == run.size() || !more) {
            if (!builder.scalars(run.data(), used)) return false;
            used = 0;
        }
        if (!more) return true;
        left--;
    }
}

Container container_of(uint8_t tag) {
    switch (tag) {
        case native::DictTag: return Container::dict;
        case native::TupleTag: return Container::tuple;
        case native::SetTag: return Container::set;
        // Callers pass only the four container tags, so this is the list.
        default: return Container::list;
    }
}

// A container being read from bytes: the members not yet begun (a dict counts its entries; after an
// entry's key, its value is next).
struct OpenCount {
    Container kind;
    uint64_t left;
    bool value_next = false;
};

// A container being read from JSON: its members not yet begun (a dict walks its [key, value] entries).
struct OpenJson {
    Container kind;
    json::const_iterator next, end;
    bool value_next = false;
};

// One value of the tag stream that is no container (those are begun by the caller); false when it stops.
bool read_tagged(uint8_t tag, ByteCursor& in, NativeBuilder& builder) {
    switch (tag) {
        case native::NoneTag: return builder.none();
        case native::FalseTag: return builder.boolean(false);
        case native::TrueTag: return builder.boolean(true);
        case native::IntegerTag: {
            const int64_t value = read_svarint64(in);
            return in.ok() ? builder.integer(value) : unrecognized(builder);
        }
        case native::FloatTag: {
            const double value = read_double(in);
            return in.ok() ? builder.real(value) : unrecognized(builder);
        }
        case native::ComplexTag: {
            // Two statements fix the order of the reads; as arguments of one call they could be
            // evaluated in either order and swap the parts.
            const double real = read_double(in);
            const double imag = read_double(in);
            return in.ok() ? builder.complex(real, imag) : unrecognized(builder);
        }
        case native::StringTag:
        case native::BytesTag: {
            const std::string text = read_string(in);
            return in.ok() ? builder.text(text, tag == native::BytesTag) : unrecognized(builder);
        }
        case native::RegexTag: {
            const std::string text = read_string(in);
            if (!in.ok()) return unrecognized(builder);
            // The pattern is handed over before the flags are read, so a builder can hold a
            // pattern for which no regex call follows when the flags are damaged.
            if (!builder.pattern(text)) return false;
            const int64_t flags = read_svarint64(in);
            return in.ok() ? builder.regex(flags) : unrecognized(builder);
        }
        case native::OrvixModelTag: {
            const std::string bytes = read_string(in);
            return in.ok() ? builder.package_model(bytes) : unrecognized(builder);
        }
        case native::ObjectRefTag: {
            const uint64_t offset = read_varint64(in);
            return in.ok() ? builder.object_at(offset) : unrecognized(builder);
        }
        default: return unrecognized(builder);
    }
}

// One JSON value that is no container (those are begun by the caller); false when it stops.
bool read_json(const json& value, const std::string* type, NativeBuilder& builder, ErrorHandler& error) {
    switch (value.type()) {
        case json::value_t::null: return builder.none();
        case json::value_t::boolean:
            error.set_error("Boolean native values must be encoded as {'type': 'bool', 'value': 0|1}.");
            return false;
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        // A plain 3 arrives as the float 3.0, and integers beyond 2^53 may be rounded. Only the
        // form with type "integer" reaches builder.integer.
        case json::value_t::number_float: return builder.real(value.get<double>());
        case json::value_t::string: return builder.text(value.get_ref<const std::string&>(), false);
        case json::value_t::object: break;
        default: return unrecognized(builder);
    }
    // Only objects get this far, and for those the caller always passes a type, so the pointer is
    // not null.
    if (*type == "bool") {
        bool flag = false;
        return native_bool_from_json(value.at("value"), flag, error) && builder.boolean(flag);
    }
    if (*type == "integer") return builder.integer(value.at("value").get<int64_t>());
    if (*type == "complex") {
        // "imag" first: with both missing, the error names "imag", as it always has.
        const double imag = json_double(value.at("imag"));
        return builder.complex(json_double(value.at("real")), imag);
    }
    if (*type == "b64encoded") return builder.text(base64_decode(value.at("value").get_ref<const std::string&>()), true);
    if (*type == "regex") {
        const std::string& pattern = value.at("pattern").get_ref<const std::string&>();
        const int64_t flags = value.at("flags").get<int64_t>();
        // Both members are fetched before the first call, so a missing "flags" throws before the
        // builder has seen the pattern.
        return builder.pattern(pattern) && builder.regex(flags);
    }
    if (*type == "orvix") return builder.package_model(value.at("value"));
    if (*type == "lumora_ref") return builder.stored_object(value.at("id").get_ref<const std::string&>());
    if (*type == "lumora") {
        auto object = builder.read_object(value.at("data"), error);
        // An error already set is the report; unrecognized is added only when there is none.
        if (!object) return error.ok() ? unrecognized(builder) : false;
        return builder.object(std::move(object));
    }
    return unrecognized(builder);
}

}  // namespace

bool NativeBuilder::scalars(const NativeNumber* numbers, std::size_t count) {
    for (std::size_t i = 0; i < count; i++) {
        if (!enter()) return false;
        const bool ok = numbers[i].kind == NativeNumber::Integer ? integer(numbers[i].integer) : real(numbers[i].real);
        // Left before the result is tested, so a refused number does not leave its level entered.
        // These levels bypass the reader's Levels, which could not make up for it.
        leave();
        if (!ok) return false;
    }
    return true;
}

bool read_native_value(ByteCursor& in, NativeBuilder& builder) {
    std::vector<OpenCount> open;
    Levels levels(builder);
    std::array<NativeNumber, 64> run;
    while (true) {
        // Dicts are kept out because a run would pass over the alternation of key and value held
        // in value_next. A number outside any container takes the ordinary path.
        if (!open.empty() && open.back().kind != Container::dict && scalar_next(in)) {
            if (!read_scalar_run(in, open.back().left, run, levels, builder)) return false;
        } else if (!levels.enter()) {
            // The level is entered before the tag is read, so a value nested too deeply is refused
            // before its bytes are looked at.
            return false;
        } else if (const uint8_t tag = read_byte(in); !in.ok()) {
            return unrecognized(builder);
        } else if (tag == native::DictTag || tag == native::TupleTag || tag == native::ListTag || tag == native::SetTag) {
            const uint64_t count = read_varint64(in);
            if (!in.ok()) return unrecognized(builder);
            if (!builder.begin(container_of(tag))) return false;
            // The level stays entered for the container. With a count of 0 the loop below ends it
            // right away.
            open.push_back({container_of(tag), count});
        } else {
            if (!read_tagged(tag, in, builder)) return false;
            levels.leave();
        }
        // The next member to read, after closing the containers that are complete.
        while (true) {
            // The value just finished was the outermost one; bytes after it stay unread.
            if (open.empty()) return true;
            OpenCount& top = open.back();
            if (top.value_next) {
                top.value_next = false;
                break;
            }
            if (top.left > 0) {
                top.left--;
                // A dict entry takes one off the count but two turns: with one entry, `left` drops
                // to 0 for the key, value_next brings in the value, and the following pass closes
                // the dict.
                top.value_next = top.kind == Container::dict;
                break;
            }
            // `top` dangles from here on. The loop then looks at the parent, as this may have been
            // its last member: the inner 1 of [[1]] closes both lists in one go.
            open.pop_back();
            if (!builder.end()) return false;
            levels.leave();
        }
    }
}

bool native_value_from_json(const json& value, NativeBuilder& builder, ErrorHandler& error) {
    std::vector<OpenJson> open;
    Levels levels(builder);
    const json* current = &value;
    while (true) {
        if (!levels.enter()) return false;
        // An object without "type", or with one that is no string, throws here before the builder
        // receives anything of it.
        const std::string* type =
            current->is_object() ? &current->at("type").get_ref<const std::string&>() : nullptr;
        if (current->is_array() || (type && (*type == "dict" || *type == "tuple"))) {
            // Both branches are lvalues, so this binds to the tree itself. The iterators stored
            // below outlive this block and would dangle if it were a copy.
            const json& members = type ? current->at("values") : *current;
            const Container kind = !type ? Container::list : *type == "dict" ? Container::dict : Container::tuple;
            if (!builder.begin(kind)) return false;
            open.push_back({kind, members.begin(), members.end()});
        } else {
            if (!read_json(*current, type, builder, error)) return false;
            levels.leave();
        }
        while (true) {
            if (open.empty()) return true;
            OpenJson& top = open.back();
            if (top.value_next) {
                // The key left the iterator on its entry, and the value moves it on. For [["a",
                // 1]] the turns read at(0), then at(1), then find the end. An entry with only a
                // key throws here, after the key was handed over.
                current = &(top.next++)->at(1);
                top.value_next = false;
                break;
            }
            if (top.next != top.end) {
                if (top.kind == Container::dict) {
                    current = &top.next->at(0);
                    top.value_next = true;
                } else {
                    current = &*top.next++;
                }
                break;
            }
            open.pop_back();
            if (!builder.end()) return false;
            levels.leave();
        }
    }
}

}  // namespace lumo
