#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/base_type.h"
#include "base/error_handler.h"
#include "base/fnv_hash.h"
#include "base/units.h"
#include "technology/layer.h"

namespace lumo {

class DeepCopyMap;
class LmxStream;
class Technology;
struct MaskExpressionParser;

enum class MaskType : uint32_t { Boolean = 0, Layer = 1 };

// Boolean operations of mask specifications (the record codes 0 to 3).
enum class MaskOperation : uint32_t { Union = 0, Intersection = 1, Difference = 2, SymmetricDifference = 3 };

// '+', '*', '-' or '^'.
char mask_operation_char(MaskOperation operation);
// The operation of one of those characters; false for any other text.
bool parse_mask_operation(std::string_view text, MaskOperation& operation);

// The FNV-1a hash of an integer's little-endian bytes.
template <class T>
uint64_t fnv1a_value(T value) {
    // Little-endian bytes of an integer.
    uint8_t bytes[sizeof(T)];
    using U = std::make_unsigned_t<T>;
    const U u = static_cast<U>(value);
    for (std::size_t i = 0; i < sizeof(T); i++) bytes[i] = static_cast<uint8_t>(u >> (8 * i));
    return fnv1a64(bytes, sizeof(T));
}

struct LayerHash {
    std::size_t operator()(const Layer& layer) const {
        return hash_combine(fnv1a_value(layer.layer), fnv1a_value(layer.datatype));
    }
};

// Text written in place of a layer by MaskSpec::format.
using LayerNameMap = std::unordered_map<Layer, std::string, LayerHash>;

// A planar region derived from a component: the shapes of one layer, or a boolean combination of
// operand specifications, then dilated (database units, negative erodes) and translated. A Boolean
// specification without operands stands for the component's bounds. Operands are owned by value.
// Every combination ends in one canonical form, so equal regions written differently compare and
// hash equal; operand lists compare as sets.
class MaskSpec : public BaseType {
public:
    MaskType mask_type = MaskType::Boolean;
    MaskOperation operation = MaskOperation::Union;
    std::vector<MaskSpec> operands0;
    std::vector<MaskSpec> operands1;
    Layer layer;
    int64_t dilation = 0;
    IntPoint translation{0, 0};

    // The bounds.
    MaskSpec() : BaseType(MaskSpecType) {}
    explicit MaskSpec(const Layer& layer_);
    // Union of two layers.
    MaskSpec(const Layer& a, const Layer& b);
    // Fields and a copy of the properties; no object id, no Python object.
    MaskSpec(const MaskSpec& other) = default;
    // Takes the properties, the object id and the fields; the Python object stays with the source.
    MaskSpec(MaskSpec&& other) noexcept;
    // Both replace the mask fields only; the target's properties, id and Python object stay.
    MaskSpec& operator=(const MaskSpec& other);
    MaskSpec& operator=(MaskSpec&& other) noexcept;
    ~MaskSpec() override = default;

    unsigned operand_count() const {
        return mask_type == MaskType::Layer ? 1 : unsigned(operands0.size() + operands1.size());
    }
    bool is_empty() const { return mask_type == MaskType::Boolean && operands0.empty() && operands1.empty(); }
    bool uses_translation() const;
    // Whether an operation node of the tree (not a layer leaf) carries a dilation.
    bool uses_dilation() const;
    // Adds every layer leaf.
    void collect_layers(std::set<Layer>& layers) const;

    uint64_t hash() const;
    bool operator==(const MaskSpec& other) const;
    bool operator!=(const MaskSpec& other) const { return !(*this == other); }

    MaskSpec dilated(int64_t distance) const;
    void flatten_into(std::vector<MaskSpec>& list) const;
    void simplify();

    // The copy made for this object in the copy operation, or a new one.
    std::shared_ptr<MaskSpec> copy(DeepCopyMap& map) const;

    // Expression text (or the "MaskSpec(...)" text with `repr`); `parentheses` encloses compound
    // expressions, for operands.
    std::string format(const LayerNameMap& names, bool repr, bool parentheses) const;
    // Parses expression text, resolving quoted layer names in the technology (which may be null).
    // The caller checks the parser's handler before converting its root.
    static std::unique_ptr<MaskExpressionParser> parse(const char* text, const Technology* technology);
    std::string str(bool repr) const override;
    bool append_key(std::string&, KeyMap&) const override { return false; }

    static void write_lmx(LmxStream& stream, std::string& buffer, const std::shared_ptr<MaskSpec>& mask,
                          ErrorHandler& error);
    static std::shared_ptr<MaskSpec> read_lmx(LmxStream& stream, ErrorHandler& error);
    static nlohmann::json to_json(const std::shared_ptr<MaskSpec>& mask);
    // Reports a record of another type; missing keys and wrongly typed values throw the JSON
    // library's exceptions. The specification is taken as stored (not simplified).
    static std::shared_ptr<MaskSpec> from_json(const nlohmann::json& json, ErrorHandler& error);

    // The mask tree alone (no type id, no properties).
    void write_tree(std::string& buffer) const;
    static MaskSpec read_tree(LmxStream& stream, ErrorHandler& error, unsigned depth = 0);
    nlohmann::json tree_to_json() const;
    static void tree_from_json(const nlohmann::json& json, MaskSpec& mask, ErrorHandler& error, unsigned depth = 0);
};

// Operand trees deeper than this are refused by the readers.
constexpr unsigned MASK_TREE_MAX_DEPTH = 1000;

struct MaskSpecHash {
    std::size_t operator()(const MaskSpec& mask) const { return mask.hash(); }
};

MaskSpec operator+(const MaskSpec& a, const MaskSpec& b);
MaskSpec operator*(const MaskSpec& a, const MaskSpec& b);
MaskSpec operator^(const MaskSpec& a, const MaskSpec& b);
MaskSpec operator-(const MaskSpec& a, const MaskSpec& b);
MaskSpec operator-(const MaskSpec& a, const Layer& b);
MaskSpec operator-(const Layer& a, const MaskSpec& b);
// The bounds minus the region.
MaskSpec operator-(const MaskSpec& a);

// Combination by operation.
MaskSpec combine_masks(const MaskSpec& a, const MaskSpec& b, MaskOperation operation);
// The union of all operands at once: the same as a + b + c + ... taken in order, in linear time.
MaskSpec union_of(const std::vector<MaskSpec>& operands);

// Nodes of a parsed mask expression.
class MaskExpression {
public:
    virtual ~MaskExpression() = default;
    virtual MaskSpec to_mask_spec() const = 0;
};

// State and result of parsing a mask expression: the root (when the parse got that far) and the
// first error.
struct MaskExpressionParser {
    const char* position = nullptr;
    const Technology* technology = nullptr;
    std::unique_ptr<MaskExpression> root;
    ErrorHandler error;
    // The text nests deeper than MASK_TREE_MAX_DEPTH (the error says so).
    bool too_deep = false;
};

}  // namespace lumo
