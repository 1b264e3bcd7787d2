// Fuzz driver for media holding sister-package models, read through the medium prototype: CBOR data (as
// files of format versions 1 to 3 hold it), JSON values (Base64 text or objects) and byte forms. It runs the
// extension module in an embedded interpreter with the sister-package stand-in (main and options in
// fuzz_driver.h). The first byte of an input picks the reader.
// fuzz-test-iterations: 20000

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../core/embedded/interpreter.h"
#include "base/script_hooks.h"
#include "base/text_encoding.h"
#include "technology/medium.h"
#include "fuzz_driver.h"

using namespace lumo;

namespace {

enum Target : uint8_t { CborTarget = 0, JsonTarget = 1, BytesTarget = 2, TargetCount = 3 };

// The interpreter with the package of this tree, its stand-in sister package and the site-packages of the
// build's interpreter on its path, and the extension module loaded.
void start_interpreter() {
    static const bool started =
        lumo::py::start_embedded_interpreter({LUMORA_PYTHON_DIR, LUMORA_STANDIN_DIR}, LUMORA_PYTHON_SITE);
    if (!started) std::abort();
}

// Whatever the readers accept prints, compares, hashes and writes out again; failures are reported, and
// no Python error is left behind.
void use(const Medium& medium) {
    ErrorHandler error;
    (void)medium.str(true);
    lumo::fuzz::check(medium.equals(medium, error), "a medium equals itself");
    (void)medium.hash(error);
    nlohmann::json value;
    try {
        medium.to_json(value, error);
    } catch (const nlohmann::json::parse_error&) {
        // Bytes behind two zero bytes that the package reads but that are not strict JSON.
    }
    std::vector<uint8_t> bytes;
    medium.to_bytes(bytes, error);
    lumo::fuzz::check(!PyErr_Occurred(), "no Python error left pending");
}

void run(const std::string& input) {
    if (input.empty()) return;
    start_interpreter();
    const std::vector<uint8_t> body(input.begin() + 1, input.end());
    std::shared_ptr<Medium> medium;
    ErrorHandler error;
    switch (uint8_t(input[0]) % TargetCount) {
        case CborTarget:
            lumo::fuzz::count_surface("cbor");
            medium = script_hooks().medium->from_cbor(body, error);
            break;
        case JsonTarget: {
            const nlohmann::json value = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
            if (value.is_discarded()) return;
            lumo::fuzz::count_surface(value.is_string() ? "json text" : "json value");
            medium = script_hooks().medium->from_json(value, error);
            break;
        }
        case BytesTarget:
            lumo::fuzz::count_surface("bytes");
            medium = script_hooks().medium->from_bytes(body, error);
            break;
    }
    lumo::fuzz::check((medium != nullptr) != !error.ok(), "a medium or a reported error");
    lumo::fuzz::check(!PyErr_Occurred(), "no Python error left pending");
    if (medium) use(*medium);
}

std::string with_target(Target target, const std::string& body) { return char(target) + body; }

std::string cbor_of(const nlohmann::json& value) {
    const std::vector<uint8_t> bytes = nlohmann::json::to_cbor(value);
    return std::string(bytes.begin(), bytes.end());
}

std::vector<std::string> seeds() {
    const nlohmann::json models[] = {
        {{"type", "Medium"}, {"permittivity", 2.25}},
        {{"type", "LossyMetalMedium"}, {"conductivity", 58.0}, {"permittivity", 1.0}},
        {{"type", "Medium"}, {"permittivity", 12.0}, {"name", "si"}, {"extra", {1, {2, {3, nullptr}}, true}}},
    };
    std::vector<std::string> result;
    for (const nlohmann::json& model : models) {
        const std::string text = model.dump();
        result.push_back(with_target(CborTarget, cbor_of(model)));
        result.push_back(with_target(CborTarget, cbor_of(base64_encode(text))));
        result.push_back(with_target(JsonTarget, text));
        result.push_back(with_target(JsonTarget, nlohmann::json(base64_encode(text)).dump()));
        result.push_back(with_target(BytesTarget, text));
        result.push_back(with_target(BytesTarget, std::string(2, '\0') + text));
    }
    // Indefinite-length map, key and array: {"type": "Medium", "permittivity": [2.0]} with chunked text.
    using namespace std::string_literals;
    result.push_back(
        with_target(CborTarget, "\xBF\x64type\x7F\x62Me\x64" "dium\xFF\x6Cpermittivity\x9F\xF9\x40\x00\xFF\xFF"s));
    return result;
}

// JSON inputs are mutated as JSON half of the time, so that most of them still parse.
std::string mutate_input(const std::string& input, std::mt19937_64& random) {
    if (input.empty() || uint8_t(input[0]) % TargetCount != JsonTarget) return lumo::fuzz::mutate(input, random);
    return input[0] + lumo::fuzz::mutate_json(input.substr(1), random);
}

}  // namespace

LUMORA_FUZZ_DRIVER("medium_fuzz", seeds, run, mutate_input)
