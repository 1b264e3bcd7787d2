// Fuzz driver for the readers of S-matrix input: Touchstone text, and S-matrix stream and JSON records.
// The first byte of an input chooses the reader; whatever is accepted is written back and analysed.

#include <cstdlib>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/byte_cursor.h"
#include "circuit/s_matrix.h"
#include "circuit/touchstone.h"
#include "design/port.h"
#include "design/port3d.h"
#include "fuzz_driver.h"
#include "storage/lmx_stream.h"
#include "technology/port_spec.h"

namespace {

using namespace lumo;

// Turns one byte string into a single parse attempt and calls SMatrix methods on what comes out.
// Both entry points, the libFuzzer hook and the standalone main, end in run, which strips the
// selector byte and hands the rest to one reader. Records from the stream and JSON branches go on
// to use, while the Touchstone branch checks only the size of its result. The seeds carry the same
// selector byte in front, so each starts in a known branch.
const GeometryContext CONTEXT;

enum Target : char { TouchstoneTarget = 0, StreamTarget = 1, JsonTarget = 2 };

// Null port entries are legal here: each still counts as one through size(), but adds no modes.
// The delay estimate and the text form run for a matrix of any size; the calls inside the limit
// run only when modes, elements and frequencies are each below 64.
void use(SMatrix& s) {
    std::map<ElementKey, double> delays;
    s.estimate_delays(true, delays);
    s.str(true);
    ComplexVector data;
    std::size_t n = 0;
    ErrorHandler error;
    // Mode counts come from the records: keep the matrices small.
    uint64_t modes = s.ports.size() + s.ports3d.size();
    for (const auto& [name, port] : s.ports)
        if (port) modes += port->num_modes();
    for (const auto& [name, port] : s.ports3d)
        if (port) modes += port->num_modes();
    if (modes < 64 && s.elements.size() < 64 && s.frequencies.size() < 64) {
        s.port_mode_names();
        s.touchstone_data(data, n, error);
        s.force_symmetric();
        s.estimate_phase();
    }
}

void run(const std::string& input) {
    // Must come first: input[0] has no byte to read and substr(1) throws on an empty string. A
    // one-byte input is fine and gives the reader empty bytes.
    if (input.empty()) return;
    const std::string bytes = input.substr(1);
    ErrorHandler error;
    // Where char is signed, bytes from 0x80 up can leave a negative remainder, which lands in
    // default: 0xFF is -1, and -1 % 3 is -1, so it is read as JSON.
    switch (input[0] % 3) {
        case TouchstoneTarget: {
            MemorySource source(bytes);
            std::vector<double> frequencies;
            ComplexVector data;
            std::size_t n = 0;
            // For two frequencies of a two-port, the check that follows expects 2 * 2 * 2 = 8
            // values.
            read_touchstone(source, "fuzz", frequencies, data, n, error);
            // An accepted file holds one N by N matrix per frequency.
            if (error.ok() && data.size() != frequencies.size() * n * n) std::abort();
            break;
        }
        case StreamTarget: {
            LmxStream stream(std::make_shared<MemorySource>(bytes), error);
            if (!error.ok()) return;
            std::vector<uint64_t> offsets;
            for (const auto& [offset, slot] : stream.objects)
                if (slot.type == SMatrixType) offsets.push_back(offset);
            for (uint64_t offset : offsets) {
                // A fresh handler per record keeps one failed read from marking the next.
                ErrorHandler read_error;
                if (auto s = stream.read_object<SMatrix>(offset, false, "SMatrix", read_error)) use(*s);
            }
            break;
        }
        default: {
            // The false argument makes a syntax error return a discarded value instead of
            // throwing, so the try block only has to cover from_json and use.
            const nlohmann::json json = nlohmann::json::parse(bytes, nullptr, false);
            if (json.is_discarded()) return;
            try {
                if (auto s = SMatrix::from_json(json, CONTEXT, error)) use(*s);
            } catch (const std::exception&) {
                // Reported by the object store.
            }
        }
    }
}

std::vector<std::string> seeds() {
    const char* const texts[] = {
        "! two ports, version 1\n# MHz S MA R 50\n1 0.9 -10 0.1 80 0.1 80 0.8 -20\n2 0.8 -20 0.2 70 0.2 70 0.7 "
        "-30\n1 2 3 4 5\n",
        "# Hz S RI\n1 1 0 2 0 3 0 4 0\n 5 0 6 0 7 0 8 0\n 9 0 10 0 11 0 12 0\n 13 0 14 0 15 0 16 0\n2 1 0 2 0 3 0 "
        "4 0\n 5 0 6 0 7 0 8 0\n 9 0 10 0 11 0 12 0\n 13 0 14 0 15 0 16 0\n",
        "[Version] 2.0\n# GHz S DB\n[Number of Ports] 3\n[Number of Frequencies] 2\n[Reference] 50 60\n 70\n"
        "[Matrix Format] Upper\n[Network Data]\n1 -1 10 -2 20 -3 30\n -4 40 -5 50\n -6 60\n2 -1 10 -2 20 -3 30 -4 40 "
        "-5 50 -6 60\n[Noise Data]\n1 2 3 4 5\n[End]\n",
        "[Version] 2.0\n# Hz S RI\n[Number of Ports] 2\n[Two-Port Data Order] 12_21\n[Number of Frequencies] 1\n"
        "[Matrix Format] Lower\n[Begin Information]\nx\n[End Information]\n[Network Data]\n1 0.5 0 0.1 0.2 0.3 0\n"
        "[End]\n",
    };
    std::vector<std::string> result;
    // The std::string conversion matters: char plus a bare pointer would be pointer arithmetic,
    // not a prefix.
    for (const char* text : texts) result.push_back(char(TouchstoneTarget) + std::string(text));

    auto s = make_s_matrix();
    s->frequencies = {1e14, 2e14};
    // Each element holds one complex value per frequency, so two here.
    s->elements[{"A@0", "B@1"}] = {{0, 1}, {-2, 0.5}};
    s->elements[{"B@1", "A@0"}] = {{3, 0}, {0, -1}};
    auto spec = std::make_shared<PortSpec>("wg", 50000, std::array<int64_t, 2>{-10000, 10000}, 0, 2, 0,
                                           Polarization::None, 0.0, PathProfileMap{}, nullptr);
    s->ports["B"] = std::make_shared<Port>(IntPoint{0, 0}, 90.0, 0, spec, true, false, CONTEXT);
    s->ports3d["A"] = std::make_shared<Port3D>(IntPoint3{0, 0, 500}, DoubleVector3{0, 0, -1},
                                               std::make_shared<GaussianMode>(520000, 10, 5, 1e-3), CONTEXT);
    // Exercises the null checks in use.
    s->ports3d["C"] = nullptr;
    ErrorHandler error;
    auto bytes = std::make_shared<std::stringstream>();
    {
        LmxStream stream(bytes, LmxStream::Write, error);
        stream.write_object(s, true, error);
        stream.close(error);
    }
    result.push_back(char(StreamTarget) + bytes->str());
    result.push_back(char(JsonTarget) + SMatrix::to_json(s, error).dump());
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    run(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}

#ifndef LUMORA_LIBFUZZER
int main(int argc, char** argv) { return lumo::fuzz::fuzz_main(argc, argv, "touchstone_fuzz", seeds(), run); }
#endif
