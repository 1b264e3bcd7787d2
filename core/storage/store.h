#pragma once

// The object store's table of objects by identifier, as far as the records built so far use it: records
// name components by identifier. Components are kept as objects here; their JSON records come with the
// component's own JSON form.

#include <memory>
#include <string>
#include <unordered_map>

#include "base/base_type.h"
#include "base/error_handler.h"

namespace lumo {

class Component;
class Technology;

class Store : public BaseType {
public:
    Store() : BaseType(StoreType) {}
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // The identifier under which the object is stored (once); empty for none.
    template <class T>
    std::string put(const std::shared_ptr<T>& object, ErrorHandler& error);
    // The object stored under an identifier: "Component required, but missing in stored data." for an
    // empty identifier, "Component not found in data: <id>" for an unknown one.
    template <class T>
    std::shared_ptr<T> get(const std::string& identifier, ErrorHandler& error);

private:
    std::unordered_map<std::string, std::shared_ptr<Component>> components_;
    std::unordered_map<std::string, std::shared_ptr<Technology>> technologies_;
};

template <>
std::string Store::put<Component>(const std::shared_ptr<Component>& component, ErrorHandler& error);
template <>
std::shared_ptr<Component> Store::get<Component>(const std::string& identifier, ErrorHandler& error);
// Technologies are kept the same way: "Technology required, but missing in stored data." and
// "Technology not found in data: <id>".
template <>
std::string Store::put<Technology>(const std::shared_ptr<Technology>& technology, ErrorHandler& error);
template <>
std::shared_ptr<Technology> Store::get<Technology>(const std::string& identifier, ErrorHandler& error);

}  // namespace lumo
