#pragma once

#include <array>
#include <memory>
#include <unordered_map>

#include "base/base_type.h"
#include "base/error_handler.h"

namespace lumo {

// Records, for one copy operation, the copy made of each source object, so that objects shared
// in the source stay shared in the copy. There is one table per type id; keys are source addresses
// and the copies are kept alive until the map is destroyed.
class DeepCopyMap {
public:
    using CopyTable = std::unordered_map<const BaseType*, std::shared_ptr<BaseType>>;

    // Memo of the embedding language's deep-copy call (not owned), or null.
    ScriptObject* memo = nullptr;
    std::array<CopyTable, TYPE_ID_COUNT> tables;
    // Where copies report why they failed (script-backed parts above all): the collector given to the
    // constructor, or the map's own one.
    ErrorHandler& error;

    DeepCopyMap() : error(own_error_) {}
    explicit DeepCopyMap(ErrorHandler& report) : error(report) {}
    ~DeepCopyMap() = default;
    DeepCopyMap(const DeepCopyMap&) = delete;
    DeepCopyMap& operator=(const DeepCopyMap&) = delete;

    // The copy recorded for a source, or an empty pointer.
    template <class T>
    std::shared_ptr<T> find(const BaseType* source) const {
        const CopyTable& table = tables[source->type_id];
        auto it = table.find(source);
        if (it == table.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

    void record(const BaseType* source, std::shared_ptr<BaseType> copy) {
        tables[source->type_id][source] = std::move(copy);
    }

    void erase(const BaseType* source) { tables[source->type_id].erase(source); }

private:
    ErrorHandler own_error_;
};

}  // namespace lumo
