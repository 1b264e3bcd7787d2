// Records of version-6 files that describe technologies, and the Properties, Expression, media and
// layer-connection blocks that records embed.

#include "base/expression.h"
#include "base/properties.h"
#include "base/script_hooks.h"
#include "storage/lmx6_stream.h"
#include "technology/extrusion_spec.h"
#include "technology/layer_spec.h"
#include "technology/mask_spec.h"
#include "technology/port_spec.h"

namespace lumo {

namespace {

// These numbers are stored in files, so renumbering them would misread existing records. ListTag
// is tested in read_property_value alone; list items carry one of the scalar tags.
enum PropertyTag : uint8_t { IntegerTag = 1, DoubleTag = 2, StringTag = 3, ListTag = 4 };

// The caller has already consumed the tag, so the payload alone is read here. A tag that is not
// one of the three scalar kinds consumes no payload and yields integer 0.
PropertyScalar read_property_scalar(Lmx6Stream& stream, uint8_t tag) {
    switch (tag) {
        case IntegerTag: return stream.read_svarint();
        case DoubleTag: return stream.read_double();
        case StringTag: return stream.read_string();
        default: return int64_t(0);
    }
}

PropertyValue read_property_value(Lmx6Stream& stream) {
    const uint8_t tag = stream.read_byte();
    if (tag != ListTag) {
        PropertyScalar scalar = read_property_scalar(stream, tag);
        // The visit unpacks the scalar variant and rebuilds it as the wider PropertyValue, moving
        // a string instead of copying it.
        return std::visit([](auto&& value) -> PropertyValue { return std::move(value); }, std::move(scalar));
    }
    // Every item takes at least its tag byte.
    const uint64_t count = stream.read_count(1);
    std::vector<PropertyScalar> items;
    items.reserve(count);
    // Failing input ends the loop early with a shorter list. read_lmx6_properties tests the stream
    // before it stores the values, so such a list is dropped there.
    for (uint64_t i = 0; i < count && stream.input_ok(); i++) items.push_back(read_property_scalar(stream, stream.read_byte()));
    return items;
}

}  // namespace

// Replaces the properties of the object by those in the block. Version 1 stores one text, versions
// 2 to 5 two texts, and version 6 two texts followed by the named entries. Only the entries are
// kept, so an object from an older file ends up with null properties.
void read_lmx6_properties(BaseType& object, Lmx6Stream& stream) {
    // Most records carry none: empty texts and no entries, each a single zero byte.
    const std::size_t empty = 1 + (stream.version >= 2) + (stream.version >= 6);
    const std::span<const uint8_t> next = stream.input().buffered();
    // The shortcut needs all its bytes in the buffer already: three for version 6, two for
    // versions 2 to 5, one for version 1. When the buffer holds fewer, the full read below reaches
    // the same result.
    bool none = next.size() >= empty;
    for (std::size_t i = 0; none && i < empty; i++) none = next[i] == 0;
    if (none) {
        (void)stream.input().take(empty);
        object.properties.reset();
        return;
    }
    // The texts are read just to move the stream past them; skipping a read would shift everything
    // that follows.
    if (stream.version >= 2) stream.read_string();
    stream.read_string();
    std::unordered_map<std::string, PropertyList> entries;
    if (stream.version >= 6) {
        // An entry takes at least two bytes (name length, value count), a value at least one.
        const uint64_t count = stream.read_count(2);
        for (uint64_t i = 0; i < count && stream.input_ok(); i++) {
            std::string name = stream.read_string();
            const uint64_t value_count = stream.read_count(1);
            PropertyList values;
            values.reserve(value_count);
            for (uint64_t k = 0; k < value_count && stream.input_ok(); k++) values.push_back(read_property_value(stream));
            // An entry cut short by failing input is not stored. With duplicate names, try_emplace
            // keeps the first.
            if (stream.input_ok()) entries.try_emplace(std::move(name), std::move(values));
        }
    }
    // No entries is represented by a null pointer, not by an empty Properties object. A failed
    // read also lands here, so entries gathered before the failure are not kept.
    if (entries.empty() || !stream.input_ok()) {
        object.properties.reset();
        return;
    }
    if (!object.properties) object.properties = make_properties();
    object.properties->entries = std::move(entries);
}

// Parameter names come first in the block because the Expression constructor needs them; the
// entries are then added in file order. Null is returned when the input fails. A compile problem
// is reported through the error handler while the expression is still returned.
std::shared_ptr<Expression> read_lmx6_expression(Lmx6Stream& stream, ErrorHandler& error) {
    // A parameter name takes at least one byte; an entry two strings and a double.
    const uint64_t parameter_count = stream.read_count(1);
    std::vector<std::string> names;
    names.reserve(parameter_count);
    for (uint64_t i = 0; i < parameter_count && stream.input_ok(); i++) names.push_back(stream.read_string());
    auto expression = std::make_shared<Expression>(std::move(names));
    // Ten is the smallest entry: one length byte for each of two empty strings plus the eight
    // bytes of a double.
    const uint64_t entry_count = stream.read_count(10);
    for (uint64_t i = 0; i < entry_count && stream.input_ok(); i++) {
        std::string name = stream.read_string();
        std::string text = stream.read_string();
        const double value = stream.read_double();
        if (stream.input_ok()) expression->add_expression(std::move(name), std::move(text), value);
    }
    if (!stream.input_ok()) return nullptr;
    // Compilation waits until the last entry has been added and the input is known to be good.
    expression->compile(error);
    return expression;
}

// The payload is length-prefixed and decoded by the medium prototype registered in the script
// hooks. Failing input or a missing prototype gives null without a message being set here.
std::shared_ptr<Medium> read_lmx6_medium(Lmx6Stream& stream, ErrorHandler& error) {
    const uint64_t length = stream.read_varint();
    const std::string payload = stream.read_raw(length);
    const std::shared_ptr<Medium>& prototype = script_hooks().medium;
    if (!stream.input_ok() || !prototype) return nullptr;
    const std::vector<uint8_t> data(payload.begin(), payload.end());
    // Files before format version 4 store the medium's JSON value as CBOR.
    return stream.version >= 4 ? prototype->from_bytes(data, error) : prototype->from_cbor(data, error);
}

// Fills both slots, leaving null those whose bit is clear. A value of 2 leaves slot 0 null and
// reads a medium into slot 1; files before version 3 have no such byte, and the 1 used instead
// reads slot 0 alone. False means that a medium marked present could not be read.
bool read_lmx6_media(Lmx6Stream& stream, Media& media, ErrorHandler& error) {
    const uint8_t present = stream.version >= 3 ? stream.read_byte() : 1;
    for (unsigned slot = 0; slot < 2; slot++) {
        media[slot].reset();
        if (!(present & (1u << slot))) continue;
        media[slot] = stream.read<Medium>(Lmx6Type::Medium, error);
        if (!media[slot]) return false;
    }
    return true;
}

std::set<LayerConnection> read_lmx6_layer_connections(Lmx6Stream& stream) {
    std::set<LayerConnection> connections;
    // A pair takes at least four bytes.
    const uint64_t count = stream.read_count(4);
    for (uint64_t i = 0; i < count && stream.input_ok(); i++) {
        const Layer first = stream.read_layer();
        const Layer second = stream.read_layer();
        // A pair of equal layers is dropped, and the set merges repeated pairs. The loop ends
        // quietly on failing input, which read_lmx6_technology checks for later.
        if (stream.input_ok() && first != second) connections.insert(make_connection(first, second));
    }
    return connections;
}

// A first byte other than zero marks the record as absent. The null result then comes with
// mark_absent, which lets read_lmx6_technology tell this case from a failed read and skip the one
// layer.
std::shared_ptr<LayerSpec> read_lmx6_layer_spec(Lmx6Stream& stream, ErrorHandler& error) {
    if (stream.read_byte() != 0) {
        stream.mark_absent();
        return nullptr;
    }
    auto spec = std::make_shared<LayerSpec>();
    spec->layer = stream.read_layer();
    spec->description = stream.read_string();
    for (uint8_t& channel : spec->color) channel = stream.read_byte();
    spec->pattern = stream.read_byte();
    read_lmx6_properties(*spec, stream);
    return spec;
}

// Reads a mask tree recursively, one call for each Layer leaf or Boolean node. Each level pairs a
// successful enter with one leave; a refused enter returns before the guard exists, so it is not
// matched by a leave.
MaskSpec read_lmx6_mask_spec(Lmx6Stream& stream, ErrorHandler& error) {
    if (!stream.enter(error)) return MaskSpec();
    // The destructor calls leave on each way out, early returns included, which keeps the nesting
    // count balanced.
    struct Leave {
        Lmx6Stream& stream;
        ~Leave() { stream.leave(); }
    } leave{stream};
    const uint8_t flags = stream.read_byte();
    const uint8_t kind = stream.read_byte();
    // Bit 1 announces a dilation and bit 2 a translation, stored in that order; a clear bit means
    // zero and no bytes. Flags of 3 therefore put both ahead of the layer or operation.
    const int64_t dilation = (flags & 1) ? stream.read_svarint() : 0;
    const IntPoint translation = (flags & 2) ? stream.read_vector2() : IntPoint{0, 0};
    if (kind == uint8_t(MaskType::Layer)) {
        MaskSpec result(stream.read_layer());
        result.dilation = dilation;
        result.translation = translation;
        return result;
    }
    if (kind != uint8_t(MaskType::Boolean)) {
        error.set_error("Unexpected MaskSpec type: invalid or corrupted file.");
        return MaskSpec();
    }
    MaskSpec result;
    const uint8_t operation = stream.read_byte();
    // An unknown operation sets the error but does not return at once. The loops below still read
    // their counts, yet stop before the first operand because error.ok() is false.
    if (operation > 3)
        error.set_error("Unexpected MaskSpec operation: invalid or corrupted file.");
    else
        result.operation = static_cast<MaskOperation>(operation);
    for (auto* list : {&result.operands0, &result.operands1}) {
        // A nested body takes at least two bytes.
        const uint64_t count = stream.read_count(2);
        list->reserve(count);
        for (uint64_t i = 0; i < count && stream.input_ok() && error.ok(); i++)
            list->push_back(read_lmx6_mask_spec(stream, error));
    }
    result.dilation = dilation;
    result.translation = translation;
    // Simplifying needs the complete node, with operands, dilation and translation in place, so it
    // comes last and is skipped after a failure.
    if (stream.input_ok() && error.ok()) result.simplify();
    return result;
}

std::shared_ptr<ExtrusionSpec> read_lmx6_extrusion_spec(Lmx6Stream& stream, ErrorHandler& error) {
    auto spec = std::make_shared<ExtrusionSpec>();
    const uint8_t flags = stream.read_byte();
    if (!read_lmx6_media(stream, spec->media, error)) return nullptr;
    spec->limits[0] = stream.read_svarint();
    spec->limits[1] = stream.read_svarint();
    spec->sidewall_angle = (flags & 1) ? stream.read_double() : 0.0;
    // Without bit 2 the reference falls back to limits[1], so the limits must be read first.
    // Limits of 0 and 220 with the bit clear give a reference of 220.
    spec->reference = (flags & 2) ? stream.read_svarint() : spec->limits[1];
    spec->mask_spec = stream.read<MaskSpec>(Lmx6Type::MaskSpec, error);
    if (!spec->mask_spec) return nullptr;
    read_lmx6_properties(*spec, stream);
    return spec;
}

// The optional fields sit between the fixed ones: bit 4 announces default_radius, bit 1
// added_solver_modes and bit 2 the electrical spec. Each test must keep its place, or the fields
// after it would be read from the wrong bytes.
std::shared_ptr<PortSpec> read_lmx6_port_spec(Lmx6Stream& stream, ErrorHandler& error) {
    auto spec = std::make_shared<PortSpec>(0, std::array<int64_t, 2>{0, 0});
    const uint8_t flags = stream.read_byte();
    spec->description = stream.read_string();
    spec->width = stream.read_svarint();
    spec->limits[0] = stream.read_svarint();
    spec->limits[1] = stream.read_svarint();
    if (flags & 4) spec->default_radius = stream.read_svarint();
    spec->num_modes = stream.read_varint32();
    if (flags & 1) spec->added_solver_modes = stream.read_varint32();
    spec->polarization = static_cast<Polarization>(stream.read_byte());
    spec->target_neff = stream.read_double();
    // A profile takes at least four bytes (five with its name).
    const bool named = stream.version >= 3;
    const uint64_t count = stream.read_count(named ? 5 : 4);
    for (uint64_t i = 0; i < count && stream.input_ok(); i++) {
        // Before version 3 profiles have no names, so they are numbered: two profiles become "T0"
        // and "T1".
        std::string name = named ? stream.read_string() : std::string("T");
        if (!named) name += std::to_string(i);
        PathProfile profile;
        profile.width = stream.read_svarint();
        profile.offset = stream.read_svarint();
        profile.layer = stream.read_layer();
        if (stream.input_ok()) spec->path_profiles.try_emplace(std::move(name), profile);
    }
    if (flags & 2) {
        spec->electrical_spec = stream.read<ElectricalSpec>(Lmx6Type::ElectricalSpec, error);
        if (!spec->electrical_spec) return nullptr;
    }
    read_lmx6_properties(*spec, stream);
    return spec;
}

// Reads a technology in file order: names, layers, extrusions, ports, connections, background
// media, parametric data and properties. Apart from layers marked absent, a referenced record that
// cannot be read gives up the whole technology.
std::shared_ptr<Technology> read_lmx6_technology(Lmx6Stream& stream, ErrorHandler& error) {
    auto technology = std::make_shared<Technology>();
    technology->name = stream.read_string();
    technology->version = stream.read_string();
    // A layer or port takes at least two bytes (name length, reference), an extrusion reference one.
    const uint64_t layer_count = stream.read_count(2);
    for (uint64_t i = 0; i < layer_count && stream.input_ok(); i++) {
        std::string name = stream.read_string();
        uint64_t offset = 0;
        auto layer = std::static_pointer_cast<LayerSpec>(stream.read_reference(Lmx6Type::LayerSpec, error, &offset));
        if (!layer) {
            // Null has two meanings here: an absent layer, which is skipped with a warning at its
            // offset, and a real failure, which ends the read.
            if (!stream.last_absent()) return nullptr;
            // One layer marked absent does not cost the whole technology.
            stream.warn_absent(offset, error);
            continue;
        }
        technology->layers.try_emplace(std::move(name), std::move(layer));
    }
    const uint64_t extrusion_count = stream.read_count(1);
    technology->extrusion_specs.reserve(extrusion_count);
    for (uint64_t i = 0; i < extrusion_count && stream.input_ok(); i++) {
        auto extrusion = stream.read<ExtrusionSpec>(Lmx6Type::ExtrusionSpec, error);
        if (!extrusion) return nullptr;
        technology->extrusion_specs.push_back(std::move(extrusion));
    }
    const uint64_t port_count = stream.read_count(2);
    for (uint64_t i = 0; i < port_count && stream.input_ok(); i++) {
        std::string name = stream.read_string();
        auto port = stream.read<PortSpec>(Lmx6Type::PortSpec, error);
        if (!port) return nullptr;
        technology->ports.try_emplace(std::move(name), std::move(port));
    }
    if (stream.version >= 3) technology->connected_layers = read_lmx6_layer_connections(stream);
    if (!read_lmx6_media(stream, technology->background_media, error)) return nullptr;
    // The loops above stop quietly when the input fails. This check turns that into a null result
    // before the hook is asked to read from a failed stream.
    if (!stream.input_ok()) return nullptr;
    if (!script_hooks().lmx6_parametric_data) {
        error.set_error("Unrecognized object type: invalid or corrupted file.");
        return nullptr;
    }
    // The parametric data lies between the media and the properties, so the hook has to consume
    // exactly its own bytes for the properties to be read correctly.
    technology->parametric_data = script_hooks().lmx6_parametric_data(stream, error);
    if (!technology->parametric_data) return nullptr;
    read_lmx6_properties(*technology, stream);
    return technology;
}

}  // namespace lumo
