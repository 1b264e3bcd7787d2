/*
 * Finds which of many integer boxes meet a query box, using an R-tree over converted copies of the
 * boxes. The build step pairs each converted box with its whole entry, and a query takes
 * candidates from the tree, then tests each entry's own integer box before handing it to the sink.
 */
#include "design/box_index.h"

#include <boost/geometry.hpp>
#include <boost/geometry/index/rtree.hpp>
#include <boost/iterator/function_output_iterator.hpp>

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
    // Without entries no tree is allocated; the null pointer itself marks the empty index, and
    // queries check for it.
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
    // The visitor form walks the tree in the same order as the query iterator, without its type erasure.
    index.tree_->tree.query(bgi::intersects(index_box(query)),
                            boost::make_function_output_iterator([&](const Value& value) {
                                // The tree compares converted boxes, so the integer boxes have the
                                // final say; a rejected candidate is neither delivered nor
                                // counted.
                                if (!boxes_touch(value.second.box, query)) return;
                                sink(value.second);
                                count++;
                            }));
    return count;
}

}  // namespace lumo
