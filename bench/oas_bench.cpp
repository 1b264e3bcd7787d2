// OASIS reading and writing of the core, for bench/oasis.py:
//     oas_bench read <file> [repeat]          best load time in ms, then one line per layer: layer datatype count area
//     oas_bench parse <file>                   best time of the reader alone (events counted, nothing built)
//     oas_bench write <file> <out> <level>     loads <file> and writes it to <out>; best write time in ms

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "design/component.h"
#include "design/reference.h"
#include "geometry/label.h"
#include "geometry/polygon.h"
#include "layout/export_preparation.h"
#include "layout/oas_reader.h"
#include "layout/oas_writer.h"

namespace {

using namespace lumo;
using namespace lumo::layout;
using Clock = std::chrono::steady_clock;

// The time runs from before the file is opened until the components are built. A failed load ends
// the process with status 1, so callers never handle an error themselves.
LoadedComponents load(const std::string& file, double& ms) {
    const auto t0 = Clock::now();
    ErrorHandler error;
    FileInputStream stream(file, error);
    LoadOptions options;
    // The size comes from the stream, so the stream has to be opened before the options are
    // filled.
    options.file_size = stream.size();
    std::shared_ptr<Properties> library;
    LoadedComponents loaded = load_oas(stream, file, library, options, error);
    ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    // Lower levels do not stop the run, and their messages are not printed.
    if (error.level >= 2) {
        std::fprintf(stderr, "%s\n", error.message.c_str());
        std::exit(1);
    }
    return loaded;
}

// Counts events: the reader's own time, without building components.
class CountingSink : public detail::EventSink {
public:
    // Grows by the copy_count of each element's repetition, not by one per callback, so one
    // repeated record can add many events.
    uint64_t events = 0;
    bool units(const ExactRational&) override { return true; }
    // Numbers the cells 0, 1, 2 and so on in the order they begin. Cells are kept in their own
    // counter and do not add to `events`.
    uint64_t begin_cell(const std::string&) override { return cells++; }
    bool polygon(uint64_t, bool, Layer, std::vector<IntPoint>&, const LayoutRepetition& r,
                 const std::shared_ptr<Properties>&, uint64_t) override {
        events += r.copy_count();
        return true;
    }
    bool circle(uint64_t, Layer, IntPoint, int64_t, const LayoutRepetition& r, const std::shared_ptr<Properties>&,
                uint64_t) override {
        events += r.copy_count();
        return true;
    }
    bool path(uint64_t, Layer, std::vector<IntPoint>&, int64_t, bool, int32_t, int64_t, int64_t,
              const LayoutRepetition& r, const std::shared_ptr<Properties>&, uint64_t) override {
        events += r.copy_count();
        return true;
    }
    bool label(uint64_t, Layer, std::vector<IntPoint>&, const std::string&, int32_t, double, double, bool,
               const LayoutRepetition& r, const std::shared_ptr<Properties>&, uint64_t) override {
        events += r.copy_count();
        return true;
    }
    bool placement(LayoutPlacement p) override {
        events += p.repetition.copy_count();
        return true;
    }
    // Cell properties and the closing call are dropped and add nothing to `events`.
    void cell_properties(uint64_t, std::shared_ptr<Properties>) override {}
    void finish(const std::unordered_map<std::string, std::string>&) override {}
    // Placements are only counted, not recorded, so this sink has no graph to search and the
    // answer is the same for every file.
    bool has_dependency_cycle() const override { return false; }

private:
    uint64_t cells = 0;
};

}  // namespace

// The first argument picks one of three independent modes. The exit status is 0 on success, 1 when
// a file cannot be read or written and 2 for wrong arguments.
int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string mode = argv[1];
    const std::string file = argv[2];
    if (mode == "read") {
        const int repeat = argc > 3 ? std::atoi(argv[3]) : 3;
        double best = 1e300, ms;
        LoadedComponents loaded;
        for (int i = 0; i < repeat; i++) {
            // The components of the previous repeat are replaced only after load() has returned,
            // so releasing them falls outside the measured time. Two sets can be in memory at
            // once.
            loaded = load(file, ms);
            best = std::min(best, ms);
        }
        std::printf("time %.3f\n", best);
        // An ordered map, so the layer lines come out sorted by layer whatever order the
        // components were loaded in.
        std::map<Layer, std::pair<uint64_t, double>> layers;
        uint64_t references = 0, labels = 0;
        const GeometryContext context;
        for (const auto& [name, component] : loaded) {
            for (const auto& [layer, structures] : component->structures)
                for (const auto& s : structures) {
                    ErrorHandler error;
                    // The first access to a layer creates its entry with a count and an area of
                    // zero.
                    layers[layer].first++;
                    layers[layer].second += double(s->area(context, error)) * 1e-10;
                }
            for (const auto& [layer, list] : component->labels) labels += list.size();
            // References are counted through their repetition, so an array counts with all its
            // placements rather than as one.
            for (const auto& r : component->references) references += r->repetition.count();
        }
        std::printf("cells %zu references %llu labels %llu\n", loaded.size(), (unsigned long long)references,
                    (unsigned long long)labels);
        for (const auto& [layer, entry] : layers)
            std::printf("layer %u %u %llu %.6f\n", layer.layer, layer.datatype, (unsigned long long)entry.first,
                        entry.second);
        return 0;
    }
    if (mode == "parse") {
        double best = 1e300;
        uint64_t events = 0;
        for (int i = 0; i < 5; i++) {
            // The clock starts before the file is opened, as in load(), so the times of the two
            // modes cover the same beginning.
            const auto t0 = Clock::now();
            ErrorHandler error;
            FileInputStream stream(file, error);
            std::shared_ptr<Properties> library;
            // A new sink for each run keeps the printed count that of a single pass instead of a
            // sum over five.
            CountingSink sink;
            if (!read_oas_library(stream, file, library, sink, error)) {
                std::fprintf(stderr, "%s\n", error.message.c_str());
                return 1;
            }
            events = sink.events;
            best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        std::printf("time %.3f events %llu\n", best, (unsigned long long)events);
        return 0;
    }
    if (mode == "write" && argc > 4) {
        double ms;
        // This load time is overwritten by nothing and printed nowhere; only the writes below are
        // reported.
        const LoadedComponents loaded = load(file, ms);
        PreparedComponents prepared;
        PreparationMap map;
        // All components are gathered into the same two containers once, before the clock starts,
        // and the three writes share them. Only a bare pointer is passed, which holds no
        // ownership; `loaded` keeps the components alive to the end of this block.
        for (const auto& [name, component] : loaded) collect_export_components(component.get(), prepared, map);
        double best = 1e300;
        for (int i = 0; i < 3; i++) {
            const auto t0 = Clock::now();
            ErrorHandler error;
            // Each run writes the same output path again, so the file left behind is that of the
            // last run. The level goes through atoi, which gives 0 for text that is not a number.
            if (!write_oas_library(argv[3], prepared, map, false, std::atoi(argv[4]), nullptr, GeometryContext{}, error)) {
                std::fprintf(stderr, "%s\n", error.message.c_str());
                return 1;
            }
            best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        std::printf("time %.3f\n", best);
        return 0;
    }
    // Reached by an unknown mode, and by "write" without its output path and level.
    return 2;
}
