/*
 * Parses a Calibre ASCII results database line by line and builds the JSON dump of its checks,
 * cells and markers. CalibreResultsReader turns the byte source into numbered lines with one line
 * of lookahead; read_calibre_results takes the header, then read_check runs until the lines end,
 * and read_result runs inside it once per result. These steps share a CalibreRead, which gathers
 * categories, cells and counts, while emit_marker sends kept markers to the sink or to the JSON
 * list. Failures are reported where they occur and passed up as false, so the dump is assigned
 * only after the whole input has been read.
 */
#include "verification/calibre_results.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <sys/stat.h>
#include <unordered_map>

#include "verification/rule_deck.h"
#include "verification/spice_writer.h"

namespace lumo {

namespace {

const std::string POINT_LINE = "'x y'";
const std::string EDGE_LINE = "'x1 y1 x2 y2'";

// Longest line of a results database (bytes).
constexpr std::size_t MAX_RESULTS_LINE_BYTES = std::size_t(16) << 20;

bool is_blank(char c) { return DECK_BLANKS.find(c) != std::string_view::npos; }

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The next blank-separated word at or after `position`; empty at the end.
std::string_view next_word(std::string_view text, std::size_t& position) {
    while (position < text.size() && is_blank(text[position])) position++;
    const std::size_t start = position;
    while (position < text.size() && !is_blank(text[position])) position++;
    return text.substr(start, position - start);
}

// Accepts the word only if from_chars consumes all of it, so "12a", a lone "+" and a value beyond
// int64_t are refused. from_chars takes no leading plus, which is why it is removed first.
bool parse_integer(std::string_view word, int64_t& value) {
    if (word.size() > 1 && word[0] == '+') word.remove_prefix(1);
    const char* end = word.data() + word.size();
    auto [ptr, ec] = std::from_chars(word.data(), end, value);
    return ec == std::errc() && ptr == end && !word.empty();
}

bool parse_real(std::string_view word, double& value) {
    if (word.size() > 1 && word[0] == '+') word.remove_prefix(1);
    const char* end = word.data() + word.size();
    auto [ptr, ec] = std::from_chars(word.data(), end, value);
    return ec == std::errc() && ptr == end && !word.empty() && std::isfinite(value);
}

DumpJson point_json(double x, double y) {
    DumpJson point(DumpJson::value_t::array);
    auto& items = point.get_ref<DumpJson::array_t&>();
    items.reserve(2);
    items.emplace_back(x);
    items.emplace_back(y);
    return point;
}

// Line reader of one database: lines as split_lines splits them, read through a cursor so that the file is
// never held whole, with one line of lookahead.
class CalibreResultsReader {
public:
    CalibreResultsReader(ByteCursor& cursor, const std::string& file, ErrorHandler& error)
        : cursor_(cursor), file_(file), error_(error) {}

    // Returns false so that callers can report and leave in one statement. `index_` counts the
    // lines consumed, so after next_line() it is the 1-based number of the line just read.
    bool fail(const std::string& message) {
        error_.set_error("Calibre results database '" + file_ + "', line " + std::to_string(index_) + ": " +
                         message);
        return false;
    }

    // Reading stopped: the input failed or held an overlong line (reported).
    bool broken() const { return broken_; }

    // Also true once the reader is broken, because load() then leaves nothing loaded; a loop that
    // ends here must test broken() to tell a failure from the real end.
    bool at_end() {
        load();
        return !loaded_;
    }

    // Advances past comment lines, and past blank lines when asked.
    void skip_comments(bool skip_blanks) {
        while (!at_end()) {
            const std::string_view line = pending_;
            if (line.starts_with("//") || (skip_blanks && trim_blanks(line).empty()))
                advance();
            else
                break;
        }
    }

    // The next line (valid until the next read), skipping as skip_comments does.
    bool next_line(std::string_view& line, const std::string& description, bool skip_blanks) {
        skip_comments(skip_blanks);
        if (broken_) return false;
        if (at_end()) return fail("ended where " + description + " was expected.");
        // The swap moves the line out of the lookahead, so the returned view stays intact while
        // load() refills pending_.
        current_.swap(pending_);
        advance();
        line = current_;
        return true;
    }

    bool read_integers(std::size_t count, const std::string& description, std::vector<int64_t>& values) {
        std::string_view line;
        if (!next_line(line, description, false)) return false;
        if (!parse_integers(line, count, values))
            return fail("expected " + std::to_string(count) + " integers (" + description + ").");
        return true;
    }

    // The next line, not consumed (empty at the end).
    std::string_view peek() {
        load();
        return pending_;
    }

    void advance() {
        load();
        if (!loaded_) return;
        loaded_ = false;
        index_++;
    }

private:
    // Fills the lookahead with the next line when it is empty.
    void load() {
        // Nothing is loaded at the end of the input, so a file ending in a line feed yields no
        // extra empty line: "a\nb\n" and "a\nb" both give two lines.
        if (loaded_ || broken_ || cursor_.remaining() == 0) return;
        pending_.clear();
        for (;;) {
            std::span<const uint8_t> bytes = cursor_.buffered();
            if (bytes.empty()) {
                if (cursor_.remaining() == 0) break;
                const uint8_t byte = cursor_.byte();
                if (!cursor_.ok()) {
                    broken_ = true;
                    fail("the file could not be read.");
                    return;
                }
                if (byte == '\n') {
                    finish_line(true);
                    return;
                }
                pending_.push_back(char(byte));
                continue;
            }
            const auto* feed = static_cast<const uint8_t*>(std::memchr(bytes.data(), '\n', bytes.size()));
            const std::size_t n = feed ? std::size_t(feed - bytes.data()) : bytes.size();
            // Tested before appending, so a file without line feeds cannot grow pending_ chunk by
            // chunk past the limit.
            if (pending_.size() + n > MAX_RESULTS_LINE_BYTES) {
                broken_ = true;
                index_++;
                fail("line longer than " + std::to_string(MAX_RESULTS_LINE_BYTES >> 20) + " MiB.");
                return;
            }
            pending_.append(reinterpret_cast<const char*>(bytes.data()), n);
            cursor_.take(feed ? n + 1 : n);
            if (feed) {
                finish_line(true);
                return;
            }
        }
        finish_line(false);
    }

    void finish_line(bool fed) {
        // Drops the carriage return of a CRLF ending; a last line without a line feed keeps its
        // characters as they are.
        if (fed && !pending_.empty() && pending_.back() == '\r') pending_.pop_back();
        loaded_ = true;
    }

    ByteCursor& cursor_;
    const std::string& file_;
    ErrorHandler& error_;
    std::string pending_;
    std::string current_;
    bool loaded_ = false;
    bool broken_ = false;
    uint64_t index_ = 0;
};

}  // namespace

bool parse_integers(std::string_view text, std::size_t count, std::vector<int64_t>& values) {
    values.clear();
    std::size_t position = 0;
    while (values.size() < count) {
        const std::string_view word = next_word(text, position);
        int64_t value;
        if (word.empty() || !parse_integer(word, value)) return false;
        values.push_back(value);
    }
    return true;
}

DumpJson calibre_placement_to_json(const std::string& parent, const double m[6], int64_t precision) {
    const double p = double(precision);
    // The first matrix row is the image of the cell's x axis, so its angle is the rotation and its
    // length the scale. For 0 -1 1 0 the angle is -90, which the fmod below turns into 270; the
    // determinant is 1, so there is no mirror.
    const double degrees = std::atan2(m[1], m[0]) * 180.0 / M_PI;
    DumpJson placement = DumpJson::object();
    placement["parent"] = parent;
    placement["x"] = round9(m[4] / p);
    placement["y"] = round9(m[5] / p);
    placement["rotation"] = round9(std::fmod(degrees + 360.0, 360.0));
    placement["mirror"] = m[0] * m[3] - m[2] * m[1] < 0;
    placement["scale"] = round9(std::hypot(m[0], m[1]));
    return placement;
}

bool read_calibre_results(const std::string& path, uint64_t max_results, VerificationResult& result,
                          ErrorHandler& error) {
    struct stat status;
    std::unique_ptr<FileSource> source;
    // Only a regular file is opened, so a directory or a pipe gets the same error as a missing
    // path, as does a null source from open().
    if (::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) source = FileSource::open(path);
    if (!source) {
        error.set_error("Calibre results database '" + path + "' not found.");
        return false;
    }
    return read_calibre_results(*source, path, max_results, result, error);
}

// Dereferences `category` and `cell`, so both must be set. Coordinate ranges are clipped to the
// vector's size, so a marker with too few numbers gives shorter lists instead of reading past the
// end.
DumpJson marker_to_json(const ResultsMarker& marker) {
    const std::vector<double>& c = marker.coordinates;
    auto points = [&](std::size_t first, std::size_t end) {
        DumpJson list(DumpJson::value_t::array);
        auto& items = list.get_ref<DumpJson::array_t&>();
        items.reserve((end - first) / 2);
        for (std::size_t k = first; k + 1 < end; k += 2) items.push_back(point_json(c[k], c[k + 1]));
        return list;
    };
    DumpJson json(DumpJson::value_t::object);
    auto& object = json.get_ref<DumpJson::object_t&>();
    object.reserve(5);
    switch (marker.kind) {
        case ResultsMarker::Kind::Polygon:
            object.emplace_back("kind", "polygon");
            object.emplace_back("hull", points(0, c.size()));
            object.emplace_back("holes", DumpJson::array());
            break;
        case ResultsMarker::Kind::Edge:
            object.emplace_back("kind", "edge");
            object.emplace_back("edge", points(0, std::min<std::size_t>(c.size(), 4)));
            break;
        case ResultsMarker::Kind::EdgePair: {
            DumpJson edges(DumpJson::value_t::array);
            edges.push_back(points(0, std::min<std::size_t>(c.size(), 4)));
            edges.push_back(points(std::min<std::size_t>(c.size(), 4), std::min<std::size_t>(c.size(), 8)));
            object.emplace_back("kind", "edge_pair");
            object.emplace_back("edges", std::move(edges));
            object.emplace_back("symmetric", nullptr);
            break;
        }
    }
    object.emplace_back("category", *marker.category);
    object.emplace_back("cell", *marker.cell);
    return json;
}

namespace {

// What the steps of read_calibre_results share: the reader, the limits and what has been read so far.
struct CalibreRead {
    CalibreResultsReader& reader;
    ErrorHandler& error;
    MarkerSink* sink;
    uint64_t max_results;
    const std::string& primary;
    int64_t precision;
    // Database units per micrometre.
    double scale;
    DumpJson categories = DumpJson::array();
    DumpJson markers = DumpJson::array();
    uint64_t total = 0;
    uint64_t kept = 0;
    // Cells other than the primary one, in order of first appearance, with their first placement.
    std::vector<std::pair<std::string, DumpJson>> cells{};
    std::unordered_map<std::string, std::size_t> cell_index{};
    std::vector<int64_t> numbers{};
};

// The cell of the results that follow and its placement in the primary cell (row-major 2 x 2 matrix, then
// the translation), from the statement lines after a result's head; the last CN line holds.
struct ResultPlacement {
    double m[6] = {1, 0, 0, 1, 0, 0};
    // Whether the coordinates are in the primary cell's space and need the inverse placement.
    bool transform_coordinates = false;
};

// Statement lines are told from coordinate lines by their first letter, since coordinates begin
// with a digit or a sign. A blank line also ends the loop. When no CN line is present, `cell` and
// `placement` keep what the previous result of the check left in them.
void read_placements(CalibreRead& read, std::string& cell, ResultPlacement& placement) {
    CalibreResultsReader& reader = read.reader;
    reader.skip_comments(false);
    while (!reader.at_end() && !reader.peek().empty() && is_letter(reader.peek()[0])) {
        const std::vector<std::string> tokens = tokenize_statement(reader.peek());
        reader.advance();
        reader.skip_comments(false);
        if (tokens.size() < 2 || tokens[0] != "CN") continue;
        cell = tokens[1];
        // With "CN A c 1 0 0 1 500 0" the matrix starts at token 3 and the coordinates stay as
        // read. With "CN A 1 0 0 1 500 0" it starts at token 2, and a point at x 700 becomes 200
        // in the cell.
        const bool own_space = tokens.size() > 2 && tokens[2] == "c";
        const std::size_t first = own_space ? 3 : 2;
        bool parsed = tokens.size() >= first + 6;
        double values[6];
        // Parses into a separate array, so a bad number part-way cannot leave a matrix mixed from
        // two placements; the else branch then falls back to the identity and leaves coordinates
        // untouched.
        for (int i = 0; parsed && i < 6; i++) parsed = parse_real(tokens[first + std::size_t(i)], values[i]);
        if (parsed) {
            std::copy(values, values + 6, placement.m);
            placement.transform_coordinates = !own_space;
        } else {
            const double identity[6] = {1, 0, 0, 1, 0, 0};
            std::copy(identity, identity + 6, placement.m);
            placement.transform_coordinates = false;
        }
        // try_emplace succeeds only on a name's first appearance, so a cell placed many times is
        // listed once, with the placement seen first. The primary cell is left out because
        // results_dump adds it itself.
        if (cell != read.primary && read.cell_index.try_emplace(cell, read.cells.size()).second)
            read.cells.emplace_back(cell, calibre_placement_to_json(read.primary, placement.m, read.precision));
    }
}

// Counts a marker and keeps it while under the limit (markers past it are read and checked but not kept).
bool emit_marker(CalibreRead& read, const ResultsMarker& marker) {
    // With a limit of 2 and 5 markers, `total` ends at 5 and `kept` at 2. Past the limit the
    // result is still true, since dropping a marker is no failure.
    read.total++;
    if (read.max_results != 0 && read.kept >= read.max_results) return true;
    read.kept++;
    if (read.sink) return read.sink->add(marker, read.error);
    read.markers.push_back(marker_to_json(marker));
    return true;
}

// One 'p' (polygon) or 'e' (edges) record with its coordinate lines: one marker, or one per edge when an
// 'e' record does not hold exactly two edges.
bool read_result(CalibreRead& read, ResultsMarker& marker, std::string& cell, ResultPlacement& placement) {
    CalibreResultsReader& reader = read.reader;
    std::vector<int64_t>& numbers = read.numbers;
    std::string_view line;
    if (!reader.next_line(line, "a 'p' or 'e' record", true)) return false;
    std::size_t position = 0;
    const std::string_view kind = next_word(line, position);
    const bool polygon = kind == "p";
    if (!polygon && kind != "e") return reader.fail("expected a 'p' or 'e' record.");
    // The letter must be in the first column, although next_word() would skip blanks before it: "p
    // 1 4" is taken, " p 1 4" is refused.
    if (line.size() < 1 || line[0] != kind[0] || !parse_integers(line.substr(1), 2, numbers))
        return reader.fail("expected '<index> <count>' after '" + std::string(kind) + "'.");
    // Copied now because `numbers` is reused for each coordinate line below.
    const int64_t count = numbers[1];

    read_placements(read, cell, placement);

    const double* m = placement.m;
    const std::size_t per_line = polygon ? 2 : 4;
    const std::string& expected = polygon ? POINT_LINE : EDGE_LINE;
    const double det = m[0] * m[3] - m[2] * m[1];
    // An 'e' record with 2 edges becomes one EdgePair of 8 coordinates; one with 3 edges becomes
    // three Edge markers, each counted separately against the limit.
    const bool edges = !polygon && count != 2;
    marker.kind = polygon ? ResultsMarker::Kind::Polygon
                  : edges ? ResultsMarker::Kind::Edge
                          : ResultsMarker::Kind::EdgePair;
    marker.coordinates.clear();
    for (int64_t k = 0; k < count; k++) {
        if (!reader.read_integers(per_line, expected, numbers)) return false;
        for (std::size_t j = 0; j < per_line; j += 2) {
            double x = double(numbers[j]), y = double(numbers[j + 1]);
            if (placement.transform_coordinates) {
                // Inverts x = X*m[0] + Y*m[2] + m[4], y = X*m[1] + Y*m[3] + m[5] for the cell's
                // own X and Y. With the placement 0 1 -1 0 100 50, the point (100, 60) gives u =
                // 0, v = 10, det = 1 and so (10, 0).
                const double u = x - m[4], v = y - m[5];
                x = (u * m[3] - v * m[2]) / det;
                y = (v * m[0] - u * m[1]) / det;
            }
            // Only the points of a kept marker are stored (a polygon's count comes from the file).
            if (edges || read.max_results == 0 || read.kept < read.max_results) {
                marker.coordinates.push_back(round9(x / read.scale));
                marker.coordinates.push_back(round9(y / read.scale));
            }
        }
        if (edges) {
            if (!emit_marker(read, marker)) return false;
            marker.coordinates.clear();
        }
    }
    return edges || emit_marker(read, marker);
}

// One check: its name, counts and comment lines (the description), then its results.
bool read_check(CalibreRead& read) {
    CalibreResultsReader& reader = read.reader;
    std::string_view line;
    if (!reader.next_line(line, "a check name", true)) return false;
    std::string_view name = trim_blanks(line);
    if (name.ends_with('.')) name.remove_suffix(1);
    if (name.empty() || name.find_first_of(" \t") != std::string_view::npos)
        return reader.fail("expected a check name.");
    // Copied because `line` is overwritten by later reads, while the markers point to this name
    // until the check ends.
    const std::string check(name);

    if (!reader.read_integers(3, "'<results> <original results> <comment lines> <date>'", read.numbers)) return false;
    const int64_t results = read.numbers[0];
    const int64_t comment_lines = read.numbers[2];
    std::string description;
    bool described = false;
    for (int64_t c = 0; c < comment_lines; c++) {
        if (!reader.next_line(line, "a comment line", false)) return false;
        // Left out of the description, yet it counts as one of the `comment_lines`, so the loop
        // stays in step with the file.
        if (line.starts_with("Rule File Pathname:")) continue;
        // A flag rather than a test for empty text, so a blank first comment line still leaves its
        // line break: "" and "Min width" join as "\nMin width".
        if (described) description += '\n';
        description += trim_blanks(line);
        described = true;
    }
    DumpJson category = DumpJson::object();
    category["name"] = check;
    category["description"] = std::move(description);
    read.categories.push_back(std::move(category));

    ResultsMarker marker;
    marker.category = &check;
    std::string cell = read.primary;
    // Points at the local string that read_placements rewrites, so the marker follows each CN
    // line. Both pointers hold only during this check; a sink that keeps the names must copy them.
    marker.cell = &cell;
    ResultPlacement placement;
    for (int64_t r = 0; r < results; r++)
        if (!read_result(read, marker, cell, placement)) return false;
    reader.skip_comments(true);
    return true;
}

// The results in the form of the dump macros' JSON.
DumpJson results_dump(CalibreRead& read) {
    DumpJson dump = DumpJson::object();
    dump["description"] = "";
    dump["generator"] = "Calibre";
    dump["top_cell"] = read.primary;
    dump["categories"] = std::move(read.categories);
    DumpJson cell_list = DumpJson::array();
    DumpJson top = DumpJson::object();
    top["name"] = read.primary;
    top["variant"] = "";
    top["references"] = DumpJson::array();
    cell_list.push_back(std::move(top));
    for (auto& [name, placement] : read.cells) {
        DumpJson entry = DumpJson::object();
        entry["name"] = name;
        entry["variant"] = "";
        entry["references"] = DumpJson::array({std::move(placement)});
        cell_list.push_back(std::move(entry));
    }
    dump["cells"] = std::move(cell_list);
    dump["total"] = read.total;
    dump["markers"] = std::move(read.markers);
    return dump;
}

}  // namespace

bool read_calibre_results(ByteSource& source, const std::string& file, uint64_t max_results,
                          VerificationResult& result, ErrorHandler& error) {
    ByteCursor cursor(source, std::size_t(1) << 20);
    CalibreResultsReader reader(cursor, file, error);

    std::string_view line;
    if (!reader.next_line(line, "'<primary cell> <precision>'", true)) return false;
    const std::vector<std::string> header = tokenize_statement(line);
    if (header.size() < 2) return reader.fail("expected '<primary cell> <precision>'.");
    int64_t precision = 0;
    if (!parse_integer(header[1], precision)) return reader.fail("precision must be an integer.");
    if (precision <= 0) return reader.fail("precision must be positive.");

    CalibreRead read{reader, error, result.marker_sink, max_results, header[0], precision, double(precision)};
    reader.skip_comments(true);
    while (!reader.at_end() && !reader.broken())
        if (!read_check(read)) return false;
    // Without this test, an input that failed between two checks would pass for a complete one.
    if (reader.broken()) return false;
    // Reached only after a full read. Markers handed to a sink before a failure are not taken
    // back, unlike the dump.
    result.dump = results_dump(read);
    return true;
}

}  // namespace lumo
