#pragma once

#include <cstdint>
#include <tuple>

namespace lumo {

// Layer number and datatype; ordered by layer, then datatype.
struct Layer {
    uint32_t layer = 0;
    uint32_t datatype = 0;

    bool operator==(const Layer& o) const { return layer == o.layer && datatype == o.datatype; }
    bool operator!=(const Layer& o) const { return !(*this == o); }
    bool operator<(const Layer& o) const { return std::tie(layer, datatype) < std::tie(o.layer, o.datatype); }
};

// One path profile of a port specification (database units).
struct PathProfile {
    int64_t width = 0;
    int64_t offset = 0;
    Layer layer;
};

}  // namespace lumo
