// Stream and JSON records of technologies.

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/parametric_data.h"
#include "base/properties.h"
#include "base/script_hooks.h"
#include "storage/script_errors.h"
#include "storage/json_records.h"
#include "storage/lmx_stream.h"
#include "storage/record_functions.h"
#include "technology/technology.h"

namespace lumo {

namespace {

// Stores a technology with its layers, extrusion specs, ports, layer connections, background media
// and optional parametric data. In the stream the fields have no names, so read_lmx must take them
// in exactly the order in which write_lmx puts them, and nested specs are separate objects
// referred to by number. The JSON form embeds the specs under named keys instead. Readers give
// null once an error is reported, but a missing JSON key or a value of the wrong JSON type throws.
const char* const SELF_CONNECTION = "A layer connection cannot name the same layer twice.";
const char* const TRUNCATED = "Unable to read Technology record: truncated or corrupt stream.";

// Lets a caller make several reads and test them once: the values read must not be used until this
// gives false. On true the error is already set and the caller only has to return.
bool truncated(LmxStream& stream, ErrorHandler& error) {
    if (stream.input_ok()) return false;
    error.set_error(TRUNCATED);
    return true;
}

// Name and reference pairs of a layer or port map; the first entry of a repeated name stays.
template <class T>
bool read_named(LmxStream& stream, std::map<std::string, std::shared_ptr<T>>& map, const char* kind,
                ErrorHandler& error) {
    // The count is not trusted for reserving memory. A huge count in a short stream ends at the
    // first entry whose reads fail, because the stream is tested on each pass.
    const uint64_t count = stream.read_varint64();
    for (uint64_t i = 0; i < count; i++) {
        std::string name = stream.read_string();
        const uint64_t offset = stream.read_varint64();
        // The reference must be known to be good before it is followed.
        if (truncated(stream, error)) return false;
        auto object = stream.read_object<T>(offset, true, kind, error);
        if (!object) return false;
        map.emplace(std::move(name), std::move(object));
    }
    // Needed for the count itself: if reading it failed and gave 0, the loop never ran and nothing
    // has been tested yet.
    return !truncated(stream, error);
}

}  // namespace

void Technology::write_lmx(LmxStream& stream, std::string& buffer, const std::shared_ptr<Technology>& technology,
                           ErrorHandler& error) {
    const Technology& t = *technology;
    // The properties are not written further down because they belong to the tag: read_type_tag
    // hands them back on reading.
    stream.write_type_tag(buffer, *technology, TECHNOLOGY_RECORD_VERSION, error);
    write_string(buffer, t.name);
    write_string(buffer, t.version);
    // Each list starts with its length, as nothing in the stream marks where it ends.
    write_varint64(buffer, t.layers.size());
    for (const auto& [name, spec] : t.layers) {
        write_string(buffer, name);
        // The spec goes into the stream as an object of its own; this record keeps just the number
        // that read_named later passes to read_object.
        write_varint64(buffer, stream.write_object(spec, false, error));
    }
    write_varint64(buffer, t.extrusion_specs.size());
    for (const auto& spec : t.extrusion_specs) write_varint64(buffer, stream.write_object(spec, false, error));
    write_varint64(buffer, t.ports.size());
    for (const auto& [name, spec] : t.ports) {
        write_string(buffer, name);
        write_varint64(buffer, stream.write_object(spec, false, error));
    }
    // A connection takes four numbers, layer and datatype of the first end and then of the second,
    // so 1/0 joined to 2/5 is written as 1, 0, 2, 5.
    write_varint64(buffer, t.connected_layers.size());
    for (const LayerConnection& c : t.connected_layers) {
        write_varint32(buffer, c.first.layer);
        write_varint32(buffer, c.first.datatype);
        write_varint32(buffer, c.second.layer);
        write_varint32(buffer, c.second.datatype);
    }
    t.background_media.write_lmx(stream, buffer, error);
    // The flag tells the reader whether parametric data follows. The writer uses 0 and 1; the
    // reader takes any value but 0 as present.
    write_byte(buffer, t.parametric_data ? 1 : 0);
    if (t.parametric_data && !t.parametric_data->write_lmx(buffer, stream, error))
        error.set_error("Error serializing technology parametric data.");
}

std::shared_ptr<Technology> Technology::read_lmx(LmxStream& stream, ErrorHandler& error) {
    auto t = std::make_shared<Technology>();
    if (!stream.read_type_tag(TechnologyType, TECHNOLOGY_RECORD_VERSION, t->properties, error)) return nullptr;
    t->name = stream.read_string();
    t->version = stream.read_string();
    if (truncated(stream, error)) return nullptr;
    if (!read_named(stream, t->layers, "LayerSpec", error)) return nullptr;
    // Counts come from the stream: the list grows as references arrive.
    const uint64_t extrusions = stream.read_varint64();
    for (uint64_t i = 0; i < extrusions; i++) {
        const uint64_t offset = stream.read_varint64();
        if (truncated(stream, error)) return nullptr;
        auto spec = stream.read_object<ExtrusionSpec>(offset, true, "ExtrusionSpec", error);
        if (!spec) return nullptr;
        t->extrusion_specs.push_back(std::move(spec));
    }
    // With a count of 0 the loop makes no test, so a failure to read the count is caught here.
    if (truncated(stream, error)) return nullptr;
    if (!read_named(stream, t->ports, "PortSpec", error)) return nullptr;
    const uint64_t connections = stream.read_varint64();
    for (uint64_t i = 0; i < connections; i++) {
        Layer a, b;
        a.layer = stream.read_varint32();
        a.datatype = stream.read_varint32();
        b.layer = stream.read_varint32();
        b.datatype = stream.read_varint32();
        if (truncated(stream, error)) return nullptr;
        // Equal ends fail the whole record here, whereas connected_layers_from_json merely leaves
        // such a pair out.
        if (a == b) {
            error.set_error(SELF_CONNECTION);
            return nullptr;
        }
        // The target is a set, so a connection that is repeated in the stream is kept once.
        t->connected_layers.insert(make_connection(a, b));
    }
    // The media read themselves straight from this stream, so they must stay between the
    // connections and the parametric flag.
    if (!t->background_media.read_lmx(stream, error)) return nullptr;
    const uint8_t parametric = stream.read_byte();
    if (truncated(stream, error)) return nullptr;
    if (parametric != 0) {
        // Without a registered hook the pointer stays null and the record fails, so a technology
        // is not loaded with its parametric data silently dropped.
        if (script_hooks().parametric_data) t->parametric_data = script_hooks().parametric_data->read_lmx(stream, error);
        if (!t->parametric_data) {
            override_script_error(error, "Error parsing technology parametric data.");
            return nullptr;
        }
    }
    return t;
}

// Each connection becomes a pair of pairs: 1/0 joined to 2/5 gives [[1,0],[2,5]]. The inner values
// are numbers, so the braces build arrays and not an object.
nlohmann::json connected_layers_to_json(const std::set<LayerConnection>& connections) {
    nlohmann::json result = nlohmann::json::array();
    for (const LayerConnection& c : connections)
        result.push_back({{c.first.layer, c.first.datatype}, {c.second.layer, c.second.datatype}});
    return result;
}

void connected_layers_from_json(const nlohmann::json& value, std::set<LayerConnection>& connections) {
    // get_ref throws if the value is not an array; a plain loop would also have accepted an object
    // and walked its values.
    for (const auto& item : value.get_ref<const nlohmann::json::array_t&>()) {
        const nlohmann::json& first = item.at(0);
        const nlohmann::json& second = item.at(1);
        const Layer a{json_uint32(first.at(0)), json_uint32(first.at(1))};
        const Layer b{json_uint32(second.at(0)), json_uint32(second.at(1))};
        // Pairs with equal ends are skipped without a report. A caller that wants them refused has
        // to look first, as Technology::from_json does.
        if (a != b) connections.insert(make_connection(a, b));
    }
}

nlohmann::json Technology::to_json(const std::shared_ptr<Technology>& technology) {
    const Technology& t = *technology;
    // This form takes no error handler, so failures are gathered here and leave as exceptions. The
    // extrusion specs and the media share the handler, and one test after both covers them.
    ErrorHandler error;
    nlohmann::json layers = nlohmann::json::array();
    for (const auto& [name, spec] : t.layers) layers.push_back(nlohmann::json::array({name, LayerSpec::to_json(spec)}));
    nlohmann::json extrusions = nlohmann::json::array();
    for (const auto& spec : t.extrusion_specs) extrusions.push_back(ExtrusionSpec::to_json(spec, error));
    nlohmann::json ports = nlohmann::json::array();
    for (const auto& [name, spec] : t.ports) ports.push_back(nlohmann::json::array({name, PortSpec::to_json(spec)}));
    nlohmann::json media = t.background_media.to_json(error);
    if (!error.ok()) throw std::runtime_error(error.message);
    // Stays null when there is no parametric data, and from_json takes that null as "none".
    nlohmann::json parametric;
    if (t.parametric_data && !t.parametric_data->to_json(parametric, nullptr, error))
        throw std::runtime_error("Error serializing technology parametric data.");
    return {
        {"type", static_cast<int>(TechnologyType)},
        {"type_version", "0.0"},
        {"name", t.name},
        {"version", t.version},
        {"layers", std::move(layers)},
        {"extrusion_specs", std::move(extrusions)},
        {"ports", std::move(ports)},
        {"connected_layers", connected_layers_to_json(t.connected_layers)},
        {"background_media", std::move(media)},
        {"parametric_data", std::move(parametric)},
        {"properties", properties_json(t.properties)},
    };
}

std::shared_ptr<Technology> Technology::from_json(const nlohmann::json& json, ErrorHandler& error) {
    if (!expect_json_type(json, TechnologyType, error)) return nullptr;
    auto t = std::make_shared<Technology>();
    t->name = json.at("name").get<std::string>();
    t->version = json.at("version").get<std::string>();
    // The list is accepted under either key, with "connected_layers" preferred if both are there.
    // If neither is, at() throws.
    const nlohmann::json& connections = json.contains("connected_layers") ? json["connected_layers"] : json.at("connections");
    for (const auto& item : connections.get_ref<const nlohmann::json::array_t&>()) {
        // Must run before the conversion below, which would drop such a pair without saying so.
        if (item.at(0) == item.at(1)) {
            error.set_error(SELF_CONNECTION);
            return nullptr;
        }
    }
    connected_layers_from_json(connections, t->connected_layers);
    t->background_media = Media::from_json(json.at("background_media"), error);
    // Media come back as a value and not as a pointer, so the handler is the only sign of failure.
    // It must therefore hold no error on entry, or good media would be refused too.
    if (!error.ok()) return nullptr;
    for (const auto& item : json.at("layers").get_ref<const nlohmann::json::array_t&>()) {
        auto spec = LayerSpec::from_json(item.at(1), error);
        if (!spec) return nullptr;
        // As in the stream reader, emplace keeps the first entry of a repeated name. The ports
        // below behave the same way.
        t->layers.emplace(item.at(0).get<std::string>(), std::move(spec));
    }
    for (const auto& item : json.at("extrusion_specs").get_ref<const nlohmann::json::array_t&>()) {
        auto spec = ExtrusionSpec::from_json(item, error);
        if (!spec) return nullptr;
        t->extrusion_specs.push_back(std::move(spec));
    }
    for (const auto& item : json.at("ports").get_ref<const nlohmann::json::array_t&>()) {
        auto spec = PortSpec::from_json(item.at(1), error);
        if (!spec) return nullptr;
        t->ports.emplace(item.at(0).get<std::string>(), std::move(spec));
    }
    // The key has to be present even without parametric data: null means none, while a missing key
    // throws.
    const nlohmann::json& parametric = json.at("parametric_data");
    if (!parametric.is_null()) {
        if (script_hooks().parametric_data) t->parametric_data = script_hooks().parametric_data->from_json(parametric, nullptr, error);
        if (!t->parametric_data) {
            override_script_error(error, "Error parsing technology parametric data.");
            return nullptr;
        }
    }
    read_json_properties(json, *t, error);
    return t;
}

}  // namespace lumo

LUMORA_RECORD_FUNCTIONS(Technology)
