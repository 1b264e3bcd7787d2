#pragma once

// Calibre ASCII DRC results databases read into the DRC form of the results dump, without Calibre.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_cursor.h"
#include "base/error_handler.h"
#include "verification/request.h"

namespace lumo {

// A marker as the reader makes it: micrometre coordinates x0 y0 x1 y1 ... of a polygon's points, of one
// edge (2 points) or of an edge pair (4 points), with its check and cell.
struct ResultsMarker {
    enum class Kind { Polygon, Edge, EdgePair };
    Kind kind = Kind::Polygon;
    std::vector<double> coordinates;
    const std::string* category = nullptr;
    const std::string* cell = nullptr;
};

// Takes the kept markers of a read, in order, in place of the dump's "markers" list (which stays empty);
// false stops the read with the error reported.
class MarkerSink {
public:
    virtual ~MarkerSink() = default;
    virtual bool add(const ResultsMarker& marker, ErrorHandler& error) = 0;
};

// The dump's marker object: {"kind": "polygon", "hull", "holes": []}, {"kind": "edge", "edge"} or
// {"kind": "edge_pair", "edges", "symmetric": null}, then "category" and "cell".
DumpJson marker_to_json(const ResultsMarker& marker);

// Reads the database into `result.dump` (left as it was on failure); the markers go to
// `result.marker_sink` when there is one. `max_results` limits the markers kept (0: no limit); "total" counts
// them all.
bool read_calibre_results(const std::string& path, uint64_t max_results, VerificationResult& result,
                          ErrorHandler& error);
// The same from bytes; `name` stands for the file in messages.
bool read_calibre_results(ByteSource& source, const std::string& name, uint64_t max_results,
                          VerificationResult& result, ErrorHandler& error);

// Reads `count` blank-separated signed decimal integers from the start of the text (more are ignored);
// false when a word is no such integer or the words run out.
bool parse_integers(std::string_view text, std::size_t count, std::vector<int64_t>& values);

// The placement of a cell in the primary cell from a CN transformation (m11 m12 m21 m22 dx dy) in
// database units of the given precision.
DumpJson calibre_placement_to_json(const std::string& parent, const double transformation[6], int64_t precision);

}  // namespace lumo
