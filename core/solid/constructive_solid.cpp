/*
 * Implements a solid described as an operation on two sets of member solids, which may themselves
 * be such solids and may be shared between several parents. The boolean is not computed here:
 * emptiness and bounds are judged from the members' boxes, and the remaining code counts,
 * compares, copies, prints and combines the trees. Recursive walks pass one depth counter along
 * and stop at the nesting limit, reporting SOLID_TOO_DEEP or, in text, an ellipsis; destruction
 * and the reachability check use an explicit list instead. combine_solids builds new trees and
 * flattens union-like operands on the way.
 */
#include "solid/constructive_solid.h"

#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "base/deep_copy.h"

namespace lumo {

namespace {

// Indexed by the numeric value of SolidOperation, for writing and for parsing, so the order here
// must match the enumeration.
constexpr char OPERATION_CHARS[] = "+*-^";

using LeafCounts = std::unordered_map<const ConstructiveSolid*, uint64_t>;

// The test subtracts first so that it cannot wrap itself. Saturation matters because shared
// members multiply: a solid holding the same child in both sets doubles the count at each level,
// and the total can outgrow 64 bits in a small tree.
uint64_t saturating_add(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Each constructive solid is counted once and its count reused wherever it appears again.
uint64_t count_leaves(const ConstructiveSolid& solid, LeafCounts& counted, unsigned& depth, ErrorHandler& error) {
    NestingGuard guard(depth);
    if (guard.too_deep()) {
        error.set_error(SOLID_TOO_DEEP);
        return 0;
    }
    // A shared solid is walked once but counts at each place it appears: with two leaves in it and
    // a place in both operand sets, it contributes 4.
    if (auto found = counted.find(&solid); found != counted.end()) return found->second;
    uint64_t count = 0;
    for (const Structure3DSet* set : {&solid.operand1, &solid.operand2}) {
        for (const auto& member : *set) {
            if (member->kind != Structure3DKind::ConstructiveSolid) count = saturating_add(count, 1);
            else count = saturating_add(count, count_leaves(static_cast<const ConstructiveSolid&>(*member), counted,
                                                            depth, error));
            // Leaving before the count is recorded keeps a partial number out of the map.
            if (!error.ok()) return 0;
        }
    }
    counted.emplace(&solid, count);
    return count;
}

// The members of a set act as a union, so their boxes are merged; an empty set gives the empty
// box.
IntBox3 set_bounds(const Structure3DSet& set, const GeometryContext& context, unsigned& depth, ErrorHandler& error) {
    IntBox3 box = IntBox3::empty();
    for (const auto& member : set) box.merge(member->bounds_at(context, depth, error));
    return box;
}

void write_members(std::string& out, const Structure3DSet& set, unsigned& depth) {
    for (std::size_t i = 0; i < set.size(); i++) {
        if (i > 0) out += ", ";
        set[i]->write_text(out, true, depth);
    }
}

}  // namespace

char operation_char(SolidOperation operation) {
    const auto code = static_cast<uint32_t>(operation);
    return code < 4 ? OPERATION_CHARS[code] : '\0';
}

// On failure `operation` is left as it was.
bool parse_solid_operation(const std::string& text, SolidOperation& operation) {
    if (text.size() != 1) return false;
    for (uint32_t code = 0; code < 4; code++) {
        if (text[0] == OPERATION_CHARS[code]) {
            operation = static_cast<SolidOperation>(code);
            return true;
        }
    }
    return false;
}

ConstructiveSolid::~ConstructiveSolid() {
    // Letting members destroy their own members would use stack for each nesting level. Here a
    // chain A, B, C is taken apart from A: B is popped, C moves to the list, B dies with empty
    // sets, then C follows. A member that is also held elsewhere only loses this reference and
    // keeps its contents.
    std::vector<std::shared_ptr<Structure3D>> pending = operand1.release();
    for (auto& member : operand2.release()) pending.push_back(std::move(member));
    while (!pending.empty()) {
        std::shared_ptr<Structure3D> member = std::move(pending.back());
        pending.pop_back();
        // A member held only here goes now: its own members are taken over first, so that its destructor
        // finds empty sets and nothing nests.
        if (member.use_count() == 1 && member->kind == Structure3DKind::ConstructiveSolid) {
            auto& solid = static_cast<ConstructiveSolid&>(*member);
            for (auto& inner : solid.operand1.release()) pending.push_back(std::move(inner));
            for (auto& inner : solid.operand2.release()) pending.push_back(std::move(inner));
        }
    }
}

// With operand1 empty, only a union or symmetric difference can still have content, from operand2.
// With operand2 empty, only the intersection is empty. With both filled, just the intersection is
// examined, by bounding boxes, so a difference whose second operand covers the first still answers
// false.
bool ConstructiveSolid::is_empty(const GeometryContext& context, ErrorHandler& error) const {
    const bool first = !operand1.empty();
    const bool second = !operand2.empty();
    if (!first) return !second || operation == SolidOperation::Intersection || operation == SolidOperation::Difference;
    if (!second) return operation == SolidOperation::Intersection;
    if (operation != SolidOperation::Intersection) return false;
    // Starts at 1 because this solid is itself a level above the members that set_bounds visits.
    unsigned depth = 1;
    const IntBox3 a = set_bounds(operand1, context, depth, error);
    const IntBox3 b = set_bounds(operand2, context, depth, error);
    // Strict comparisons: boxes that merely touch, such as x 0 to 10 and x 10 to 20, do not count
    // as apart.
    return b.max.x < a.min.x || b.min.x > a.max.x || b.max.y < a.min.y || b.min.y > a.max.y || b.max.z < a.min.z ||
           b.min.z > a.max.z;
}

// A tree beyond the nesting limit gives 0 with the error set, so a 0 has to be read together with
// `error`.
uint64_t ConstructiveSolid::leaf_count(ErrorHandler& error) const {
    LeafCounts counted;
    unsigned depth = 0;
    return count_leaves(*this, counted, depth, error);
}

bool ConstructiveSolid::equals(const ConstructiveSolid& other, ErrorHandler& error) const {
    if (this == &other) return true;
    return operation == other.operation && operand1 == other.operand1 && operand2 == other.operand2 &&
           media_equal(medium, other.medium, error);
}

bool ConstructiveSolid::operator==(const ConstructiveSolid& other) const {
    // operator== has no error channel: parts that cannot be compared count as unequal.
    ErrorHandler error;
    return equals(other, error);
}

std::shared_ptr<Structure3D> ConstructiveSolid::copy_at(bool deep, DeepCopyMap& map, const GeometryContext& context,
                                                        unsigned& depth, ErrorHandler& error) const {
    NestingGuard guard(depth);
    if (guard.too_deep()) {
        error.set_error(SOLID_TOO_DEEP);
        return nullptr;
    }
    // A solid reached a second time yields the copy already made, so members shared in the source
    // are shared in the copy too, instead of being duplicated.
    if (auto existing = map.find<Structure3D>(this)) return existing;
    Structure3DSet first, second;
    if (deep) {
        for (auto [source, target] : {std::pair{&operand1, &first}, std::pair{&operand2, &second}}) {
            for (const auto& member : *source) {
                auto copied = member->copy_at(true, map, context, depth, error);
                // A failed member abandons the whole copy; this solid is not recorded, so the map
                // never offers a half-filled one.
                if (!copied) return nullptr;
                target->insert(copied);
            }
        }
    } else {
        // A shallow copy gets its own sets but refers to the same members. The medium pointer is
        // passed on unchanged in both modes.
        first = operand1;
        second = operand2;
    }
    auto result = std::make_shared<ConstructiveSolid>(std::move(first), std::move(second), operation, medium);
    result->copy_properties(*this);
    map.record(this, result);
    return result;
}

IntBox3 ConstructiveSolid::bounds_at(const GeometryContext& context, unsigned& depth, ErrorHandler& error) const {
    NestingGuard guard(depth);
    if (guard.too_deep()) {
        error.set_error(SOLID_TOO_DEEP);
        return IntBox3::empty();
    }
    // A difference keeps the box of operand1, since subtracting cannot enlarge it; the box may be
    // larger than the remaining shape.
    IntBox3 box = set_bounds(operand1, context, depth, error);
    if (operation == SolidOperation::Union || operation == SolidOperation::SymmetricDifference) {
        box.merge(set_bounds(operand2, context, depth, error));
    } else if (operation == SolidOperation::Intersection && !operand2.empty()) {
        const IntBox3 other = set_bounds(operand2, context, depth, error);
        // The overlap is taken per axis: x 0 to 10 with 6 to 20 gives 6 to 10. Without extent in
        // one axis, as for 0 to 10 with 10 to 20, the result becomes the default box.
        box.min = {std::max(box.min.x, other.min.x), std::max(box.min.y, other.min.y), std::max(box.min.z, other.min.z)};
        box.max = {std::min(box.max.x, other.max.x), std::min(box.max.y, other.max.y), std::min(box.max.z, other.max.z)};
        if (box.min.x >= box.max.x || box.min.y >= box.max.y || box.min.z >= box.max.z) box = IntBox3{};
    }
    return box;
}

void ConstructiveSolid::write_text(std::string& out, bool repr, unsigned& depth) const {
    NestingGuard guard(depth);
    if (guard.too_deep()) {
        // There is no error handler to report to here, so the cut is marked in the text.
        out += "...";
        return;
    }
    const char code = operation_char(operation);
    if (!repr) {
        // Short form with counts only: two members, code '-' and one member give
        // "ConstructiveSolid from 2 - 1 operands". The long form below writes the members
        // recursively.
        out += "ConstructiveSolid from " + std::to_string(operand1.size()) + ' ' + code + ' ' +
               std::to_string(operand2.size()) + " operands";
        return;
    }
    out += "ConstructiveSolid(operation='";
    out += code;
    out += "', operand1=[";
    write_members(out, operand1, depth);
    out += "], operand2=[";
    write_members(out, operand2, depth);
    out += "], medium=";
    write_medium_text(out, medium);
    out += ')';
}

// Searches by address, not by equality, through all nested members. If the answer is true, placing
// `members` inside `solid` would close a cycle of shared pointers, which would never be released.
// The visited set keeps shared subtrees from being expanded repeatedly.
bool members_reach(const Structure3DSet& members, const Structure3D& solid) {
    std::vector<const Structure3D*> pending;
    std::unordered_set<const Structure3D*> visited;
    for (const auto& member : members) pending.push_back(member.get());
    while (!pending.empty()) {
        const Structure3D* current = pending.back();
        pending.pop_back();
        if (current == &solid) return true;
        if (current->kind != Structure3DKind::ConstructiveSolid || !visited.insert(current).second) continue;
        const auto& inner = static_cast<const ConstructiveSolid&>(*current);
        for (const Structure3DSet* set : {&inner.operand1, &inner.operand2})
            for (const auto& member : *set) pending.push_back(member.get());
    }
    return false;
}

Structure3DSet union_operands(const std::shared_ptr<Structure3D>& solid) {
    if (solid->kind == Structure3DKind::ConstructiveSolid) {
        const auto& c = static_cast<const ConstructiveSolid&>(*solid);
        // Cases in which the solid equals the union of its members, because the operation is a
        // union or the empty side has no effect. Only this one level is opened, so (A + B) + C
        // becomes {A, B, C}, while other solids stay whole as a single member. The opened solid's
        // own medium is not carried along.
        const bool union_like = c.operation == SolidOperation::Union ||
                                (c.operation == SolidOperation::SymmetricDifference && c.operand1.empty()) ||
                                ((c.operation == SolidOperation::Difference ||
                                  c.operation == SolidOperation::SymmetricDifference) &&
                                 c.operand2.empty());
        if (union_like) {
            Structure3DSet result = c.operand1;
            for (const auto& member : c.operand2) result.insert(member);
            return result;
        }
    }
    return Structure3DSet{solid};
}

SolidOperatorResult combine_solids(const std::shared_ptr<Structure3D>& left, const std::shared_ptr<Structure3D>& right,
                                   SolidOperation operation) {
    // No error channel here: a failure gives the empty result.
    ErrorHandler error;
    return combine_solids(left, right, operation, error);
}

SolidOperatorResult combine_solids(const std::shared_ptr<Structure3D>& left, const std::shared_ptr<Structure3D>& right,
                                   SolidOperation operation, ErrorHandler& error) {
    using Kind = SolidOperatorResult::Kind;
    const bool same = structure3d_equal(*left, *right, error);
    if (!error.ok()) return {};
    const bool keeps_left = operation == SolidOperation::Union || operation == SolidOperation::Intersection;
    // Equal operands need no new solid: union and intersection give back the left one, difference
    // and symmetric difference leave nothing.
    if (same) return {keeps_left ? Kind::Left : Kind::None, nullptr};
    Structure3DSet a = union_operands(left);
    Structure3DSet b = union_operands(right);
    // The new solid takes the left operand's medium, whatever the right one has.
    auto created = [&](Structure3DSet first, Structure3DSet second, SolidOperation result_operation) {
        return SolidOperatorResult{
            Kind::Created, std::make_shared<ConstructiveSolid>(std::move(first), std::move(second), result_operation,
                                                               left->medium)};
    };
    switch (operation) {
        case SolidOperation::Union:
            for (const auto& member : b) a.insert(member);
            return created(std::move(a), {}, SolidOperation::Union);
        case SolidOperation::Difference:
            // Members found on both sides cancel, but b stays complete: {X, Y} minus {X} becomes
            // {Y} minus {X}, because X may still overlap Y.
            a.remove_all(b);
            if (a.empty()) return {Kind::None, nullptr};
            return created(std::move(a), std::move(b), SolidOperation::Difference);
        case SolidOperation::Intersection:
            // The solids can differ as a whole and still open into equal member sets. Intersecting
            // a set with itself gives that set, which is stored as a plain union.
            if (a == b) return created(std::move(a), {}, SolidOperation::Union);
            return created(std::move(a), std::move(b), SolidOperation::Intersection);
        case SolidOperation::SymmetricDifference:
            if (a == b) return {Kind::None, nullptr};
            return created(std::move(a), std::move(b), SolidOperation::SymmetricDifference);
    }
    return {Kind::None, nullptr};
}

}  // namespace lumo
