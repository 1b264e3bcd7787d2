// Stream records of components.

#include "base/codec.h"
#include "base/parametric_data.h"
#include "base/properties.h"
#include "base/script_hooks.h"
#include "design/component.h"
#include "design/model.h"
#include "design/port.h"
#include "design/port3d.h"
#include "design/reference.h"
#include "design/terminal.h"
#include "geometry/label.h"
#include "geometry/structure.h"
#include "storage/script_errors.h"
#include "storage/lmx_stream.h"
#include "storage/record_functions.h"
#include "storage/object_records.h"
#include "technology/technology.h"

namespace lumo {

namespace {

// Versions of the record (COMPONENT_RECORD_VERSION): 1 added the virtual nets.
constexpr uint8_t COMPONENT_VERSION = COMPONENT_RECORD_VERSION;

// One message serves each check made through truncated(), so it names the record as a whole and
// not the field where the input ran out.
const char* const TRUNCATED = "Unable to read Component record: truncated or corrupt stream.";

// Returns true when the input has failed, and sets the error in that case, so callers only have to
// return. Several fields may be read in a row before one call, but the call has to come before a
// value just read is used as an offset or stored.
bool truncated(LmxStream& stream, ErrorHandler& error) {
    if (stream.input_ok()) return false;
    error.set_error(TRUNCATED);
    return true;
}

// Writes the number of entries, then a name and an object offset for each. The objects' own
// records go through the stream, and this buffer receives just the number that write_object
// returns. read_named reads the same layout back.
template <class T>
void write_named(LmxStream& stream, std::string& buffer, const std::map<std::string, std::shared_ptr<T>>& map,
                 ErrorHandler& error) {
    write_varint64(buffer, map.size());
    // std::map iterates in name order, so the order of entries depends on the names and not on the
    // order in which they were added.
    for (const auto& [name, object] : map) {
        write_string(buffer, name);
        write_varint64(buffer, stream.write_object(object, false, error));
    }
}

// Entries in record order, each stored through `store(object, name)`; an entry that does not resolve fails
// the whole record.
template <class T, class Store>
bool read_named(LmxStream& stream, const char* kind, ErrorHandler& error, Store store) {
    // The count isn't checked on its own. If reading it fails, the check inside the first pass
    // catches that, or the check after the loop when the count came out as zero.
    const uint64_t count = stream.read_varint64();
    for (uint64_t i = 0; i < count; i++) {
        std::string name = stream.read_string();
        const uint64_t offset = stream.read_varint64();
        // Name and offset are checked together before the object is looked up, since an offset
        // from a failed read would point nowhere meaningful.
        if (truncated(stream, error)) return false;
        auto object = stream.read_object<T>(offset, true, kind, error);
        if (!object) return false;
        store(std::move(object), name);
    }
    return !truncated(stream, error);
}

// Layer number first, then datatype. read_layer depends on this order.
void write_layer(std::string& buffer, const Layer& layer) {
    write_varint32(buffer, layer.layer);
    write_varint32(buffer, layer.datatype);
}

Layer read_layer(LmxStream& stream) {
    Layer layer;
    layer.layer = stream.read_varint32();
    layer.datatype = stream.read_varint32();
    return layer;
}

// Writes the number of layers, then for each layer its two numbers, its object count and one
// offset per object. With a single layer 1/0 holding two objects the values are 1, 1, 0, 2 and the
// two offsets. The callback writes the object and returns its offset, which lets structures and
// labels share this layout.
template <class List, class Write>
void write_by_layer(std::string& buffer, const std::map<Layer, List>& map, Write write) {
    write_varint64(buffer, map.size());
    for (const auto& [layer, objects] : map) {
        write_layer(buffer, layer);
        write_varint64(buffer, objects.size());
        for (const auto& object : objects) write_varint64(buffer, write(object));
    }
}

// Reads what write_by_layer wrote, taking the object type from the list's pointer type. A layer
// that occurs twice in the record has its objects appended to the same list. On failure the map
// keeps what was read so far, so the caller has to drop it.
template <class List>
bool read_by_layer(LmxStream& stream, std::map<Layer, List>& map, const char* kind, ErrorHandler& error) {
    using T = typename List::value_type::element_type;
    const uint64_t layers = stream.read_varint64();
    for (uint64_t i = 0; i < layers; i++) {
        const Layer layer = read_layer(stream);
        const uint64_t count = stream.read_varint64();
        if (truncated(stream, error)) return false;
        // Skipped before map[layer] is evaluated, because that expression would create an empty
        // list. A layer written with no objects is therefore absent after reading.
        if (count == 0) continue;
        List& objects = map[layer];
        for (uint64_t j = 0; j < count; j++) {
            const uint64_t offset = stream.read_varint64();
            if (truncated(stream, error)) return false;
            auto object = stream.read_object<T>(offset, true, kind, error);
            if (!object) return false;
            objects.push_back(std::move(object));
        }
    }
    return !truncated(stream, error);
}

void write_end(LmxStream& stream, std::string& buffer, const ConnectionEnd& end, ErrorHandler& error) {
    write_varint64(buffer, stream.write_object(end.reference, false, error));
    write_string(buffer, end.port_name);
    write_varint64(buffer, end.repetition_index);
}

bool read_end(LmxStream& stream, ConnectionEnd& end, ErrorHandler& error) {
    // All three fields are read before the reference is resolved, so one check covers them and a
    // truncated end never reaches read_object.
    const uint64_t offset = stream.read_varint64();
    end.port_name = stream.read_string();
    end.repetition_index = stream.read_varint64();
    if (truncated(stream, error)) return false;
    // An end without a reference stays without one.
    if (offset != 0) {
        end.reference = stream.read_object<Reference>(offset, true, "Reference", error);
        if (!end.reference) return false;
    }
    return true;
}

}  // namespace

// Fields go into the buffer in a fixed order that read_lmx repeats step by step; a field added,
// moved or removed here needs the same change there and, for records already stored, a version
// check. Failures are reported through the error alone, so callers must look at it before using
// the buffer.
void Component::write_lmx(LmxStream& stream, std::string& buffer, const std::shared_ptr<Component>& component,
                          ErrorHandler& error) {
    const HierarchyLevel level;
    const Component& c = *component;
    stream.write_type_tag(buffer, *component, COMPONENT_VERSION, error);
    write_string(buffer, c.name);
    write_varint64(buffer, stream.write_object(c.technology, false, error));
    write_named(stream, buffer, c.ports, error);
    write_named(stream, buffer, c.ports3d, error);
    write_named(stream, buffer, c.terminals, error);
    write_named(stream, buffer, c.models, error);
    write_string(buffer, c.active_optical_model_name);
    write_string(buffer, c.active_electrical_model_name);
    write_by_layer(buffer, c.structures, [&](const std::shared_ptr<Structure>& s) {
        return write_structure_object(stream, s, error);
    });
    write_by_layer(buffer, c.labels,
                   [&](const std::shared_ptr<Label>& label) { return stream.write_object(label, false, error); });
    write_varint64(buffer, c.references.size());
    for (const auto& reference : c.references) write_varint64(buffer, stream.write_object(reference, false, error));
    // Each connection is its two ends, first and then second, with no marker between them.
    write_varint64(buffer, c.virtual_connections.size());
    for (const VirtualConnection& connection : c.virtual_connections) {
        write_end(stream, buffer, connection.first, error);
        write_end(stream, buffer, connection.second, error);
    }
    write_varint64(buffer, c.virtual_nets.size());
    for (const auto& net : c.virtual_nets) {
        write_varint64(buffer, net.size());
        for (const VirtualNetMember& member : net) {
            // The byte tells the reader whether an offset follows. A member without a reference is
            // a 0 followed directly by its terminal name, while one with a reference has a 1 and
            // the offset in between.
            write_byte(buffer, member.reference ? 1 : 0);
            if (member.reference) write_varint64(buffer, stream.write_object(member.reference, false, error));
            write_string(buffer, member.terminal_name);
            write_varint64(buffer, member.repetition_index);
            write_string(buffer, member.port_name);
        }
    }
    // This byte is written in either case, since the reader expects it at the end of the record
    // even when no data follows.
    write_byte(buffer, c.parametric_data ? 1 : 0);
    if (c.parametric_data && !c.parametric_data->write_lmx(buffer, stream, error))
        error.set_error("Error serializing component parametric data.");
}

// Rebuilds the component field by field and returns null at the first failure. The half-filled
// component is then released with the local pointer, so a caller gets either a whole component or
// none.
std::shared_ptr<Component> Component::read_lmx(LmxStream& stream, ErrorHandler& error) {
    // The empty name and null technology are placeholders that the next steps replace; a component
    // whose technology doesn't resolve is not returned.
    auto c = std::make_shared<Component>(std::string(), nullptr);
    if (!stream.read_type_tag(ComponentType, COMPONENT_VERSION, c->properties, error)) return nullptr;
    c->name = stream.read_string();
    const uint64_t technology_offset = stream.read_varint64();
    if (truncated(stream, error)) return nullptr;
    c->technology = stream.read_object<Technology>(technology_offset, true, "Technology", error);
    if (!c->technology) return nullptr;
    Component& component = *c;
    // The chain of || runs the four reads from left to right and stops at the first that fails.
    // The order has to stay as written by write_lmx, because each read starts where the previous
    // one ended.
    if (!read_named<Port>(stream, "Port", error, [&](auto port, const std::string& name) {
            component.add_port(std::move(port), name);
        }) ||
        !read_named<Port3D>(stream, "Port3D", error, [&](auto port, const std::string& name) {
            component.add_port3d(std::move(port), name);
        }) ||
        // A terminal's structure is in the structures already when it was added with it.
        !read_named<Terminal>(stream, "Terminal", error, [&](auto terminal, const std::string& name) {
            component.add_terminal(std::move(terminal), name, false, Layer{});
        }) ||
        !read_named<Model>(stream, "Model", error, [&](auto model, const std::string& name) {
            component.add_model(std::move(model), name, false, false);
        }))
        return nullptr;
    // Assigned after the models have been added, so the names in the record have the last word
    // over whatever adding the models left there.
    c->active_optical_model_name = stream.read_string();
    c->active_electrical_model_name = stream.read_string();
    if (truncated(stream, error)) return nullptr;
    if (!read_by_layer(stream, c->structures, "Structure", error) || !read_by_layer(stream, c->labels, "Label", error))
        return nullptr;
    // A failed read of this count shows up in the loop's check or, if the count is zero, in the
    // check after the connection count.
    const uint64_t references = stream.read_varint64();
    for (uint64_t i = 0; i < references; i++) {
        const uint64_t offset = stream.read_varint64();
        if (truncated(stream, error)) return nullptr;
        auto reference = stream.read_object<Reference>(offset, true, "Reference", error);
        if (!reference) return nullptr;
        c->references.push_back(std::move(reference));
    }
    const uint64_t connections = stream.read_varint64();
    if (truncated(stream, error)) return nullptr;
    for (uint64_t i = 0; i < connections; i++) {
        VirtualConnection connection;
        if (!read_end(stream, connection.first, error) || !read_end(stream, connection.second, error)) return nullptr;
        c->virtual_connections.push_back(std::move(connection));
    }
    // A version 0 record goes straight from the connections to the parametric data byte. Reading a
    // net count there would consume that byte and shift everything after it.
    if (stream.type_versions[ComponentType] >= 1) {
        const uint64_t nets = stream.read_varint64();
        if (truncated(stream, error)) return nullptr;
        for (uint64_t i = 0; i < nets; i++) {
            const uint64_t members = stream.read_varint64();
            if (truncated(stream, error)) return nullptr;
            std::vector<VirtualNetMember> net;
            for (uint64_t j = 0; j < members; j++) {
                VirtualNetMember member;
                // Nonzero means an offset comes next, and it must be consumed before the terminal
                // name. Unlike a connection end, where offset 0 stands for no reference, a member
                // flagged here must resolve or the whole read fails.
                const uint8_t has_reference = stream.read_byte();
                const uint64_t offset = has_reference ? stream.read_varint64() : 0;
                member.terminal_name = stream.read_string();
                member.repetition_index = stream.read_varint64();
                member.port_name = stream.read_string();
                if (truncated(stream, error)) return nullptr;
                if (has_reference) {
                    member.reference = stream.read_object<Reference>(offset, true, "Reference", error);
                    if (!member.reference) return nullptr;
                }
                net.push_back(std::move(member));
            }
            c->virtual_nets.push_back(std::move(net));
        }
    }
    const uint8_t parametric = stream.read_byte();
    if (truncated(stream, error)) return nullptr;
    if (parametric != 0) {
        // Reading this data needs the script hook. Without it the pointer stays null and the
        // component is rejected below, so the data is not silently dropped.
        if (script_hooks().parametric_data) c->parametric_data = script_hooks().parametric_data->read_lmx(stream, error);
        if (!c->parametric_data) {
            override_script_error(error, "Error parsing component parametric data.");
            return nullptr;
        }
    }
    return c;
}

}  // namespace lumo

LUMORA_RECORD_FUNCTIONS(Component)
