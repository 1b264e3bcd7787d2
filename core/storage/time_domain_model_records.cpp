// Stream and JSON records of time-domain models: the matrix, the time step and the saved state (port states
// and delay lines), from which the readers discretise the matrix again and continue where the model stopped.

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/json_numbers.h"
#include "base/properties.h"
#include "fitting/pole_residue_matrix.h"
#include "storage/json_records.h"
#include "storage/lmx_stream.h"
#include "storage/record_functions.h"
#include "timedomain/time_domain_model.h"

namespace lumo {

namespace {

using Complex = TimeDomainModel::Complex;

// Goes into the tag that write_lmx writes and is handed to read_type_tag on reading. The fields
// after the tag have no names, so their order and widths must stay the same in both functions.
constexpr uint8_t TIME_DOMAIN_MODEL_VERSION = 0;

const char* const TRUNCATED = "Unable to read TimeDomainModel record: truncated or corrupt stream.";

// A count, then the real and imaginary part of each value, which is the 16 bytes per value that
// read_values reckons with.
void write_values(std::string& buffer, const std::vector<Complex>& values) {
    write_varint64(buffer, values.size());
    for (const Complex& z : values) {
        write_double(buffer, z.real());
        write_double(buffer, z.imag());
    }
}

bool read_values(LmxStream& stream, std::vector<Complex>& values) {
    const uint64_t count = stream.read_varint64();
    // The count is checked against the bytes left before resize can allocate for it. With 100
    // bytes left at most 100 / 16 = 6 values fit, so a count of 7 is refused. Dividing the
    // remainder, and not multiplying the count, keeps a huge count from overflowing.
    if (!stream.input_ok() || count > stream.input->remaining() / 16) return false;
    values.resize(count);
    for (Complex& z : values) {
        const double re = stream.read_double();
        z = {re, stream.read_double()};
    }
    return stream.input_ok();
}

// Complex numbers have no JSON form, so 1-2i becomes the pair [1.0, -2.0].
nlohmann::json values_json(const std::vector<Complex>& values) {
    nlohmann::json result = nlohmann::json::array();
    for (const Complex& z : values) result.push_back({z.real(), z.imag()});
    return result;
}

// Throws if the value is not an array or a pair has fewer than two entries.
std::vector<Complex> json_values(const nlohmann::json& pairs) {
    std::vector<Complex> values;
    for (const auto& pair : pairs.get_ref<const nlohmann::json::array_t&>())
        values.emplace_back(json_double(pair.at(0)), json_double(pair.at(1)));
    return values;
}

}  // namespace

void TimeDomainModel::write_lmx(LmxStream& stream, std::string& buffer, const std::shared_ptr<TimeDomainModel>& model,
                                ErrorHandler& error) {
    stream.write_type_tag(buffer, *model, TIME_DOMAIN_MODEL_VERSION, error);
    write_varint64(buffer, stream.write_object(model->pole_residue_matrix, false, error));
    write_double(buffer, model->time_step);
    // Taken once into a local, so that the count and the entries written after it come from the
    // same map.
    const ModelStateMap state = model->state();
    write_varint64(buffer, state.size());
    for (const auto& [key, values] : state) {
        write_string(buffer, key);
        write_values(buffer, values);
    }
    // Output entries are keyed by two names, so each takes one string more than a state entry; the
    // reader's size limits differ for that reason.
    const ModelOutputMap output = model->output();
    write_varint64(buffer, output.size());
    for (const auto& [key, values] : output) {
        write_string(buffer, key.first);
        write_string(buffer, key.second);
        write_values(buffer, values);
    }
}

std::shared_ptr<TimeDomainModel> TimeDomainModel::read_lmx(LmxStream& stream, ErrorHandler& error) {
    std::shared_ptr<Properties> properties;
    if (!stream.read_type_tag(TimeDomainModelType, TIME_DOMAIN_MODEL_VERSION, properties, error)) return nullptr;
    const uint64_t offset = stream.read_varint64();
    if (!stream.input_ok()) {
        error.set_error(TRUNCATED);
        return nullptr;
    }
    auto matrix = stream.read_object<PoleResidueMatrix>(offset, true, "PoleResidueMatrix", error);
    if (!matrix) {
        // An error already reported by read_object is more precise and is kept; the general
        // message only fills in when there is none.
        if (error.ok()) error.set_error(TRUNCATED);
        return nullptr;
    }
    const double time_step = stream.read_double();
    ModelStateMap state;
    ModelOutputMap output;
    // Every entry takes at least a name length and a value count.
    uint64_t count = stream.read_varint64();
    // An empty name and an empty list still take one byte each. With 10 bytes left at most 5
    // entries can follow, so a count of 6 is refused at once. This test also covers the time step
    // read just before.
    bool ok = stream.input_ok() && count <= stream.input->remaining() / 2;
    // Once ok is false, this loop, the next count and the next loop are all passed over, so every
    // failure ends at the single report below.
    for (uint64_t i = 0; ok && i < count; i++) {
        std::string key = stream.read_string();
        // The stream is tested before the key is used, so a broken name adds no entry. A repeated
        // key overwrites the earlier values.
        ok = stream.input_ok() && read_values(stream, state[std::move(key)]);
    }
    if (ok) {
        count = stream.read_varint64();
        // Divided by 3 here: two names and a value count, at least one byte each.
        ok = stream.input_ok() && count <= stream.input->remaining() / 3;
    }
    for (uint64_t i = 0; ok && i < count; i++) {
        ElementKey key;
        key.first = stream.read_string();
        key.second = stream.read_string();
        ok = stream.input_ok() && read_values(stream, output[std::move(key)]);
    }
    if (!ok) {
        error.set_error(TRUNCATED);
        return nullptr;
    }
    // Only now, with matrix, time step and saved state all at hand, can the model be created. If
    // create gives null, that is returned as it is, and the properties are attached only to a real
    // model.
    auto model = TimeDomainModel::create(std::move(matrix), time_step, state, output, error);
    if (model) model->properties = std::move(properties);
    return model;
}

nlohmann::json TimeDomainModel::to_json(const std::shared_ptr<TimeDomainModel>& model, ErrorHandler& error) {
    nlohmann::json state = nlohmann::json::array();
    // Pairs and not an object, here and for the output, whose keys are two names and could not
    // serve as JSON keys: [[first, second], values].
    for (const auto& [key, values] : model->state()) state.push_back({key, values_json(values)});
    nlohmann::json output = nlohmann::json::array();
    for (const auto& [key, values] : model->output())
        output.push_back({{key.first, key.second}, values_json(values)});
    return {
        {"type", static_cast<int>(TimeDomainModelType)},
        {"type_version", "0.0"},
        {"pole_residue_matrix", PoleResidueMatrix::to_json(model->pole_residue_matrix, error)},
        {"state", std::move(state)},
        {"output", std::move(output)},
        {"time_step", model->time_step},
        {"properties", properties_json(model->properties)},
    };
}

std::shared_ptr<TimeDomainModel> TimeDomainModel::from_json(const nlohmann::json& json, const GeometryContext& context,
                                                            ErrorHandler& error) {
    if (!expect_json_type(json, TimeDomainModelType, error)) return nullptr;
    auto matrix = PoleResidueMatrix::from_json(json.at("pole_residue_matrix"), context, error);
    if (!matrix) return nullptr;
    ModelStateMap state;
    // Assignment lets the last entry of a repeated key win, as in the stream reader; the output
    // entries below follow the same rule.
    for (const auto& entry : json.at("state").get_ref<const nlohmann::json::array_t&>())
        state[entry.at(0).get<std::string>()] = json_values(entry.at(1));
    ModelOutputMap output;
    for (const auto& entry : json.at("output").get_ref<const nlohmann::json::array_t&>()) {
        const nlohmann::json& key = entry.at(0);
        output[{key.at(0).get<std::string>(), key.at(1).get<std::string>()}] = json_values(entry.at(1));
    }
    const double time_step = json_double(json.at("time_step"));
    auto model = TimeDomainModel::create(std::move(matrix), time_step, state, output, error);
    // The properties need an existing object to be read into, so they come after create and are
    // skipped if it failed.
    if (model) read_json_properties(json, *model, error);
    return model;
}

}  // namespace lumo

LUMORA_RECORD_FUNCTIONS(TimeDomainModel)
