// The component's object-store record: round trips, shared and private port specifications, and the
// reader's and writer's errors.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "design/component.h"
#include "design/port.h"
#include "design/reference.h"
#include "geometry/rectangle.h"
#include "storage/store.h"
#include "technology/port_spec.h"
#include "technology/technology.h"

using namespace lumo;
using nlohmann::json;

namespace {

// Ports are built with the same context that `read` hands to `from_json`, so both sides of a round
// trip work under equal settings.
const GeometryContext CONTEXT{1, 5};

// Covers each case the record treats specially: two references to one child, a port specification
// listed in the technology and one that is not, an empty layer, and links that point into
// `references`.
struct Sample {
    std::shared_ptr<Technology> technology = std::make_shared<Technology>();
    std::shared_ptr<PortSpec> strip = std::make_shared<PortSpec>(50000, std::array<int64_t, 2>{0, 22000});
    std::shared_ptr<PortSpec> own = std::make_shared<PortSpec>(80000, std::array<int64_t, 2>{-1000, 30000});
    std::shared_ptr<Component> child = std::make_shared<Component>("child", technology);
    std::shared_ptr<Component> top = std::make_shared<Component>("top", technology);
    // Writing and reading go through this one store, and the round trip expects the very same
    // Technology object back, not an equal copy.
    Store store;

    Sample() {
        technology->ports["Strip"] = strip;
        child->structures[Layer{1, 0}] = {std::make_shared<Rectangle>(IntBox{{0, 0}, {10, 4}}, 0.0)};
        child->ports["P0"] = std::make_shared<Port>(IntPoint{0, 2}, 12.345678901234, 0, strip, true, false, CONTEXT);
        // A layer without structures; RoundTrip checks that its key is still there after reading.
        top->structures[Layer{2, 1}] = {};
        top->references.push_back(std::make_shared<Reference>(child, IntPoint{0, 0}, 0, 1, false));
        top->references.push_back(std::make_shared<Reference>(child, IntPoint{100, 0}, 90, 1, false));
        top->ports["A"] = std::make_shared<Port>(IntPoint{0, 0}, 12.345678901234, 5, strip, true, false, CONTEXT);
        top->ports["B"] = std::make_shared<Port>(IntPoint{10, 0}, 180, 0, own, false, true, CONTEXT);
        // Links hold pointers taken from `top->references`, so the references must be pushed
        // first. In the record they become indices into that list.
        top->virtual_connections.push_back({{top->references[0], "P0", 0}, {top->references[1], "P0", 0}});
        top->virtual_nets.push_back({{top->references[1], "T", 0, "P0"}, {nullptr, "E", 0, ""}});
        top->active_optical_model_name = "nothing";
    }

    // The check does not stop the test, so a failed write still returns its record and the
    // caller's own checks run too.
    json write() {
        ErrorHandler error;
        json record = Component::to_json(store, top, error);
        EXPECT_TRUE(error.ok()) << error.message;
        return record;
    }
    std::shared_ptr<Component> read(const json& record, ErrorHandler& error) {
        return Component::from_json(store, record, CONTEXT, error);
    }
};

// Returns the message of a JSON exception, or an empty string when nothing is thrown. Exceptions
// of other types pass through.
std::string exception_text(const std::function<void()>& work) {
    try {
        work();
    } catch (const json::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(ComponentJson, RoundTrip) {
    Sample s;
    const json record = s.write();
    // The exact number of keys, so a field added to or dropped from the record shows up here.
    EXPECT_EQ(record.size(), 16u);
    EXPECT_EQ(record.at("type"), 26);
    EXPECT_TRUE(record.at("parametric_data").is_null() && record.at("properties").is_null());
    // Ports are stored as [name, port] pairs. Port "A" has the technology's own specification and
    // is written by its name; port "B" has a private one, written out in full.
    EXPECT_EQ(record.at("ports").at(0).at(1).at("spec"), "Strip");
    EXPECT_TRUE(record.at("ports").at(1).at(1).at("spec").is_object());
    // The member has no reference, index 0 and no port name, and these defaults are left out of
    // the record.
    EXPECT_EQ(record.at("virtual_nets").at(0).at(1), (json{{"terminal_name", "E"}}));

    ErrorHandler error;
    auto read = s.read(record, error);
    ASSERT_TRUE(read) << error.message;
    EXPECT_EQ(read->technology, s.technology);
    EXPECT_EQ(read->ports.at("A")->spec, s.strip);
    // A private specification comes back as a new object, so the pointers differ while the values
    // are equal.
    EXPECT_NE(read->ports.at("B")->spec, s.own);
    EXPECT_TRUE(*read->ports.at("B")->spec == *s.own);
    EXPECT_EQ(read->ports.at("A")->input_direction, 12.345678901234);
    EXPECT_EQ(read->active_optical_model_name, "nothing");
    // The index must lead to the reference made by this read, not to the one in the sample.
    EXPECT_EQ(read->virtual_connections.at(0).second.reference, read->references.at(1));
    EXPECT_EQ(read->virtual_nets.at(0).at(0).port_name, "P0");
    EXPECT_TRUE(read->structures.count(Layer{2, 1}));
    EXPECT_TRUE(*read == *s.top);
    EXPECT_EQ(Component::to_json(s.store, read, error), record);
}

TEST(ComponentJson, ReaderErrors) {
    Sample s;
    const json record = s.write();
    // Each case breaks one thing and fills either `thrown` or `reported`: malformed JSON raises
    // the library's exception, while well-formed but wrong content sets the error message.
    const struct {
        std::function<void(json&)> change;
        const char* thrown;
        const char* reported;
    } cases[] = {
        {[](json& r) { r.erase("active_electrical_model_name"); },
         "[json.exception.out_of_range.403] key 'active_electrical_model_name' not found", ""},
        {[](json& r) { r["active_optical_model_name"] = 5; },
         "[json.exception.type_error.302] type must be string, but is number", ""},
        {[](json& r) { r["virtual_nets"][0][0] = "member"; },
         "[json.exception.type_error.304] cannot use at() with string", ""},
        {[](json& r) { r["virtual_connections"][0][1]["reference"] = 2; }, "",
         "Virtual connection reference index out of range: 2"},
        {[](json& r) { r["virtual_nets"][0][0]["reference"] = 7; }, "", "Net reference index out of range: 7"},
        {[](json& r) { r["ports"][0][1]["spec"] = "X"; }, "", "Port spec 'X' not found in technology."},
        {[](json& r) { r["type"] = 25; }, "", "Expected type 'Component', found 'Reference'."},
    };
    for (const auto& test : cases) {
        // Each case starts from a fresh copy, so the changes do not add up.
        json changed = record;
        test.change(changed);
        ErrorHandler error;
        std::shared_ptr<Component> read;
        EXPECT_EQ(exception_text([&] { read = s.read(changed, error); }), test.thrown);
        if (*test.reported) {
            EXPECT_FALSE(read);
            EXPECT_EQ(error.message, test.reported);
        }
    }
    // Without nets and with a member holding only its terminal name.
    json changed = record;
    // A record without this key is accepted and gives no nets, unlike the model name above, whose
    // absence throws.
    changed.erase("virtual_nets");
    ErrorHandler error;
    EXPECT_TRUE(s.read(changed, error)->virtual_nets.empty());
    changed["virtual_nets"] = json::array({json::array({json{{"terminal_name", "T"}}})});
    auto read = s.read(changed, error);
    ASSERT_TRUE(read);
    const VirtualNetMember& member = read->virtual_nets.at(0).at(0);
    EXPECT_TRUE(!member.reference && member.repetition_index == 0 && member.port_name.empty());
}

TEST(ComponentJson, LinksToMissingReferencesFailTheRecord) {
    for (bool net : {false, true}) {
        Sample s;
        // Built with the same arguments as the sample's first reference but absent from
        // `top->references`, so the writer must look for the object itself, not for an equal one.
        auto stray = std::make_shared<Reference>(s.child, IntPoint{0, 0}, 0, 1, false);
        if (net)
            s.top->virtual_nets[0][0].reference = stray;
        else
            s.top->virtual_connections[0].first.reference = stray;
        ErrorHandler error;
        // One unresolved link makes the whole record null; no partial record is returned.
        EXPECT_TRUE(Component::to_json(s.store, s.top, error).is_null());
        EXPECT_EQ(error.message, std::string(net ? "A net" : "A virtual connection") +
                                     " references a Reference that is not present in component 'top'.");
    }
}
