/*
 * Gives core tests a small concrete Medium whose state is one string, so that copying, comparing,
 * hashing and storing can be followed with readable values. The from_ methods ignore the instance
 * they are called on, so PrototypeGuard can give the hooks an empty one as a factory. The helper
 * at the end builds a map from medium kind to such objects.
 */
#pragma once

// A sister-package stand-in for core tests: media whose content is a text.

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hooks_guard.h"
#include "technology/medium.h"

namespace lumo::testing {

// A medium whose content is a text; an empty text has no byte form.
class TextMedium : public Medium {
public:
    explicit TextMedium(std::string content_ = {}) : content(std::move(content_)) {}
    std::string content;

    std::string str(bool) const override { return "Medium(" + content + ")"; }
    std::shared_ptr<Medium> copy(bool, ErrorHandler&) const override { return std::make_shared<TextMedium>(content); }
    bool equals(const Medium& other, ErrorHandler&) const override {
        const auto* text = dynamic_cast<const TextMedium*>(&other);
        return text && text->content == content;
    }
    // Equal texts have equal lengths, so the hash agrees with equals; "ab" and "cd" collide and
    // are told apart by equals.
    uint64_t hash(ErrorHandler&) const override { return content.size(); }
    bool to_json(nlohmann::json& out, ErrorHandler&) const override {
        // Returns before out is touched, whereas to_bytes clears out and then reports false.
        if (content.empty()) return false;
        out = content;
        return true;
    }
    std::shared_ptr<Medium> from_json(const nlohmann::json& value, ErrorHandler&) const override {
        return value.is_string() ? std::make_shared<TextMedium>(value.get<std::string>()) : nullptr;
    }
    bool to_bytes(std::vector<uint8_t>& out, ErrorHandler&) const override {
        out.assign(content.begin(), content.end());
        return !out.empty();
    }
    std::shared_ptr<Medium> from_bytes(const std::vector<uint8_t>& data, ErrorHandler&) const override {
        if (data.empty()) return nullptr;
        return std::make_shared<TextMedium>(std::string(data.begin(), data.end()));
    }
    std::shared_ptr<Medium> from_cbor(const std::vector<uint8_t>&, ErrorHandler&) const override { return nullptr; }
};

struct PrototypeGuard {
    HooksGuard hooks{[](ScriptHooks& h) { h.medium = std::make_shared<TextMedium>(); }};
};

// A null argument leaves that kind out of the map; an empty string still adds a medium.
inline Media media_of(const char* optical, const char* electrical) {
    Media media;
    if (optical) media[OpticalMedium] = std::make_shared<TextMedium>(optical);
    if (electrical) media[ElectricalMedium] = std::make_shared<TextMedium>(electrical);
    return media;
}

}  // namespace lumo::testing
