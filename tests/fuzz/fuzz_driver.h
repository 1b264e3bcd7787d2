#pragma once

// The plain (non-libFuzzer) entry of a fuzz driver: replays files given on the command line, or runs the
// seeds and a fixed-seed mutation loop over them (`driver [iterations]`). An input that crashes is written
// to "crash-<name>.bin" first. The first byte of every input selects the driver's target and is kept.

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

using RunFunction = void (*)(const uint8_t* data, std::size_t size);

inline const std::string*& current_input() {
    static const std::string* input = nullptr;
    return input;
}

inline std::string& crash_file() {
    static std::string name;
    return name;
}

inline void save_current_input() {
    const std::string* input = current_input();
    if (!input) return;
    if (std::FILE* f = std::fopen(crash_file().c_str(), "wb")) {
        std::fwrite(input->data(), 1, input->size(), f);
        std::fclose(f);
    }
}

extern "C" inline void on_fatal_signal(int signal) {
    save_current_input();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

inline std::string mutate(std::string input, std::mt19937_64& random) {
    const unsigned count = 1 + unsigned(random() % 4);
    for (unsigned i = 0; i < count; i++) {
        const std::size_t n = input.size();
        const std::size_t at = n > 1 ? 1 + random() % (n - 1) : n;  // the target byte stays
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

inline void run_input(RunFunction run, const std::string& input) {
    current_input() = &input;
    run(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

inline int fuzz_main(int argc, char** argv, const char* name, RunFunction run, const std::vector<std::string>& corpus) {
    crash_file() = std::string("crash-") + name + ".bin";
    std::signal(SIGSEGV, on_fatal_signal);
    std::signal(SIGABRT, on_fatal_signal);
    std::signal(SIGFPE, on_fatal_signal);
    char* end = nullptr;
    const unsigned long iterations = argc > 1 ? std::strtoul(argv[1], &end, 10) : 100000;
    if (argc > 1 && *end != '\0') {
        for (int i = 1; i < argc; i++) {
            std::ifstream file(argv[i], std::ios::binary);
            const std::string input((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            run_input(run, input);
        }
        return 0;
    }
    std::mt19937_64 random(20240611);
    for (const std::string& seed : corpus) run_input(run, seed);
    for (unsigned long i = 0; i < iterations && !corpus.empty(); i++) {
        const std::string input = mutate(corpus[random() % corpus.size()], random);
        run_input(run, input);
    }
    current_input() = nullptr;
    std::printf("%s: %lu mutated inputs, no crash\n", name, iterations);
    return 0;
}

}  // namespace lumo::fuzz
