// Fuzz driver for the readers of mask, layer, extrusion and port specifications, interpolators,
// technologies and media: mask trees, whole native streams holding their records, mask expression text
// and JSON records (main and options in fuzz_driver.h).

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../core/hooks_guard.h"
#include "base/codec.h"
#include "base/interpolator.h"
#include "base/properties.h"
#include "storage/lmx_stream.h"
#include "technology/extrusion_spec.h"
#include "technology/layer_spec.h"
#include "technology/mask_spec.h"
#include "technology/medium.h"
#include "technology/technology.h"
#include "fuzz_driver.h"

using namespace lumo;

namespace {

// Routes each input by its first byte to one of four readers: mask trees, whole streams, mask
// expression text or JSON. Objects that are accepted are in many cases printed, hashed or
// evaluated as well. Media are read through a script hook, so this class stands in as a medium
// whose whole state is one string; run() and seeds() both see to it that a hook is installed.
// seeds() writes its samples with the library's own writers and puts the matching selector byte in
// front.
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
    // Equal contents give equal hashes, as equals() requires. Different contents of the same
    // length collide, such as "si" and "ab", which both give 2.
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
        // Empty content counts as a failure here, which matches from_bytes(), where empty data
        // gives null.
        return !out.empty();
    }
    std::shared_ptr<Medium> from_bytes(const std::vector<uint8_t>& data, ErrorHandler&) const override {
        return data.empty() ? nullptr : std::make_shared<TextMedium>(std::string(data.begin(), data.end()));
    }
    std::shared_ptr<Medium> from_cbor(const std::vector<uint8_t>&, ErrorHandler&) const override { return nullptr; }
};

// The values are the selector bytes written by seeds(). run() takes the first byte modulo
// TargetCount, so 6 also selects TextTarget. A new target needs its value below TargetCount and a
// case in run().
enum Target : uint8_t { TreeTarget = 0, StreamTarget = 1, TextTarget = 2, JsonTarget = 3, TargetCount = 4 };

// Supplies the layer names for parse_text(): "L0", "L1" and "L2", with layers {0, 0}, {1, 1} and
// {2, 2}. It is built once and then shared read-only.
const Technology& technology() {
    static const std::shared_ptr<Technology> t = [] {
        auto result = std::make_shared<Technology>();
        result->name = "Fuzz";
        for (uint32_t i = 0; i < 3; i++) {
            // The digit is made by adding i to '0', so this naming works for up to ten layers.
            auto spec = make_layer_spec();
            spec->layer = {i, i};
            result->layers[std::string("L") + char('0' + i)] = spec;
        }
        return result;
    }();
    return *t;
}

// Whatever the readers accept prints and evaluates within its data.
void use(const Interpolator& interpolator) {
    (void)interpolator.str(true);
    // The queries below hold one coordinate each, so they fit only one-dimensional interpolators.
    if (interpolator.dimension() != 1) return;
    const double queries[] = {-1e300, 0.5, 1e300};
    // Room for one row of table_width() values per query: a width of 4 needs 12 doubles. Change
    // the factor together with the number of queries.
    std::vector<double> out(3 * interpolator.table_width());
    interpolator.evaluate_linear(queries, 3, out.data());
}

void read_tree(const std::string& bytes) {
    const std::string input_bytes = bytes;
    ByteCursor input(input_bytes);
    ErrorHandler error;
    // The stream has no storage behind it; it only carries the cursor that read_tree() reads from.
    LmxStream stream(nullptr, LmxStream::Write, error);
    stream.input = &input;
    const MaskSpec mask = MaskSpec::read_tree(stream, error);
    if (error.ok()) (void)mask.format({}, true, false), (void)mask.hash();
    // The stream merely borrows the cursor, so it is detached before both go out of scope.
    stream.input = nullptr;
}

void read_stream(const std::string& bytes) {
    ErrorHandler error;
    LmxStream stream(std::make_shared<std::stringstream>(bytes), LmxStream::Read, error);
    if (!error.ok()) return;
    // Offsets and types are copied first, so that the loop does not iterate over stream.objects
    // while read_object works on the same stream.
    std::vector<std::pair<uint64_t, uint8_t>> slots;
    for (const auto& [offset, slot] : stream.objects) slots.emplace_back(offset, slot.type);
    for (const auto& [offset, type] : slots) {
        // A new collector for each object keeps one bad record from affecting the reads that
        // follow.
        ErrorHandler e;
        switch (type) {
            case MaskSpecType: stream.read_object<MaskSpec>(offset, true, "MaskSpec", e); break;
            case LayerSpecType: stream.read_object<LayerSpec>(offset, true, "LayerSpec", e); break;
            case ExtrusionSpecType:
                if (auto spec = stream.read_object<ExtrusionSpec>(offset, true, "ExtrusionSpec", e))
                    (void)spec->str(true);
                break;
            case MediumType: stream.read_object<Medium>(offset, true, "Medium", e); break;
            case PortSpecType:
                if (auto spec = stream.read_object<PortSpec>(offset, true, "PortSpec", e))
                    (void)spec->str(true), (void)spec->symmetric(), (void)spec->profile_matches(spec);
                break;
            case InterpolatorType:
                if (auto interpolator = stream.read_object<Interpolator>(offset, true, "Interpolator", e))
                    use(*interpolator);
                break;
            case TechnologyType:
                if (auto t = stream.read_object<Technology>(offset, true, "Technology", e)) (void)t->str(true);
                break;
            // Slots of other types are skipped; a new type needs its own case to be read.
            default: break;
        }
    }
}

void parse_text(const std::string& bytes) {
    const std::string text(bytes.c_str());  // the parser reads up to the first NUL
    auto parser = MaskSpec::parse(text.c_str(), &technology());
    // The root is checked as well as the error before it is dereferenced.
    if (parser->error.ok() && parser->root) (void)parser->root->to_mask_spec().format({}, false, false);
}

// Offers the same value to six readers, whatever type it was written for. Each has its own try
// block, so an exception from one does not keep the later ones from running.
void read_json(const std::string& bytes) {
    const nlohmann::json value = nlohmann::json::parse(bytes, nullptr, false);
    if (value.is_discarded()) return;
    // The object store catches what the readers throw.
    try {
        ErrorHandler error;
        MaskSpec::from_json(value, error);
    } catch (const std::exception&) {
    }
    try {
        ErrorHandler error;
        LayerSpec::from_json(value, error);
    } catch (const std::exception&) {
    }
    try {
        ErrorHandler error;
        ExtrusionSpec::from_json(value, error);
    } catch (const std::exception&) {
    }
    try {
        ErrorHandler error;
        if (auto spec = PortSpec::from_json(value, error)) (void)spec->str(true);
    } catch (const std::exception&) {
    }
    try {
        ErrorHandler error;
        if (auto interpolator = Interpolator::from_json(value, error)) use(*interpolator);
    } catch (const std::exception&) {
    }
    try {
        ErrorHandler error;
        if (auto t = Technology::from_json(value, error)) (void)t->str(true);
    } catch (const std::exception&) {
    }
}

void run(const std::string& input) {
    // Without a first byte there is no selector to read.
    if (input.empty()) return;
    // Installs the medium hook only when none is present, so this works whether or not seeds() has
    // run before.
    if (!script_hooks().medium)
        lumo::testing::change_script_hooks([](ScriptHooks& h) { h.medium = std::make_shared<TextMedium>(); });
    const std::string body = input.substr(1);
    switch (uint8_t(input[0]) % TargetCount) {
        case TreeTarget: read_tree(body); break;
        case StreamTarget: read_stream(body); break;
        case TextTarget: parse_text(body); break;
        case JsonTarget: read_json(body); break;
    }
}

std::vector<std::string> seeds() {
    std::vector<std::string> result;
    const MaskSpec a(Layer{1, 0}), b(Layer{2, 0}), c(Layer{0, 0});
    MaskSpec moved = (a * b).dilated(-5);
    moved.translation = {3, -4};
    // The empty mask is included on purpose as an edge case. The extrusion below takes masks[2],
    // so reordering this list changes that seed.
    const MaskSpec masks[] = {a, MaskSpec(), (a + b) - c.dilated(7), -(a ^ b), moved};
    for (const MaskSpec& m : masks) {
        // The selector goes in first and write_tree() adds the tree after it, so each input starts
        // with its target.
        std::string tree(1, char(TreeTarget));
        m.write_tree(tree);
        result.push_back(tree);
        result.push_back(char(TextTarget) + m.format({}, false, false));
        result.push_back(char(JsonTarget) + MaskSpec::to_json(std::make_shared<MaskSpec>(m)).dump());
    }
    // The std::string is needed: adding a char to a plain literal would move the pointer instead
    // of joining text. The names match those in technology(), in single quotes, double quotes and
    // bare.
    result.push_back(char(TextTarget) + std::string("('L0' + \"L1\")**(-0.1)@(1, 2) ^ -(L2 * ())"));

    // The hook has to be in place before the records that hold media are written below.
    lumo::testing::change_script_hooks([](ScriptHooks& h) { h.medium = std::make_shared<TextMedium>(); });
    Media media;
    media[OpticalMedium] = std::make_shared<TextMedium>("si");
    media[ElectricalMedium] = std::make_shared<TextMedium>("metal");
    auto extrusion = std::make_shared<ExtrusionSpec>(media, std::array<int64_t, 2>{-3, 22000}, 8.5, 5000,
                                                     std::make_shared<MaskSpec>(masks[2]));
    extrusion->properties = make_properties();
    extrusion->properties->entries["k"] = {int64_t(1)};
    auto layer = std::make_shared<LayerSpec>(Layer{3, 1}, "core", LayerColor{1, 2, 3, 4}, 5, true, false, 100, 200);
    ErrorHandler error;
    auto bytes = std::make_shared<std::stringstream>();
    {
        LmxStream stream(bytes, LmxStream::Write, error);
        stream.write_object(extrusion, true, error);
        stream.write_object(layer, true, error);
        // The stream is closed before bytes is read back, so the seed holds the finished file.
        stream.close(error);
    }
    result.push_back(char(StreamTarget) + bytes->str());

    BasicTechnologyParameters parameters;
    parameters.core_media = parameters.clad_media = parameters.metal_media = media;
    auto basic = std::make_shared<Technology>(make_basic_technology(parameters));
    basic->connected_layers.insert(make_connection(Layer{5, 0}, Layer{2, 0}));
    auto impedance = make_interpolator();
    // The size is set first, because the list after << fills a table that already exists, row by
    // row: (0, 1), then (2, 3).
    impedance->x.resize(2, 2);
    impedance->x << 0, 1, 2, 3;
    impedance->y.push_back({{{50, 1}, {50, -1}}, false});
    impedance->parameter_names = {"f", "w"};
    // at() throws if the basic technology has no "CPW" port, where operator[] could quietly add an
    // empty one. The impedance must be set before the writes below, so that both the stream and
    // the JSON seeds are made from it.
    basic->ports.at("CPW")->electrical_spec->impedance = impedance;
    auto technology_bytes = std::make_shared<std::stringstream>();
    {
        LmxStream stream(technology_bytes, LmxStream::Write, error);
        stream.write_object(basic, true, error);
        stream.close(error);
    }
    result.push_back(char(StreamTarget) + technology_bytes->str());
    result.push_back(char(JsonTarget) + Technology::to_json(basic).dump());
    // Parts of the technology are also written as records of their own, so that mutations reach
    // their readers without first getting through a whole technology.
    result.push_back(char(JsonTarget) + PortSpec::to_json(basic->ports.at("CPW")).dump());
    result.push_back(char(JsonTarget) + ExtrusionSpec::to_json(extrusion, error).dump());
    result.push_back(char(JsonTarget) + LayerSpec::to_json(layer).dump());
    return result;
}

}  // namespace

LUMORA_FUZZ_DRIVER("technology_records_fuzz", seeds, run)
