// Stream and JSON records of constructive solids. Members are written as their own records (stream) or
// embedded whole (JSON).

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/properties.h"
#include "solid/constructive_solid.h"
#include "storage/json_records.h"
#include "storage/lmx_stream.h"
#include "storage/record_functions.h"

namespace lumo {

namespace {

constexpr const char* TRUNCATED = "Unable to read ConstructiveSolid record: truncated or corrupt stream.";

// Levels of constructive solids being written on this thread: a member's record is written inside its
// owner's, through the stream's per-object bookkeeping, which takes no depth.
thread_local unsigned write_depth = 0;

}  // namespace

// Writes type tag, medium offset, the two operand sets and the operation byte, in the order
// read_lmx expects. There is no return value, so a caller learns of a failure only from the error.
void ConstructiveSolid::write_lmx(LmxStream& stream, std::string& buffer,
                                  const std::shared_ptr<ConstructiveSolid>& solid, ErrorHandler& error) {
    // A member that is itself a constructive solid comes back into this function through
    // write_structure3d_object, and the shared counter is what lets the guard see that nesting. It
    // is tested before anything is written, so a refused solid adds nothing to the buffer.
    NestingGuard guard(write_depth);
    if (guard.too_deep()) {
        error.set_error(SOLID_TOO_DEEP);
        return;
    }
    // read_lmx refuses a record whose medium doesn't resolve, so a solid without one is rejected
    // before its tag is written.
    if (!solid->medium) {
        error.set_error("Missing base model.");
        return;
    }
    stream.write_type_tag(buffer, *solid, 0, error);
    write_varint64(buffer, stream.write_object(solid->medium, false, error));
    // Each set is a count followed by its members' offsets, operand1 before operand2. With two
    // members and one member the values are 2, a, b, 1, c. Only the position tells the operands
    // apart, so the order must not change.
    for (const Structure3DSet* set : {&solid->operand1, &solid->operand2}) {
        write_varint64(buffer, set->size());
        for (const auto& member : *set) write_varint64(buffer, write_structure3d_object(stream, member, error));
    }
    write_byte(buffer, uint8_t(static_cast<uint32_t>(solid->operation)));
}

std::shared_ptr<ConstructiveSolid> ConstructiveSolid::read_lmx(LmxStream& stream, ErrorHandler& error) {
    // Kept aside because the type tag comes first in the record, while the solid can be
    // constructed only after its sets, operation and medium are known.
    std::shared_ptr<Properties> properties;
    if (!stream.read_type_tag(ConstructiveSolidType, 0, properties, error)) return nullptr;
    const uint64_t medium_offset = stream.read_varint64();
    if (!stream.input_ok()) {
        error.set_error(TRUNCATED);
        return nullptr;
    }
    auto medium = stream.read_object<Medium>(medium_offset, true, "Medium", error);
    if (!medium) return nullptr;
    Structure3DSet sets[2];
    for (Structure3DSet& set : sets) {
        // Every member reference takes at least one byte.
        const uint64_t count = stream.read_varint64();
        // The count is compared with the bytes left after it, so an impossible one fails at once:
        // a count of 1000 with 12 bytes remaining is refused without entering the loop. A count
        // that passes may still run out of input, which the check on each offset catches.
        if (!stream.input_ok() || count > stream.input->remaining()) {
            error.set_error(TRUNCATED);
            return nullptr;
        }
        for (uint64_t i = 0; i < count; i++) {
            const uint64_t offset = stream.read_varint64();
            if (!stream.input_ok()) {
                error.set_error(TRUNCATED);
                return nullptr;
            }
            auto member = stream.read_object<Structure3D>(offset, true, "Structure3D", error);
            if (!member) return nullptr;
            set.insert(member);
        }
    }
    const uint8_t operation = stream.read_byte();
    if (!stream.input_ok()) {
        error.set_error(TRUNCATED);
        return nullptr;
    }
    auto solid = std::make_shared<ConstructiveSolid>(std::move(sets[0]), std::move(sets[1]),
                                                     static_cast<SolidOperation>(operation), std::move(medium));
    // Attached last, as the constructor doesn't take them; without this line the properties read
    // with the tag would be lost.
    solid->properties = std::move(properties);
    return solid;
}

// The depth is a reference passed on to structure3d_to_json, so nested solids count against the
// same limit as the outermost one. Refusals return JSON null with the error set.
nlohmann::json ConstructiveSolid::to_json(const std::shared_ptr<ConstructiveSolid>& solid, unsigned& depth,
                                          ErrorHandler& error) {
    NestingGuard guard(depth);
    if (guard.too_deep()) {
        error.set_error(SOLID_TOO_DEEP);
        return nullptr;
    }
    if (!solid->medium) {
        error.set_error("Missing base model.");
        return nullptr;
    }
    nlohmann::json operands = nlohmann::json::array();
    for (const Structure3DSet* set : {&solid->operand1, &solid->operand2}) {
        nlohmann::json members = nlohmann::json::array();
        // A member that fails to convert doesn't end the loop. Its failure is visible only in the
        // error, so the caller must check that before using the result.
        for (const auto& member : *set) members.push_back(structure3d_to_json(member, depth, error));
        operands.push_back(std::move(members));
    }
    const char code = operation_char(solid->operation);
    return {
        {"type", static_cast<int>(ConstructiveSolidType)},
        {"type_version", "0.0"},
        {"operands", std::move(operands)},
        {"operation", std::string(1, code ? code : '+')},
        {"medium", Medium::to_json_record(solid->medium, error)},
        {"properties", properties_json(solid->properties)},
    };
}

// Entry point for an outermost solid. Code that converts a member should pass its own depth to the
// other overload, since this one starts again from zero and would defeat the limit.
nlohmann::json ConstructiveSolid::to_json(const std::shared_ptr<ConstructiveSolid>& solid, ErrorHandler& error) {
    unsigned depth = 0;
    return to_json(solid, depth, error);
}

// Uses at() for the required keys, so a missing "operands", "medium" or "operation" throws a JSON
// library exception. Nothing here catches it, and callers have to be ready for that as well as for
// a null result.
std::shared_ptr<ConstructiveSolid> ConstructiveSolid::from_json(const nlohmann::json& json,
                                                                const GeometryContext& context, unsigned& depth,
                                                                ErrorHandler& error) {
    NestingGuard guard(depth);
    if (guard.too_deep()) {
        error.set_error(SOLID_TOO_DEEP);
        return nullptr;
    }
    if (!expect_json_type(json, ConstructiveSolidType, error)) return nullptr;
    const nlohmann::json& operands = json.at("operands");
    Structure3DSet sets[2];
    // Exactly two operands are taken. A shorter array throws from at(), and elements past the
    // second are ignored.
    for (std::size_t i = 0; i < 2; i++) {
        // An array gives its elements, an object its values, null nothing, any other value itself.
        const nlohmann::json& element = operands.at(i);
        // Returns false when a member can't be read, and both uses below then abandon the whole
        // solid. The captured depth carries the nesting count into members that are solids
        // themselves.
        auto read = [&](const nlohmann::json& item) {
            auto member = structure3d_from_json(item, context, depth, error);
            if (!member) return false;
            sets[i].insert(member);
            return true;
        };
        if (element.is_array() || element.is_object()) {
            for (const auto& item : element)
                if (!read(item)) return nullptr;
        } else if (!element.is_null() && !read(element)) {
            return nullptr;
        }
    }
    auto medium = Medium::from_json_record(json.at("medium"), error);
    if (!medium) return nullptr;
    // Union stands whenever the stored value isn't a string. The result of parsing isn't examined,
    // so a string that can't be parsed does not by itself make the read fail.
    SolidOperation operation = SolidOperation::Union;
    const nlohmann::json& operation_value = json.at("operation");
    if (operation_value.is_string()) parse_solid_operation(operation_value.get<std::string>(), operation);
    auto solid = std::make_shared<ConstructiveSolid>(std::move(sets[0]), std::move(sets[1]), operation, std::move(medium));
    // Needs the finished solid, since it stores the properties on it.
    read_json_properties(json, *solid, error);
    return solid;
}

std::shared_ptr<ConstructiveSolid> ConstructiveSolid::from_json(const nlohmann::json& json,
                                                                const GeometryContext& context, ErrorHandler& error) {
    // As with writing, this starts the count for an outermost solid; members go through the
    // overload that takes the depth.
    unsigned depth = 0;
    return from_json(json, context, depth, error);
}

}  // namespace lumo

LUMORA_RECORD_FUNCTIONS(ConstructiveSolid)
