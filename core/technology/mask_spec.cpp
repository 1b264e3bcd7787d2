/*
 * Builds, compares and simplifies trees of mask regions, where a node is either a layer or a
 * Boolean operation over two operand lists. The operators turn their arguments into lists with
 * flatten_into(), and most of them join the lists through boolean_of() and then call simplify() to
 * merge duplicates and fold away single-operand wrappers. Each list stands for the union of its
 * elements, so (x + y) * z is held as [x, y] and [z]. hash() and operator== both disregard order
 * and repeats in these lists, and Distinct relies on the two agreeing, so a change to one must be
 * matched in the other.
 */
#include "technology/mask_spec.h"

#include <limits>
#include <unordered_map>

#include "base/deep_copy.h"

namespace lumo {

namespace {

// Sums of stored distances saturate instead of overflowing.
int64_t add_saturated(int64_t a, int64_t b) {
    int64_t sum;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    // A sum can overflow only when both operands have the same sign, so the sign of a alone tells
    // which limit was passed: maximum + 1 stays at the maximum.
    return a < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

int64_t negate_saturated(int64_t a) {
    // The minimum has no positive counterpart in 64 bits, and negating it directly would be
    // undefined behaviour.
    return a == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max() : -a;
}

// Zero is compatible with anything; otherwise the signs must agree.
bool compatible_dilations(int64_t a, int64_t b) { return !((a > 0 && b < 0) || (a < 0 && b > 0)); }

// The distinct elements of an operand list (indices in first-occurrence order), each with its hash.
struct Distinct {
    // Held by reference: the list must outlive this object and keep its elements unchanged for as
    // long as find() is used.
    const std::vector<MaskSpec>& list;
    std::vector<std::size_t> items;
    std::vector<uint64_t> hashes;
    std::unordered_multimap<uint64_t, std::size_t> index;

    explicit Distinct(const std::vector<MaskSpec>& list_) : list(list_) {
        items.reserve(list.size());
        hashes.reserve(list.size());
        index.reserve(list.size());
        for (std::size_t i = 0; i < list.size(); i++) {
            const uint64_t h = list[i].hash();
            // The lookup comes before the insertion, so an element is compared with earlier ones
            // only: [x, y, x] gives items 0 and 1.
            if (find(list[i], h)) continue;
            index.emplace(h, i);
            items.push_back(i);
            hashes.push_back(h);
        }
    }

    // The hash narrows the search and operator== decides, so different specifications whose hashes
    // collide are both kept.
    bool find(const MaskSpec& item, uint64_t h) const {
        auto [first, last] = index.equal_range(h);
        for (auto it = first; it != last; ++it)
            if (list[it->second] == item) return true;
        return false;
    }
};

bool lists_equal_in_order(const std::vector<MaskSpec>& a, const std::vector<MaskSpec>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); i++)
        if (!(a[i] == b[i])) return false;
    return true;
}

bool lists_equal_as_sets(const std::vector<MaskSpec>& a, const std::vector<MaskSpec>& b) {
    const Distinct da(a);
    const Distinct db(b);
    // With equal counts of distinct elements, finding each one of a in b proves the sets equal:
    // [x, x, y] matches [y, x] with two distinct elements on each side.
    if (da.items.size() != db.items.size()) return false;
    for (std::size_t i = 0; i < da.items.size(); i++)
        if (!db.find(a[da.items[i]], da.hashes[i])) return false;
    return true;
}

// Replaces the list by its distinct elements when it holds duplicates.
void remove_duplicates(std::vector<MaskSpec>& list) {
    if (list.size() < 2) return;
    std::vector<std::size_t> keep;
    {
        Distinct distinct(list);
        if (distinct.items.size() == list.size()) return;
        // Only the indices leave this block. Distinct refers to the list, so it must be gone
        // before the elements are moved out below.
        keep = std::move(distinct.items);
    }
    std::vector<MaskSpec> kept;
    kept.reserve(keep.size());
    for (std::size_t i : keep) kept.push_back(std::move(list[i]));
    list = std::move(kept);
}

// The result is raw; callers run simplify() on it to reach the canonical form.
MaskSpec boolean_of(MaskOperation operation, std::vector<MaskSpec> first, std::vector<MaskSpec> second) {
    MaskSpec result;
    result.operation = operation;
    result.operands0 = std::move(first);
    result.operands1 = std::move(second);
    return result;
}

// The list has at least one element, since a mask without operands contributes itself as the
// bounds. simplify() therefore does not take an operand built this way for an absent one.
std::vector<MaskSpec> flattened(const MaskSpec& mask) {
    std::vector<MaskSpec> list;
    mask.flatten_into(list);
    return list;
}

}  // namespace

char mask_operation_char(MaskOperation operation) {
    static const char chars[4] = {'+', '*', '-', '^'};
    // The mask keeps the index inside the four-entry table whatever value was cast to the
    // enumeration.
    return chars[static_cast<uint32_t>(operation) & 3];
}

// On failure the operation keeps its previous value.
bool parse_mask_operation(std::string_view text, MaskOperation& operation) {
    for (uint32_t code = 0; code < 4; code++)
        if (text.size() == 1 && text[0] == mask_operation_char(static_cast<MaskOperation>(code))) {
            operation = static_cast<MaskOperation>(code);
            return true;
        }
    return false;
}

MaskSpec::MaskSpec(const Layer& layer_) : BaseType(MaskSpecType), mask_type(MaskType::Layer), layer(layer_) {}

MaskSpec::MaskSpec(const Layer& a, const Layer& b) : BaseType(MaskSpecType) {
    operands0.emplace_back(a);
    operands0.emplace_back(b);
    // Two equal layers end as a plain leaf: [a, a] loses its duplicate, and the single operand
    // left is then folded into this node.
    simplify();
}

MaskSpec::MaskSpec(MaskSpec&& other) noexcept
    : BaseType(MaskSpecType),
      mask_type(other.mask_type),
      operation(other.operation),
      operands0(std::move(other.operands0)),
      operands1(std::move(other.operands1)),
      layer(other.layer),
      dilation(other.dilation),
      translation(other.translation) {
    properties = std::move(other.properties);
    id = std::move(other.id);
    has_id = other.has_id;
    // The id has moved to the new object, so the source must stop claiming it.
    other.has_id = false;
    other.operands0.clear();
    other.operands1.clear();
}

MaskSpec& MaskSpec::operator=(const MaskSpec& other) {
    if (this == &other) return *this;
    // The source may sit inside our own operand lists, so it is copied in full before anything
    // here is overwritten.
    MaskSpec copy(other);
    return *this = std::move(copy);
}

MaskSpec& MaskSpec::operator=(MaskSpec&& other) noexcept {
    if (this == &other) return *this;
    mask_type = other.mask_type;
    operation = other.operation;
    // The source may be an operand of this specification: take its lists before dropping ours.
    std::vector<MaskSpec> first = std::move(other.operands0);
    std::vector<MaskSpec> second = std::move(other.operands1);
    layer = other.layer;
    dilation = other.dilation;
    translation = other.translation;
    // Replacing the lists can destroy the source when it is one of our operands, so every read
    // from it has to stay above this line.
    operands0 = std::move(first);
    operands1 = std::move(second);
    return *this;
}

// Unlike in uses_dilation(), a layer leaf's own value counts here.
bool MaskSpec::uses_translation() const {
    if (translation.x != 0 || translation.y != 0) return true;
    if (mask_type == MaskType::Layer) return false;
    for (const MaskSpec& operand : operands0)
        if (operand.uses_translation()) return true;
    for (const MaskSpec& operand : operands1)
        if (operand.uses_translation()) return true;
    return false;
}

bool MaskSpec::uses_dilation() const {
    // A layer leaf is never dilated by itself: its dilation is applied by the operation holding it.
    if (mask_type == MaskType::Layer) return false;
    if (dilation != 0) return true;
    for (const MaskSpec& operand : operands0)
        if (operand.uses_dilation()) return true;
    for (const MaskSpec& operand : operands1)
        if (operand.uses_dilation()) return true;
    return false;
}

void MaskSpec::collect_layers(std::set<Layer>& layers) const {
    if (mask_type == MaskType::Layer) {
        layers.insert(layer);
        return;
    }
    for (const MaskSpec& operand : operands0) operand.collect_layers(layers);
    for (const MaskSpec& operand : operands1) operand.collect_layers(layers);
}

uint64_t MaskSpec::hash() const {
    uint64_t s = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(mask_type)));
    s = hash_combine(s, fnv1a_value(dilation));
    s = hash_combine(s, fnv1a_value(translation.x));
    s = hash_combine(s, fnv1a_value(translation.y));
    // A leaf returns before the operation and the lists are mixed in, because operator== does not
    // look at them for leaves either.
    if (mask_type == MaskType::Layer)
        return hash_combine(s, hash_combine(fnv1a_value(layer.layer), fnv1a_value(layer.datatype)));
    s = hash_combine(s, fnv1a_value(static_cast<uint32_t>(operation)));
    for (const auto* list : {&operands0, &operands1}) {
        const Distinct distinct(*list);
        uint64_t sum = 0;
        // A wrapping sum does not depend on order, and taking distinct hashes drops repeats, so
        // lists that are equal as sets contribute the same value.
        for (uint64_t h : distinct.hashes) sum += h;
        s = hash_combine(s, fnv1a_value(sum));
    }
    return s;
}

// Compares the region only; properties and object ids take no part.
bool MaskSpec::operator==(const MaskSpec& other) const {
    if (this == &other) return true;
    if (dilation != other.dilation || translation != other.translation) return false;
    if (mask_type == MaskType::Layer || other.mask_type == MaskType::Layer)
        return mask_type == other.mask_type && layer == other.layer;
    if (operation != other.operation) return false;
    // The in-order pass settles the common case without building hash tables; the set comparison
    // runs only when it fails.
    if (lists_equal_in_order(operands0, other.operands0) && lists_equal_in_order(operands1, other.operands1))
        return true;
    return lists_equal_as_sets(operands0, other.operands0) && lists_equal_as_sets(operands1, other.operands1);
}

void MaskSpec::flatten_into(std::vector<MaskSpec>& list) const {
    // This test must come first: a dilation or translation applies to the whole node and would be
    // lost if its operands were spliced out one by one.
    if (dilation != 0 || translation.x != 0 || translation.y != 0) {
        list.push_back(*this);
    } else if (mask_type == MaskType::Layer) {
        list.emplace_back(layer);
    } else if (is_empty()) {
        list.emplace_back();
    } else if (operation != MaskOperation::Union && operand_count() != 1) {
        // A real intersection, difference or symmetric difference is not a union of its operands,
        // so it goes in as one element.
        list.push_back(*this);
    } else {
        // A plain union dissolves into its parts, so (a + b) + c becomes the flat list [a, b, c]
        // rather than a nested tree.
        list.insert(list.end(), operands0.begin(), operands0.end());
        list.insert(list.end(), operands1.begin(), operands1.end());
    }
}

// Works on this node and folds at most one level, so it expects operands that are already
// simplified. Code that fills the operand lists by hand has to call it afterwards.
void MaskSpec::simplify() {
    if (mask_type == MaskType::Layer) return;
    if (operands0.empty() && operands1.empty()) {
        operation = MaskOperation::Union;
        dilation = 0;
        return;
    }
    if (operands0.empty()) {
        operation = MaskOperation::Union;
        operands0.swap(operands1);
    }

    if (operation != MaskOperation::Union) {
        // Each list is cleaned on its own; an operand present on both sides stays in both, since
        // the sides play different roles.
        remove_duplicates(operands0);
        remove_duplicates(operands1);
    } else if (operands0.size() + operands1.size() > 1) {
        if (!operands1.empty()) {
            operands0.reserve(operands0.size() + operands1.size());
            // A union has no need for two sides, so everything is gathered in the first list
            // before duplicates are sought across both.
            for (MaskSpec& operand : operands1) operands0.push_back(std::move(operand));
            operands1.clear();
        }
        remove_duplicates(operands0);
    }

    if (operands0.size() != 1 || !operands1.empty()) return;
    // From here a single operand is left, for which the operation has no meaning; Union is its
    // canonical value.
    operation = MaskOperation::Union;
    const MaskSpec& inner = operands0.front();
    // Opposite signs do not cancel, because eroding can delete narrow shapes that a later dilation
    // does not bring back. A dilation of 5 around an operand with -3 therefore stays as two nested
    // nodes.
    if (!compatible_dilations(dilation, inner.dilation)) return;
    // The operand lives in the list that is about to be cleared and replaced, so it is moved out
    // first; the reference above is not valid after the clear.
    MaskSpec f = std::move(operands0.front());
    operands0.clear();
    // The wrapper's values add to the operand's: dilation 2 and translation (1, 0) around dilation
    // 3 and translation (4, 0) give 5 and (5, 0).
    dilation = add_saturated(dilation, f.dilation);
    translation = {add_saturated(translation.x, f.translation.x), add_saturated(translation.y, f.translation.y)};
    if (f.mask_type == MaskType::Layer) {
        mask_type = MaskType::Layer;
        layer = f.layer;
        return;
    }
    operation = f.operation;
    operands0 = std::move(f.operands0);
    operands1 = std::move(f.operands1);
}

MaskSpec MaskSpec::dilated(int64_t distance) const {
    if (compatible_dilations(dilation, distance)) {
        MaskSpec result(*this);
        result.dilation = add_saturated(dilation, distance);
        return result;
    }
    // Opposite signs need a second level: dilating by -3 a mask that carries 5 gives a node with
    // -3 holding the original, and simplify() leaves that pair nested.
    MaskSpec result;
    result.operands0.push_back(*this);
    result.dilation = distance;
    result.simplify();
    return result;
}

std::shared_ptr<MaskSpec> MaskSpec::copy(DeepCopyMap& map) const {
    // A mask reached several times in one copy operation yields one shared copy instead of
    // several.
    if (auto existing = map.find<MaskSpec>(this)) return existing;
    auto result = std::make_shared<MaskSpec>(*this);
    map.record(this, result);
    result->copy_properties(*this);
    return result;
}

std::string MaskSpec::str(bool repr) const { return format(LayerNameMap(), repr, false); }

MaskSpec operator+(const MaskSpec& a, const MaskSpec& b) {
    std::vector<MaskSpec> list = flattened(a);
    b.flatten_into(list);
    MaskSpec result = boolean_of(MaskOperation::Union, std::move(list), {});
    result.simplify();
    return result;
}

// Flattens all operands before a single simplify(), so duplicates are searched once and not after
// each addition. An empty list gives the bounds.
MaskSpec union_of(const std::vector<MaskSpec>& operands) {
    std::vector<MaskSpec> list;
    for (const MaskSpec& operand : operands) operand.flatten_into(list);
    MaskSpec result = boolean_of(MaskOperation::Union, std::move(list), {});
    result.simplify();
    return result;
}

MaskSpec operator*(const MaskSpec& a, const MaskSpec& b) {
    MaskSpec result = boolean_of(MaskOperation::Intersection, flattened(a), flattened(b));
    result.simplify();
    return result;
}

MaskSpec operator^(const MaskSpec& a, const MaskSpec& b) {
    MaskSpec result = boolean_of(MaskOperation::SymmetricDifference, flattened(a), flattened(b));
    result.simplify();
    return result;
}

MaskSpec operator-(const MaskSpec& a, const MaskSpec& b) {
    // A plain difference takes further subtrahends into its second list.
    if (a.mask_type == MaskType::Boolean && a.operation == MaskOperation::Difference && a.dilation == 0 &&
        a.translation.x == 0 && a.translation.y == 0) {
        // (a - b) - c becomes [a] and [b, c]. The condition asks for no dilation or translation
        // because those apply to the finished difference, before anything more is subtracted.
        MaskSpec result(a);
        b.flatten_into(result.operands1);
        return result;
    }
    MaskSpec result = boolean_of(MaskOperation::Difference, flattened(a), flattened(b));
    result.simplify();
    return result;
}

MaskSpec operator-(const MaskSpec& a, const Layer& b) { return a - MaskSpec(b); }

MaskSpec operator-(const Layer& a, const MaskSpec& b) { return MaskSpec(a) - b; }

MaskSpec operator-(const MaskSpec& a) {
    MaskSpec result;
    if (a.mask_type == MaskType::Layer) {
        MaskSpec leaf(a.layer);
        // The leaf's own dilation and translation belong to the region being subtracted, so they
        // stay on the leaf and not on the new difference.
        leaf.dilation = a.dilation;
        leaf.translation = a.translation;
        result.operation = MaskOperation::Difference;
        result.operands0.emplace_back();
        result.operands1.push_back(std::move(leaf));
    } else if (a.operation == MaskOperation::Difference && !a.operands1.empty() && a.operands0.size() == 1 &&
               a.operands0.front() == MaskSpec()) {
        // Bounds minus X: the complement is X again.
        result.operands0 = a.operands1;
        // Growing a complement shrinks the region it leaves out, so the sign flips: the complement
        // of (bounds - X) dilated by 4 is X dilated by -4. The translation moves both alike and is
        // kept.
        result.dilation = negate_saturated(a.dilation);
        result.translation = a.translation;
    } else {
        result.operation = MaskOperation::Difference;
        result.operands0.emplace_back();
        result.operands1 = flattened(a);
    }
    result.simplify();
    return result;
}

MaskSpec combine_masks(const MaskSpec& a, const MaskSpec& b, MaskOperation operation) {
    switch (operation) {
        case MaskOperation::Union: return a + b;
        case MaskOperation::Intersection: return a * b;
        case MaskOperation::Difference: return a - b;
        case MaskOperation::SymmetricDifference: break;
    }
    // Reached for the symmetric difference and for a value outside the enumeration.
    return a ^ b;
}

}  // namespace lumo
