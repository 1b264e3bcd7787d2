#include "circuit/lumped_model.h"

namespace lumo {

const std::string& ground_terminal_name() {
    static const std::string name(1, '\xFF');
    return name;
}

bool is_ground_terminal(std::string_view name) { return name == ground_terminal_name(); }

}  // namespace lumo
