#pragma once

// The JSON object store: a document holding every object once under its identifier text, the objects put at
// the top level in order, and the configuration. Objects go in through put (the kind's JSON record, turned
// into compact text once) and come out through get (built once per identifier from the parsed document).
//
// Identifier text: a component's or technology's name when it has one, else the object id text. A later
// object whose identifier text is taken by another object is stored under its object id text.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/base_type.h"
#include "base/config_settings.h"
#include "base/error_handler.h"
#include "base/geometry_context.h"

namespace lumo {

class Component;
class Technology;
class Port3D;

// Documents nested deeper than this are refused while they are parsed.
constexpr unsigned STORE_MAX_JSON_DEPTH = 1000;

class Store : public BaseType {
public:
    enum Mode { Read = 0, Write = 1 };

    struct TopContentEntry {
        std::string id;
        uint8_t type;
    };

    using ObjectMap = std::unordered_map<std::string, std::shared_ptr<BaseType>>;

    // A store being written, without output: its document text is kept in `document` by write_json. Puts and
    // gets share their objects, so records written into it read back from it.
    Store();
    // A store read from the bytes of a document (parsed here; problems go to `error`).
    Store(std::string_view bytes, ErrorHandler& error);
    // A store on a file: read mode parses it; write mode writes it by write_json, through a temporary file
    // beside it that replaces it only when the document is complete. "Unable to open '<path>'." on failure.
    Store(const std::string& path, int mode, ErrorHandler& error);
    ~Store() override;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    bool append_key(std::string&, KeyMap&) const override { return false; }
    std::string str(bool repr) const override;

    int mode = Write;
    // Puts produce the records (so that what they refer to is reached) and keep no text; nothing is written.
    bool collect_only = false;
    bool finished = false;
    // Source of the configuration object (write mode); none writes the defaults.
    const ConfigSettings* settings = nullptr;
    // Grid and tolerance of the objects built by get.
    GeometryContext geometry;
    std::vector<TopContentEntry> top_content;
    // The document written by write_json when the store has no file.
    std::string document;

    // The configuration object read from a document, or written by write_config.
    nlohmann::json& config();

    // Stores the object once (its record, and what that refers to) and returns its identifier; the top flag
    // lists it in the top content (again when put twice). Empty for no object.
    template <class T>
    std::string put(const std::shared_ptr<T>& object, bool top, ErrorHandler& error) {
        return put_object(std::static_pointer_cast<BaseType>(object), top, error);
    }
    template <class T>
    std::string put(const std::shared_ptr<T>& object, ErrorHandler& error) {
        return put_object(std::static_pointer_cast<BaseType>(object), false, error);
    }
    std::string put_object(const std::shared_ptr<BaseType>& object, bool top, ErrorHandler& error);

    // The object stored under an identifier, built once: "<Kind> required, but missing in stored data." for
    // an empty identifier, "<Kind> not found in data: <id>" for an unknown one. Null (without a message) for
    // an object of another kind or one whose build has begun and not finished.
    template <class T>
    std::shared_ptr<T> get(const std::string& identifier, ErrorHandler& error);
    // The same by type id; `noun` names the kind in messages (null: the type's name).
    std::shared_ptr<BaseType> get_object(const std::string& identifier, unsigned type, const char* noun,
                                         ErrorHandler& error);
    // 3D ports of either kind; `noun` null means "Object".
    std::shared_ptr<Port3D> get_port3d(const std::string& identifier, const char* noun, ErrorHandler& error);

    // The top-level objects in stored order; empty after an error. Entries of types 0, 1 and above 36 are
    // skipped.
    std::vector<std::shared_ptr<BaseType>> get_top_content(ErrorHandler& error);
    // The type id stored under an identifier; 0 when absent.
    uint8_t stored_type(const std::string& identifier, ErrorHandler& error);

    // Fills the configuration object from `settings` (putting the default technology); false after an error.
    bool write_config(ErrorHandler& error);
    // Write mode: writes the document (nothing when an error is recorded, or in collect-only mode) and hands
    // the objects put to `out`. Read mode: clears the store. Only the first call acts; false after an error.
    bool write_json(ErrorHandler& error, ObjectMap* out = nullptr);

private:
    struct Data;
    void read(std::string_view bytes, ErrorHandler& error);
    bool write_document(ErrorHandler& error);

    std::unique_ptr<Data> data_;
};

template <class T>
std::shared_ptr<T> Store::get(const std::string& identifier, ErrorHandler& error) {
    return std::dynamic_pointer_cast<T>(get_object(identifier, registered_type_id<T>, nullptr, error));
}

// The identifier under which a store keeps an object as long as no other object holds it.
std::string store_identifier(BaseType& object);

}  // namespace lumo
