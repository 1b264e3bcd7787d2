// Fuzz driver for the readers of terminals, planar and 3D ports, references and components: whole native
// streams holding their records, and their JSON records.
//
// Built with libFuzzer (-DLUMORA_LIBFUZZER -fsanitize=fuzzer) it is an ordinary fuzz target. Built
// plainly it mutates valid seeds with a fixed random seed: `design_records_fuzz [iterations]`, or
// `design_records_fuzz file...` to replay inputs.

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../core/hooks_guard.h"
#include "base/deep_copy.h"
#include "base/properties.h"
#include "design/component.h"
#include "design/port.h"
#include "design/port3d.h"
#include "design/reference.h"
#include "design/terminal.h"
#include "fuzz_driver.h"
#include "geometry/label.h"
#include "geometry/polygon.h"
#include "geometry/rectangle.h"
#include "storage/lmx_stream.h"
#include "storage/store.h"
#include "technology/port_spec.h"
#include "technology/technology.h"

using namespace lumo;

namespace {

// The seeds are built and the JSON records read back under this same context.
const GeometryContext CONTEXT{100, 500};

// A medium whose whole value is one string. An instance goes into the script hooks, so that
// records carrying media, such as the fiber cross section in seeds(), have an implementation
// behind them.
class TextMedium : public Medium {
public:
    explicit TextMedium(std::string content_ = {}) : content(std::move(content_)) {}
    std::string content;
    std::string str(bool) const override { return content; }
    std::shared_ptr<Medium> copy(bool, ErrorHandler&) const override { return std::make_shared<TextMedium>(content); }
    bool equals(const Medium& other, ErrorHandler&) const override {
        const auto* text = dynamic_cast<const TextMedium*>(&other);
        return text && text->content == content;
    }
    // Equal contents have equal sizes, so this agrees with equals(). Different strings of one
    // length collide, and equals() has to tell them apart.
    uint64_t hash(ErrorHandler&) const override { return content.size(); }
    bool to_json(nlohmann::json& out, ErrorHandler&) const override {
        out = content;
        return true;
    }
    std::shared_ptr<Medium> from_json(const nlohmann::json& value, ErrorHandler&) const override {
        return value.is_string() ? std::make_shared<TextMedium>(value.get<std::string>()) : nullptr;
    }
    bool to_bytes(std::vector<uint8_t>& out, ErrorHandler&) const override {
        out.assign(content.begin(), content.end());
        // Empty content counts as a failure here, matching from_bytes, which gives null for empty
        // data.
        return !out.empty();
    }
    std::shared_ptr<Medium> from_bytes(const std::vector<uint8_t>& data, ErrorHandler&) const override {
        return data.empty() ? nullptr : std::make_shared<TextMedium>(std::string(data.begin(), data.end()));
    }
    std::shared_ptr<Medium> from_cbor(const std::vector<uint8_t>&, ErrorHandler&) const override { return nullptr; }
};

// The first input byte modulo TargetCount selects the reader, so a new target goes before
// TargetCount and needs a case in run(). Byte 7 gives 7 % 2 = 1, JsonTarget.
enum Target : uint8_t { StreamTarget = 0, JsonTarget = 1, TargetCount = 2 };

// Reads every object of the stream's index and exercises what was read.
void read_stream(const std::string& bytes) {
    ErrorHandler error;
    LmxStream stream(std::make_shared<std::stringstream>(bytes), LmxStream::Read, error);
    if (!error.ok()) return;
    // The file's own objects first, as a reader takes them (from the top of a hierarchy down), then the rest.
    std::vector<std::pair<uint64_t, uint8_t>> slots;
    // Offsets and types are copied out first, so the loop that reads objects does not iterate over
    // the stream's own containers. An offset found in both lists is read twice.
    for (const auto& entry : stream.explicit_entries) slots.emplace_back(entry.offset, entry.type);
    for (const auto& [offset, slot] : stream.objects) slots.emplace_back(offset, slot.type);
    for (const auto& [offset, type] : slots) {
        // A handler for each object keeps the error of one damaged record from carrying over to
        // the next.
        ErrorHandler e;
        // The type comes from the fuzzed index and may not match what lies at the offset, so
        // read_object can be asked for the wrong kind of record. Results are discarded throughout:
        // the calls are made to see whether they crash.
        switch (type) {
            case TerminalType:
                if (auto t = stream.read_object<Terminal>(offset, true, "Terminal", e)) (void)t->str(false);
                break;
            case PortType:
                if (auto p = stream.read_object<Port>(offset, true, "Port", e))
                    (void)p->str(true), (void)p->terminals(CONTEXT, e), (void)p->axis_aligned_properties();
                break;
            case FiberPortType:
            case GaussianPortType:
                // Both 3D port types are read through their common class. The port is compared
                // with itself, which needs no second valid port in the stream.
                if (auto p = stream.read_object<Port3D>(offset, true, "Port3D", e))
                    (void)p->str(true), (void)p->is_connected_to(*p, CONTEXT, e);
                break;
            case ReferenceType:
                if (auto r = stream.read_object<Reference>(offset, true, "Reference", e))
                    (void)r->str(true), (void)r->repetition.corner_offsets();
                break;
            case ComponentType:
                if (auto c = stream.read_object<Component>(offset, true, "Component", e)) {
                    (void)c->str(false), (void)(*c == *c), (void)c->is_empty();
                    (void)c->detect_dependency_cycle(), (void)c->invalid_virtual_connections();
                    (void)c->virtual_connections_by_instance();
                    // The map starts empty for each component, so a copy cannot pick up entries
                    // left by an earlier one.
                    DeepCopyMap map;
                    (void)Component::copy(c, true, true, map, CONTEXT);
                }
                break;
            default: break;
        }
    }
}

// Swallows standard exceptions so that a rejected record does not end the run. Crashes, sanitizer
// reports and exceptions of other types still get through.
template <class Read>
void guarded(Read read) {
    // The object store catches what the readers throw.
    try {
        read();
    } catch (const std::exception&) {
    }
}

void read_json(const std::string& bytes) {
    // With exceptions turned off, malformed text comes back as a discarded value, and the input is
    // dropped before it reaches a reader.
    const nlohmann::json value = nlohmann::json::parse(bytes, nullptr, false);
    if (value.is_discarded()) return;
    ErrorHandler error;
    // The same value goes to all four readers, whatever record it was meant to be. Each has its
    // own guard, so a throw in one does not skip those after it.
    guarded([&] {
        if (auto t = Terminal::from_json(value, CONTEXT, error)) (void)t->str(true);
    });
    guarded([&] {
        if (auto p = Port::from_json(value, CONTEXT, error)) (void)p->str(true);
    });
    guarded([&] {
        if (auto p = Port3D::from_json(value, CONTEXT, error)) (void)p->str(true);
    });
    guarded([&] {
        // The store is built anew for each input and holds a single component named "c", so no
        // state passes from one input to the next.
        Store store;
        store.put(std::make_shared<Component>("c", nullptr), error);
        if (auto r = Reference::from_json(store, value, error)) (void)r->str(true);
    });
}

void run(const uint8_t* data, std::size_t size) {
    if (size == 0) return;
    // The hook is installed on first use because a libFuzzer build has no main here and never
    // calls seeds().
    if (!script_hooks().medium)
        lumo::testing::change_script_hooks([](ScriptHooks& h) { h.medium = std::make_shared<TextMedium>(); });
    const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % TargetCount) {
        case StreamTarget: read_stream(body); break;
        case JsonTarget: read_json(body); break;
    }
}

// Builds one component holding a terminal, a planar port, both kinds of 3D port and two
// references, writes it as a stream, then adds some of the records alone as JSON. Each seed starts
// with the target byte that run() strips off.
std::vector<std::string> seeds() {
    lumo::testing::change_script_hooks([](ScriptHooks& h) { h.medium = std::make_shared<TextMedium>(); });
    std::vector<std::string> result;
    auto spec = std::make_shared<PortSpec>("wg", 1000, std::array<int64_t, 2>{0, 200}, 0, 1, 0, Polarization::TE, 0.0,
                                           PathProfileMap{{"core", {500, 0, {1, 0}}}, {"rib", {200, 300, {2, 0}}}},
                                           nullptr);
    auto rectangle = std::make_shared<Rectangle>(IntBox{{0, 0}, {100, 50}}, 0.0);
    auto triangle = std::make_shared<Polygon>(Ring{{0, 0}, {300, 0}, {0, 100}}, CONTEXT);
    auto child = std::make_shared<Component>("child", std::make_shared<Technology>());
    // The rectangle also becomes the shape of terminal T0 and the triangle part of the fiber cross
    // section, so the stream is written from objects with more than one owner.
    child->structures[{1, 0}] = {rectangle, triangle};
    child->labels[{2, 0}] = {make_label("x")};
    auto top = std::make_shared<Component>("top", child->technology);
    top->properties = make_properties();
    top->properties->entries["k"] = {int64_t(4)};
    top->ports["P0"] = std::make_shared<Port>(IntPoint{0, 0}, 90, -500, spec, true, true, CONTEXT);
    top->terminals["T0"] = std::make_shared<Terminal>(Layer{3, 0}, rectangle);
    auto fiber = make_fiber_mode({1000, 2000}, {-100, 300}, 1.45, 2, 1, Polarization::TM);
    fiber->cross_section.push_back({triangle, std::make_shared<TextMedium>("glass")});
    top->ports3d["F"] = std::make_shared<Port3D>(IntPoint3{0, 0, 0}, DoubleVector3{0, 0, 1}, fiber, CONTEXT);
    top->ports3d["G"] = std::make_shared<Port3D>(IntPoint3{0, 0, 500}, DoubleVector3{1, 0, 0},
                                                 std::make_shared<GaussianMode>(1000, 5, 10, 0.01), CONTEXT);
    // Both references point to the same child: one has default placement, the other sets an
    // offset, rotation, scaling and repetition, so that mutation starts from non-default fields
    // too.
    top->references = {make_reference(child),
                       std::make_shared<Reference>(child, IntPoint{-50, 70}, 45, 2, true, Repetition{2, 3, {9, 8}})};
    // The child was given no ports or terminals, so the names used with its references match
    // nothing in it. Connections that do not resolve are thus part of the seed.
    top->virtual_connections.push_back({{top->references[0], "P0", 0}, {top->references[1], "P0", 3}});
    top->virtual_nets.push_back({{top->references[1], "T0", 1, ""}, {nullptr, "T0", 0, ""}});
    ErrorHandler error;
    auto bytes = std::make_shared<std::stringstream>();
    {
        // The stream is closed and destroyed before the buffer is read below. The buffer outlives
        // it through the shared pointer.
        LmxStream stream(bytes, LmxStream::Write, error);
        stream.write_object(top, true, error);
        stream.close(error);
    }
    result.push_back(char(StreamTarget) + bytes->str());

    Store store;
    result.push_back(char(JsonTarget) + Terminal::to_json(top->terminals["T0"], error).dump());
    result.push_back(char(JsonTarget) + Port::to_json(top->ports["P0"], error).dump());
    result.push_back(char(JsonTarget) + Port3D::to_json(top->ports3d["F"], error).dump());
    result.push_back(char(JsonTarget) + Port3D::to_json(top->ports3d["G"], error).dump());
    nlohmann::json reference = Reference::to_json(store, top->references[1], error);
    // The store in read_json holds no component of this name, so the unmutated seed exercises a
    // reference whose component is absent.
    reference["component"] = "missing";
    result.push_back(char(JsonTarget) + reference.dump());
    return result;
}

// A hierarchy nested past the reading depth limit, read once before the mutation loop (mutated copies of
// a thousand-level stream would dominate the run).
std::string deep_stream() {
    auto technology = std::make_shared<Technology>();
    auto deep = std::make_shared<Component>("0", technology);
    auto last = deep;
    std::shared_ptr<Component> middle;
    // Components and references alternate down the chain. With a limit of 1000 there would be 501
    // components joined by 500 references, 1001 objects in line, one past the limit.
    for (unsigned level = 1; level <= LMX_MAX_READ_DEPTH / 2; level++) {
        auto next = std::make_shared<Component>(std::to_string(level), technology);
        last->references.push_back(make_reference(next));
        last = next;
        // Splits the chain for the two writes below: with a limit of 1000 this is level 250 of
        // 500. The limit must be at least 4, or no level matches and middle stays null.
        if (level == LMX_MAX_READ_DEPTH / 4) middle = next;
    }
    ErrorHandler error;
    auto bytes = std::make_shared<std::stringstream>();
    {
        // The lower half first: no writer walks a hierarchy that deep at once.
        LmxStream stream(bytes, LmxStream::Write, error);
        stream.write_object(middle, false, error);
        stream.write_object(deep, true, error);
        stream.close(error);
    }
    return char(StreamTarget) + bytes->str();
}

}  // namespace

// Entry point called by libFuzzer. Returning 0 leaves the input eligible for its corpus.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    run(data, size);
    return 0;
}

#ifndef LUMORA_LIBFUZZER
// Compiled in plain builds alone, since libFuzzer brings its own main. The deep stream runs once
// at each start, before the arguments are looked at, so replaying files goes through it as well.
int main(int argc, char** argv) {
    const std::string deep = deep_stream();
    run(reinterpret_cast<const uint8_t*>(deep.data()), deep.size());
    return lumo::fuzz::fuzz_main(argc, argv, "design_records_fuzz", seeds(), [](const std::string& input) {
        run(reinterpret_cast<const uint8_t*>(input.data()), input.size());
    });
}
#endif
