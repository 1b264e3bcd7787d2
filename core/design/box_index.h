#pragma once

// A spatial index of integer boxes, built once from a list and queried for the boxes that meet a box.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/units.h"

namespace lumo {

struct BoxIndexEntry {
    IntBox box;
    int64_t index = 0;
};

class BoxIndex {
public:
    BoxIndex();
    BoxIndex(BoxIndex&&) noexcept;
    BoxIndex& operator=(BoxIndex&&) noexcept;
    ~BoxIndex();

    bool empty() const { return !tree_; }

private:
    struct Tree;
    std::unique_ptr<Tree> tree_;

    friend BoxIndex build_box_index(const std::vector<BoxIndexEntry>& entries);
    friend std::size_t query_box_index(const BoxIndex& index, const IntBox& query,
                                       const std::function<void(const BoxIndexEntry&)>& sink);
};

// Packed in one pass; an empty list gives an empty index.
BoxIndex build_box_index(const std::vector<BoxIndexEntry>& entries);
// Delivers every entry whose box intersects the query box (touching counts); returns their number.
std::size_t query_box_index(const BoxIndex& index, const IntBox& query,
                            const std::function<void(const BoxIndexEntry&)>& sink);

}  // namespace lumo
