// Stream and JSON records of references, components and 3D ports.

#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/properties.h"
#include "design/component.h"
#include "design/model.h"
#include "design/port.h"
#include "design/port3d.h"
#include "design/reference.h"
#include "design/terminal.h"
#include "design/update_kwargs.h"
#include "geometry/label.h"
#include "geometry/polygon.h"
#include "geometry/rectangle.h"
#include "lmx_test_util.h"
#include "registry_samples.h"
#include "storage/store.h"
#include "technology/port_spec.h"
#include "technology/technology.h"
#include "text_medium.h"

using namespace lumo;
using nlohmann::json;
using lumo::testing::TextMedium;

namespace {

// The port centres used with this context are multiples of 50, half its grid of 100. Reading
// places centres on the half grid, so these come back unchanged.
const GeometryContext GRID_100{100, 500};

// Update arguments holding one number; written as that number.
class NumberKwargs : public UpdateKwargs {
public:
    // The default value is there for the prototype, which is created without arguments.
    explicit NumberKwargs(int64_t v = 0) : value(v) {}
    int64_t value;
    std::shared_ptr<UpdateKwargs> copy(bool, DeepCopyMap&) const override { return std::make_shared<NumberKwargs>(value); }
    bool equals(const std::shared_ptr<UpdateKwargs>& other) const override {
        auto o = std::dynamic_pointer_cast<NumberKwargs>(other);
        return o && o->value == value;
    }
    std::shared_ptr<UpdateKwargs> for_instance(uint64_t) const override { return std::make_shared<NumberKwargs>(value); }
    // A negative value refuses to be written, which gives the tests a way to make writing fail on
    // demand.
    bool write_lmx(std::string& buffer, LmxStream&, ErrorHandler&) const override {
        if (value < 0) return false;
        write_svarint64(buffer, value);
        return true;
    }
    // Called on a prototype, whose own value plays no part: the result is a new object. The stream
    // state is checked after the read because a short stream shows up there and not in the
    // returned number.
    std::shared_ptr<UpdateKwargs> read_lmx(LmxStream& stream, ErrorHandler&) const override {
        const int64_t v = stream.read_svarint64();
        return stream.input_ok() && v >= 0 ? std::make_shared<NumberKwargs>(v) : nullptr;
    }
    bool to_json(json& out, Store*, ErrorHandler&) const override {
        if (value < 0) return false;
        out = value;
        return true;
    }
    // Any JSON integer is accepted, negative ones too. Other types give null, which the caller
    // turns into an error.
    std::shared_ptr<UpdateKwargs> from_json(const json& value_json, Store*, ErrorHandler&) const override {
        return value_json.is_number_integer() ? std::make_shared<NumberKwargs>(value_json.get<int64_t>()) : nullptr;
    }
};

// Sets up the media and update argument prototypes together. Readers need a prototype to create
// objects of these classes, so an instance has to exist before the first record is read.
struct Prototypes {
    lumo::testing::PrototypeGuard media;
    lumo::testing::HooksGuard kwargs{[](ScriptHooks& h) { h.update_kwargs = std::make_shared<NumberKwargs>(); }};
};

std::shared_ptr<Rectangle> box(int64_t size) { return std::make_shared<Rectangle>(IntBox{{0, 0}, {size, size}}, 0.0); }

std::shared_ptr<Component> leaf(const std::string& name = "leaf") {
    auto c = std::make_shared<Component>(name, std::make_shared<Technology>());
    c->structures[{1, 0}].push_back(box(1000));
    return c;
}

std::shared_ptr<PortSpec> spec() {
    return std::make_shared<PortSpec>("wg", 1000, std::array<int64_t, 2>{0, 200}, 0, 1, 0, Polarization::None, 0.0,
                                      PathProfileMap{{"core", {500, 0, {1, 0}}}}, nullptr);
}

// The same structure is used for both cross-section entries, so a test can check that sharing
// survives a round trip. The direction has length 1, as 0.36 + 0.64 = 1.
std::shared_ptr<Port3D> fiber_port(std::shared_ptr<Structure> shared) {
    auto mode = make_fiber_mode({1000, 2000}, {-100, 300}, 1.45, 2, 1, Polarization::TM);
    mode->cross_section.push_back({shared, std::make_shared<TextMedium>("core")});
    mode->cross_section.push_back({shared, std::make_shared<TextMedium>("clad")});
    return std::make_shared<Port3D>(IntPoint3{100, 200, -300}, DoubleVector3{0, 0.6, 0.8}, mode, GRID_100);
}

// Everything a component record carries.
std::shared_ptr<Component> full_component() {
    auto technology = std::make_shared<Technology>();
    auto child = leaf("child");
    // Replaces the technology that leaf() made, so that parent and child share one object.
    child->technology = technology;
    auto c = std::make_shared<Component>("full", technology);
    c->properties = make_properties();
    c->properties->entries["k"] = {int64_t(1)};
    c->structures[{2, 0}] = {box(10), box(20)};
    c->labels[{3, 1}] = {make_label("hello")};
    c->ports["P0"] = std::make_shared<Port>(IntPoint{0, 0}, 180, 0, spec(), true, false, GRID_100);
    c->ports3d["P1"] = fiber_port(box(50));
    c->ports3d["G"] = std::make_shared<Port3D>(IntPoint3{0, 0, 1000}, DoubleVector3{0, 0, -1},
                                               std::make_shared<GaussianMode>(520000, 10, 5, 1e-3), GRID_100);
    c->terminals["T0"] = std::make_shared<Terminal>(Layer{5, 0}, box(30));
    // No model of this name is added. The name must be kept in the record as plain text, without
    // being looked up.
    c->active_optical_model_name = "Missing";
    c->references = {make_reference(child), std::make_shared<Reference>(child, IntPoint{2000, 0}, 90, 2, true,
                                                                        Repetition{3, 2, {100, 200}})};
    // Index 5 is the last element of the 3x2 array that the second reference places.
    c->virtual_connections.push_back({{c->references[0], "P0", 0}, {c->references[1], "P0", 5}});
    // An end may have no reference. The null has to be told apart from the reference at position 0
    // when written.
    c->virtual_connections.push_back({{nullptr, "X", 0}, {c->references[1], "Y", 1}});
    c->virtual_nets.push_back({{c->references[1], "T0", 2, "E0"}, {nullptr, "T0", 0, ""}});
    return c;
}

// The bytes of a stream holding the objects, with their offsets.
template <class T>
std::string stream_of(const std::vector<std::shared_ptr<T>>& objects, std::vector<uint64_t>& offsets) {
    ErrorHandler error;
    const std::string bytes = lumo::testing::write_objects(objects, offsets, error);
    // A nonfatal check is used because the fatal gtest assertions can return from void functions
    // only, and this one returns the bytes.
    EXPECT_TRUE(error.ok()) << error.message;
    return bytes;
}

TEST(ReferenceRecord, DefaultReferenceWritesOnlyTheComponent) {
    ErrorHandler error;
    auto plain = make_reference(leaf());
    // The writer has no output and properties are switched off, so the record shrinks to its
    // minimum: a type byte, a flag byte and a one-byte component offset.
    LmxStream writer(nullptr, LmxStream::Write, error);
    writer.store_properties = false;
    std::string record;
    Reference::write_lmx(writer, record, plain, error);
    ASSERT_GE(record.size(), 3u);
    EXPECT_EQ(uint8_t(record[0]), ReferenceType);
    EXPECT_EQ(uint8_t(record[1]), 0x00);
    EXPECT_EQ(record.size(), 3u);  // the component offset (0 without an output)

    struct Case {
        Repetition repetition;
        uint8_t flags;
        Repetition read;
    };
    // A single element counts as the default repetition: its flag stays clear, nothing is written
    // for it, and the spacing (5, 7) reads back as (0, 0). Zero columns are not the default, so
    // {0, 4} sets 0x10 and keeps its counts and spacing.
    for (const Case& c : std::vector<Case>{{{1, 1, {5, 7}}, 0x00, {1, 1, {0, 0}}},
                                           {{0, 4, {5, 7}}, 0x10, {0, 4, {5, 7}}},
                                           {{2, 1, {5, 0}}, 0x10, {2, 1, {5, 0}}}}) {
        auto reference = std::make_shared<Reference>(leaf(), IntPoint{0, 0}, c.repetition);
        std::string bytes;
        Reference::write_lmx(writer, bytes, reference, error);
        EXPECT_EQ(uint8_t(bytes[1]), c.flags);
        auto back = lumo::testing::round_trip(reference, error);
        ASSERT_TRUE(back) << error.message;
        EXPECT_EQ(back->repetition.columns, c.read.columns);
        EXPECT_EQ(back->repetition.rows, c.read.rows);
        EXPECT_EQ(back->repetition.spacing, c.read.spacing);
    }
}

TEST(ReferenceRecord, RoundTripsWithUpdateArguments) {
    Prototypes prototypes;
    auto component = leaf();
    auto reference = std::make_shared<Reference>(component, IntPoint{-5, 7}, 45.5, 0.5, true,
                                                 Repetition{2, 3, {10, -10}});
    reference->update_kwargs = std::make_shared<NumberKwargs>(42);
    reference->properties = make_properties();
    reference->properties->entries["p"] = {2.5};
    ErrorHandler error;
    auto back = lumo::testing::round_trip(reference, error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_TRUE(*back == *reference);
    EXPECT_EQ(back->rotation, 45.5);
    ASSERT_TRUE(back->properties);
    EXPECT_EQ(*back->properties, *reference->properties);

    // A refusal from write_lmx has to surface as an error of the whole write.
    reference->update_kwargs = std::make_shared<NumberKwargs>(-1);
    ErrorHandler write_error;
    std::vector<uint64_t> offsets;
    lumo::testing::write_objects<Reference>({reference}, offsets, write_error);
    EXPECT_EQ(write_error.message, "Error serializing reference update kwargs.");

    // Without a reader of update arguments the record cannot be read.
    reference->update_kwargs = std::make_shared<NumberKwargs>(1);
    // Writing still works, because the object writes itself, but reading has no prototype to start
    // from. This guard is declared after the one above and so is destroyed before it.
    lumo::testing::HooksGuard no_reader{[](ScriptHooks& h) { h.update_kwargs = nullptr; }};
    ErrorHandler read_error;
    EXPECT_FALSE(lumo::testing::round_trip(reference, read_error));
    EXPECT_EQ(read_error.message, "Error parsing reference's update kwargs.");
}

TEST(ComponentRecord, RoundTripGivesAnEqualComponent) {
    // The fiber port in the component carries media, which cannot be read back without their
    // prototypes.
    lumo::testing::PrototypeGuard media;
    auto source = full_component();
    ErrorHandler error;
    auto back = lumo::testing::round_trip(source, error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_TRUE(*back == *source);
    EXPECT_EQ(back->virtual_connections.size(), 2u);
    EXPECT_FALSE(back->virtual_connections[1].first.reference);
    // Positions in the record are turned back into pointers to the references of the component
    // just read, so ends and net members share those objects and do not hold copies.
    EXPECT_EQ(back->virtual_connections[1].second.reference, back->references[1]);
    EXPECT_EQ(back->virtual_nets[0][0].reference, back->references[1]);
    EXPECT_EQ(back->virtual_nets[0][0].port_name, "E0");
    EXPECT_EQ(back->active_optical_model_name, "Missing");
    // Both references name one component, read once.
    EXPECT_EQ(back->references[0]->component, back->references[1]->component);
    ASSERT_TRUE(back->properties);
    EXPECT_EQ(*back->properties, *source->properties);
    // The shared cross-section structure is written once.
    const auto& section = static_cast<FiberMode&>(*back->ports3d.at("P1")->mode).cross_section;
    EXPECT_EQ(section[0].structure, section[1].structure);
}

TEST(ComponentRecord, EmptyLayersAreDropped) {
    auto c = leaf();
    // Indexing the map creates an empty entry for this layer. It is not written, so the component
    // read back has one layer and equals a new leaf.
    c->structures[{9, 9}];
    ErrorHandler error;
    auto back = lumo::testing::round_trip(c, error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_EQ(back->structures.size(), 1u);
    EXPECT_TRUE(*back == *leaf());
}

TEST(ComponentRecord, ModelsOfClassesWithoutRecordsAreReported) {
    // Implements just what the Model interface demands and has no record support. The component
    // writer has to report the class by name instead of leaving the model out.
    class PlainModel : public Model {
    public:
        std::string class_name() const override { return "PlainModel"; }
        std::shared_ptr<Model> copy(bool, DeepCopyMap&) const override { return nullptr; }
        bool equals(const Model&, ErrorHandler&) const override { return true; }
    };
    auto c = leaf();
    c->models["M"] = std::make_shared<PlainModel>();
    ErrorHandler error;
    std::vector<uint64_t> offsets;
    lumo::testing::write_objects<Component>({c}, offsets, error);
    EXPECT_EQ(error.message, "Model type 'PlainModel' is not supported.");
}

TEST(ComponentRecord, CorruptOffsetsGiveCleanErrors) {
    auto c = leaf();
    c->terminals["T"] = std::make_shared<Terminal>(Layer{1, 0}, box(5));
    std::vector<uint64_t> offsets;
    std::string bytes = stream_of<Component>({c}, offsets);
    // Every truncation of the stream is an error, never a crash.
    for (std::size_t n = 0; n < bytes.size(); n++) {
        ErrorHandler error;
        auto stream = lumo::testing::open_bytes(bytes.substr(0, n), error);
        // Some truncated streams are already refused on opening. There is nothing to read from
        // these, so the loop goes on to the next length.
        if (!error.ok()) continue;
        auto back = stream->read_object<Component>(offsets[0], true, "Component", error);
        // The check fails only for a null result with no error set. An object is accepted as well
        // as an error.
        EXPECT_TRUE(back || !error.ok()) << n;
    }
}

TEST(ReferenceJson, RecordsThroughTheStore) {
    Prototypes prototypes;
    Store store;
    ErrorHandler error;
    auto reference = std::make_shared<Reference>(leaf(), IntPoint{1, 2}, 30, 2, true, Repetition{2, 2, {5, 6}});
    reference->update_kwargs = std::make_shared<NumberKwargs>(9);
    json record = Reference::to_json(store, reference, error);
    EXPECT_EQ(record["type"], 25);
    // The flag is stored as the number 1, not as a JSON boolean, and the reader is strict about
    // this, as the check with true below shows.
    EXPECT_EQ(record["x_reflection"], 1);
    EXPECT_EQ(record["spacing"], json::array({5, 6}));
    EXPECT_EQ(record["update_kwargs"], 9);
    // The record holds only the component's identifier. Writing the reference leaves the component
    // in the store, so reading finds it there and returns the very same object.
    EXPECT_EQ(record["component"], store_identifier(*reference->component));
    auto back = Reference::from_json(store, record, error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_TRUE(*back == *reference);
    EXPECT_EQ(back->component, reference->component);

    json bad = record;
    bad["x_reflection"] = true;
    // A value of the wrong JSON type throws, unlike the cases that follow, which return null and
    // set an error. Callers have to be ready for both.
    EXPECT_THROW(Reference::from_json(store, bad, error), std::runtime_error);
    bad = record;
    bad["component"] = "nowhere";
    EXPECT_FALSE(Reference::from_json(store, bad, error));
    EXPECT_EQ(error.message, "Component not found in data: nowhere");
    // Each further case gets its own handler, so a message left by an earlier failure cannot be
    // mistaken for the expected one.
    ErrorHandler missing;
    bad["component"] = "";
    EXPECT_FALSE(Reference::from_json(store, bad, missing));
    EXPECT_EQ(missing.message, "Component required, but missing in stored data.");
    ErrorHandler kwargs;
    bad = record;
    bad["update_kwargs"] = "text";
    EXPECT_FALSE(Reference::from_json(store, bad, kwargs));
    EXPECT_EQ(kwargs.message, "Error parsing reference's update kwargs.");
    ErrorHandler type;
    // The update arguments in this copy are still the invalid text, yet the type error is the one
    // reported, so the type is tested before them.
    bad["type"] = 26;
    EXPECT_FALSE(Reference::from_json(store, bad, type));
    EXPECT_EQ(type.message, "Expected type 'Reference', found 'Component'.");

    ErrorHandler write;
    reference->update_kwargs = std::make_shared<NumberKwargs>(-1);
    // A failed write gives a null JSON value, not a partly filled record.
    EXPECT_TRUE(Reference::to_json(store, reference, write).is_null());
    EXPECT_EQ(write.message, "Error serializing reference update kwargs.");
}

TEST(Port3DRecord, StreamRoundTrips) {
    lumo::testing::PrototypeGuard media;
    // The values include 0.1, which has no exact binary form, and the tiny 1e-300. Equality after
    // the round trip needs doubles to be stored in full, without rounding to a grid or to text.
    auto gaussian = std::make_shared<Port3D>(IntPoint3{150, -50, 0}, DoubleVector3{0.1, 0.2, 0.9},
                                             std::make_shared<GaussianMode>(0.1, -0.3, 1e-300, 0.5), GRID_100);
    gaussian->properties = make_properties();
    gaussian->properties->entries["a"] = {int64_t(3)};
    for (const auto& port : {gaussian, fiber_port(box(40))}) {
        ErrorHandler error;
        auto back = lumo::testing::round_trip(port, error);
        ASSERT_TRUE(back) << error.message;
        // Fiber and Gaussian ports are told apart by their type id, which reading has to restore
        // along with the mode.
        EXPECT_EQ(back->type_id, port->type_id);
        EXPECT_TRUE(*back == *port);
        EXPECT_EQ(bool(back->properties), bool(port->properties));
    }
    // The reader places the centre on half the stream's grid.
    std::vector<uint64_t> offsets;
    const std::string bytes = stream_of<Port3D>({gaussian}, offsets);
    ErrorHandler error;
    auto stream = lumo::testing::open_bytes(bytes, error);
    // Changed before the object is read, since the centre is placed while reading. Half of 1000 is
    // 500, and 150 and -50 are both nearest to 0 in steps of 500.
    stream->geometry.grid = 1000;
    auto coarse = stream->read_object<Port3D>(offsets[0], true, "Port3D", error);
    ASSERT_TRUE(coarse) << error.message;
    EXPECT_EQ(coarse->center, (IntPoint3{0, 0, 0}));
}

TEST(Port3DRecord, UnknownModeKind) {
    ErrorHandler error;
    // Zero coordinates are used because each then takes a single byte, which makes the position of
    // the mode kind below a constant.
    auto port = std::make_shared<Port3D>(IntPoint3{0, 0, 0}, DoubleVector3{0, 0, 1},
                                         std::make_shared<GaussianMode>(1, 0, 0, 0.5), GRID_100);
    std::string record = lumo::testing::record_bytes(port, error);
    // Head (type, properties offset), centre (3 bytes), vector (24 bytes), then the mode kind.
    const std::size_t kind_at = 2 + 3 + 24;
    // Confirms that byte 29 really is the mode kind, 0 for a Gaussian mode, before it is
    // overwritten. If the layout changed, the test would stop here instead of corrupting some
    // other field.
    ASSERT_EQ(uint8_t(record[kind_at]), 0);
    record[kind_at] = 2;
    lumo::testing::RawReader reader(record);
    EXPECT_FALSE(Port3D::read_lmx(reader.stream(), error));
    EXPECT_EQ(error.message, "Unexpected port mode type: invalid or corrupted file.");
}

TEST(Port3DRecord, Json) {
    lumo::testing::PrototypeGuard media;
    ErrorHandler error;
    auto fiber = fiber_port(box(40));
    json record = Port3D::to_json(fiber, error);
    EXPECT_EQ(record["type"], 21);
    EXPECT_EQ(record["polarization"], "TM");
    EXPECT_EQ(record["cross_section"].size(), 2u);
    auto back = Port3D::from_json(record, GRID_100, error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_TRUE(*back == *fiber);

    // Names are matched by case, and an unknown one falls back to None without an error. In the
    // other direction None is written as an empty string.
    record["polarization"] = "tm";
    EXPECT_EQ(static_cast<FiberMode&>(*Port3D::from_json(record, GRID_100, error)->mode).polarization,
              Polarization::None);
    record["cross_section"] = json::array();
    EXPECT_TRUE(static_cast<FiberMode&>(*Port3D::from_json(record, GRID_100, error)->mode).cross_section.empty());

    auto no_polarization = fiber_port(box(40));
    static_cast<FiberMode&>(*no_polarization->mode).polarization = Polarization::None;
    EXPECT_EQ(Port3D::to_json(no_polarization, error)["polarization"], "");

    record["type"] = 20;
    EXPECT_FALSE(Port3D::from_json(record, GRID_100, error));
    EXPECT_EQ(error.message, "Expected type 'FiberPort' or 'GaussianPort', found 'Port'.");
}

TEST(ComponentRecord, VersionZeroHasNoNets) {
    // A body laid out by hand: an empty component of a technology at offset 1, without the net block.
    std::string body;
    // The order of these calls is the record layout itself, because the fields carry no tags. A
    // field added to the reader for an existing version would shift everything after it.
    write_byte(body, ComponentType);
    write_varint64(body, 0);  // properties
    write_string(body, "old");
    write_varint64(body, 1);  // technology
    for (int i = 0; i < 4; i++) write_varint64(body, 0);  // ports, 3D ports, terminals, models
    write_string(body, "");
    write_string(body, "");
    for (int i = 0; i < 4; i++) write_varint64(body, 0);  // structures, labels, references, connections
    write_byte(body, 0);  // no parametric data
    for (uint8_t version : {0, 1}) {
        lumo::testing::RawReader reader(body);
        LmxStream& stream = reader.stream();
        // Offset 1 is filled in beforehand, so the technology named in the body is found in the
        // table and need not be read from the stream.
        stream.objects[1] = {std::make_shared<Technology>(), TechnologyType};
        // The version recorded for the type decides whether the reader expects a net block, so it
        // has to be set before the read.
        stream.type_versions[ComponentType] = version;
        ErrorHandler error;
        auto component = Component::read_lmx(stream, error);
        if (version == 0) {
            ASSERT_TRUE(component) << error.message;
            EXPECT_EQ(component->name, "old");
            EXPECT_TRUE(component->virtual_nets.empty());
        } else {
            // The same bytes read as version 1 take the parametric byte for the net count and run short.
            EXPECT_FALSE(component);
            EXPECT_EQ(error.message, "Unable to read Component record: truncated or corrupt stream.");
        }
    }
}

TEST(ComponentRecord, TerminalsAreReadWithoutAddingTheirStructuresAgain) {
    auto c = std::make_shared<Component>("t", std::make_shared<Technology>());
    // Adding the terminal this way also puts its structure into layer (5, 0), so the component
    // holds that structure in two places.
    c->add_terminal(std::make_shared<Terminal>(Layer{5, 0}, box(30)), "T0", true, {5, 0});
    c->add_port3d(std::make_shared<Port3D>(IntPoint3{0, 0, 1000}, DoubleVector3{0, 0, -1},
                                           std::make_shared<GaussianMode>(520000, 10, 5, 1e-3), GRID_100),
                  "P0");
    ErrorHandler error;
    auto back = lumo::testing::round_trip(c, error);
    ASSERT_TRUE(back) << error.message;
    // A reader that added the terminal in the same way, on top of the stored structures, would end
    // up with two entries here. The one entry must also be the terminal's own object, not an equal
    // copy.
    EXPECT_EQ(back->structures.at({5, 0}).size(), 1u);
    EXPECT_EQ(back->structures.at({5, 0})[0], back->terminals.at("T0")->structure);
    EXPECT_TRUE(*back == *c);
}

// A chain of components, each referencing the next.
std::shared_ptr<Component> chain(int length) {
    auto technology = std::make_shared<Technology>();
    auto top = std::make_shared<Component>("0", technology);
    auto current = top;
    for (int i = 1; i < length; i++) {
        auto next = std::make_shared<Component>(std::to_string(i), technology);
        current->references.push_back(make_reference(next));
        current = next;
    }
    return top;
}

TEST(ComponentRecord, DeepNestingIsRefusedCleanly) {
    ErrorHandler error;
    auto shallow = lumo::testing::round_trip(chain(200), error);
    ASSERT_TRUE(shallow) << error.message;
    EXPECT_TRUE(*shallow == *chain(200));
    // The writer refuses to nest deeper than a reader reads.
    ErrorHandler write_error;
    // A component is written while its parent is still being written, so the nesting follows the
    // chain. With as many components as the depth limit it is already too deep.
    EXPECT_FALSE(lumo::testing::round_trip(chain(int(LMX_MAX_READ_DEPTH)), write_error));
    EXPECT_EQ(write_error.message, "Objects nested too deeply to be written.");
    // Stream data may nest records without end (here the lower half of the chain was written first);
    // reading stops at a fixed depth.
    auto top = chain(int(LMX_MAX_READ_DEPTH));
    auto middle = top;
    // Walks halfway down, to the component at which the chain is split into two writes.
    for (unsigned i = 0; i < LMX_MAX_READ_DEPTH / 2; i++) middle = middle->references[0]->component;
    ErrorHandler split_error;
    std::vector<uint64_t> offsets;
    // The order matters: with middle written first, writing top finds the lower half already in
    // the stream and points to its offset, so neither write nests more than about half the limit.
    const std::string bytes = lumo::testing::write_objects<Component>({middle, top}, offsets, split_error);
    ASSERT_TRUE(split_error.ok()) << split_error.message;
    auto stream = lumo::testing::open_bytes(bytes, split_error);
    ErrorHandler deep_error;
    // Starts at top, the second object written. Reading follows the offsets through both halves
    // and so meets the full depth that the writer did not.
    EXPECT_FALSE(stream->read_object<Component>(offsets[1], true, "Component", deep_error));
    EXPECT_EQ(deep_error.message, "Objects nested too deeply: invalid or corrupted file.");
}

}  // namespace

// Components and references of the registry test: no media and no update arguments, whose records need the
// prototypes of the embedding module.
template <>
RegistrySamples lumo::registry_samples<Component>() {
    auto technology = std::make_shared<Technology>();
    auto child = leaf("child");
    child->technology = technology;
    auto c = std::make_shared<Component>("sample", technology);
    c->properties = make_properties();
    c->properties->entries["k"] = {int64_t(1)};
    c->structures[{2, 0}] = {box(10), box(20)};
    c->labels[{3, 1}] = {make_label("hello")};
    // Ports and terminals go in through the add methods here, not straight into the maps, and
    // add_terminal also places its structure in layer (5, 0).
    c->add_port(std::make_shared<Port>(IntPoint{0, 0}, 180, 0, spec(), true, false, GRID_100), "P0");
    c->add_port3d(std::make_shared<Port3D>(IntPoint3{0, 0, 1000}, DoubleVector3{0, 0, -1},
                                           std::make_shared<GaussianMode>(520000, 10, 5, 1e-3), GRID_100),
                  "G");
    c->add_terminal(std::make_shared<Terminal>(Layer{5, 0}, box(30)), "T0", true, {5, 0});
    c->active_electrical_model_name = "Missing";
    c->references = {make_reference(child),
                     std::make_shared<Reference>(child, IntPoint{2000, 0}, 90, 2, true, Repetition{3, 2, {100, 200}})};
    c->virtual_connections.push_back({{c->references[0], "P0", 0}, {c->references[1], "P0", 5}});
    c->virtual_nets.push_back({{c->references[1], "T0", 2, "E0"}, {nullptr, "T0", 0, ""}});
    // The first sample is an unnamed component with nothing but a technology, which covers the
    // empty form of the record; the second one fills in most of it.
    return make_samples<Component>({std::make_shared<Component>("", technology), c});
}

template <>
RegistrySamples lumo::registry_samples<Reference>() {
    // One reference is left at its defaults, the other sets origin, rotation, scaling, reflection,
    // repetition and properties, so the short and the long form of the record are both covered.
    auto plain = make_reference(leaf());
    auto placed = std::make_shared<Reference>(leaf("placed"), IntPoint{-5, 7}, 45.5, 0.5, true,
                                              Repetition{2, 3, {10, -10}});
    placed->properties = make_properties();
    placed->properties->entries["p"] = {2.5};
    return make_samples<Reference>({plain, placed});
}
