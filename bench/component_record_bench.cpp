// The component's object-store record and the content keys of its structures, for 25 000 to 100 000
// rectangles: times per size and the ratio to the previous size (about 2 for linear work). The record
// must read back equal to the component.
//     component_record_bench

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "design/component.h"
#include "geometry/rectangle.h"
#include "storage/content_keys.h"
#include "storage/store.h"
#include "technology/technology.h"

namespace {

using namespace lumo;
using Clock = std::chrono::steady_clock;

// The clock is read inside the call, so the result covers everything between setting `start` and
// this line. steady_clock never runs backwards, which keeps the difference from being negative.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main() {
    const GeometryContext context{};
    // Holds the write, read and key times of the size before. It stays zero during the first size,
    // which leaves the growth column of that row empty.
    double previous[3] = {0, 0, 0};
    std::printf("| structures | to_json (s) | from_json (s) | content keys (s) | growth |\n|---:|---:|---:|---:|---|\n");
    for (int count : {25000, 50000, 100000}) {
        auto technology = std::make_shared<Technology>();
        auto component = std::make_shared<Component>("bench", technology);
        auto& list = component->structures[Layer{1, 0}];
        // Squares 100 wide stand at a pitch of 200, so no two touch and no two are equal. The last
        // of 100 000 starts at x = 19 999 800, well within an int.
        for (int i = 0; i < count; i++)
            list.push_back(std::make_shared<Rectangle>(IntBox{{i * 200, 0}, {i * 200 + 100, 100}}, 0.0));
        Store store;
        ErrorHandler error;
        auto start = Clock::now();
        const nlohmann::json record = Component::to_json(store, component, error);
        const double write = seconds_since(start);
        start = Clock::now();
        auto back = Component::from_json(store, record, context, error);
        const double read = seconds_since(start);
        start = Clock::now();
        std::string key;
        // One string and one KeyMap serve the structures of a size together, and both are created
        // after the clock starts.
        KeyMap keyed;
        for (const auto& structure : list) append_structure_key(key, structure, keyed);
        const double keys = seconds_since(start);
        // The check waits until the three times are taken. `error` is shared by the write and the
        // read, so a failure of either shows here, and `back` is tested for null before it is
        // dereferenced.
        if (!error.ok() || !back || !(*back == *component)) {
            std::printf("record does not read back: %s\n", error.message.c_str());
            return 1;
        }
        char growth[64] = "";
        // A ratio needs an earlier size: 0.010 s followed by 0.021 s prints 2.10.
        if (previous[0] > 0)
            std::snprintf(growth, sizeof(growth), "%.2f / %.2f / %.2f", write / previous[0], read / previous[1],
                          keys / previous[2]);
        std::printf("| %d | %.4f | %.4f | %.4f | %s |\n", count, write, read, keys, growth);
        previous[0] = write;
        previous[1] = read;
        previous[2] = keys;
    }
    return 0;
}
