// Times the reading of media stored as CBOR (the form of files of format versions 1 to 3), run by
// bench/storage.py, which times its peers on the same payloads and checks that the results agree.
//     media_bench <payloads> <texts> <models>
// <payloads> holds the CBOR payloads, each behind its length as 4 bytes little-endian. The JSON text each
// payload decodes into is written to <texts> and the text of each medium read to <models>, one per line.
// Printed: one JSON object with the best of five times, in seconds, of decoding every payload into JSON
// text ("text") and of building every medium with Medium::from_cbor ("media").

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../tests/core/embedded/interpreter.h"
#include "base/script_hooks.h"
#include "storage/cbor.h"
#include "technology/medium.h"

namespace {

constexpr uint64_t MAX_PAYLOAD = 1 << 20;

bool read_payloads(const char* filename, std::vector<std::vector<uint8_t>>& payloads) {
    std::ifstream file(filename, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    for (std::size_t at = 0; at < data.size();) {
        if (data.size() - at < 4) return false;
        uint64_t length = 0;
        for (int i = 3; i >= 0; i--) length = (length << 8) | uint8_t(data[at + i]);
        at += 4;
        if (length > MAX_PAYLOAD || length > data.size() - at) return false;
        payloads.emplace_back(data.begin() + at, data.begin() + at + length);
        at += length;
    }
    return true;
}

template <class Work>
double best_of_five(Work work) {
    double best = std::numeric_limits<double>::infinity();
    for (int i = 0; i < 5; i++) {
        const auto start = std::chrono::steady_clock::now();
        work();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: media_bench <payloads> <texts> <models>\n");
        return 2;
    }
    std::vector<std::vector<uint8_t>> payloads;
    if (!read_payloads(argv[1], payloads)) {
        std::fprintf(stderr, "cannot read the payloads of %s\n", argv[1]);
        return 2;
    }
    if (!lumo::py::start_embedded_interpreter({LUMORA_PYTHON_DIR, LUMORA_STANDIN_DIR}, LUMORA_PYTHON_SITE)) return 2;

    // The decoding alone: CBOR to the compact JSON text that Medium::from_cbor hands to the package.
    std::vector<std::string> texts(payloads.size());
    const double text_seconds = best_of_five([&] {
        for (std::size_t i = 0; i < payloads.size(); i++) {
            nlohmann::json value;
            lumo::ErrorHandler error;
            texts[i] = lumo::cbor_to_json(payloads[i], value, error)
                           ? value.dump(-1, ' ', false, nlohmann::json::error_handler_t::ignore)
                           : "error: " + error.message;
        }
    });
    // Whole media: decoding, the JSON text and the package's model.
    std::vector<std::shared_ptr<lumo::Medium>> media(payloads.size());
    std::string failure;
    const double media_seconds = best_of_five([&] {
        for (std::size_t i = 0; i < payloads.size(); i++) {
            lumo::ErrorHandler error;
            media[i] = lumo::script_hooks().medium->from_cbor(payloads[i], error);
            if (!error.ok() && failure.empty()) failure = error.message;
        }
    });

    std::ofstream text_file(argv[2], std::ios::binary), model_file(argv[3], std::ios::binary);
    for (const std::string& text : texts) text_file << text << '\n';
    for (const auto& medium : media) model_file << (medium ? medium->str(true) : "error") << '\n';
    if (!failure.empty()) std::fprintf(stderr, "%s\n", failure.c_str());
    std::printf("{\"payloads\": %zu, \"text\": %.9f, \"media\": %.9f}\n", payloads.size(), text_seconds, media_seconds);
    return 0;
}
