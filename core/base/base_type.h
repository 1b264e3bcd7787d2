#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/type_registry.h"

namespace lumo {

// An object of the embedding language, opaque to the core: the core stores, compares and passes on
// such handles; only the bindings know what they point at.
struct ScriptObject;

// Kind name of a type id; empty for ids outside the table.
std::string type_name(unsigned type_id);
// Reverse lookup; 0 for names not in the table (including "Void").
ObjectTypeId type_id_from_name(const std::string& name);

using ObjectId = std::array<uint8_t, 16>;

// 36-character lower-case 8-4-4-4-12 text of an object id.
std::string object_id_text(const ObjectId& id);

// Parses an object id text: 32 hex digits, hyphenated 8-4-4-4-12 or not, optionally in braces.
// On failure returns false with the message in `message`.
bool parse_object_id(const std::string& text, ObjectId& id, std::string& message);

class Properties;
class BaseType;

// Shared sub-objects already keyed while building a content key.
using KeyMap = std::unordered_map<const BaseType*, uint64_t>;

class BaseType {
public:
    ObjectTypeId type_id;
    std::shared_ptr<Properties> properties;
    // The embedding language's object paired with this one (the wrapper of a core object, the object
    // behind a script-backed implementation, the value a Native holds), or null.
    ScriptObject* peer = nullptr;
    ObjectId id{};
    bool has_id = false;

    explicit BaseType(ObjectTypeId type) : type_id(type) {}
    // Copies get a fresh base part and their own copy of the properties.
    BaseType(const BaseType& other);
    BaseType& operator=(const BaseType& other);
    virtual ~BaseType();

    virtual bool append_key(std::string& key, KeyMap& keyed) const;
    virtual std::string identifier();
    virtual std::string str(bool repr) const;

    void ensure_id();
    const ObjectId& object_id() {
        if (!has_id) ensure_id();
        return id;
    }
    std::string id_text() {
        if (!has_id) ensure_id();
        return object_id_text(id);
    }

    void swap(BaseType& other);
    void copy_properties(const BaseType& source);
};

}  // namespace lumo
