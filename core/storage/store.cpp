#include "storage/store.h"

#include "design/component.h"
#include "technology/technology.h"

namespace lumo {

template <>
std::string Store::put<Component>(const std::shared_ptr<Component>& component, ErrorHandler&) {
    if (!component) return std::string();
    std::string identifier = component->identifier();
    components_.emplace(identifier, component);
    return identifier;
}

template <>
std::shared_ptr<Component> Store::get<Component>(const std::string& identifier, ErrorHandler& error) {
    if (identifier.empty()) {
        error.set_error("Component required, but missing in stored data.");
        return nullptr;
    }
    auto it = components_.find(identifier);
    if (it == components_.end()) {
        error.set_error("Component not found in data: " + identifier);
        return nullptr;
    }
    return it->second;
}

template <>
std::string Store::put<Technology>(const std::shared_ptr<Technology>& technology, ErrorHandler&) {
    if (!technology) return std::string();
    std::string identifier = technology->identifier();
    technologies_.emplace(identifier, technology);
    return identifier;
}

template <>
std::shared_ptr<Technology> Store::get<Technology>(const std::string& identifier, ErrorHandler& error) {
    if (identifier.empty()) {
        error.set_error("Technology required, but missing in stored data.");
        return nullptr;
    }
    auto it = technologies_.find(identifier);
    if (it == technologies_.end()) {
        error.set_error("Technology not found in data: " + identifier);
        return nullptr;
    }
    return it->second;
}

}  // namespace lumo
