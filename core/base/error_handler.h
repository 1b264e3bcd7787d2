#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lumo {

// Collects at most one error and any number of distinct warnings.
class ErrorHandler {
public:
    int32_t level = 0;  // 0 nothing, 1 warnings, 2 error
    std::string message;
    std::vector<std::string> warnings;

    void report(int32_t new_level, std::string& text);
    void report(int32_t new_level, std::string&& text) { report(new_level, text); }
    void warning(std::string text) { report(1, text); }

    void set_error(std::string& text);
    void set_error(std::string&& text) { set_error(text); }

    void set_error_at_byte(const std::string& subject, uint64_t offset, const std::string& text);

    bool ok() const { return level < 2; }
};

}  // namespace lumo
