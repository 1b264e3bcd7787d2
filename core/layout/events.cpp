/*
 * Gathers warnings without repeats and hands them over as one joined message.
 */
#include "layout/events.h"

namespace lumo::layout::detail {

void EventSink::add_warning(std::string text) {
    // The set keeps its own copy, so the text can still be moved into the list.
    if (!seen_warnings.insert(text).second) return;
    warnings.push_back(std::move(text));
}

void EventSink::report_warnings(ErrorHandler& error) const {
    if (warnings.empty() || !error.ok()) return;
    std::string joined;
    for (const std::string& text : warnings) {
        if (!joined.empty()) joined += "; ";
        joined += text;
    }
    error.report(1, std::move(joined));
}

}  // namespace lumo::layout::detail
