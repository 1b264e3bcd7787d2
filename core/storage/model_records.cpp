// Stream and JSON records of models: the common part here, the class part through the model's slots.

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/json_numbers.h"
#include "base/properties.h"
#include "base/script_hooks.h"
#include "circuit/lumped_model.h"
#include "design/model.h"
#include "design/time_stepper.h"
#include "storage/json_records.h"
#include "storage/lmx_stream.h"
#include "storage/record_functions.h"

namespace lumo {

namespace {

// Version 1 added the lumped flag and the port map.
constexpr uint8_t MODEL_VERSION = 1;

const char* const TRUNCATED = "Unable to read Model record: truncated or corrupt stream.";

// Dividing the remaining bytes by 19 (3 + 2 * 8) bounds the count without a multiplication that
// could overflow: 38 remaining bytes allow at most 2 entries. A corrupt count is thus refused
// before the loop starts.
bool read_port_map(LmxStream& stream, std::map<std::string, PortMapEntry>& port_map) {
    const uint64_t count = stream.read_varint64();
    // An entry takes at least three name lengths and two doubles.
    if (!stream.input_ok() || count > stream.input->remaining() / 19) return false;
    for (uint64_t i = 0; i < count; i++) {
        std::string name = stream.read_string();
        PortMapEntry entry;
        entry.signal_terminal = stream.read_string();
        entry.reference_terminal = stream.read_string();
        // Read in its own statement to keep the writer's order, real part before imaginary part.
        const double re = stream.read_double();
        entry.impedance = {re, stream.read_double()};
        // Checked before the entry is stored, so a cut-off entry never enters the map. A repeated
        // name replaces the earlier entry.
        if (!stream.input_ok()) return false;
        port_map[std::move(name)] = std::move(entry);
    }
    return true;
}

}  // namespace

// The order is the format: type tag, time stepper offset, lumped flag, port map when the flag is
// 1, then the class data. read_lmx consumes the parts in the same order, so a change here needs
// the same change there and a new MODEL_VERSION.
void Model::write_lmx(LmxStream& stream, std::string& buffer, const std::shared_ptr<Model>& model,
                      ErrorHandler& error) {
    stream.write_type_tag(buffer, *model, MODEL_VERSION, error);
    write_varint64(buffer, stream.write_object(model->time_stepper, false, error));
    const auto* lumped = dynamic_cast<const LumpedModel*>(model.get());
    write_byte(buffer, lumped ? 1 : 0);
    if (lumped) {
        write_varint64(buffer, lumped->port_map.size());
        for (const auto& [name, entry] : lumped->port_map) {
            write_string(buffer, name);
            write_string(buffer, entry.signal_terminal);
            write_string(buffer, entry.reference_terminal);
            write_double(buffer, entry.impedance.real());
            write_double(buffer, entry.impedance.imag());
        }
    }
    // The general message is set only when the class part reported nothing more specific itself.
    if (!model->write_class_data(buffer, stream, error) && error.ok())
        error.set_error("Error in Model serialization.");
}

std::shared_ptr<Model> Model::read_lmx(LmxStream& stream, ErrorHandler& error) {
    std::shared_ptr<Properties> properties;
    if (!stream.read_type_tag(ModelType, MODEL_VERSION, properties, error)) return nullptr;
    const uint64_t stepper_offset = stream.read_varint64();
    if (!stream.input_ok()) {
        error.set_error(TRUNCATED);
        return nullptr;
    }
    std::shared_ptr<TimeStepper> stepper = stream.read_object<TimeStepper>(stepper_offset, false, "TimeStepper", error);
    // The error is tested rather than the pointer, because a model may have no time stepper: null
    // without an error is accepted.
    if (!error.ok()) return nullptr;
    bool is_lumped = false;
    std::map<std::string, PortMapEntry> port_map;
    // Version 0 records have neither flag nor port map, so their class data starts right here.
    // Reading a flag from them would swallow the first byte of that data.
    if (stream.type_versions[ModelType] >= 1) {
        is_lumped = stream.read_byte() != 0;
        if (!stream.input_ok() || (is_lumped && !read_port_map(stream, port_map))) {
            error.set_error(TRUNCATED);
            return nullptr;
        }
    }
    // The hook reads on from the current stream position, so everything before the class data must
    // have been consumed by now.
    std::shared_ptr<Model> model = script_hooks().model ? script_hooks().model->read_class_data(stream, error) : nullptr;
    // The stream is checked even when a model came back, since the hook may return one after the
    // input ran out.
    if (!model || !stream.input_ok()) {
        if (error.ok()) error.set_error(stream.input_ok() ? "Error in Model deserialization." : TRUNCATED);
        return nullptr;
    }
    model->time_stepper = std::move(stepper);
    model->properties = std::move(properties);
    // The port map precedes the class data in the stream, so it was collected before the object
    // existed. It can be moved in only once the object proves to be a LumpedModel.
    if (is_lumped) {
        auto* lumped = dynamic_cast<LumpedModel*>(model.get());
        if (!lumped) {
            error.set_error("Invalid LMX stream: model is marked as lumped, but deserialized object is not a LumpedModel.");
            return nullptr;
        }
        lumped->port_map = std::move(port_map);
    }
    return model;
}

nlohmann::json Model::to_json(Store* store, const std::shared_ptr<Model>& model, ErrorHandler& error) {
    nlohmann::json json = nlohmann::json::object();
    // The class part fills the object first and the common keys are assigned afterwards, so a
    // class key such as "type" or "properties" cannot displace the common one.
    if (!model->class_data_to_json(json, store, error)) {
        error.set_error("Error in Model serialization.");
        return nullptr;
    }
    json["type"] = static_cast<int>(ModelType);
    json["type_version"] = "0.0";
    json["time_stepper"] = model->time_stepper ? TimeStepper::to_json(store, model->time_stepper, error) : nlohmann::json();
    json["properties"] = properties_json(model->properties);
    const auto* lumped = dynamic_cast<const LumpedModel*>(model.get());
    json["base_class"] = lumped ? "LumpedModel" : "Model";
    if (lumped) {
        nlohmann::json port_map = nlohmann::json::object();
        for (const auto& [name, entry] : lumped->port_map) {
            // A ground reference is stored as null instead of by name, and from_json turns null
            // back into ground_terminal_name(). The impedance is a pair of real and imaginary
            // part: 50 ohm without reactance becomes [50.0, 0.0].
            port_map[name] = {
                {"signal_terminal", entry.signal_terminal},
                {"reference_terminal", is_ground_terminal(entry.reference_terminal)
                                           ? nlohmann::json()
                                           : nlohmann::json(entry.reference_terminal)},
                {"impedance", {entry.impedance.real(), entry.impedance.imag()}},
            };
        }
        json["port_map"] = std::move(port_map);
    }
    return json;
}

// The hook builds the object from the whole record, then the common parts are attached to it.
// Members looked up with at() must exist, otherwise the JSON library throws; "base_class" is
// optional.
std::shared_ptr<Model> Model::from_json(Store* store, const nlohmann::json& json, ErrorHandler& error) {
    if (!expect_json_type(json, ModelType, error)) return nullptr;
    std::shared_ptr<Model> model = script_hooks().model ? script_hooks().model->class_data_from_json(json, store, error) : nullptr;
    if (!model) {
        if (error.ok()) error.set_error("Error in Model deserialization.");
        return nullptr;
    }
    // The key is required, but its value may be null for a model without a stepper. A stepper that
    // is present and cannot be read fails the whole model.
    const nlohmann::json& stepper = json.at("time_stepper");
    if (!stepper.is_null()) {
        model->time_stepper = TimeStepper::from_json(store, stepper, error);
        if (!model->time_stepper) return nullptr;
    }
    read_json_properties(json, *model, error);
    // Records without the key count as plain models. For these the function returns at once and
    // does not look at "port_map".
    const auto base_class = json.contains("base_class") ? json.at("base_class").get<std::string>() : "Model";
    if (base_class == "Model") return model;
    if (base_class != "LumpedModel") {
        error.set_error("Invalid model JSON: 'base_class' must be 'Model' or 'LumpedModel'.");
        return nullptr;
    }
    // The record's claim is checked against the object the hook really built, because only a
    // LumpedModel has a port map to fill.
    auto* lumped = dynamic_cast<LumpedModel*>(model.get());
    if (!lumped) {
        error.set_error("Invalid model JSON: base_class is 'LumpedModel', but deserialized object is not a LumpedModel.");
        return nullptr;
    }
    const auto port_map = json.find("port_map");
    if (port_map == json.end() || !port_map->is_object()) {
        error.set_error("Invalid model JSON: lumped model must contain an object-valued 'port_map'.");
        return nullptr;
    }
    for (const auto& [name, value] : port_map->items()) {
        PortMapEntry entry;
        entry.signal_terminal = value.at("signal_terminal").get<std::string>();
        const nlohmann::json& reference = value.at("reference_terminal");
        entry.reference_terminal = reference.is_null() ? ground_terminal_name() : reference.get<std::string>();
        const nlohmann::json& impedance = value.at("impedance");
        // Both spellings are accepted: [50, 5] is read as 50+5i, and a bare number 50 as 50+0i.
        entry.impedance = impedance.is_array() ? std::complex<double>(json_double(impedance.at(0)),
                                                                      json_double(impedance.at(1)))
                                               : std::complex<double>(json_double(impedance), 0.0);
        // Entries are assigned one by one by name, whereas the stream reader replaces the whole
        // map.
        lumped->port_map[name] = std::move(entry);
    }
    return model;
}

// The overloads without a store pass null on to the common implementation, and those taking a
// reference pass its address, so each direction has a single body to maintain.
nlohmann::json Model::to_json(const std::shared_ptr<Model>& model, ErrorHandler& error) {
    return to_json(nullptr, model, error);
}

std::shared_ptr<Model> Model::from_json(const nlohmann::json& json, ErrorHandler& error) {
    return from_json(nullptr, json, error);
}

nlohmann::json Model::to_json(Store& store, const std::shared_ptr<Model>& model, ErrorHandler& error) {
    return to_json(&store, model, error);
}

std::shared_ptr<Model> Model::from_json(Store& store, const nlohmann::json& json, ErrorHandler& error) {
    return from_json(&store, json, error);
}

LUMORA_RECORD_FUNCTIONS(Model)

}  // namespace lumo
