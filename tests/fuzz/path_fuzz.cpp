// Fuzz driver for the readers of path input: section stream records (with their profile records) and
// path JSON records. Whatever they accept is sampled into lines and an outline.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "geometry/path.h"
#include "../core/lmx_test_util.h"
#include "fuzz_driver.h"

namespace {

// Turns input bytes into paths in two ways and puts each resulting path through the same set of
// geometry calls in use(). run() gives the same bytes to the section reader and then to the JSON
// reader, with no selector byte, so each seed of one kind is also tried as the other. seeds()
// builds one path from several section kinds and stores it as JSON, as single section records and
// as one joined record.
const lumo::GeometryContext context;

// Sampling work grows with the stored evaluation limits; keep each input cheap.
void use(lumo::Path& path) {
    // A stored limit of 1000 becomes 200, while one of 50 stays as it is. This has to come before
    // the sampling calls below.
    for (auto& section : path.path_sections) section->max_evals = std::min<uint32_t>(section->max_evals, 200);
    // One collector serves all the calls and is not examined: an error reported by one of them
    // does not end the run.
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
    // Reads up to four records back to back from one reader and stops at the first that fails. If
    // the first one fails, the path goes to use() without sections.
    for (int i = 0; i < 4; i++) {
        std::shared_ptr<lumo::PathSection> section = lumo::PathSection::read_lmx(reader.stream(), error);
        if (!section) break;
        path->path_sections.push_back(std::move(section));
    }
    use(*path);
}

void fuzz_json(const std::string& text) {
    // The last argument turns off parser exceptions, so malformed text comes back as a discarded
    // value and is dropped on the next line.
    const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded()) return;
    lumo::ErrorHandler error;
    try {
        if (auto path = lumo::Path::from_json(json, error)) use(*path);
    } catch (const std::exception&) {
        // Reported by the object store.
    }
}

std::vector<std::string> seeds() {
    lumo::ErrorHandler error;
    auto path = lumo::make_path({0, 0}, 100000, 5000, context, {0.5, 0}, {false, true});
    path->segment({{1000000, 0}, {1000000, 700000}, {-200000, 300000}}, false, 0.5, false, 0, 1000,
                  std::make_shared<lumo::SmoothPathInterpolator>(100000, 300000), nullptr, context, error);
    // "dw" is the derivative of "w" with respect to u: at u = 0.5, w is 1.25 and dw is 1. Keep the
    // two in step when changing either.
    lumo::Expression expression({"u"});
    expression.add_expression("w", "1 + u^2");
    expression.add_expression("dw", "2 * u");
    path->segment({{2000000, 0}}, true, -1, true, 0, 1000,
                  std::make_shared<lumo::ParametricPathInterpolator>(expression, 1, 0),
                  std::make_shared<lumo::SlicePathInterpolator>(lumo::LinearPathInterpolator(0, 1e4), 0, 0.5), context,
                  error);
    path->arc({1000000, 600000}, -90, 0, 10, 0, 1000, nullptr, nullptr, context, error);
    path->turn(500000, -60, 0.5, 0, 1000, nullptr, nullptr, context, error);
    path->s_bend({2000000, 300000}, true, 0.3, nullptr, 0, 1000, nullptr, nullptr, context, error);
    path->bezier({{100000, 0}, {200000, 300000}, {400000, 0}}, true, 0, 1000, nullptr, nullptr, context, error);
    // "dx" and "dy" are likewise the derivatives of "x" and "y": at u = 0 the point is (0, 0) and
    // the gradient (1, 1).
    lumo::Expression curve({"u"});
    curve.add_expression("x", "u");
    curve.add_expression("y", "sin(u)");
    curve.add_expression("dx", "1");
    curve.add_expression("dy", "cos(u)");
    path->parametric(curve, true, 0, 1000, nullptr, nullptr, context, error);
    std::vector<std::string> result = {lumo::Path::to_json(path).dump()};
    std::string record;
    lumo::ErrorHandler ignored;
    // The writer has no stream behind it, because write_lmx puts the record into the string it is
    // given.
    lumo::LmxStream writer(std::shared_ptr<std::iostream>(), lumo::LmxStream::Write, ignored);
    for (const auto& section : path->path_sections) {
        // A fresh string for each section makes its record a seed by itself, while record gathers
        // them all in path order.
        std::string one;
        lumo::PathSection::write_lmx(writer, one, *section);
        result.push_back(one);
        record += one;
    }
    result.push_back(record);
    return result;
}

void run(const std::string& bytes) {
    fuzz_record(bytes);
    fuzz_json(bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    run(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}

#ifndef LUMORA_LIBFUZZER
// Each input samples a path: a tenth of the common input count covers the formats.
int main(int argc, char** argv) {
    // Divides the requested count by ten but keeps at least one: "500000" becomes "50000" and "5"
    // becomes "1".
    const std::string count = argc > 1 ? std::to_string(std::max(1L, std::atol(argv[1]) / 10)) : "10000";
    std::vector<char*> arguments(argv, argv + argc);
    std::string first = count;
    // Only an argument that starts with a digit is replaced; others are passed on unchanged.
    // arguments then points into first, which must outlive the call below.
    if (argc > 1 && std::isdigit(static_cast<unsigned char>(argv[1][0]))) arguments[1] = first.data();
    return lumo::fuzz::fuzz_main(int(arguments.size()), arguments.data(), "path_fuzz", seeds(), run);
}
#endif
