// Fuzz driver for the GDSII reader and the layout builder: whatever loads is written back out.

#include <cstdint>
#include <string>
#include <vector>

#include "base/properties.h"
#include "design/component.h"
#include "design/reference.h"
#include "geometry/label.h"
#include "geometry/path.h"
#include "geometry/polygon.h"
#include "layout/gds_reader.h"
#include "layout/gds_writer.h"
#include "fuzz_driver.h"

namespace {

using namespace lumo;
using namespace lumo::layout;

// Loads each input as a GDSII stream from memory and writes the components it yields to a memory
// stream, so data accepted by the reader also passes through the exporter. Load and write errors
// are dropped; a run fails by a crash, a sanitizer report or the timeout. The small helpers frame
// big-endian records for the hand-made seeds, which stand next to a seed made by the writer
// itself. This context serves both the export in run() and the geometry of the seeds.
const GeometryContext context;

void run(const std::string& bytes) {
    MemoryInputStream input(bytes);
    LoadOptions options;
    options.file_size = bytes.size();
    ErrorHandler error;
    std::shared_ptr<Properties> library;
    const LoadedComponents loaded = load_gds(input, "fuzz.gds", library, options, error);
    PreparedComponents prepared;
    PreparationMap map;
    for (const auto& [name, component] : loaded) collect_export_components(component.get(), prepared, map);
    MemoryOutputStream output;
    // A handler of its own, so that a load error is not already set when the writer starts.
    ErrorHandler write_error;
    write_gds_stream(output, prepared, map, false, 6, "LIB", context, write_error);
}

// One record: header and payload.
std::string record(uint8_t type, uint8_t data_type, const std::string& payload = {}) {
    // The length counts its own four header bytes and has 16 bits, so a payload may hold at most
    // 65531 bytes. The payload int16s({1}) gives 6, stored as 00 06.
    const std::size_t length = payload.size() + 4;
    return std::string{char(length >> 8), char(length), char(type), char(data_type)} + payload;
}

// A string payload padded to an even length.
std::string text(std::string value) {
    // GDSII records have even lengths: "LIB" becomes four bytes.
    if (value.size() % 2 != 0) value.push_back('\0');
    return value;
}

std::string int32s(std::initializer_list<int32_t> values) {
    std::string bytes;
    // High byte first: 10 becomes 00 00 00 0A. The unsigned cast gives negative values in two's
    // complement.
    for (int32_t v : values)
        for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(char(uint32_t(v) >> shift));
    return bytes;
}

// Takes int, as an int16_t list would refuse 0x8006 in braces as narrowing; it is written as 80
// 06.
std::string int16s(std::initializer_list<int> values) {
    std::string bytes;
    for (int v : values) bytes += std::string{char(v >> 8), char(v)};
    return bytes;
}

std::vector<std::string> seeds() {
    auto child = std::make_shared<Component>("child", nullptr);
    child->structures[{1, 0}].push_back(std::make_shared<Polygon>(Ring{{0, 0}, {1000, 0}, {500, 700}}, context));
    child->structures[{1, 0}].push_back(std::make_shared<Polygon>(
        Ring{{0, 0}, {5000, 0}, {5000, 5000}, {0, 5000}}, std::vector<Ring>{{{1000, 1000}, {2000, 1000}, {2000, 2000}}},
        context));
    auto path = make_path({0, 0}, 200, 0, context, {0.25, 0.5});
    ErrorHandler error;
    path->segment({{1000, 500}, {3000, 500}}, false, -1, false, 0, 100, nullptr, nullptr, context, error);
    child->structures[{2, 3}].push_back(path);
    auto label = std::make_shared<Label>("hi", IntPoint{100, 200}, 90.0, 2.0, Anchor::SE, true);
    add_gds_property(label->properties, 7, "value");
    child->labels[{5, 1}].push_back(label);
    auto top = std::make_shared<Component>("top", nullptr);
    top->references.push_back(
        std::make_shared<Reference>(child, IntPoint{300, 400}, 90.0, 1.0, true, Repetition{2, 3, {5000, 6000}}));
    top->references.push_back(std::make_shared<Reference>(child, IntPoint{-100, 0}, 30.0, 1.5, false, Repetition{}));
    top->references.push_back(
        std::make_shared<Reference>(child, IntPoint{0, 0}, 45.0, 1.0, false, Repetition{2, 2, {100, 100}}));
    PreparedComponents prepared;
    PreparationMap map;
    collect_export_components(top.get(), prepared, map);
    MemoryOutputStream output;
    write_gds_stream(output, prepared, map, false, 0, "LIB", context, error);

    // A library by hand: BOX, NODE, TEXTNODE, properties, neutral records, trailing data.
    const std::string header = record(0, 2, int16s({600})) + record(1, 2, std::string(24, '\0')) +
                               record(2, 6, text("LIB")) + record(3, 5, "\x3e\x41\x89\x37\x4b\xc6\xa7\xf0\x39\x44\xb8\x2f\xa0\x9b\x5a\x53");
    // Record 45 opens a BOX, 21 a NODE, 12 a TEXT and 11 an AREF, each closed by 17. The text's
    // layer is stored as a four-byte integer and its second property number has no value; the AREF
    // names B, which no structure here defines.
    const std::string body =
        record(5, 2, std::string(24, '\0')) + record(6, 6, text("A")) + record(45, 0) + record(13, 2, int16s({1})) +
        record(46, 2, int16s({0})) + record(16, 3, int32s({0, 0, 10, 0, 10, 10, 0, 10, 0, 0})) + record(17, 0) +
        record(21, 0) + record(13, 2, int16s({2})) + record(42, 2, int16s({0})) + record(16, 3, int32s({5, 5})) +
        record(17, 0) + record(12, 0) + record(13, 3, int32s({3})) + record(22, 2, int16s({0})) +
        record(23, 1, int16s({15})) + record(26, 1, int16s({0x8006})) + record(16, 3, int32s({1, 2, 3, 4})) +
        record(25, 6, text("abc")) + record(43, 2, int16s({1})) + record(44, 6, text("x")) + record(43, 2, int16s({1})) +
        record(17, 0) + record(31, 6, text("r")) + record(11, 0) + record(18, 6, text("B")) + record(19, 2, int16s({3, 2})) +
        record(16, 3, int32s({0, 0, 30, 0, 0, 20})) + record(17, 0) + record(7, 0);
    // The two hand-made files differ in what follows the closing record 4: four zero bytes or a
    // single 01. The zeros need the counted constructor, since a literal would end at the first
    // one.
    return {output.bytes, header + body + record(4, 0) + std::string(4, '\0'), header + body + record(4, 0) + "\x01"};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    run(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}

#ifndef LUMORA_LIBFUZZER
// No mutator is given, so the loop uses mutate() throughout.
int main(int argc, char** argv) { return lumo::fuzz::fuzz_main(argc, argv, "gds_reader_fuzz", seeds(), run); }
#endif
