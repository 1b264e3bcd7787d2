#pragma once

// Lookup in maps keyed by pairs of names (S matrix elements, terminal matrix elements).

#include <map>
#include <optional>
#include <string>
#include <utility>

namespace lumo {

// The stored values of `key`, or null when there are none: `unknown` then holds the first name of the pair
// (first, then second), as `name_of` gives it, that `known` refuses, or nothing when both are known (the
// pair is zero). An empty name is a name like any other.
template <class Values, class NameOf, class Known>
const Values* find_named_pair(const std::map<std::pair<std::string, std::string>, Values>& elements,
                              const std::pair<std::string, std::string>& key, NameOf&& name_of, Known&& known,
                              std::optional<std::string>& unknown) {
    unknown.reset();
    const auto found = elements.find(key);
    if (found != elements.end()) return &found->second;
    for (const std::string* side : {&key.first, &key.second}) {
        std::string name = name_of(*side);
        if (!known(name)) {
            unknown = std::move(name);
            break;
        }
    }
    return nullptr;
}

}  // namespace lumo
