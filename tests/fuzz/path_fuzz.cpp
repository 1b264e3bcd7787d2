// Fuzz driver for the readers of path input: section stream records (with their profile records) and
// path JSON records. Whatever they accept is sampled into lines and an outline (main and options in
// fuzz_driver.h). Each input samples a path, so the test runs a tenth of the usual count.
// fuzz-test-iterations: 10000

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
#include "fuzz_driver.h"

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

void run(const std::string& bytes) {
    fuzz_record(bytes);
    fuzz_json(bytes);
}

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

std::string format_mutation(const std::string& parent, std::mt19937_64& rng) {
    static const std::vector<std::string> pool = seeds();
    std::string input = parent;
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

LUMORA_FUZZ_DRIVER("path_fuzz", seeds, run, format_mutation)
