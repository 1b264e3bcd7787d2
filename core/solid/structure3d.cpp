/*
 * Starts the walks over solid trees and provides the ordered identity set and the equality
 * helpers. Copy, bounds and text each begin a depth counter at zero and pass it by reference to
 * the kind's virtual step, so one counter spans the whole walk. The set pairs a vector, which
 * gives the order, with a pointer index for lookup; every change must keep the two in step.
 */
#include "solid/structure3d.h"

#include "solid/constructive_solid.h"
#include "solid/extruded.h"
#include "solid/polyhedron.h"

namespace lumo {

std::shared_ptr<Structure3D> Structure3D::copy(bool deep, DeepCopyMap& map, const GeometryContext& context,
                                               ErrorHandler& error) const {
    unsigned depth = 0;
    return copy_at(deep, map, context, depth, error);
}

IntBox3 Structure3D::bounds(const GeometryContext& context, ErrorHandler& error) const {
    unsigned depth = 0;
    return bounds_at(context, depth, error);
}

std::string Structure3D::str(bool repr) const {
    std::string text;
    unsigned depth = 0;
    write_text(text, repr, depth);
    return text;
}

Structure3DSet::Structure3DSet(std::initializer_list<Member> members) {
    for (const Member& member : members) insert(member);
}

bool Structure3DSet::insert(const Member& member) {
    // The null test comes first so that a null pointer never enters the index.
    if (!member || !index_.insert(member.get()).second) return false;
    members_.push_back(member);
    return true;
}

void Structure3DSet::remove_all(const Structure3DSet& other) {
    if (other.empty()) return;
    std::vector<Member> kept;
    kept.reserve(members_.size());
    for (Member& member : members_) {
        // Lookups use the index, not the vector being moved from, so passing the set itself as
        // `other` works and empties it.
        if (other.contains(member.get())) index_.erase(member.get());
        else kept.push_back(std::move(member));
    }
    members_ = std::move(kept);
}

void Structure3DSet::clear() {
    members_.clear();
    index_.clear();
}

bool Structure3DSet::operator==(const Structure3DSet& other) const {
    if (size() != other.size()) return false;
    // Members are unique, so with equal sizes one direction is enough: {p, q} equals {q, p}, while
    // {p, q} against {p, r} fails at q.
    for (const Member& member : members_)
        if (!other.contains(member.get())) return false;
    return true;
}

std::vector<Structure3DSet::Member> Structure3DSet::release() {
    index_.clear();
    return std::move(members_);
}

bool media_equal(const std::shared_ptr<Medium>& a, const std::shared_ptr<Medium>& b, ErrorHandler& error) {
    if (a == b) return true;
    // Two absent media already matched above as equal pointers, so here exactly one may be
    // missing.
    if (!a || !b) return false;
    return a->equals(*b, error);
}

bool media_equal(const std::shared_ptr<Medium>& a, const std::shared_ptr<Medium>& b) {
    // No error channel here: parts that cannot be compared count as unequal.
    ErrorHandler error;
    return media_equal(a, b, error);
}

void write_medium_text(std::string& out, const std::shared_ptr<Medium>& medium) {
    if (medium) out += medium->str(true);
    else out += "None";
}

bool structure3d_equal(const Structure3D& a, const Structure3D& b, ErrorHandler& error) {
    if (&a == &b) return true;
    // The casts below rely on this test: both objects must have the kind that the switch selects.
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case Structure3DKind::Polyhedron:
            return static_cast<const Polyhedron&>(a).equals(static_cast<const Polyhedron&>(b), error);
        case Structure3DKind::Extruded:
            return static_cast<const Extruded&>(a).equals(static_cast<const Extruded&>(b), error);
        case Structure3DKind::ConstructiveSolid:
            return static_cast<const ConstructiveSolid&>(a).equals(static_cast<const ConstructiveSolid&>(b), error);
    }
    return false;
}

bool structure3d_equal(const Structure3D& a, const Structure3D& b) {
    // No error channel here: parts that cannot be compared count as unequal.
    ErrorHandler error;
    return structure3d_equal(a, b, error);
}

}  // namespace lumo
