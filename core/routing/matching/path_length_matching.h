#pragma once

// How one group of routed nets is to be matched in length: its nets, targets and offsets, the quantity
// equalised, the tolerance and the bend contract. A value record; validation is separate (the readers of
// stored records and the attribute setters do not run it).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/base_type.h"
#include "base/error_handler.h"

namespace lumo {

class DeepCopyMap;
class Interpolator;
class LmxStream;

// Quantity equalised. Stored as one byte, as found in a record (values outside the table are kept).
enum class MatchObjective : uint8_t { Length = 0, Phase = 1, GroupDelay = 2 };
// 0 free: bends may differ; 1 equal_added: every net gets the same number of added bends; 2 equal: every
// net ends with the same bend counts.
enum class BendContract : uint8_t { Free = 0, EqualAdded = 1, Equal = 2 };

// "length", "phase", "group_delay" / "free", "equal_added", "equal"; empty for values outside the tables.
std::string match_objective_name(MatchObjective objective);
std::string bend_contract_name(BendContract contract);
// Exactly one of the three names (case-sensitive); false leaves `out` unchanged.
bool parse_match_objective(const std::string& text, MatchObjective& out);
bool parse_bend_contract(const std::string& text, BendContract& out);
// The refusal of a net index named a second time in a group.
std::string repeated_net_message(int64_t net);

class PathLengthMatching : public BaseType {
public:
    // Net indices of the group in the order given; empty means every net.
    std::vector<int64_t> nets;
    // Empty: match the longest net; one value: shared absolute target; one per net: per-net targets (μm of
    // the objective).
    std::vector<double> target;
    // Empty, or one upstream length credit per net (μm of the objective).
    std::vector<double> offsets;
    MatchObjective objective = MatchObjective::Length;
    // Modal index for the optical objectives; may be empty.
    std::shared_ptr<Interpolator> index;
    // Frequency for solving the index when none is given; 0: not set.
    double frequency = 0.0;
    // μm of (effective) length; not above 0: not set (see effective_tolerance()).
    double tolerance = 0.0;
    BendContract bends = BendContract::Free;
    // Edge-to-edge spacing floor between group members (μm); 0: not set.
    double min_gap = 0.0;
    // Raise instead of reporting a refusal.
    bool strict = false;

    PathLengthMatching() : BaseType(PathLengthMatchingType) {}
    // Every field; the index is shared with the source; properties copied; no object id, no Python object.
    PathLengthMatching(const PathLengthMatching& other) = default;
    ~PathLengthMatching() override;

    // A new object with its index copied through the map (an index shared by several sources stays shared
    // among the copies). The object itself is not recorded in the map.
    std::shared_ptr<PathLengthMatching> copy(DeepCopyMap& map) const;

    // The checks of a group as a user gives it; the first failure is reported as an error and gives false.
    bool validate(ErrorHandler& error) const;

    // The stored tolerance when above 0, else the objective's default: 1e-3 for length (and any unknown
    // objective), 5e-3 for phase, 1e-2 for group delay.
    double effective_tolerance() const;

    // Long form (repr) "PathLengthMatching(nets=(0, 1), target=None, ...)" or short form
    // "PathLengthMatching 2 net(s), length".
    std::string str(bool repr) const override;

    // Content equality: the stored fields (the stored tolerance, not the effective one), element-wise for
    // the vectors (a NaN is never equal) and the index by content. Properties and ids take no part.
    bool operator==(const PathLengthMatching& other) const;
    bool operator!=(const PathLengthMatching& other) const { return !(*this == other); }

    static void write_lmx(LmxStream& stream, std::string& buffer, const std::shared_ptr<PathLengthMatching>& object,
                          ErrorHandler& error);
    // No validation: enumeration bytes are kept as stored.
    static std::shared_ptr<PathLengthMatching> read_lmx(LmxStream& stream, ErrorHandler& error);
    static nlohmann::json to_json(const std::shared_ptr<PathLengthMatching>& object);
    // Unknown objective or bends texts read as length and free. Missing keys and wrongly typed values throw
    // the JSON library's exceptions.
    static std::shared_ptr<PathLengthMatching> from_json(const nlohmann::json& json, ErrorHandler& error);
};

// A new zero-filled object.
inline std::shared_ptr<PathLengthMatching> make_path_length_matching() {
    return std::make_shared<PathLengthMatching>();
}

}  // namespace lumo
