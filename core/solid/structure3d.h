#pragma once

// Solids: closed triangle meshes (Polyhedron), planar faces swept along an axis (Extruded) and boolean
// combinations of solids (ConstructiveSolid), each filled with a medium.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/base_type.h"
#include "base/error_handler.h"
#include "base/geometry_context.h"
#include "base/units.h"
#include "technology/medium.h"

namespace lumo {

class DeepCopyMap;
class LmxStream;

enum class Structure3DKind : uint32_t { Polyhedron = 0, Extruded = 1, ConstructiveSolid = 2 };

// Solids nest inside constructive solids. Every walk over a solid tree (texts, bounds, copies, records)
// stops at this depth, which also ends the walk of a tree that a setter has made cyclic.
constexpr unsigned SOLID_MAX_NESTING = 1000;
constexpr const char* SOLID_TOO_DEEP = "3D structure nested too deeply.";

// Counts the levels of one walk over a solid tree.
class NestingGuard {
public:
    explicit NestingGuard(unsigned& depth) : depth_(depth) { ++depth_; }
    ~NestingGuard() { --depth_; }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;
    bool too_deep() const { return depth_ > SOLID_MAX_NESTING; }

private:
    unsigned& depth_;
};

class Structure3D : public BaseType {
public:
    Structure3DKind kind;
    // May be empty: a solid whose medium was removed (or never given) has none, and every operation that
    // needs one reports "Missing base model.".
    std::shared_ptr<Medium> medium;

    Structure3D(ObjectTypeId type, Structure3DKind solid_kind, std::shared_ptr<Medium> solid_medium)
        : BaseType(type), kind(solid_kind), medium(std::move(solid_medium)) {}
    Structure3D(const Structure3D& other) = default;
    ~Structure3D() override = default;

    // The copy of this solid within one copy operation (memoised in the map, so that shared members stay
    // shared); copies share the medium. Null with an error for a tree nested beyond SOLID_MAX_NESTING.
    std::shared_ptr<Structure3D> copy(bool deep, DeepCopyMap& map, const GeometryContext& context,
                                      ErrorHandler& error) const;
    // Integer bounds in database units; an empty solid gives IntBox3::empty().
    IntBox3 bounds(const GeometryContext& context, ErrorHandler& error) const;

    std::string str(bool repr) const override;

    // Record of any solid kind, dispatched on the record's type byte (16, 17 or 18).
    static std::shared_ptr<Structure3D> read_lmx(LmxStream& stream, ErrorHandler& error);

    // One level of the walks above; `depth` counts the levels of the whole walk.
    virtual std::shared_ptr<Structure3D> copy_at(bool deep, DeepCopyMap& map, const GeometryContext& context,
                                                 unsigned& depth, ErrorHandler& error) const = 0;
    virtual IntBox3 bounds_at(const GeometryContext& context, unsigned& depth, ErrorHandler& error) const = 0;
    virtual void write_text(std::string& out, bool repr, unsigned& depth) const = 0;
};

// Members of an operand set: each object once, by identity, in the order of insertion (so lists, texts,
// records and groups come out the same in every run).
class Structure3DSet {
public:
    using Member = std::shared_ptr<Structure3D>;

    Structure3DSet() = default;
    Structure3DSet(std::initializer_list<Member> members);

    // False (set unchanged) for a member already present or an empty pointer.
    bool insert(const Member& member);
    bool contains(const Structure3D* member) const { return index_.count(member) != 0; }
    // Removes every member of `other`.
    void remove_all(const Structure3DSet& other);
    void clear();

    std::size_t size() const { return members_.size(); }
    bool empty() const { return members_.empty(); }
    std::vector<Member>::const_iterator begin() const { return members_.begin(); }
    std::vector<Member>::const_iterator end() const { return members_.end(); }
    const Member& operator[](std::size_t i) const { return members_[i]; }

    // Same size and the same member objects (in any order).
    bool operator==(const Structure3DSet& other) const;
    bool operator!=(const Structure3DSet& other) const { return !(*this == other); }

    // The members, leaving the set empty.
    std::vector<Member> release();

private:
    std::vector<Member> members_;
    std::unordered_set<const Structure3D*> index_;
};

// Media of two solids compare equal when they are the same object (both absent included) or equal by
// the medium's own comparison; false, with the error reported, when the media cannot be compared.
bool media_equal(const std::shared_ptr<Medium>& a, const std::shared_ptr<Medium>& b, ErrorHandler& error);
// As above, a failure counting as unequal.
bool media_equal(const std::shared_ptr<Medium>& a, const std::shared_ptr<Medium>& b);
// The medium's repr text, or "None" when there is none.
void write_medium_text(std::string& out, const std::shared_ptr<Medium>& medium);

// Same object; otherwise same kind and equal by the kind's own equality (media failures reported).
bool structure3d_equal(const Structure3D& a, const Structure3D& b, ErrorHandler& error);
// As above, a failure counting as unequal.
bool structure3d_equal(const Structure3D& a, const Structure3D& b);

// The stream offset of a solid's record (any kind), written once per object; 0 for none.
uint64_t write_structure3d_object(LmxStream& stream, const std::shared_ptr<Structure3D>& solid, ErrorHandler& error);
// The JSON object of a solid of any kind (null for none); a reader by the record's "type". Nested
// constructive solids count their levels in `depth`.
nlohmann::json structure3d_to_json(const std::shared_ptr<Structure3D>& solid, unsigned& depth, ErrorHandler& error);
std::shared_ptr<Structure3D> structure3d_from_json(const nlohmann::json& json, const GeometryContext& context,
                                                   unsigned& depth, ErrorHandler& error);

}  // namespace lumo
