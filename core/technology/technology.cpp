#include "technology/technology.h"

namespace lumo {

std::string Technology::str(bool) const {
    std::string text = name.empty() ? "Unnamed technology" : name;
    if (!version.empty()) text += " " + version;
    return text;
}

}  // namespace lumo
