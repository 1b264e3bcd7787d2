#pragma once

#include <array>
#include <memory>
#include <unordered_map>

#include "base/base_type.h"

namespace lumo {

// Records, for one copy operation, the copy made of each source object, so that objects shared
// in the source stay shared in the copy. Keys are source addresses; the copies are kept alive
// until the map is destroyed.
class DeepCopyMap {
public:
    enum Table : unsigned {
        TechnologyTable = 0,
        LayerSpecTable = 1,
        ExtrusionSpecTable = 2,
        MaskSpecTable = 3,
        PortSpecTable = 4,
        ComponentTable = 5,
        ReferenceTable = 6,
        StructureTable = 7,
        Structure3DTable = 8,
        LabelTable = 9,
        PortTable = 10,
        Port3DTable = 11,
        TerminalTable = 12,
        ModelTable = 13,
        TimeStepperTable = 14,
        InterpolatorTable = 15,
        TableCount = 16,
    };

    using CopyTable = std::unordered_map<const void*, std::shared_ptr<BaseType>>;

    // Memo dict of a Python deepcopy call (not owned), or null.
    _object* memo = nullptr;
    std::array<CopyTable, TableCount> tables;

    DeepCopyMap() = default;
    ~DeepCopyMap() = default;
    DeepCopyMap(const DeepCopyMap&) = delete;
    DeepCopyMap& operator=(const DeepCopyMap&) = delete;

    // The copy recorded for a source in a table, or an empty pointer.
    template <class T>
    std::shared_ptr<T> find(Table table, const void* source) const {
        const CopyTable& t = tables[table];
        auto it = t.find(source);
        if (it == t.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

    void record(Table table, const void* source, std::shared_ptr<BaseType> copy) {
        tables[table][source] = std::move(copy);
    }

    void erase(Table table, const void* source) { tables[table].erase(source); }
};

}  // namespace lumo
