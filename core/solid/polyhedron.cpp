/*
 * Tests whether a triangle mesh is closed, and compares, copies, measures and prints the mesh. The
 * closed test picks one of three edge-pairing methods by the size of the indices; they differ in
 * memory and speed, not in what they ask. PLY output comes from one generator that hands pieces of
 * text to a callback, which either collects them in a string or writes them to a file that is
 * committed at the end.
 */
#include "solid/polyhedron.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <utility>

#include "base/deep_copy.h"
#include "base/replacing_file.h"

namespace lumo {

namespace {

// "%g" of a double (six significant digits), as the default stream formatting writes it.
void append_number(std::string& out, double value) {
    // Six significant digits with sign, point and exponent, as in -1.23457e-308, take 13
    // characters, so the conversion cannot run out of room and its error code is not looked at.
    char text[32];
    const auto result = std::to_chars(text, text + sizeof(text), value, std::chars_format::general, 6);
    out.append(text, result.ptr);
}

void append_unsigned(std::string& out, uint64_t value) {
    // The largest 64-bit value has 20 digits, so 24 characters are enough.
    char text[24];
    const auto result = std::to_chars(text, text + sizeof(text), value);
    out.append(text, result.ptr);
}

// Sorts keys of `bits` significant bits, least significant digit first, through `scratch`.
void radix_sort(std::vector<uint64_t>& keys, std::vector<uint64_t>& scratch, unsigned bits) {
    // Eleven bits make 2048 buckets per pass; keys of 46 bits take five passes, at shifts 0, 11,
    // 22, 33 and 44.
    constexpr unsigned DIGIT = 11;
    constexpr std::size_t BUCKETS = std::size_t(1) << DIGIT;
    scratch.resize(keys.size());
    for (unsigned shift = 0; shift < bits; shift += DIGIT) {
        // Counts are stored one place up, so that after the running sum counts[b] is the number of
        // keys with a smaller digit, which is where bucket b starts.
        std::size_t counts[BUCKETS + 1] = {};
        for (const uint64_t key : keys) counts[((key >> shift) & (BUCKETS - 1)) + 1]++;
        for (std::size_t b = 0; b < BUCKETS; b++) counts[b + 1] += counts[b];
        // Keys are placed in their present order, so equal digits keep the order of the earlier
        // passes. Sorting from the least significant digit depends on this.
        for (const uint64_t key : keys) scratch[counts[(key >> shift) & (BUCKETS - 1)]++] = key;
        // Swapping after each pass leaves the result in keys whether the number of passes is odd
        // or even.
        keys.swap(scratch);
    }
}

// The directed edges, and the same edges reversed, are equal as sets and hold no edge twice: then every
// edge (i, j) with i != j is used once in each direction, which is what the count of the closed-mesh test
// says. Indices below 2^bits with 2 * bits <= 64 are packed into one key per edge.
bool edges_pair_up_packed(const std::vector<Triangle>& triangles, unsigned bits) {
    const std::size_t count = 3 * triangles.size();
    std::vector<uint64_t> edges(count), reversed(count), scratch;
    std::size_t k = 0;
    for (const Triangle& t : triangles) {
        for (unsigned e = 0; e < 3; e++) {
            const uint64_t i = t[e];
            const uint64_t j = t[(e + 1) % 3];
            // With bits = 3 the edge (5, 2) becomes 5 * 8 + 2 = 42 and its reverse 2 * 8 + 5 = 21;
            // equal keys mean equal edges because each index stays within its own bits.
            edges[k] = (i << bits) | j;
            reversed[k++] = (j << bits) | i;
        }
    }
    radix_sort(edges, scratch, 2 * bits);
    // Without this, an edge used twice in each direction would still give two equal lists.
    if (std::adjacent_find(edges.begin(), edges.end()) != edges.end()) return false;
    radix_sort(reversed, scratch, 2 * bits);
    return edges == reversed;
}

// The same through the edges grouped by vertex, for indices below `vertex_count` (no larger than a few
// times the number of edges): every vertex's outgoing targets, with no target twice, are its incoming
// sources.
bool edges_pair_up_by_vertex(const std::vector<Triangle>& triangles, std::size_t vertex_count) {
    // Both arrays become offsets into one flat list: vertex v owns the places from start[v] up to
    // start[v + 1]. For the triangles (0, 1, 2) and (0, 2, 1), out_start ends as 0, 2, 4, 6.
    std::vector<uint32_t> out_start(vertex_count + 1, 0), in_start(vertex_count + 1, 0);
    for (const Triangle& t : triangles) {
        for (unsigned e = 0; e < 3; e++) {
            out_start[t[e] + 1]++;
            in_start[t[(e + 1) % 3] + 1]++;
        }
    }
    for (std::size_t v = 0; v < vertex_count; v++) {
        out_start[v + 1] += out_start[v];
        in_start[v + 1] += in_start[v];
    }
    std::vector<uint32_t> targets(3 * triangles.size()), sources(3 * triangles.size());
    {
        // The cursors are copies because filling advances them, while the start offsets are needed
        // unchanged for the comparison below.
        std::vector<uint32_t> out_next(out_start.begin(), out_start.end() - 1);
        std::vector<uint32_t> in_next(in_start.begin(), in_start.end() - 1);
        for (const Triangle& t : triangles) {
            for (unsigned e = 0; e < 3; e++) {
                const uint64_t i = t[e];
                const uint64_t j = t[(e + 1) % 3];
                targets[out_next[i]++] = uint32_t(j);
                sources[in_next[j]++] = uint32_t(i);
            }
        }
    }
    for (std::size_t v = 0; v < vertex_count; v++) {
        const uint32_t begin = out_start[v];
        const uint32_t end = out_start[v + 1];
        // Besides settling the answer early, equal counts ensure that the comparison below reads
        // no further than this vertex's sources.
        if (end - begin != in_start[v + 1] - in_start[v]) return false;
        uint32_t* out = targets.data() + begin;
        uint32_t* in = sources.data() + in_start[v];
        const std::size_t n = end - begin;
        std::sort(out, out + n);
        if (std::adjacent_find(out, out + n) != out + n) return false;
        std::sort(in, in + n);
        if (!std::equal(out, out + n, in)) return false;
    }
    return true;
}

// Handles indices wider than 32 bits, two of which do not fit in one 64-bit key, by sorting pairs
// instead.
bool edges_pair_up(const std::vector<Triangle>& triangles) {
    using Edge = std::pair<uint64_t, uint64_t>;
    std::vector<Edge> edges, reversed;
    edges.reserve(3 * triangles.size());
    reversed.reserve(3 * triangles.size());
    for (const Triangle& t : triangles) {
        for (unsigned e = 0; e < 3; e++) {
            edges.emplace_back(t[e], t[(e + 1) % 3]);
            reversed.emplace_back(t[(e + 1) % 3], t[e]);
        }
    }
    std::sort(edges.begin(), edges.end());
    if (std::adjacent_find(edges.begin(), edges.end()) != edges.end()) return false;
    std::sort(reversed.begin(), reversed.end());
    return edges == reversed;
}

// Produces the PLY text piece by piece; `emit` takes each piece and returns false to stop.
template <class Emit>
bool generate_ply(const Polyhedron& polyhedron, Emit&& emit) {
    constexpr std::size_t CHUNK = std::size_t(1) << 20;
    std::string text = "ply\nformat ascii 1.0\nelement vertex ";
    append_unsigned(text, polyhedron.vertices.size());
    text += "\nproperty float x\nproperty float y\nproperty float z\nelement face ";
    append_unsigned(text, polyhedron.triangles.size());
    text += "\nproperty list uchar int vertex_indices\nend_header\n";
    // A piece is checked after each line, so it passes the chunk size by less than one line; the
    // extra 128 bytes hold the longest face line, three 20-digit indices with their separators.
    text.reserve(CHUNK + 128);
    constexpr double SCALE = double(DATABASE_UNIT);
    for (const IntPoint3& v : polyhedron.vertices) {
        // Six significant digits are kept, so a coordinate of 12.345678 is written as 12.3457.
        append_number(text, double(v.x) / SCALE);
        text += ' ';
        append_number(text, double(v.y) / SCALE);
        text += ' ';
        append_number(text, double(v.z) / SCALE);
        text += '\n';
        if (text.size() >= CHUNK) {
            if (!emit(text)) return false;
            text.clear();
        }
    }
    for (const Triangle& t : polyhedron.triangles) {
        text += "3 ";
        append_unsigned(text, t[0]);
        text += ' ';
        append_unsigned(text, t[1]);
        text += ' ';
        append_unsigned(text, t[2]);
        text += '\n';
        if (text.size() >= CHUNK) {
            if (!emit(text)) return false;
            text.clear();
        }
    }
    // Hands over the remainder, which for a small mesh is the whole text with its header. It may
    // be empty when the last line filled a chunk, so a callback has to accept an empty piece.
    return emit(text);
}

}  // namespace

bool triangles_closed(const std::vector<Triangle>& triangles) {
    // Each triangle brings three directed edges and each edge needs a partner, so an odd number of
    // triangles cannot pair up.
    if (triangles.size() % 2 != 0) return false;
    if (triangles.empty()) return true;
    uint64_t largest = 0;
    for (const Triangle& t : triangles) largest = std::max({largest, t[0], t[1], t[2]});
    // Grouping by vertex needs memory for every index up to the largest; sorting needs none per index.
    if (largest < 12 * uint64_t(triangles.size()) + 1024 && 3 * triangles.size() < UINT32_MAX)
        return edges_pair_up_by_vertex(triangles, std::size_t(largest) + 1);
    // Two triangles with a largest index of 5000000 come here, since the limit above is 12 * 2 +
    // 1024 = 1048. The index needs 23 bits, so the packed keys have 46.
    const unsigned bits = std::max(1u, unsigned(std::bit_width(largest)));
    if (bits <= 32) return edges_pair_up_packed(triangles, bits);
    return edges_pair_up(triangles);
}

bool Polyhedron::equals(const Polyhedron& other, ErrorHandler& error) const {
    if (this == &other) return true;
    // The lists are compared in order: the same surface with its vertices or triangles listed
    // differently is unequal, as is a triangle whose indices are rotated.
    return media_equal(medium, other.medium, error) && vertices == other.vertices && triangles == other.triangles;
}

bool Polyhedron::operator==(const Polyhedron& other) const {
    // operator== has no error channel: parts that cannot be compared count as unequal.
    ErrorHandler error;
    return equals(other, error);
}

std::string Polyhedron::default_ply_name() const {
    char name[48];
    std::snprintf(name, sizeof(name), "polyhedron_%016llX.ply",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(this)));
    return name;
}

std::string Polyhedron::ply_text() const {
    std::string result;
    generate_ply(*this, [&](const std::string& piece) {
        result += piece;
        return true;
    });
    return result;
}

bool Polyhedron::write_ply(const std::string& path) const {
    ReplacingFile file;
    int failure = 0;
    if (!file.open(path.empty() ? default_ply_name() : path, failure)) return false;
    const int fd = file.descriptor();
    auto write_all = [fd](const std::string& piece) {
        const char* data = piece.data();
        std::size_t left = piece.size();
        // A write may take part of the piece, so the loop goes on from where it stopped. An
        // interrupted call is repeated, and a result of zero counts as failure, which keeps the
        // loop from spinning.
        while (left > 0) {
            const ssize_t n = ::write(fd, data, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data += n;
            left -= std::size_t(n);
        }
        return true;
    };
    // Leaving before the commit means that a partly written file does not take the place of an
    // existing one.
    if (!generate_ply(*this, write_all)) return false;
    return file.commit(failure);
}

std::shared_ptr<Structure3D> Polyhedron::copy_at(bool, DeepCopyMap& map, const GeometryContext&, unsigned&,
                                                 ErrorHandler&) const {
    // A solid met before under this map yields the copy already made, so sharing survives the
    // copy. The depth flag is ignored because the vertex and triangle lists are held by value and
    // are duplicated either way.
    if (auto existing = map.find<Structure3D>(this)) return existing;
    auto result = std::make_shared<Polyhedron>(*this);
    map.record(this, result);
    return result;
}

IntBox3 Polyhedron::bounds_at(const GeometryContext&, unsigned&, ErrorHandler&) const {
    if (vertices.empty()) return IntBox3{};
    // The box starts from the first vertex, so that the origin is not drawn in. Vertices that no
    // triangle uses count too.
    IntBox3 box{vertices[0], vertices[0]};
    for (const IntPoint3& v : vertices) box.merge({v, v});
    return box;
}

void Polyhedron::write_text(std::string& out, bool repr, unsigned&) const {
    if (!repr) {
        out += "Polyhedron with ";
        append_unsigned(out, vertices.size());
        out += " vertices and ";
        append_unsigned(out, triangles.size());
        out += " triangles";
        return;
    }
    constexpr double SCALE = 1e-5;
    out += "Polyhedron(vertices=[";
    for (std::size_t i = 0; i < vertices.size(); i++) {
        if (i > 0) out += ", ";
        out += '(';
        append_number(out, double(vertices[i].x) * SCALE);
        out += ", ";
        append_number(out, double(vertices[i].y) * SCALE);
        out += ", ";
        append_number(out, double(vertices[i].z) * SCALE);
        out += ')';
    }
    out += "], triangles=[";
    for (std::size_t i = 0; i < triangles.size(); i++) {
        if (i > 0) out += ", ";
        out += '(';
        append_unsigned(out, triangles[i][0]);
        out += ", ";
        append_unsigned(out, triangles[i][1]);
        out += ", ";
        append_unsigned(out, triangles[i][2]);
        out += ')';
    }
    out += "], medium=";
    write_medium_text(out, medium);
    out += ')';
}

}  // namespace lumo
