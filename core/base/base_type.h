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

// An object id held out of line, as most objects never get one; all zeros while unset.
class ObjectIdSlot {
public:
    ObjectIdSlot() = default;
    ObjectIdSlot(const ObjectIdSlot& other) : value_(other.value_ ? std::make_unique<ObjectId>(*other.value_) : nullptr) {}
    ObjectIdSlot(ObjectIdSlot&& other) noexcept = default;
    ObjectIdSlot& operator=(const ObjectIdSlot& other) {
        if (this == &other) return *this;
        if (other.value_) return *this = *other.value_;
        value_.reset();
        return *this;
    }
    ObjectIdSlot& operator=(ObjectIdSlot&& other) noexcept = default;
    ObjectIdSlot& operator=(const ObjectId& value) {
        if (value_)
            *value_ = value;
        else
            value_ = std::make_unique<ObjectId>(value);
        return *this;
    }

    const ObjectId& get() const { return value_ ? *value_ : NONE; }
    operator const ObjectId&() const { return get(); }

private:
    static constexpr ObjectId NONE{};
    std::unique_ptr<ObjectId> value_;
};

// Shared sub-objects already keyed while building a content key.
using KeyMap = std::unordered_map<const BaseType*, uint64_t>;

class BaseType {
public:
    std::shared_ptr<Properties> properties;
    // The embedding language's object paired with this one (the wrapper of a core object, the object
    // behind a script-backed implementation, the value a Native holds), or null.
    ScriptObject* peer = nullptr;
    ObjectIdSlot id;
    // Kept together after the pointers, so that a derived class's first small member fills the padding.
    ObjectTypeId type_id;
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
        return id.get();
    }
    std::string id_text() {
        if (!has_id) ensure_id();
        return object_id_text(id.get());
    }

    void swap(BaseType& other);
    void copy_properties(const BaseType& source);
};

}  // namespace lumo
