/*
 * Turns a graph of objects into one JSON document and back. On the way out, put_object makes a
 * record for an object, the record writers put what it refers to, and write_json adds the
 * configuration and joins the texts, sorted by identifier, into a string or a file. On the way in,
 * read parses the document into records, and get_object builds objects from them on demand and
 * remembers them. Both directions enter an identifier before working on it, which is what ends
 * cycles. The first write_json call empties the maps, so puts and gets have to come before it.
 */
#include "storage/store.h"

#include <algorithm>
#include <cctype>
#include <cerrno>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "base/byte_cursor.h"
#include "base/json_numbers.h"
#include "base/native.h"
#include "base/properties.h"
#include "base/replacing_file.h"
#include "base/text_encoding.h"
#include "design/component.h"
#include "design/port3d.h"
#include "storage/config_record.h"
#include "storage/json_records.h"
#include "storage/lmx_stream.h"
#include "storage/records.h"
#include "technology/medium.h"
#include "technology/technology.h"

namespace lumo {

namespace {

using Writer = nlohmann::json (*)(Store&, const std::shared_ptr<BaseType>&, ErrorHandler&);
using Reader = std::shared_ptr<BaseType> (*)(Store&, const nlohmann::json&, const GeometryContext&, ErrorHandler&);

// The unchecked cast relies on writer_of choosing this function by the object's own type id.
nlohmann::json write_native(Store& store, const std::shared_ptr<BaseType>& object, ErrorHandler& error) {
    return native_to_json(store, std::static_pointer_cast<Native>(object), error);
}

std::shared_ptr<BaseType> read_native(Store& store, const nlohmann::json& json, const GeometryContext&,
                                      ErrorHandler& error) {
    return native_from_json(store, json, error);
}

nlohmann::json write_medium(Store&, const std::shared_ptr<BaseType>& object, ErrorHandler& error) {
    return Medium::to_json_record(std::static_pointer_cast<Medium>(object), error);
}

std::shared_ptr<BaseType> read_medium(Store&, const nlohmann::json& json, const GeometryContext&,
                                      ErrorHandler& error) {
    return Medium::from_json_record(json, error);
}

// The record writer and reader of a kind: the registry's store records, and the two kinds the registry does
// not hold (their objects belong to the embedding language).
Writer writer_of(unsigned type) {
    if (type == NativeType) return write_native;
    if (type == MediumType) return write_medium;
    const RecordFunctions* functions = find_record_functions(type);
    // Null tells put_object that the kind has no store record, which it reports by the type's
    // name.
    return functions ? functions->to_store_json : nullptr;
}

Reader reader_of(unsigned type) {
    if (type == NativeType) return read_native;
    if (type == MediumType) return read_medium;
    const RecordFunctions* functions = find_record_functions(type);
    return functions ? functions->from_store_json : nullptr;
}

// Compact text: no blanks, raw UTF-8, bytes that are not UTF-8 dropped.
void dump_into(const nlohmann::json& value, std::string& out) {
    out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::ignore);
}

// A record's compact text, its numbers that are not finite written as the texts the record readers take.
void dump_record(nlohmann::json& record, std::string& out) {
    // Changes the caller's record in place. JSON has no NaN or infinity, and the library would
    // otherwise write them as null and lose the value.
    encode_non_finite(record);
    dump_into(record, out);
}

const char* const NESTED_TOO_DEEPLY = "JSON data nested too deeply: invalid or corrupted file.";

// The library's document builder, refusing nesting deeper than the store's limit.
class DepthLimitedBuilder : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
public:
    using Base = nlohmann::detail::json_sax_dom_parser<nlohmann::json>;
    // The true flag makes the library throw on malformed text; Store::read catches that together
    // with the depth error.
    explicit DepthLimitedBuilder(nlohmann::json& result) : Base(result, true) {}

    // The base functions are not virtual. These are reached because sax_parse is a template on the
    // builder's type, so the builder must be passed as this class and not as its base.
    bool start_object(std::size_t count) {
        enter();
        return Base::start_object(count);
    }
    bool end_object() {
        depth_--;
        return Base::end_object();
    }
    bool start_array(std::size_t count) {
        enter();
        return Base::start_array(count);
    }
    bool end_array() {
        depth_--;
        return Base::end_array();
    }

private:
    void enter() {
        // Counts before comparing and before the base opens the level: 1000 nested levels pass,
        // with the document's own braces as the first, and the 1001st throws.
        if (++depth_ > STORE_MAX_JSON_DEPTH) throw std::runtime_error(NESTED_TOO_DEEPLY);
    }
    unsigned depth_ = 0;
};

}  // namespace

// The working state of a store in either direction, kept out of the header so that it needs just
// the forward declarations of the JSON library.
struct Store::Data {
    struct Text {
        std::string text;
        // The object stored under the identifier (another one with the same text takes its object id text).
        std::shared_ptr<BaseType> owner;
    };
    // Records of a parsed document by identifier. Puts do not add to it; a put object is found
    // again through `objects`.
    std::unordered_map<std::string, nlohmann::json> object_json;
    // Finished texts of put objects. An empty text means that the record was begun and failed, or
    // that the store just collects.
    std::unordered_map<std::string, Text> object_text;
    // Objects put or built so far. A null entry marks a build that has begun and not finished, or
    // that failed.
    ObjectMap objects;
    nlohmann::json config = nlohmann::json::object();
    // Set just for a store writing to a path; without it the document ends up in the `document`
    // string.
    std::unique_ptr<ReplacingFile> file;
};

// Names are not unique, so this is a first choice: two components named "coupler" both give
// "coupler" here, and put_object moves the second to its id text.
std::string store_identifier(BaseType& object) {
    if (object.type_id == ComponentType) {
        const std::string& name = static_cast<Component&>(object).name;
        if (!name.empty()) return name;
    } else if (object.type_id == TechnologyType) {
        const std::string& name = static_cast<Technology&>(object).name;
        if (!name.empty()) return name;
    }
    return object.id_text();
}

Store::Store() : BaseType(StoreType), data_(std::make_unique<Data>()) {}

// Delegating to the default constructor creates the data before read fills it. The constructor
// does not throw for a bad document, so `error` has to be checked afterwards.
Store::Store(std::string_view bytes, ErrorHandler& error) : Store() {
    mode = Read;
    read(bytes, error);
}

Store::Store(const std::string& path, int mode_, ErrorHandler& error) : Store() {
    mode = mode_;
    if (mode == Read) {
        std::unique_ptr<FileSource> source = FileSource::open(path);
        std::string bytes;
        bool complete = false;
        if (source) {
            // The size comes from the file system, not from the bytes.
            bytes.resize(static_cast<std::size_t>(source->size()));
            // A short read counts as a failure to open, so a cut-off text is not handed to the
            // parser.
            complete = source->read_at(0, reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()) == bytes.size();
        }
        if (!complete) {
            error.set_error("Unable to open '" + path + "'.");
            return;
        }
        read(bytes, error);
    } else {
        data_->file = std::make_unique<ReplacingFile>();
        int failure = 0;
        // Opened now and not at the end, so that a path that cannot be written is reported before
        // objects are put.
        if (!data_->file->open(native_file_name(path), failure)) {
            data_->file.reset();
            error.set_error("Unable to open '" + path + "'.");
            // Makes a later write_json return at once, without trying to write to the file that
            // was just dropped.
            finished = true;
        }
    }
}

// A store that was not written completely writes nothing: its temporary file goes with it.
Store::~Store() = default;

std::string Store::str(bool) const { return type_name(StoreType); }

nlohmann::json& Store::config() { return data_->config; }

// Parses everything first and then moves the parts into the store; no stored object is built here.
// What was moved before a failure stays, so `error` alone tells whether the store is usable.
void Store::read(std::string_view bytes, ErrorHandler& error) {
    nlohmann::json parsed;
    try {
        DepthLimitedBuilder builder(parsed);
        // Text after the document is not read.
        nlohmann::json::sax_parse(bytes.data(), bytes.data() + bytes.size(), &builder,
                                  nlohmann::json::input_format_t::json, false);
    } catch (const std::exception& failure) {
        error.set_error(failure.what());
        return;
    }
    try {
        // A type that exact_json_type cannot settle gives a negative number, which is refused like
        // a wrong type but shown with an empty name.
        const int type = exact_json_type(parsed.at("type"));
        if (type != StoreType) {
            error.set_error("Expected type 'LumoraStore', found '" + (type < 0 ? std::string() : type_name(type)) +
                            "'.");
            return;
        }
        // Not const, so that the records can be moved out of the parsed document instead of
        // copied.
        nlohmann::json& data = parsed.at("data");
        data_->object_json.reserve(data.size());
        for (auto item : data.items()) data_->object_json[item.key()] = std::move(item.value());
        for (const nlohmann::json& entry : parsed.at("top_content")) {
            const uint8_t entry_type = entry.at(1).get<uint8_t>();
            top_content.push_back({entry.at(0).get<std::string>(), entry_type});
        }
        data_->config = std::move(parsed.at("config"));
        const nlohmann::json& stored_properties = parsed.at("properties");
        if (!stored_properties.is_null()) properties = Properties::from_json(stored_properties, error);
    } catch (const std::exception& failure) {
        error.set_error(failure.what());
    }
}

// Finds the identifier, lists the object if it is top level, and makes its record unless it is
// already stored or in progress. The record writer may call back into this function for the
// objects it refers to, so the maps can grow while a record is being made.
std::string Store::put_object(const std::shared_ptr<BaseType>& object, bool top, ErrorHandler& error) {
    if (!object) return std::string();
    std::string identifier = store_identifier(*object);
    auto found = data_->object_text.find(identifier);
    if (found != data_->object_text.end() && found->second.owner != object) {
        // The text belongs to another object (two components of one name): this one goes under its id.
        identifier = object->id_text();
        found = data_->object_text.find(identifier);
        if (found != data_->object_text.end() && found->second.owner != object) {
            error.set_error("Identifier '" + identifier + "' is used by two stored objects.");
            return std::string();
        }
    }
    // Done before the early return below: an object first reached through another one can still be
    // listed as top level later.
    if (top) top_content.push_back({identifier, object->type_id});
    // Also taken for an object whose record is still being made, so for A referring to B and B
    // back to A, the inner put of A just returns its identifier.
    if (found != data_->object_text.end()) return identifier;

    const Writer write = writer_of(object->type_id);
    if (!write) {
        error.set_error("Objects of type '" + type_name(object->type_id) + "' cannot be stored.");
        return identifier;
    }
    // Entered before the record is made: a reference back to the object (a cycle) ends here.
    Data::Text& entry = data_->object_text[identifier];
    // Holding the object and not a bare address keeps it alive until the store is cleared, so that
    // a later object cannot reuse the address and pass for the owner.
    entry.owner = object;
    try {
        nlohmann::json record = write(*this, object, error);
        // Node references stay valid while nested puts add entries.
        if (!collect_only) dump_record(record, entry.text);
        // Reached when the writer did not throw. After an exception the text stays empty, and
        // write_document would refuse the entry.
        data_->objects[identifier] = object;
    } catch (const std::exception& failure) {
        error.set_error(failure.what());
    }
    return identifier;
}

// An identifier is in one of three states in `objects`: absent (not tried), null (begun or failed)
// or set (done). The checks below go through them in an order that answers from the finished
// objects first, which is also how objects put into this store come back without a parsed record.
std::shared_ptr<BaseType> Store::get_object(const std::string& identifier, unsigned type, const char* noun,
                                            ErrorHandler& error) {
    const std::string kind = noun ? std::string(noun) : type_name(type);
    if (identifier.empty()) {
        error.set_error(kind + " required, but missing in stored data.");
        return nullptr;
    }
    auto cached = data_->objects.find(identifier);
    const bool was_begun = cached != data_->objects.end();
    if (was_begun && cached->second) {
        const unsigned found_type = cached->second->type_id;
        // The two 3D port kinds stand in for each other, since a record asked for as one may have
        // been built as the other. Another mismatch gives null without a message.
        const bool port3d = (type == FiberPortType || type == GaussianPortType) &&
                            (found_type == FiberPortType || found_type == GaussianPortType);
        return found_type == type || port3d ? cached->second : nullptr;
    }
    auto found = data_->object_json.find(identifier);
    if (found == data_->object_json.end()) {
        error.set_error(kind + " not found in data: " + identifier);
        return nullptr;
    }
    // For A referring to B and B back to A, building A leaves a null entry, B's reader asks for A,
    // and the request ends here. An error already recorded is kept, because it is the earlier
    // cause of the failure.
    if (was_begun) {
        // Asked for while being built (references forming a cycle), or failed before.
        if (error.ok()) {
            std::string noun_text = kind;
            if (type == ComponentType || type == TechnologyType)
                std::transform(noun_text.begin(), noun_text.end(), noun_text.begin(),
                               [](unsigned char c) { return char(std::tolower(c)); });
            error.set_error("Reference cycle involving " + noun_text + " '" + identifier + "'.");
        }
        return nullptr;
    }
    const Reader reader = reader_of(type);
    // Has to come before the reader runs; without the null entry a cycle would recurse until the
    // stack ran out.
    data_->objects[identifier] = nullptr;
    if (!reader) {
        error.set_error(kind + " objects cannot be read from stored data.");
        return nullptr;
    }
    std::shared_ptr<BaseType> result;
    try {
        result = reader(*this, found->second, geometry, error);
    } catch (const std::exception& failure) {
        error.set_error(failure.what());
        return nullptr;
    }
    // Looked up again by key because nested gets insert into this map and may rehash it, which
    // invalidates iterators. A null result leaves the null mark, so a failed record is not tried a
    // second time.
    if (result) data_->objects[identifier] = result;
    return result;
}

std::shared_ptr<Port3D> Store::get_port3d(const std::string& identifier, const char* noun, ErrorHandler& error) {
    // Either kind reads both; the record's own mode decides the kind, and its type names it in messages.
    // A record whose type cannot be read is read as a fiber port, and get_object reports its fault.
    ErrorHandler unread;
    // The local handler swallows a message from stored_type, so that the fault is not reported
    // twice.
    const unsigned type = stored_type(identifier, unread) == GaussianPortType ? GaussianPortType : FiberPortType;
    return std::static_pointer_cast<Port3D>(get_object(identifier, type, noun ? noun : "Object", error));
}

std::vector<std::shared_ptr<BaseType>> Store::get_top_content(ErrorHandler& error) {
    std::vector<std::shared_ptr<BaseType>> result;
    try {
        for (const TopContentEntry& entry : top_content) {
            // Ids up to StoreType and from TYPE_ID_COUNT on name no kind that can be a top-level
            // entry; they are passed over without an error.
            if (entry.type <= StoreType || entry.type >= TYPE_ID_COUNT) continue;
            std::shared_ptr<BaseType> object;
            if (entry.type == FiberPortType || entry.type == GaussianPortType)
                object = get_port3d(entry.id, entry.type == FiberPortType ? "FiberPort" : "GaussianPort", error);
            else
                object = get_object(entry.id, entry.type, nullptr, error);
            // One failed entry drops the whole list, including the objects built before it.
            if (!error.ok()) return {};
            // A null without an error, such as an identifier already built as another kind, is
            // just left out.
            if (object) result.push_back(std::move(object));
        }
    } catch (const std::exception& failure) {
        error.set_error(failure.what());
    }
    return result;
}

// Looks at the record without building the object. An unknown identifier and a type that is not a
// usable number both give 0 without a message; a record without a type also sets `error`.
uint8_t Store::stored_type(const std::string& identifier, ErrorHandler& error) {
    auto found = data_->object_json.find(identifier);
    if (found == data_->object_json.end()) return 0;
    try {
        const int type = exact_json_type(found->second.at("type"));
        return type < 0 ? 0 : uint8_t(type);
    } catch (const std::exception& failure) {
        error.set_error(failure.what());
        return 0;
    }
}

bool Store::write_config(ErrorHandler& error) {
    const ConfigSettings defaults;
    const ConfigSettings& source = settings ? *settings : defaults;
    try {
        // The technology must be put before write_document collects the texts, or its record would
        // be absent from the data.
        const std::string technology = put(source.default_technology, false, error);
        if (!write_json_config(data_->config, source, this, error)) return false;
        // Set after write_json_config, so the identifier put returned is the one that stays. With
        // no technology the key keeps what that function wrote.
        if (!technology.empty()) data_->config["default_technology"] = technology;
    } catch (const std::exception& failure) {
        error.set_error(failure.what());
        return false;
    }
    return error.ok();
}

// Builds the whole text in memory before output begins, so a record that failed leaves the target
// untouched.
bool Store::write_document(ErrorHandler& error) {
    std::vector<const std::pair<const std::string, Data::Text>*> entries;
    entries.reserve(data_->object_text.size());
    // Just a reservation, the text can still grow. An identifier "wg" with a 40-byte record counts
    // 2 + 40 + 8 = 50, while its quotes, colon and comma bring it to 46.
    std::size_t size = 256;
    for (const auto& entry : data_->object_text) {
        if (entry.second.text.empty()) {
            error.set_error("Object '" + entry.first + "' could not be stored.");
            return false;
        }
        entries.push_back(&entry);
        size += entry.first.size() + entry.second.text.size() + 8;
    }
    // The hash map's order is unspecified; sorting by identifier makes the order of the data
    // depend on the identifiers alone. Pointers are sorted so that the texts are not copied.
    std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });

    std::string text;
    text.reserve(size);
    // The outer object is put together by hand, with its keys in alphabetical order as the library
    // itself would write them, so the finished record texts go in without being parsed again.
    text += "{\"config\":";
    dump_record(data_->config, text);
    text += ",\"data\":{";
    bool first = true;
    for (const auto* entry : entries) {
        if (!first) text += ',';
        first = false;
        // Goes through the library so that quotes and control characters in a name are escaped.
        dump_into(nlohmann::json(entry->first), text);
        text += ':';
        text += entry->second.text;
    }
    text += "},\"properties\":";
    nlohmann::json stored_properties = properties_json(properties);
    dump_record(stored_properties, text);
    nlohmann::json top = nlohmann::json::array();
    for (const TopContentEntry& entry : top_content) top.push_back({entry.id, entry.type});
    text += ",\"top_content\":";
    dump_into(top, text);
    // The literal 1 has to agree with StoreType, which read compares it with.
    text += ",\"type\":1,\"type_version\":\"0.0\"}";

    if (!data_->file) {
        document = std::move(text);
        return true;
    }
    const int fd = data_->file->descriptor();
    std::size_t written = 0;
    while (written < text.size()) {
        // One call may take just part of the text, so the loop goes on from what was written. An
        // interrupted call is repeated; another failure, or no progress, ends the loop and shows
        // up as a length mismatch below.
        const ssize_t count = ::write(fd, text.data() + written, text.size() - written);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        written += std::size_t(count);
    }
    int failure = 0;
    // The commit is tried only after the full length was written; otherwise the temporary file is
    // discarded and the target keeps its old content.
    if (written != text.size() || !data_->file->commit(failure)) {
        data_->file->discard();
        error.set_error("File I/O error.");
        return false;
    }
    return true;
}

// Ends the store's life as a container. The flag is set before the work, so a failed attempt is
// not repeated and a second call just reports the state of `error`.
bool Store::write_json(ErrorHandler& error, ObjectMap* out) {
    if (finished) return error.ok();
    finished = true;
    bool ok = true;
    if (mode == Write) {
        // A store whose puts failed writes nothing.
        ok = error.ok() && write_config(error) && error.ok();
        // A collecting store has empty texts, which write_document would take for failed puts, so
        // it is skipped.
        if (ok && !collect_only) ok = write_document(error);
        // Moved out before the clearing below, which would otherwise leave the caller an empty
        // map.
        if (ok && out) *out = std::move(data_->objects);
    }
    // Runs after success and failure alike and in read mode too. The configuration and `document`
    // are not cleared, so they can still be read afterwards.
    data_->file.reset();
    data_->object_json.clear();
    data_->object_text.clear();
    data_->objects.clear();
    top_content.clear();
    return ok && error.ok();
}

}  // namespace lumo
