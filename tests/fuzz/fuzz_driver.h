#pragma once

// The shared main of the fuzz drivers. Built with -DLUMORA_LIBFUZZER and -fsanitize=fuzzer a driver is a
// libFuzzer target (LLVMFuzzerTestOneInput); otherwise this main replays the files named on the command
// line, or runs the seeds and a bounded, seeded mutation loop over them:
//     <driver> [iterations]     <driver> file...
// An input that crashes the driver is saved as crash-<name>.bin.

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace lumo::fuzz {

inline const std::string* current_input = nullptr;
inline const char* driver_name = "fuzz";

inline void save_current_input() {
    if (!current_input) return;
    const std::string file = std::string("crash-") + driver_name + ".bin";
    if (std::FILE* f = std::fopen(file.c_str(), "wb")) {
        std::fwrite(current_input->data(), 1, current_input->size(), f);
        std::fclose(f);
    }
}

extern "C" inline void on_fatal_signal(int signal) {
    save_current_input();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// Byte flips, special bytes, insertions, deletions, truncations and duplications.
inline std::string mutate(std::string input, std::mt19937_64& random) {
    const unsigned count = 1 + unsigned(random() % 4);
    for (unsigned i = 0; i < count; i++) {
        const std::size_t n = input.size();
        const std::size_t at = n > 0 ? random() % n : 0;
        switch (random() % 6) {
            case 0:
                if (at < n) input[at] = char(random());
                break;
            case 1:
                if (at < n) input[at] = "\x00\x01\x7f\x80\xff"[random() % 5];
                break;
            case 2: input.insert(at, 1, char(random())); break;
            case 3:
                if (at < n) input.erase(at, 1 + random() % std::min<std::size_t>(8, n - at));
                break;
            case 4:
                if (at < n) input.resize(at);
                break;
            case 5:
                if (at < n) input.insert(at, input.substr(at, 1 + random() % std::min<std::size_t>(16, n - at)));
                break;
        }
    }
    return input;
}

template <class Run>
int fuzz_main(int argc, char** argv, const char* name, const std::vector<std::string>& seeds, Run run) {
    driver_name = name;
    std::signal(SIGSEGV, on_fatal_signal);
    std::signal(SIGABRT, on_fatal_signal);
    std::signal(SIGFPE, on_fatal_signal);
    char* end = nullptr;
    const unsigned long iterations = argc > 1 ? std::strtoul(argv[1], &end, 10) : 100000;
    if (argc > 1 && *end != '\0') {
        for (int i = 1; i < argc; i++) {
            std::ifstream file(argv[i], std::ios::binary);
            const std::string input((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            current_input = &input;
            run(input);
        }
        return 0;
    }
    std::mt19937_64 random(20240611);
    for (const std::string& seed : seeds) {
        current_input = &seed;
        run(seed);
    }
    for (unsigned long i = 0; i < iterations; i++) {
        const std::string input = mutate(seeds[random() % seeds.size()], random);
        current_input = &input;
        run(input);
    }
    current_input = nullptr;
    std::printf("%s: %lu mutated inputs, no crash\n", name, iterations);
    return 0;
}

}  // namespace lumo::fuzz
