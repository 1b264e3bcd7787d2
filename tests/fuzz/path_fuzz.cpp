// Fuzz driver for the readers of path input: section stream records (with their profile records) and
// path JSON records. Whatever they accept is sampled into lines and an outline. Built with
// -DLUMORA_LIBFUZZER and -fsanitize=fuzzer it is a libFuzzer target; otherwise its own main replays the
// files named on the command line, or runs a bounded, seeded mutation loop over built-in seeds:
//     path_fuzz [iterations]     path_fuzz file...

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "geometry/path.h"
#include "../core/lmx_test_util.h"

namespace {

const lumo::GeometryContext context;

// Sampling work grows with the stored evaluation limits; keep each input cheap.
void use(lumo::Path& path) {
    for (auto& section : path.path_sections) section->max_evals = std::min<uint32_t>(section->max_evals, 200);
    lumo::ErrorHandler error;
    std::vector<lumo::IntPoint> points;
    path.line_vertices(points, 0.5, 1, true, context, error);
    path.to_polygon(context, error);
    path.length(true, context, error);
    path.str(true);
    std::vector<lumo::IntPoint> at;
    std::vector<lumo::DoublePoint> gradients;
    std::vector<int64_t> widths, offsets;
    path.interpolate({0.0, 1e6}, true, at, gradients, widths, offsets, context, error);
    path.clone(context);
}

void fuzz_record(const std::string& bytes) {
    lumo::testing::RawReader reader(bytes);
    lumo::ErrorHandler error;
    auto path = lumo::make_path({0, 0}, 100000, 0, context);
    for (int i = 0; i < 4; i++) {
        std::shared_ptr<lumo::PathSection> section = lumo::PathSection::read_lmx(reader.stream(), error);
        if (!section) break;
        path->path_sections.push_back(std::move(section));
    }
    use(*path);
}

void fuzz_json(const std::string& text) {
    const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded()) return;
    lumo::ErrorHandler error;
    try {
        if (auto path = lumo::Path::from_json(json, error)) use(*path);
    } catch (const std::exception&) {
        // Reported by the object store.
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    fuzz_record(bytes);
    fuzz_json(bytes);
    return 0;
}

#ifndef LUMORA_LIBFUZZER

namespace {

std::vector<std::string> seeds() {
    lumo::ErrorHandler error;
    auto path = lumo::make_path({0, 0}, 100000, 5000, context, {0.5, 0}, {false, true});
    path->segment({{1000000, 0}, {1000000, 700000}, {-200000, 300000}}, false, 0.5, false, 0, 1000,
                  std::make_shared<lumo::SmoothPathInterpolator>(100000, 300000), nullptr, context, error);
    lumo::Expression expression({"u"});
    expression.add_expression("w", "1 + u^2");
    expression.add_expression("dw", "2 * u");
    path->segment({{2000000, 0}}, true, -1, true, 0, 1000,
                  std::make_shared<lumo::ParametricPathInterpolator>(expression, 1, 0),
                  std::make_shared<lumo::SlicePathInterpolator>(lumo::LinearPathInterpolator(0, 1e4), 0, 0.5), context,
                  error);
    std::vector<std::string> result = {lumo::Path::to_json(path).dump()};
    std::string record;
    lumo::ErrorHandler ignored;
    lumo::LmxStream writer(nullptr, lumo::LmxStream::Write, ignored);
    for (const auto& section : path->path_sections) {
        std::string one;
        lumo::PathSection::write_lmx(writer, one, *section);
        result.push_back(one);
        record += one;
    }
    result.push_back(record);
    return result;
}

std::string mutate(std::string input, std::mt19937_64& rng, const std::vector<std::string>& pool) {
    const int steps = 1 + static_cast<int>(rng() % 4);
    for (int s = 0; s < steps; s++) {
        const std::size_t at = input.empty() ? 0 : rng() % (input.size() + 1);
        switch (rng() % 4) {
            case 0:  // flip a byte
                if (!input.empty()) input[at % input.size()] = static_cast<char>(rng());
                break;
            case 1:  // insert a byte that matters to the formats
                input.insert(at, 1, "\x00\x01\x02\x04\x7f\x80\xff-9e,[]{}\""[rng() % 17]);
                break;
            case 2:  // erase a range
                if (!input.empty()) input.erase(at % input.size(), 1 + rng() % 8);
                break;
            default: {  // splice a piece of another input
                const std::string& other = pool[rng() % pool.size()];
                if (!other.empty()) {
                    const std::size_t from = rng() % other.size();
                    input.insert(at, other.substr(from, 1 + rng() % 16));
                }
                break;
            }
        }
    }
    if (input.size() > (1u << 16)) input.resize(1u << 16);
    return input;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && !std::isdigit(static_cast<unsigned char>(argv[1][0]))) {
        for (int i = 1; i < argc; i++) {
            std::ifstream file(argv[i], std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        }
        return 0;
    }
    // Each input samples a path; a tenth of the expression driver's count covers the formats.
    const long iterations = argc > 1 ? std::atol(argv[1]) / 10 : 2000;
    std::vector<std::string> pool = seeds();
    std::mt19937_64 rng(2024);
    for (long i = 0; i < iterations; i++) {
        std::string input = mutate(pool[rng() % pool.size()], rng, pool);
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
        if (pool.size() < 256 && input.size() < 4096 && rng() % 16 == 0) pool.push_back(std::move(input));
    }
    std::printf("%ld inputs\n", iterations);
    return 0;
}

#endif
