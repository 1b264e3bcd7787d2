// Stream and JSON records of path profiles (inside path section records).

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/json_numbers.h"
#include "geometry/path_interpolator.h"
#include "storage/lmx_stream.h"

namespace lumo {

namespace {

// Profiles nest only through slices; deeper nesting than this is refused as corrupt data.
constexpr int MAX_NESTING = 64;

// Reads one profile: a kind byte, then the fields of that kind in the order write_lmx puts them. A
// slice holds its whole base profile, which is read by recursion with `depth` counting the slices
// around it.
std::shared_ptr<PathInterpolator> read_interpolator(LmxStream& stream, int depth, ErrorHandler& error) {
    // The declared return type lets each case return the failure directly as a null profile.
    auto truncated = [&]() -> std::shared_ptr<PathInterpolator> {
        error.set_error("Unable to read PathInterpolator record: truncated or corrupt stream.");
        return nullptr;
    };
    const uint8_t kind = stream.read_byte();
    // Checked before the switch, so a stream that ends here is reported as truncated and not as an
    // unexpected type.
    if (!stream.input_ok()) return truncated();
    switch (kind) {
        case ConstantInterpolatorKind: {
            const double value = stream.read_double();
            if (!stream.input_ok()) return truncated();
            return std::make_shared<ConstantPathInterpolator>(value);
        }
        case LinearInterpolatorKind:
        case SmoothInterpolatorKind: {
            const double from = stream.read_double();
            const double to = stream.read_double();
            if (!stream.input_ok()) return truncated();
            // Both kinds store the same two values; only the kind byte tells them apart.
            if (kind == LinearInterpolatorKind) return std::make_shared<LinearPathInterpolator>(from, to);
            return std::make_shared<SmoothPathInterpolator>(from, to);
        }
        case ParametricInterpolatorKind: {
            Expression expression;
            if (!expression.read_lmx_data(stream)) return truncated();
            const double scaling = stream.read_double();
            const double offset = stream.read_double();
            if (!stream.input_ok()) return truncated();
            return std::make_shared<ParametricPathInterpolator>(expression, scaling, offset);
        }
        case SliceInterpolatorKind: {
            // The depth starts at 0, so 64 slices inside one another (depths 0 to 63) can be read,
            // and the innermost base at depth 64 may still be any other kind. A further slice at
            // depth 64 leaves the switch and gets the error below.
            if (depth >= MAX_NESTING) break;
            std::shared_ptr<PathInterpolator> base = read_interpolator(stream, depth + 1, error);
            // The recursive call has already reported its own error, so none is added here.
            if (!base || !error.ok()) return nullptr;
            // The limits follow the complete base profile in the stream and can be read only after
            // it.
            const double start = stream.read_double();
            const double end = stream.read_double();
            if (!stream.input_ok()) return truncated();
            return std::make_shared<SlicePathInterpolator>(*base, start, end);
        }
        default:
            break;
    }
    // Reached by unknown kinds and by slices nested too deeply.
    error.set_error("Unexpected PathInterpolator type: invalid or corrupted file.");
    return nullptr;
}

// JSON counterpart of read_interpolator, choosing by the "variant" name. Missing members and wrong
// types are left to the JSON library, which throws; only the variant and the parametric expression
// are checked here.
std::shared_ptr<PathInterpolator> interpolator_from_json(const nlohmann::json& json, int depth, ErrorHandler& error) {
    const std::string variant = json.at("variant").get<std::string>();
    if (variant == "constant") return std::make_shared<ConstantPathInterpolator>(json_double(json.at("value")));
    if (variant == "linear" || variant == "smooth") {
        const nlohmann::json& values = json.at("values");
        const double from = json_double(values.at(0));
        const double to = json_double(values.at(1));
        if (variant == "linear") return std::make_shared<LinearPathInterpolator>(from, to);
        return std::make_shared<SmoothPathInterpolator>(from, to);
    }
    if (variant == "parametric") {
        const double offset = json_double(json.at("offset"));
        const double scaling = json_double(json.at("scaling"));
        std::shared_ptr<Expression> expression = Expression::data_from_json(json.at("expression"));
        auto result = std::make_shared<ParametricPathInterpolator>(*expression, scaling, offset);
        // Validity is asked of the finished profile, since it depends on the expression's
        // variables and its number of results. An unsuitable one is dropped with an error.
        if (!result->valid()) {
            error.set_error(
                "Parametric interpolators must have a single independent variable and must contain at least 2 "
                "expressions [..., value, gradient]");
            return nullptr;
        }
        return result;
    }
    // The depth limit is part of the condition, so a slice nested too deeply falls through to the
    // final error, which then names "slice" as the invalid type.
    if (variant == "slice" && depth < MAX_NESTING) {
        std::shared_ptr<PathInterpolator> base = interpolator_from_json(json.at("base"), depth + 1, error);
        if (!base) return nullptr;
        const nlohmann::json& limits = json.at("limits");
        const double start = json_double(limits.at(0));
        const double end = json_double(limits.at(1));
        return std::make_shared<SlicePathInterpolator>(*base, start, end);
    }
    error.set_error("Invalid interpolator type: " + variant);
    return nullptr;
}

}  // namespace

// Writes the kind byte and then the bare fields, with no length, so the reader depends on exactly
// this order. A linear profile takes 1 + 8 + 8 = 17 bytes. A slice of a constant takes 1 for its
// kind, 9 for the base and 16 for the limits, 26 in all.
void PathInterpolator::write_lmx(LmxStream& stream, std::string& buffer, const PathInterpolator& interpolator) {
    write_byte(buffer, uint8_t(interpolator.kind));
    switch (interpolator.kind) {
        case ConstantInterpolatorKind:
            write_double(buffer, static_cast<const ConstantPathInterpolator&>(interpolator).value);
            break;
        case LinearInterpolatorKind:
        case SmoothInterpolatorKind: {
            // Linear and smooth profiles share this base class, so one cast serves both kinds.
            const auto& transition = static_cast<const TransitionPathInterpolator&>(interpolator);
            write_double(buffer, transition.from_value);
            write_double(buffer, transition.to_value);
            break;
        }
        case ParametricInterpolatorKind: {
            const auto& parametric = static_cast<const ParametricPathInterpolator&>(interpolator);
            parametric.expression().write_lmx_data(buffer);
            write_double(buffer, parametric.scaling());
            write_double(buffer, parametric.offset_value());
            break;
        }
        case SliceInterpolatorKind: {
            const auto& slice = static_cast<const SlicePathInterpolator&>(interpolator);
            // The base is written in full, kind byte included, ahead of the limits, as the
            // recursive reader expects.
            write_lmx(stream, buffer, slice.base());
            write_double(buffer, slice.start());
            write_double(buffer, slice.end());
            break;
        }
    }
}

std::shared_ptr<PathInterpolator> PathInterpolator::read_lmx(LmxStream& stream, ErrorHandler& error) {
    return read_interpolator(stream, 0, error);
}

// Builds the form that interpolator_from_json reads, with the variant names matching on both
// sides. A kind outside the four groups gives JSON null.
nlohmann::json PathInterpolator::to_json(const PathInterpolator& interpolator) {
    switch (interpolator.kind) {
        case ConstantInterpolatorKind:
            return {{"variant", "constant"},
                {"value", static_cast<const ConstantPathInterpolator&>(interpolator).value}};
        case LinearInterpolatorKind:
        case SmoothInterpolatorKind: {
            const auto& transition = static_cast<const TransitionPathInterpolator&>(interpolator);
            return {{"variant", interpolator.kind == LinearInterpolatorKind ? "linear" : "smooth"},
                    {"values", {transition.from_value, transition.to_value}}};
        }
        case ParametricInterpolatorKind: {
            const auto& parametric = static_cast<const ParametricPathInterpolator&>(interpolator);
            nlohmann::json expression = nlohmann::json::object();
            parametric.expression().data_to_json(expression);
            return {{"variant", "parametric"},
                    {"expression", std::move(expression)},
                    {"scaling", parametric.scaling()},
                    {"offset", parametric.offset_value()}};
        }
        case SliceInterpolatorKind: {
            const auto& slice = static_cast<const SlicePathInterpolator&>(interpolator);
            // The base is nested as a complete record. A constant 2 sliced from 0 to 0.5 has
            // "base" {"variant": "constant", "value": 2.0} and "limits" [0.0, 0.5].
            return {{"variant", "slice"}, {"base", to_json(slice.base())}, {"limits", {slice.start(), slice.end()}}};
        }
    }
    return nullptr;
}

// Starts at depth 0, as the stream reader does, so the same nesting limit holds for both forms.
std::shared_ptr<PathInterpolator> PathInterpolator::from_json(const nlohmann::json& json, ErrorHandler& error) {
    return interpolator_from_json(json, 0, error);
}

}  // namespace lumo
