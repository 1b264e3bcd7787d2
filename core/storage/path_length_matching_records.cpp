// Stream and JSON records of path-length matching groups.

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/interpolator.h"
#include "base/json_numbers.h"
#include "base/properties.h"
#include "routing/matching/path_length_matching.h"
#include "storage/json_records.h"
#include "storage/lmx_stream.h"
#include "storage/record_functions.h"

namespace lumo {

namespace {

// Passed to the type tag by both write_lmx and read_lmx, so records are written and read under the
// same number. The fields carry no names or lengths in the stream, so a change to their order or
// size changes what the stored bytes mean.
constexpr uint8_t PATH_LENGTH_MATCHING_VERSION = 0;

const char* const TRUNCATED = "Unable to read PathLengthMatching record: truncated or corrupt stream.";
const char* const INVALID_COUNT = "Invalid value in record: invalid or corrupted file.";

// A count read from the stream, checked against the bytes left (each item takes at least `item_size`)
// before it sizes anything.
bool read_count(LmxStream& stream, uint64_t item_size, uint64_t& count, ErrorHandler& error) {
    count = stream.read_varint64();
    // Tested before the range check below, because a count from a failed read means nothing.
    if (!stream.input_ok()) {
        error.set_error(TRUNCATED);
        return false;
    }
    // Dividing the bytes left, rather than multiplying the count, cannot overflow however large
    // the count is. With 20 bytes left and an item_size of 8, 20 / 8 gives 2, so a count of 2
    // passes and 3 is refused.
    if (count > stream.input->remaining() / item_size) {
        error.set_error(INVALID_COUNT);
        return false;
    }
    return true;
}

// Reads what write_doubles wrote: a count, then that many values. read_count has already shown
// that count * 8 bytes remain, so the reserve is bounded by the input size and the loop needs no
// check of its own.
bool read_doubles(LmxStream& stream, std::vector<double>& out, ErrorHandler& error) {
    uint64_t count = 0;
    if (!read_count(stream, 8, count, error)) return false;
    out.reserve(count);
    for (uint64_t i = 0; i < count; i++) out.push_back(stream.read_double());
    return true;
}

void write_doubles(std::string& buffer, const std::vector<double>& values) {
    write_varint64(buffer, values.size());
    for (double value : values) write_double(buffer, value);
}

// Name of an enumeration value for the JSON form: values outside the table write as the first name.
template <class E>
std::string json_name(E value, std::string (*name)(E)) {
    // Relies on the name function returning an empty string for a value outside its table.
    std::string text = name(value);
    return text.empty() ? name(static_cast<E>(0)) : text;
}

}  // namespace

// The object must not be null, since it is dereferenced at once. read_lmx has to take the fields
// in exactly this order.
void PathLengthMatching::write_lmx(LmxStream& stream, std::string& buffer,
                                   const std::shared_ptr<PathLengthMatching>& object, ErrorHandler& error) {
    const PathLengthMatching& group = *object;
    stream.write_type_tag(buffer, *object, PATH_LENGTH_MATCHING_VERSION, error);
    write_varint64(buffer, group.nets.size());
    for (int64_t net : group.nets) write_svarint64(buffer, net);
    write_doubles(buffer, group.target);
    write_doubles(buffer, group.offsets);
    write_byte(buffer, static_cast<uint8_t>(group.objective));
    // A presence byte precedes the optional index, so a group without one stores a single 0 and no
    // offset.
    write_byte(buffer, group.index ? 1 : 0);
    // write_object is given the stream but not this buffer: only the number it returns is stored
    // here, and read_lmx hands that number to read_object as the offset.
    if (group.index) write_varint64(buffer, stream.write_object(group.index, false, error));
    write_double(buffer, group.frequency);
    write_double(buffer, group.tolerance);
    write_byte(buffer, static_cast<uint8_t>(group.bends));
    write_double(buffer, group.min_gap);
    write_byte(buffer, group.strict ? 1 : 0);
}

std::shared_ptr<PathLengthMatching> PathLengthMatching::read_lmx(LmxStream& stream, ErrorHandler& error) {
    auto result = make_path_length_matching();
    if (!stream.read_type_tag(PathLengthMatchingType, PATH_LENGTH_MATCHING_VERSION, result->properties, error))
        return nullptr;
    uint64_t count = 0;
    // A signed varint takes at least one byte, hence the item size of 1. Longer ones can still run
    // past the end of the input, which a later input_ok check catches.
    if (!read_count(stream, 1, count, error)) return nullptr;
    result->nets.reserve(count);
    for (uint64_t i = 0; i < count; i++) result->nets.push_back(stream.read_svarint64());
    if (!read_doubles(stream, result->target, error) || !read_doubles(stream, result->offsets, error))
        return nullptr;
    // The stored byte is cast as it is, so a value without a name can get into the group; to_json
    // then falls back on the first name of the table.
    result->objective = static_cast<MatchObjective>(stream.read_byte());
    if (stream.read_byte() != 0) {
        const uint64_t offset = stream.read_varint64();
        // The offset is checked before it is followed, unlike the plain fields, which can wait for
        // the check at the end.
        if (!stream.input_ok()) {
            error.set_error(TRUNCATED);
            return nullptr;
        }
        result->index = stream.read_object<Interpolator>(offset, true, "Interpolator", error);
        if (!result->index) return nullptr;
    }
    result->frequency = stream.read_double();
    result->tolerance = stream.read_double();
    result->bends = static_cast<BendContract>(stream.read_byte());
    result->min_gap = stream.read_double();
    result->strict = stream.read_byte() != 0;
    // One check covers the plain fields read above. If it fails, the partly filled group is
    // dropped and the caller gets null.
    if (!stream.input_ok()) {
        error.set_error(TRUNCATED);
        return nullptr;
    }
    return result;
}

nlohmann::json PathLengthMatching::to_json(const std::shared_ptr<PathLengthMatching>& object) {
    const PathLengthMatching& group = *object;
    // The JSON library turns a list of two-item lists that start with a string into an object. An
    // absent index is written as an explicit null, because from_json looks up each key with at and
    // expects it to be there.
    return {
        {"type", static_cast<int>(PathLengthMatchingType)},
        {"type_version", "0.0"},
        {"nets", group.nets},
        {"target", group.target},
        {"offsets", group.offsets},
        {"objective", json_name(group.objective, match_objective_name)},
        {"index", group.index ? Interpolator::to_json(group.index) : nlohmann::json()},
        {"frequency", group.frequency},
        {"tolerance", group.tolerance},
        {"bends", json_name(group.bends, bend_contract_name)},
        {"min_gap", group.min_gap},
        {"strict", group.strict},
        {"properties", properties_json(group.properties)},
    };
}

// A missing key or a value of the wrong type raises the JSON library's exception where at, get or
// get_ref is used, instead of going through the error handler.
std::shared_ptr<PathLengthMatching> PathLengthMatching::from_json(const nlohmann::json& json, ErrorHandler& error) {
    if (!expect_json_type(json, PathLengthMatchingType, error)) return nullptr;
    auto result = make_path_length_matching();
    // get_ref raises a type error for anything but an array. Looping over the value directly would
    // quietly take a null as an empty list.
    for (const auto& net : json.at("nets").get_ref<const nlohmann::json::array_t&>())
        result->nets.push_back(json_int64(net));
    result->target = json_doubles(json.at("target"));
    result->offsets = json_doubles(json.at("offsets"));
    // Unknown names read as the first of each table.
    if (!parse_match_objective(json.at("objective").get<std::string>(), result->objective))
        result->objective = MatchObjective::Length;
    if (!parse_bend_contract(json.at("bends").get<std::string>(), result->bends)) result->bends = BendContract::Free;
    const nlohmann::json& index = json.at("index");
    if (!index.is_null()) {
        result->index = Interpolator::from_json(index, error);
        if (!result->index) return nullptr;
    }
    result->frequency = json_double(json.at("frequency"));
    result->tolerance = json_double(json.at("tolerance"));
    result->min_gap = json_double(json.at("min_gap"));
    // Accepts only a JSON true or false, which is what to_json writes; a number raises a type
    // error.
    result->strict = json.at("strict").get<bool>();
    read_json_properties(json, *result, error);
    return result;
}

}  // namespace lumo

LUMORA_RECORD_FUNCTIONS(PathLengthMatching)
