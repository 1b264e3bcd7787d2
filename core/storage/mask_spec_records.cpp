// Stream and JSON records of mask specifications.

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "storage/json_records.h"
#include "base/properties.h"
#include "storage/lmx_stream.h"
#include "storage/record_functions.h"
#include "technology/mask_spec.h"

namespace lumo {

namespace {

constexpr const char* CORRUPT_TYPE = "Unexpected MaskSpec type: invalid or corrupted file.";
constexpr const char* CORRUPT_OPERATION = "Unexpected MaskSpec operation: invalid or corrupted file.";
constexpr const char* TOO_DEEP = "MaskSpec operands nested too deeply: invalid or corrupted file.";
constexpr const char* TRUNCATED = "Unable to read MaskSpec record: truncated or corrupt stream.";

// Indexed by the numeric value of MaskOperation when writing JSON and searched for that index when
// reading, so the order must follow the enum.
const char* const OPERATION_TEXTS[4] = {"+", "*", "-", "^"};

}  // namespace

// Appends the node and then, depth first, its operands. A zero dilation or translation is left
// out, and flag bits 0 and 1 tell which is present: a dilation of 5 without translation gives
// flags 1. A plain layer with numbers below 128 takes four bytes: flags, type, layer, datatype.
void MaskSpec::write_tree(std::string& buffer) const {
    const bool translated = translation.x != 0 || translation.y != 0;
    write_byte(buffer, uint8_t((dilation != 0 ? 1 : 0) | (translated ? 2 : 0)));
    write_byte(buffer, uint8_t(mask_type));
    if (dilation != 0) write_svarint64(buffer, dilation);
    if (translated) write_point(buffer, translation);
    if (mask_type == MaskType::Layer) {
        write_varint32(buffer, layer.layer);
        write_varint32(buffer, layer.datatype);
        return;
    }
    write_byte(buffer, uint8_t(static_cast<uint32_t>(operation) & 3));
    for (const auto* list : {&operands0, &operands1}) {
        write_varint64(buffer, list->size());
        for (const MaskSpec& operand : *list) operand.write_tree(buffer);
    }
}

// Mirrors write_tree field by field. depth is 0 at the root and grows by one per level, which
// bounds the recursion whatever the stream holds. On failure a mask is still returned, so callers
// must look at error and not at the result.
MaskSpec MaskSpec::read_tree(LmxStream& stream, ErrorHandler& error, unsigned depth) {
    if (depth > MASK_TREE_MAX_DEPTH) {
        error.set_error(TOO_DEEP);
        return MaskSpec();
    }
    const uint8_t flags = stream.read_byte();
    const uint8_t kind = stream.read_byte();
    const int64_t dilation = (flags & 1) ? stream.read_svarint64() : 0;
    const IntPoint translation = (flags & 2) ? stream.read_point() : IntPoint{0, 0};
    // Tested before kind is looked at, so that a stream ending here is reported as truncated and
    // not as an unexpected type.
    if (!stream.input_ok()) {
        error.set_error(TRUNCATED);
        return MaskSpec();
    }
    if (kind == uint8_t(MaskType::Layer)) {
        Layer layer;
        layer.layer = stream.read_varint32();
        layer.datatype = stream.read_varint32();
        if (!stream.input_ok()) {
            error.set_error(TRUNCATED);
            return MaskSpec();
        }
        MaskSpec result(layer);
        result.dilation = dilation;
        result.translation = translation;
        return result;
    }
    if (kind != uint8_t(MaskType::Boolean)) {
        error.set_error(CORRUPT_TYPE);
        return MaskSpec();
    }
    MaskSpec result;
    const uint8_t operation = stream.read_byte();
    // No return is needed: with the error set the loops below read no operands, and read_lmx drops
    // the result.
    if (operation > 3) error.set_error(CORRUPT_OPERATION);
    else result.operation = static_cast<MaskOperation>(operation);
    // Counts are not trusted for allocation: every operand takes at least four bytes, so the loop
    // ends with the stream's bytes.
    for (auto* list : {&result.operands0, &result.operands1}) {
        const uint64_t count = stream.read_varint64();
        for (uint64_t i = 0; i < count && stream.input_ok() && error.ok(); i++)
            list->push_back(read_tree(stream, error, depth + 1));
    }
    if (!stream.input_ok()) {
        error.set_error(TRUNCATED);
        return MaskSpec();
    }
    result.dilation = dilation;
    result.translation = translation;
    // Comes last, when the node's dilation and translation are set and its boolean operands have
    // been simplified by their own calls.
    result.simplify();
    return result;
}

void MaskSpec::write_lmx(LmxStream& stream, std::string& buffer, const std::shared_ptr<MaskSpec>& mask,
                         ErrorHandler& error) {
    stream.write_type_tag(buffer, *mask, 0, error);
    mask->write_tree(buffer);
}

std::shared_ptr<MaskSpec> MaskSpec::read_lmx(LmxStream& stream, ErrorHandler& error) {
    auto result = std::make_shared<MaskSpec>();
    if (!stream.read_type_tag(MaskSpecType, 0, result->properties, error)) return nullptr;
    *result = read_tree(stream, error, 0);
    if (!error.ok()) return nullptr;
    return result;
}

nlohmann::json MaskSpec::tree_to_json() const {
    // Created as arrays so that an empty list becomes [] and not null, which tree_from_json would
    // refuse.
    nlohmann::json first = nlohmann::json::array();
    for (const MaskSpec& operand : operands0) first.push_back(operand.tree_to_json());
    nlohmann::json second = nlohmann::json::array();
    for (const MaskSpec& operand : operands1) second.push_back(operand.tree_to_json());
    // Both mask types get the full set of keys, since tree_from_json looks them up with at(),
    // which throws when one is missing.
    return {
        {"mask_type", mask_type == MaskType::Layer ? "layer" : "boolean"},
        {"layer", {layer.layer, layer.datatype}},
        {"operation", OPERATION_TEXTS[static_cast<uint32_t>(operation) & 3]},
        {"operands0", std::move(first)},
        {"operands1", std::move(second)},
        {"dilation", dilation},
        {"translation", {translation.x, translation.y}},
    };
}

// Fills mask in place and appends to its operand lists, so these must be empty on entry. After an
// error the mask is left partly filled.
void MaskSpec::tree_from_json(const nlohmann::json& json, MaskSpec& mask, ErrorHandler& error, unsigned depth) {
    if (depth > MASK_TREE_MAX_DEPTH) {
        error.set_error(TOO_DEEP);
        return;
    }
    const nlohmann::json& type = json.at("mask_type");
    if (type == "boolean") {
        mask.mask_type = MaskType::Boolean;
    } else if (type == "layer") {
        mask.mask_type = MaskType::Layer;
    } else {
        error.set_error(CORRUPT_TYPE);
        return;
    }
    const nlohmann::json& layer = json.at("layer");
    mask.layer = {json_uint32(layer.at(0)), json_uint32(layer.at(1))};
    const nlohmann::json& operation = json.at("operation");
    // The position found is the enum value: "*" gives 1. A value that is not a string equals none
    // of the texts and ends at 4 as well.
    unsigned code = 0;
    while (code < 4 && operation != OPERATION_TEXTS[code]) code++;
    if (code == 4) {
        error.set_error(CORRUPT_OPERATION);
        return;
    }
    mask.operation = static_cast<MaskOperation>(code);
    for (const auto& [key, list] : {std::pair{"operands0", &mask.operands0}, std::pair{"operands1", &mask.operands1}}) {
        const nlohmann::json& items = json.at(key);
        // Without this test the loop would also accept an object, visiting its values, or a single
        // number, visiting just that.
        if (!items.is_array()) items.get<nlohmann::json::array_t>();  // raises the library's type error
        for (const nlohmann::json& item : items) {
            list->emplace_back();
            // The reference from back() stays valid during the call, which appends only to the
            // operand's own lists.
            tree_from_json(item, list->back(), error, depth + 1);
            if (!error.ok()) return;
        }
    }
    mask.dilation = json_int64(json.at("dilation"));
    const nlohmann::json& translation = json.at("translation");
    mask.translation = {json_int64(translation.at(0)), json_int64(translation.at(1))};
}

nlohmann::json MaskSpec::to_json(const std::shared_ptr<MaskSpec>& mask) {
    nlohmann::json result = mask->tree_to_json();
    // These keys go on the outermost mask only; nested operands carry just the fields of
    // tree_to_json.
    result["type"] = static_cast<int>(MaskSpecType);
    result["type_version"] = "0.0";
    result["properties"] = properties_json(mask->properties);
    return result;
}

std::shared_ptr<MaskSpec> MaskSpec::from_json(const nlohmann::json& json, ErrorHandler& error) {
    // Comes first, so that a record failing the type check gives null before the at() calls of
    // tree_from_json can throw over its keys.
    if (!expect_json_type(json, MaskSpecType, error)) return nullptr;
    auto result = std::make_shared<MaskSpec>();
    tree_from_json(json, *result, error, 0);
    if (!error.ok()) return nullptr;
    read_json_properties(json, *result, error);
    return result;
}

}  // namespace lumo

LUMORA_RECORD_FUNCTIONS(MaskSpec)
