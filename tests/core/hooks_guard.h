/*
 * Lets a test swap some of the installed script hooks for a scope, and supplies two small value
 * types for hooks to hand out. A guard copies the installed set, lets a callable edit the copy,
 * installs it and puts the earlier set back when destroyed. The value types carry one string each
 * and pass it through the binary stream and JSON, while the special texts "unheld" and "fail"
 * steer them into their refusing paths.
 */
#pragma once

// Test doubles among the installed script hooks.

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/native.h"
#include "base/parametric_data.h"
#include "base/script_hooks.h"
#include "storage/lmx_stream.h"

namespace lumo::testing {

// The installed hooks changed by `change` (the others kept); gives back the previous set.
template <class Change>
ScriptHooks change_script_hooks(Change change) {
    ScriptHooks hooks = script_hooks();
    change(hooks);
    return install_script_hooks(std::move(hooks));
}

// Changes the hooks for its lifetime.
class HooksGuard {
public:
    template <class Change>
    explicit HooksGuard(Change change) : saved_(change_script_hooks(change)) {}
    // Puts back the whole saved set, so guards that overlap must end in reverse order of creation,
    // as nested scopes do; otherwise an older set replaces a newer one.
    ~HooksGuard() { install_script_hooks(std::move(saved_)); }
    // A copy would install the same saved set a second time.
    HooksGuard(const HooksGuard&) = delete;
    HooksGuard& operator=(const HooksGuard&) = delete;

private:
    ScriptHooks saved_;
};

// A Native holding a text, standing in for the embedding language's values.
class TextNative : public Native {
public:
    explicit TextNative(std::string value = {}, bool holds = true) : text(std::move(value)), held(holds) {}
    std::string text;
    bool held;

    bool holds_value() const override { return held; }
    std::shared_ptr<Native> make_string(const std::string& t, ErrorHandler&) const override {
        return std::make_shared<TextNative>(t);
    }
    bool write_lmx(LmxStream&, std::string& buffer, ErrorHandler&) const override {
        write_string(buffer, text);
        return true;
    }
    std::shared_ptr<Native> read_lmx(LmxStream& stream, ErrorHandler&) const override {
        std::string t = stream.read_string();
        // The stream state is checked after the read, so a failed read gives null and not a text
        // cut short.
        return stream.input_ok() ? std::make_shared<TextNative>(t) : nullptr;
    }
    bool to_json(nlohmann::json& out, Store*, ErrorHandler&) const override {
        out = text;
        return true;
    }
    std::shared_ptr<Native> from_json(const nlohmann::json& value, Store*, ErrorHandler&) const override {
        const std::string t = value.get<std::string>();
        // The text "unheld" gives an object whose holds_value() is false; other texts are held.
        return std::make_shared<TextNative>(t, t != "unheld");
    }
};

// Parametric data whose content is a function name; "fail" cannot be copied or written.
class NamedData : public ParametricData {
public:
    explicit NamedData(std::string name_ = {}) : name(std::move(name_)) {}
    std::string name;

    std::string function_name() const override { return name; }
    std::shared_ptr<ParametricData> copy(bool, DeepCopyMap&) const override {
        return name == "fail" ? nullptr : std::make_shared<NamedData>(name);
    }
    bool equals(const std::shared_ptr<ParametricData>& other, ErrorHandler&) const override {
        auto named = std::dynamic_pointer_cast<NamedData>(other);
        // The cast gives null for another type and for a null pointer, and both then count as
        // unequal.
        return named && named->name == name;
    }
    bool write_lmx(std::string& buffer, LmxStream&, ErrorHandler&) const override {
        // Refused before the buffer is touched, so nothing is appended for "fail".
        if (name == "fail") return false;
        write_string(buffer, name);
        return true;
    }
    std::shared_ptr<ParametricData> read_lmx(LmxStream& stream, ErrorHandler&) const override {
        return std::make_shared<NamedData>(stream.read_string());
    }
    bool to_json(nlohmann::json& out, Store*, ErrorHandler&) const override {
        out = name;
        return name != "fail";
    }
    std::shared_ptr<ParametricData> from_json(const nlohmann::json& value, Store*, ErrorHandler&) const override {
        return value.is_string() ? std::make_shared<NamedData>(value.get<std::string>()) : nullptr;
    }
};

}  // namespace lumo::testing
