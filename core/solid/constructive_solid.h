#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "solid/structure3d.h"

namespace lumo {

// The operations of constructive solids, with the codes and characters of mask operations. Codes read
// from streams may lie outside the four.
enum class SolidOperation : uint32_t { Union = 0, Intersection = 1, Difference = 2, SymmetricDifference = 3 };

// '+', '*', '-', '^'; a NUL character for a code outside the four.
char operation_char(SolidOperation operation);
// The operation of a one-character text "+", "*", "-" or "^"; false for any other text.
bool parse_solid_operation(const std::string& text, SolidOperation& operation);

// The members of the first operand set united, combined by the operation with the members of the second
// set united. No geometry is computed here: the combination is handed on as a whole.
class ConstructiveSolid : public Structure3D {
public:
    Structure3DSet operand1;
    Structure3DSet operand2;
    SolidOperation operation = SolidOperation::Union;

    ConstructiveSolid(Structure3DSet first, Structure3DSet second, SolidOperation solid_operation,
                      std::shared_ptr<Medium> solid_medium)
        : Structure3D(ConstructiveSolidType, Structure3DKind::ConstructiveSolid, std::move(solid_medium)),
          operand1(std::move(first)),
          operand2(std::move(second)),
          operation(solid_operation) {}
    ConstructiveSolid(const ConstructiveSolid& other) = default;
    // Releases long chains of nested solids level by level, without recursion.
    ~ConstructiveSolid() override;

    // True when the solid certainly holds nothing: no members where the operation needs them, or an
    // intersection whose two operand boxes are apart (touching boxes are not).
    bool is_empty(const GeometryContext& context, ErrorHandler& error) const;
    // Members that are no constructive solids, over the whole tree; a member reached along several paths
    // counts once per path (saturating at the largest count).
    uint64_t leaf_count(ErrorHandler& error) const;

    // Same object, or equal media, the same operation and the same member objects in each set; false,
    // with the error reported, when the media cannot be compared.
    bool equals(const ConstructiveSolid& other, ErrorHandler& error) const;
    // As equals(), a failure counting as unequal.
    bool operator==(const ConstructiveSolid& other) const;
    bool operator!=(const ConstructiveSolid& other) const { return !(*this == other); }

    std::shared_ptr<Structure3D> copy_at(bool deep, DeepCopyMap& map, const GeometryContext& context,
                                         unsigned& depth, ErrorHandler& error) const override;
    IntBox3 bounds_at(const GeometryContext& context, unsigned& depth, ErrorHandler& error) const override;
    void write_text(std::string& out, bool repr, unsigned& depth) const override;

    static void write_lmx(LmxStream& stream, std::string& buffer, const std::shared_ptr<ConstructiveSolid>& solid,
                          ErrorHandler& error);
    static std::shared_ptr<ConstructiveSolid> read_lmx(LmxStream& stream, ErrorHandler& error);
    static nlohmann::json to_json(const std::shared_ptr<ConstructiveSolid>& solid, unsigned& depth,
                                  ErrorHandler& error);
    static nlohmann::json to_json(const std::shared_ptr<ConstructiveSolid>& solid, ErrorHandler& error);
    static std::shared_ptr<ConstructiveSolid> from_json(const nlohmann::json& json, const GeometryContext& context,
                                                        unsigned& depth, ErrorHandler& error);
    static std::shared_ptr<ConstructiveSolid> from_json(const nlohmann::json& json, const GeometryContext& context,
                                                        ErrorHandler& error);
};

// Whether the solid is one of the members or lies inside one of them (an iterative walk, each
// constructive solid visited once).
bool members_reach(const Structure3DSet& members, const Structure3D& solid);

// A set whose union is the solid: the operand sets of a constructive solid that is a union in effect
// (a union; a symmetric difference with an empty first set; a difference or symmetric difference with an
// empty second set), its direct members only; otherwise the solid alone.
Structure3DSet union_operands(const std::shared_ptr<Structure3D>& solid);

// What a solid operator gives: one of its operands itself, nothing, or a new solid.
struct SolidOperatorResult {
    enum class Kind { Left, Right, None, Created };
    Kind kind = Kind::None;
    std::shared_ptr<ConstructiveSolid> created;
};

// left + right, left * right, left - right and left ^ right of two solids. A new solid takes the left
// operand's medium. A failure to compare the operands' media is reported (the result is then empty).
SolidOperatorResult combine_solids(const std::shared_ptr<Structure3D>& left, const std::shared_ptr<Structure3D>& right,
                                   SolidOperation operation, ErrorHandler& error);
// As above, media that cannot be compared counting as unequal.
SolidOperatorResult combine_solids(const std::shared_ptr<Structure3D>& left, const std::shared_ptr<Structure3D>& right,
                                   SolidOperation operation);

}  // namespace lumo
