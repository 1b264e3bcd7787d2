// Stream and JSON records of references.

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/json_numbers.h"
#include "base/properties.h"
#include "base/script_hooks.h"
#include "design/component.h"
#include "design/reference.h"
#include "design/update_kwargs.h"
#include "storage/script_errors.h"
#include "storage/json_records.h"
#include "storage/lmx_stream.h"
#include "storage/record_functions.h"
#include "storage/record_helpers.h"
#include "storage/store.h"

namespace lumo {

namespace {

// Bits of the flag byte that follows the type tag. The writer sets the optional ones where a field
// differs from its default, and the reader takes a field from the stream just where its bit is
// set, so both sides must test them in one order. A reference with origin (5, 0), rotation 90 and
// scaling 1 gives 0x01 | 0x02 = 0x03, followed later by one point and one double. X_REFLECTION
// carries its value in the bit itself and has no data after it.
constexpr uint8_t HAS_ORIGIN = 0x01;
constexpr uint8_t HAS_ROTATION = 0x02;
constexpr uint8_t HAS_SCALING = 0x04;
constexpr uint8_t X_REFLECTION = 0x08;
constexpr uint8_t HAS_REPETITION = 0x10;
constexpr uint8_t HAS_UPDATE_KWARGS = 0x20;

// Shared by the stream and JSON forms, so a kwargs failure reads the same in both.
const char* const WRITE_KWARGS_ERROR = "Error serializing reference update kwargs.";
const char* const READ_KWARGS_ERROR = "Error parsing reference's update kwargs.";

}  // namespace

// Appends the tag, the flag byte, the component and then the optional fields; read_lmx takes them
// back in exactly this order. Failures go to `error` while bytes may already be in the buffer, so
// a caller has to look at `error` before using it.
void Reference::write_lmx(LmxStream& stream, std::string& buffer, const std::shared_ptr<Reference>& reference,
                          ErrorHandler& error) {
    const Reference& r = *reference;
    stream.write_type_tag(buffer, *reference, 0, error);
    uint8_t flags = 0;
    if (r.origin != IntPoint{0, 0}) flags |= HAS_ORIGIN;
    // A NaN compares unequal and so is written, while -0.0 equals 0.0, is left out and comes back
    // as 0.0.
    if (!(r.rotation == 0.0)) flags |= HAS_ROTATION;
    if (!(r.scaling == 1.0)) flags |= HAS_SCALING;
    if (r.x_reflection) flags |= X_REFLECTION;
    // The spacing does not count here: with a count of 1 the columns, rows and spacing are all
    // left out, and the reader keeps those of a newly made Reference.
    if (r.repetition.count() != 1) flags |= HAS_REPETITION;
    if (r.update_kwargs) flags |= HAS_UPDATE_KWARGS;
    write_byte(buffer, flags);
    // The component has no flag because a reference cannot be read without one. What goes into the
    // buffer is the number write_object returns, which the reader uses as the offset of the
    // component's record.
    write_varint64(buffer, stream.write_object(r.component, false, error));
    if (flags & HAS_ORIGIN) write_point(buffer, r.origin);
    if (flags & HAS_ROTATION) write_double(buffer, r.rotation);
    if (flags & HAS_SCALING) write_double(buffer, r.scaling);
    if (flags & HAS_REPETITION) {
        write_varint32(buffer, r.repetition.columns);
        write_varint32(buffer, r.repetition.rows);
        write_point(buffer, r.repetition.spacing);
    }
    if ((flags & HAS_UPDATE_KWARGS) && !r.update_kwargs->write_lmx(buffer, stream, error))
        error.set_error(WRITE_KWARGS_ERROR);
}

std::shared_ptr<Reference> Reference::read_lmx(LmxStream& stream, ErrorHandler& error) {
    std::shared_ptr<Properties> properties;
    if (!stream.read_type_tag(ReferenceType, 0, properties, error)) return nullptr;
    const uint8_t flags = stream.read_byte();
    const uint64_t component_offset = stream.read_varint64();
    // Checked before the offset is used, so a number from a stream that ran out is not followed.
    if (!stream.input_ok()) {
        error.set_error("Unable to read Reference record: truncated or corrupt stream.");
        return nullptr;
    }
    auto component = stream.read_object<Component>(component_offset, true, "Component", error);
    if (!component) return nullptr;
    // Starts from the defaults the writer leaves out, so a clear flag needs no further work below.
    auto reference = std::make_shared<Reference>(std::move(component), IntPoint{0, 0}, 0.0, 1.0, false);
    if (flags & HAS_ORIGIN) reference->origin = stream.read_point();
    if (flags & HAS_ROTATION) reference->rotation = stream.read_double();
    if (flags & HAS_SCALING) reference->scaling = stream.read_double();
    reference->x_reflection = (flags & X_REFLECTION) != 0;
    if (flags & HAS_REPETITION) {
        reference->repetition.columns = stream.read_varint32();
        reference->repetition.rows = stream.read_varint32();
        reference->repetition.spacing = stream.read_point();
    }
    // The reads above do not report a failure one by one; this single test covers them before the
    // hook is given the stream.
    if (!stream.input_ok()) {
        error.set_error("Unable to read Reference record: truncated or corrupt stream.");
        return nullptr;
    }
    if (flags & HAS_UPDATE_KWARGS) {
        // Without a hook the kwargs stay null and the whole record is refused, rather than giving
        // a reference that has silently lost them.
        if (script_hooks().update_kwargs) reference->update_kwargs = script_hooks().update_kwargs->read_lmx(stream, error);
        if (!reference->update_kwargs) {
            override_script_error(error, READ_KWARGS_ERROR);
            return nullptr;
        }
    }
    reference->properties = std::move(properties);
    return reference;
}

// Unlike the stream form, the fields are written whether or not they hold their defaults, and
// from_json expects each of their keys.
nlohmann::json Reference::to_json(Store& store, const std::shared_ptr<Reference>& reference, ErrorHandler& error) {
    const Reference& r = *reference;
    // Stays JSON null when the reference has no kwargs, which from_json takes as "none".
    nlohmann::json update_kwargs;
    if (r.update_kwargs && !r.update_kwargs->to_json(update_kwargs, &store, error)) {
        error.set_error(WRITE_KWARGS_ERROR);
        return nullptr;
    }
    nlohmann::json origin, spacing;
    point_to_json(origin, r.origin);
    point_to_json(spacing, r.repetition.spacing);
    // The component is put into the store as a record of its own and appears here just as its
    // identifier text.
    return {
        {"type", static_cast<int>(ReferenceType)},
        {"type_version", "0.0"},
        {"component", store.put(r.component, error)},
        {"origin", std::move(origin)},
        {"rotation", r.rotation},
        {"scaling", r.scaling},
        {"x_reflection", r.x_reflection ? 1 : 0},
        {"columns", r.repetition.columns},
        {"rows", r.repetition.rows},
        {"spacing", std::move(spacing)},
        {"update_kwargs", std::move(update_kwargs)},
        {"properties", properties_json(r.properties)},
    };
}

// A missing key or a value of the wrong kind throws instead of returning null; on the way through
// Store::get_object the exception becomes an error message.
std::shared_ptr<Reference> Reference::from_json(Store& store, const nlohmann::json& json, ErrorHandler& error) {
    if (!expect_json_type(json, ReferenceType, error)) return nullptr;
    const nlohmann::json& spacing = json.at("spacing");
    Repetition repetition;
    repetition.spacing = {json_int64(spacing.at(0)), json_int64(spacing.at(1))};
    repetition.rows = json_uint32(json.at("rows"));
    repetition.columns = json_uint32(json.at("columns"));
    const bool x_reflection = bool_from_json(json.at("x_reflection"));
    const double scaling = json_double(json.at("scaling"));
    const double rotation = json_double(json.at("rotation"));
    const nlohmann::json& origin = json.at("origin");
    const IntPoint origin_point{json_int64(origin.at(0)), json_int64(origin.at(1))};
    const std::string identifier = json.at("component").get<std::string>();
    // Builds the component first if the store has not done so yet. Null comes back for a missing
    // identifier, a failed record, an object of another kind or a reference cycle, and the
    // reference is then given up too.
    auto component = store.get<Component>(identifier, error);
    if (!component) return nullptr;
    auto reference =
        std::make_shared<Reference>(std::move(component), origin_point, rotation, scaling, x_reflection, repetition);
    const nlohmann::json& update_kwargs = json.at("update_kwargs");
    if (!update_kwargs.is_null()) {
        if (script_hooks().update_kwargs)
            reference->update_kwargs = script_hooks().update_kwargs->from_json(update_kwargs, &store, error);
        if (!reference->update_kwargs) {
            override_script_error(error, READ_KWARGS_ERROR);
            return nullptr;
        }
    }
    read_json_properties(json, *reference, error);
    return reference;
}

}  // namespace lumo

LUMORA_RECORD_FUNCTIONS(Reference)
