#pragma once

// The shared main of the fuzz drivers. A driver is one small file: its seeds (valid inputs) and a function
// that runs one input against a reader; LUMORA_FUZZ_DRIVER(name, seeds, run) defines both entry points:
// built with -DLUMORA_LIBFUZZER and -fsanitize=fuzzer the driver is a libFuzzer target
// (LLVMFuzzerTestOneInput); otherwise this main runs the seeds and a seeded mutation loop over them:
//     <driver> [iterations]            a bounded loop (default 100000, fixed seed), as the tests run it
//     <driver> --seconds N [--seed S]  a loop for N seconds (scripts/fuzz.sh)
//     <driver> file...                 replays saved inputs
// Before a crash (fatal signal or sanitizer report) the input being run is written to
// $LUMORA_FUZZ_OUT/crash-<name>-<pid>.bin (the current directory by default); an input running longer
// than $LUMORA_FUZZ_TIMEOUT seconds (default 30) is saved as timeout-<name>-<pid>.bin and ends the run
// with status 3. The last lines
// give the counts: "<name>: N inputs, no crash", then one "  <surface>: N" line per surface a driver
// counts with count_surface().

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

namespace lumo::fuzz {

// Aborts with a message: a reader broke one of its promises (the input is saved as a crash).
inline void check(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

inline std::map<std::string, uint64_t>& surface_counts() {
    static std::map<std::string, uint64_t> counts;
    return counts;
}

// Counts one input of a surface (a record type, a reader mode) for the summary.
inline void count_surface(const std::string& surface) { surface_counts()[surface]++; }

namespace detail {

inline std::atomic<const std::string*> current_input{nullptr};
inline std::atomic<uint64_t> progress{0};
inline char crash_path[4096];
inline char timeout_path[4096];

inline void write_current(const char* path) {
    const std::string* input = current_input.load();
    if (!input) return;
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    const char* data = input->data();
    std::size_t left = input->size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written <= 0) break;
        data += written;
        left -= std::size_t(written);
    }
    ::close(fd);
    const char note[] = "fuzz input saved: ";
    (void)!::write(2, note, sizeof(note) - 1);
    (void)!::write(2, path, std::strlen(path));
    (void)!::write(2, "\n", 1);
}

extern "C" inline void on_death() { write_current(crash_path); }

extern "C" inline void on_fatal_signal(int signal) {
    write_current(crash_path);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// An input that makes no progress for `timeout` seconds is saved and ends the run.
inline void start_watchdog(unsigned timeout) {
    std::thread([timeout] {
        uint64_t last = progress.load();
        unsigned idle = 0;
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            const uint64_t now = progress.load();
            if (now != last || !current_input.load()) {
                last = now;
                idle = 0;
            } else if (++idle >= timeout) {
                write_current(timeout_path);
                const char note[] = "fuzz input timed out\n";
                (void)!::write(2, note, sizeof(note) - 1);
                std::_Exit(3);
            }
        }
    }).detach();
}

inline void install(const char* name) {
    const char* out = std::getenv("LUMORA_FUZZ_OUT");
    const std::string directory = out && *out ? out : ".";
    std::snprintf(crash_path, sizeof crash_path, "%s/crash-%s-%d.bin", directory.c_str(), name, int(::getpid()));
    std::snprintf(timeout_path, sizeof timeout_path, "%s/timeout-%s-%d.bin", directory.c_str(), name,
                  int(::getpid()));
    for (const int signal : {SIGSEGV, SIGABRT, SIGFPE, SIGBUS, SIGILL}) std::signal(signal, on_fatal_signal);
    if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(on_death);
}

inline unsigned timeout_seconds() {
    const char* text = std::getenv("LUMORA_FUZZ_TIMEOUT");
    const long value = text ? std::strtol(text, nullptr, 10) : 30;
    return value > 0 ? unsigned(value) : 30u;
}

}  // namespace detail

// Values that make length, count and offset fields interesting, little-endian.
inline void overwrite_number(std::string& input, std::mt19937_64& random) {
    static const uint64_t values[] = {0, 1, 0x7f, 0x80, 0xff, 0x7fff, 0xffff, 0x7fffffff, 0x80000000, 0xffffffff,
                                      0x7fffffffffffffff, 0x8000000000000000, 0xffffffffffffffff};
    if (input.empty()) return;
    const uint64_t value = values[random() % std::size(values)];
    const std::size_t width = std::size_t(1) << (random() % 4);
    const std::size_t at = random() % input.size();
    for (std::size_t i = 0; i < width && at + i < input.size(); i++) input[at + i] = char(value >> (8 * i));
}

// Byte flips, special bytes, numbers, insertions, deletions, truncations, duplications and splices of
// another input of the pool.
inline std::string mutate(std::string input, std::mt19937_64& random, const std::vector<std::string>* pool = nullptr) {
    const unsigned count = 1 + unsigned(random() % 4);
    for (unsigned i = 0; i < count; i++) {
        const std::size_t n = input.size();
        const std::size_t at = n > 0 ? random() % n : 0;
        switch (random() % 9) {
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
            case 6: overwrite_number(input, random); break;
            case 7:
                if (pool && !pool->empty()) {
                    const std::string& other = (*pool)[random() % pool->size()];
                    if (!other.empty()) {
                        const std::size_t from = random() % other.size();
                        input.insert(at, other.substr(from, 1 + random() % 64));
                    }
                }
                break;
            default:  // a range repeated many times: long lists and deep nesting
                if (at < n) {
                    const std::string piece = input.substr(at, 1 + random() % std::min<std::size_t>(8, n - at));
                    const std::size_t times = 1 + random() % 1000;
                    std::string repeated;
                    repeated.reserve(piece.size() * times);
                    for (std::size_t t = 0; t < times; t++) repeated += piece;
                    input.insert(at, repeated);
                }
                break;
        }
    }
    if (input.size() > (std::size_t(1) << 20)) input.resize(std::size_t(1) << 20);
    return input;
}

// Structural changes of a JSON text: a value removed, replaced by one of another kind or an extreme
// number, or an array made long. Texts that do not parse get byte mutations.
inline std::string mutate_json(const std::string& text, std::mt19937_64& random) {
    nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_structured()) return mutate(text, random);
    const nlohmann::json flat = value.flatten();
    if (flat.empty()) return mutate(text, random);
    auto it = flat.begin();
    std::advance(it, random() % flat.size());
    nlohmann::json::json_pointer pointer(it.key());
    // Now and then a container rather than a leaf.
    while (!pointer.empty() && random() % 3 == 0) pointer = pointer.parent_pointer();
    if (pointer.empty()) return mutate(text, random);
    static const nlohmann::json replacements[] = {
        nullptr, true, -1, 0, 255, 256, 4294967296LL, -9223372036854775807LL - 1, 9223372036854775807LL,
        18446744073709551615ULL, 1e300, -1e300, 0.5, "", "x", nlohmann::json::array(), nlohmann::json::object(),
        nlohmann::json::array({0, 1}), nlohmann::json::array({nullptr}),
    };
    const nlohmann::json::json_pointer parent = pointer.parent_pointer();
    switch (random() % 4) {
        case 0:
            if (value.at(parent).is_object()) value.at(parent).erase(pointer.back());
            else if (value.at(parent).is_array() && !value.at(parent).empty()) value.at(parent).erase(0);
            break;
        case 1: {  // an array made long
            nlohmann::json& target = value.at(parent);
            if (target.is_array() && !target.empty()) {
                const nlohmann::json item = target[random() % target.size()];
                const std::size_t times = 1 + random() % 5000;
                for (std::size_t t = 0; t < times; t++) target.push_back(item);
            }
            break;
        }
        default: value.at(pointer) = replacements[random() % std::size(replacements)]; break;
    }
    return value.dump();
}

// The mutation loop; `mutator` (optional) makes some of the mutations (e.g. mutate_json for JSON inputs).
using Mutator = std::function<std::string(const std::string&, std::mt19937_64&)>;

template <class Run>
int fuzz_main(int argc, char** argv, const char* name, const std::vector<std::string>& seeds, Run run,
              Mutator mutator = nullptr) {
    detail::install(name);
    detail::start_watchdog(detail::timeout_seconds());
    double seconds = 0.0;
    uint64_t seed = 20240611;
    unsigned long iterations = 100000;
    std::vector<std::string> files;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc) {
            seconds = std::strtod(argv[++i], nullptr);
        } else if (arg == "--seed" && i + 1 < argc) {
            seed = std::strtoull(argv[++i], nullptr, 10);
        } else {
            char* end = nullptr;
            const unsigned long value = std::strtoul(arg.c_str(), &end, 10);
            if (!arg.empty() && *end == '\0') iterations = value;
            else files.push_back(arg);
        }
    }
    auto run_one = [&](const std::string& input) {
        detail::current_input = &input;
        run(input);
        detail::current_input = nullptr;
        detail::progress++;
    };
    if (!files.empty()) {
        for (const std::string& path : files) {
            std::ifstream file(path, std::ios::binary);
            const std::string input((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            run_one(input);
        }
        std::printf("%s: %zu inputs replayed, no crash\n", name, files.size());
        return 0;
    }
    std::mt19937_64 random(seed);
    std::vector<std::string> pool = seeds;
    for (const std::string& input : seeds) run_one(input);
    const auto start = std::chrono::steady_clock::now();
    auto more = [&](unsigned long done) {
        if (seconds <= 0) return done < iterations;
        if (done % 64 != 0) return true;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < seconds;
    };
    unsigned long done = 0;
    for (; more(done); done++) {
        const std::string& parent = pool[random() % pool.size()];
        std::string input = mutator && random() % 2 == 0 ? mutator(parent, random) : mutate(parent, random, &pool);
        run_one(input);
        // Some inputs join the pool, so that later mutations go deeper.
        if (input.size() < 65536 && random() % 16 == 0) {
            if (pool.size() < 512) pool.push_back(std::move(input));
            else pool[seeds.size() + random() % (pool.size() - seeds.size())] = std::move(input);
        }
    }
    std::printf("%s: %lu inputs, no crash\n", name, done + seeds.size());
    for (const auto& [surface, count] : surface_counts()) std::printf("  %s: %llu\n", surface.c_str(), (unsigned long long)count);
    return 0;
}

}  // namespace lumo::fuzz

// Both entry points of a driver: `seeds` gives the valid inputs, `run` reads one input.
#ifdef LUMORA_LIBFUZZER
#define LUMORA_FUZZ_DRIVER(name, seeds, run, ...)                                     \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {    \
        run(std::string(reinterpret_cast<const char*>(data), size));                \
        return 0;                                                                   \
    }
#else
#define LUMORA_FUZZ_DRIVER(name, seeds, run, ...)                                     \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {    \
        run(std::string(reinterpret_cast<const char*>(data), size));                \
        return 0;                                                                   \
    }                                                                               \
    int main(int argc, char** argv) {                                               \
        return lumo::fuzz::fuzz_main(argc, argv, name, seeds(), run __VA_OPT__(, ) __VA_ARGS__); \
    }
#endif
