#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <tuple>

namespace lumo {

class Medium;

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

enum MediumClassification : unsigned { OpticalMedium = 0, ElectricalMedium = 1 };

// Optical (0) and electrical (1) media; copies share the medium objects.
struct Media {
    std::array<std::shared_ptr<Medium>, 2> slots;

    std::shared_ptr<Medium>& operator[](unsigned index) { return slots[index]; }
    const std::shared_ptr<Medium>& operator[](unsigned index) const { return slots[index]; }
};

}  // namespace lumo
