/*
 * Holds the behaviour shared by the core objects: type names, the text form of ids, and copying,
 * swapping and lazy id creation in BaseType. Names and numeric ids are both expanded from one type
 * list, and a compile-time check keeps them aligned. An object's id is made when ensure_id is
 * first called and then kept; copying carries over the kind and the properties but not the id,
 * while swap exchanges ids as well.
 */
#include "base/base_type.h"

#include <mutex>
#include <random>

#include "base/properties.h"

namespace lumo {

namespace {

#define LUMORA_TYPE_NAME(name, value) #name,
const char* const TYPE_NAMES[TYPE_ID_COUNT] = {LUMORA_TYPE_IDS(LUMORA_TYPE_NAME)};
#undef LUMORA_TYPE_NAME

// The names are indexed by id: the ids must run 0, 1, 2, ... in list order.
#define LUMORA_TYPE_VALUE(name, value) value,
constexpr unsigned TYPE_VALUES[TYPE_ID_COUNT] = {LUMORA_TYPE_IDS(LUMORA_TYPE_VALUE)};
#undef LUMORA_TYPE_VALUE
// Ids 0, 1, 3 would fail at i = 2. A list shorter than TYPE_ID_COUNT leaves zeros at the end of
// the table and fails too.
constexpr bool ids_in_order() {
    for (unsigned i = 0; i < TYPE_ID_COUNT; i++)
        if (TYPE_VALUES[i] != i) return false;
    return true;
}
static_assert(ids_in_order());

// One lock for all objects; ensure_id holds it while it tests and fills an id.
std::mutex id_mutex;

}  // namespace

std::string type_name(unsigned type_id) {
    // Only the low byte selects the name, so 0x103 is looked up as 3.
    type_id &= 0xFF;
    if (type_id >= TYPE_ID_COUNT) return std::string();
    return TYPE_NAMES[type_id];
}

ObjectTypeId type_id_from_name(const std::string& name) {
    // Entry 0 is not compared: its name and unknown names alike give VoidType.
    for (unsigned i = 1; i < TYPE_ID_COUNT; i++)
        if (name == TYPE_NAMES[i]) return static_cast<ObjectTypeId>(i);
    return VoidType;
}

std::string object_id_text(const ObjectId& id) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (unsigned i = 0; i < 16; i++) {
        // Dashes before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits, 36 characters in
        // all.
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(digits[id[i] >> 4]);
        text.push_back(digits[id[i] & 0xF]);
    }
    return text;
}

// Accepts digits of either case, with or without dashes and enclosing braces. `id` is written only
// on success and `message` only on failure; "abc" fails at position 3 with the end of input.
bool parse_object_id(const std::string& text, ObjectId& id, std::string& message) {
    std::size_t pos = 0;
    const std::size_t n = text.size();
    auto fail = [&](std::size_t at, const char* what) {
        message = "Invalid UUID string at position " + std::to_string(at) + ": " + what;
        return false;
    };
    auto hex_value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (n == 0) return fail(0, "unexpected end of input");
    const bool braced = text[0] == '{';
    if (braced) pos++;
    bool dashes = false;
    ObjectId result{};
    for (unsigned i = 0; i < 16; i++) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            // The first possible dash decides for the whole text: if present, the other three are
            // required; if absent, a later dash fails as a bad hex digit.
            if (i == 4) dashes = pos < n && text[pos] == '-';
            if (dashes) {
                if (pos >= n) return fail(pos, "unexpected end of input");
                if (text[pos] != '-') return fail(pos, "dash expected");
                pos++;
            }
        }
        int byte = 0;
        for (unsigned d = 0; d < 2; d++) {
            if (pos >= n) return fail(pos, "unexpected end of input");
            const int v = hex_value(text[pos]);
            if (v < 0) return fail(pos, "hex digit expected");
            // "a7" gives 10 * 16 + 7 = 167.
            byte = byte * 16 + v;
            pos++;
        }
        result[i] = static_cast<uint8_t>(byte);
    }
    if (braced) {
        if (pos >= n) return fail(pos, "unexpected end of input");
        if (text[pos] != '}') return fail(pos, "closing brace expected");
        pos++;
    }
    if (pos != n) return fail(pos, "unexpected extra input");
    id = result;
    return true;
}

BaseType::BaseType(const BaseType& other) : type_id(other.type_id) { copy_properties(other); }

BaseType& BaseType::operator=(const BaseType& other) {
    // Self-assignment would otherwise replace the object's properties with a copy of themselves.
    if (this != &other) {
        type_id = other.type_id;
        copy_properties(other);
    }
    return *this;
}

BaseType::~BaseType() = default;

bool BaseType::append_key(std::string&, KeyMap&) const { return false; }

std::string BaseType::identifier() { return id_text(); }

std::string BaseType::str(bool) const { return type_name(type_id); }

void BaseType::ensure_id() {
    // Taken before has_id is read, so two threads calling this on one object cannot each make an
    // id.
    std::lock_guard<std::mutex> lock(id_mutex);
    if (has_id) return;
    // Seeded once per thread, on that thread's first new id.
    thread_local std::mt19937 generator = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
        return std::mt19937(seed);
    }();
    uint32_t words[4];
    for (auto& w : words) w = static_cast<uint32_t>(generator());
    ObjectId value;
    // Lowest byte first: the word 0x11223344 is stored as 44 33 22 11.
    for (unsigned i = 0; i < 4; i++)
        for (unsigned b = 0; b < 4; b++) value[4 * i + b] = static_cast<uint8_t>(words[i] >> (8 * b));
    // Sets the UUID version 4 and variant bits: byte 6 0xAB becomes 0x4B, byte 8 0xFF becomes
    // 0xBF.
    value[6] = static_cast<uint8_t>((value[6] & 0x0F) | 0x40);
    value[8] = static_cast<uint8_t>((value[8] & 0x3F) | 0x80);
    id = value;
    has_id = true;
}

// Exchanges the properties pointers without copying. python_object is left alone, so each object
// stays with its own wrapper.
void BaseType::swap(BaseType& other) {
    if (this == &other) return;
    std::swap(type_id, other.type_id);
    properties.swap(other.properties);
    std::swap(peer, other.peer);
    std::swap(id, other.id);
    std::swap(has_id, other.has_id);
}

// Gives this object its own copy; a source without properties clears those held here.
void BaseType::copy_properties(const BaseType& source) {
    if (source.properties)
        properties = source.properties->copy();
    else
        properties.reset();
}

}  // namespace lumo
