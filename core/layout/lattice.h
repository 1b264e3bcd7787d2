#pragma once

// Exact rectangular repetitions among the origins of one origin group. Origins are cut into runs of
// constant step along one axis (greedily, from the smallest coordinate), runs of equal start, length and
// step are stacked at a constant distance, and stacks of at least 4 origins become lattices. The row pass
// runs along x, the column pass along y over what the row pass left.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/error_handler.h"
#include "base/units.h"

namespace lumo::layout {

struct Lattice {
    int64_t x = 0;
    int64_t y = 0;
    uint32_t columns = 1;
    uint32_t rows = 1;
    int64_t step_x = 0;
    int64_t step_y = 0;

    bool operator==(const Lattice& other) const = default;
};

enum class LatticePass { Row, Column };

// Appends the lattices found among the origins whose covered flag is clear and sets the flags of the
// origins they cover (`covered` has one entry per origin).
void find_lattices(const std::vector<IntPoint>& origins, LatticePass pass, std::vector<bool>& covered,
                   std::vector<Lattice>& lattices);

// False (after reporting an error) stops the search.
using LatticeCallback = std::function<bool(const Lattice&)>;

// Origins handed over one at a time; false (after reporting an error) when none can be read.
class OriginSource {
public:
    virtual ~OriginSource() = default;
    virtual bool next(IntPoint& origin) = 0;
};

// The search over `count` origins that come in the pass's order; every lattice goes to the callback, the
// origins no lattice covers to a new file (in the pass's order, positioned at its start). Only the runs
// and the origins outside runs go through files, so a source is read once.
bool find_ordered_lattices(OriginSource& origins, uint64_t count, LatticePass pass, const LatticeCallback& callback,
                           ErrorHandler& error, const std::string& temp_dir, std::FILE*& leftovers,
                           uint64_t& leftover_count);

// The same search over a file of `count` OriginRecords (`in_order`: already in the pass's order); every
// lattice goes to the callback, the origins no lattice covers to a new file (positioned at its start).
// The given file stays open; intermediate files are removed.
bool find_spilled_lattices(std::FILE* origins, uint64_t count, LatticePass pass, bool in_order,
                           const LatticeCallback& callback, ErrorHandler& error, const std::string& temp_dir,
                           std::FILE*& leftovers, uint64_t& leftover_count);

}  // namespace lumo::layout
