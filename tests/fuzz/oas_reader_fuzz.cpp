// Fuzz driver for the OASIS reader and the layout builder: whatever loads is written back out as GDSII.

#include <cstdint>
#include <string>
#include <vector>

#include "design/component.h"
#include "layout/gds_writer.h"
#include "layout/oas_reader.h"
#include "../core/oas_test_util.h"
#include "fuzz_driver.h"

namespace {

using namespace lumo;
using namespace lumo::layout;
using lumo::testing::OasBytes;

// Feeds arbitrary bytes to load_oas and hands each component it returns to the GDSII writer, all
// in memory. Seeds and generated input both go through run(), whose error collectors are filled
// but not examined, so a reported failure is an acceptable outcome. seeds() wraps the records of
// elements() in two complete streams, once in the open and once in a cblock. The context is
// constant and shared by all runs.
const GeometryContext context;

void run(const std::string& bytes) {
    MemoryInputStream input(bytes);
    LoadOptions options;
    options.file_size = bytes.size();
    ErrorHandler error;
    std::shared_ptr<Properties> library;
    const LoadedComponents loaded = load_oas(input, "fuzz.oas", library, options, error);
    PreparedComponents prepared;
    PreparationMap map;
    // Only raw pointers are passed here, so loaded has to stay in scope until the write is over.
    for (const auto& [name, component] : loaded) collect_export_components(component.get(), prepared, map);
    MemoryOutputStream output;
    // A separate collector lets the writer start without whatever load_oas reported; the write
    // goes ahead even after a failed load.
    ErrorHandler write_error;
    write_gds_stream(output, prepared, map, false, 6, "LIB", context, write_error);
}

// Returns bare records with no start or end, so the caller must supply the surrounding stream.
std::string elements() {
    OasBytes o;
    o.u(20).b(0x7B).u(1).u(2).u(10).u(5).s(2).s(3);
    o.u(28).b(0x14).str("a").u(8).u(1);
    o.u(29);
    o.u(20).b(0xDC).u(4).s(100).s(100).u(2).u(1).u(7);
    o.u(21).b(0x3C).raw("\x00\x02\x14\x0a").s(0).s(0).u(10).u(1).raw("\x10\x12");
    o.u(21).b(0x1C).s(50).s(50).u(0);
    o.u(22).b(0xF8).u(5).u(9).raw("\x04\x01\x80\x01").s(0).s(0);
    o.u(22).b(0xBC).u(15).s(-3).s(4).raw("\x00\x02\x14\x0a").s(0).s(0).u(4).u(1).u(3).u(4);
    o.u(27).b(0x3C).u(7).s(0).s(0).u(8).u(0).u(0).raw("\x10\x12\x10\x12");
    o.u(19).b(0x5F).str("t").u(3).u(4).s(1).s(1).u(3).u(0).u(9);
    o.u(16);
    o.u(23).b(0x7B).u(1).u(0).u(10).u(4).s(2).s(-1).s(0).s(0);
    o.u(25).b(0xF8).u(10).u(4).s(2).s(0).s(0);
    o.u(26).b(0xF8).u(4).u(10).u(4).s(0).s(0);
    o.u(26).b(0xD8).u(22).u(6).s(0).s(0);
    o.u(15);
    o.u(17).b(0xFE).u(1).s(100).s(0).u(1).u(0).u(1).u(1000).u(2000);
    o.u(18).b(0xB6).str("B").raw(std::string("\x00\x02\x00\x2d", 4)).s(0).s(0);
    return o.bytes();
}

std::vector<std::string> seeds() {
    std::vector<std::string> result;
    OasBytes plain;
    plain.start().u(28).b(0x14).str("lib").u(10).str("x");
    plain.u(3).str("A").u(3).str("B").u(5).str("hello").u(7).str("p").u(9).str("s");
    plain.u(13).u(0).raw(elements()).u(13).u(1).u(20).b(0x7B).u(2).u(0).u(4).u(4).s(0).s(0).u(28).b(0x17).u(0).u(13).u(0);
    plain.u(12).str("L").u(3).u(1).u(4).u(2).u(5).u(30).u(1).str("x");
    plain.end(1);
    result.push_back(plain.bytes());
    OasBytes packed;
    // Each name occurs in the other's block: elements() under "A" mentions "B", and the block
    // under "B" mentions "A".
    packed.start().u(14).str("A").cblock(elements()).u(14).str("B").cblock(OasBytes{}.u(17).b(0xB0).str("A").s(1).s(1).bytes());
    packed.end(2);
    result.push_back(packed.bytes());
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    run(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}

#ifndef LUMORA_LIBFUZZER
int main(int argc, char** argv) { return lumo::fuzz::fuzz_main(argc, argv, "oas_reader_fuzz", seeds(), run); }
#endif
