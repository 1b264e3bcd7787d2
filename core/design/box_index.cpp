#include "design/box_index.h"

#include <boost/geometry.hpp>
#include <boost/geometry/index/rtree.hpp>

#include "geometry/index_box.h"

namespace lumo {

namespace {

namespace bgi = boost::geometry::index;

using Value = std::pair<IndexBox, BoxIndexEntry>;

}  // namespace

struct BoxIndex::Tree {
    bgi::rtree<Value, bgi::rstar<16>> tree;
    explicit Tree(std::vector<Value>& values) : tree(values.begin(), values.end()) {}
};

BoxIndex::BoxIndex() = default;
BoxIndex::BoxIndex(BoxIndex&&) noexcept = default;
BoxIndex& BoxIndex::operator=(BoxIndex&&) noexcept = default;
BoxIndex::~BoxIndex() = default;

BoxIndex build_box_index(const std::vector<BoxIndexEntry>& entries) {
    BoxIndex index;
    if (entries.empty()) return index;
    std::vector<Value> values;
    values.reserve(entries.size());
    for (const BoxIndexEntry& entry : entries) values.emplace_back(index_box(entry.box), entry);
    index.tree_ = std::make_unique<BoxIndex::Tree>(values);
    return index;
}

std::size_t query_box_index(const BoxIndex& index, const IntBox& query,
                            const std::function<void(const BoxIndexEntry&)>& sink) {
    if (!index.tree_) return 0;
    std::size_t count = 0;
    for (auto it = index.tree_->tree.qbegin(bgi::intersects(index_box(query))); it != index.tree_->tree.qend(); ++it) {
        if (!boxes_touch(it->second.box, query)) continue;
        sink(it->second);
        count++;
    }
    return count;
}

}  // namespace lumo
