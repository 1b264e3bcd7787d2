#pragma once

// Steps of name-pattern queries through a hierarchy.

#include <cstdint>
#include <limits>
#include <memory>
#include <regex>
#include <string>

namespace lumo {

// One step of a query: a pattern that must match whole names and the index of the match to take (-1 for
// every match). The any-depth step has no pattern and the smallest index.
struct QueryStep {
    static constexpr int64_t ANY_DEPTH = std::numeric_limits<int64_t>::min();

    std::shared_ptr<const std::regex> pattern;
    int64_t index = -1;

    bool any_depth() const { return !pattern; }
};

// The step's pattern matches the entire name; the any-depth step matches nothing.
inline bool query_name_matches(const std::string& name, const QueryStep& step) {
    return step.pattern && std::regex_match(name, *step.pattern);
}

}  // namespace lumo
