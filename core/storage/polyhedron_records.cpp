// Stream and JSON records of polyhedra.

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/properties.h"
#include "solid/polyhedron.h"
#include "storage/json_records.h"
#include "storage/lmx_stream.h"
#include "storage/record_functions.h"

namespace lumo {

namespace {

// Converts polyhedra to and from stream records and JSON. In the stream the medium is an object of
// its own, referred to by offset, while vertices and triangles are running differences that can
// only be decoded in sequence from the first. JSON embeds the medium and holds absolute numbers in
// flat lists. A polyhedron needs its medium in both forms: the writers stop with an error when it
// is absent, and the readers return null when they cannot obtain it.
constexpr const char* TRUNCATED = "Unable to read Polyhedron record: truncated or corrupt stream.";

// A JSON integer read as unsigned 64 bits: values beyond the signed range as they are, others through
// json_int64 (negative values wrap).
uint64_t json_uint64(const nlohmann::json& value) {
    // Testing for unsigned first keeps an index such as 2^63 + 1 intact, which a signed 64-bit
    // value cannot hold.
    if (value.is_number_unsigned()) return value.get<uint64_t>();
    return static_cast<uint64_t>(json_int64(value));
}

// Triples from a list of arrays or from a flat array (a trailing one or two values ignored); anything
// but a non-empty array gives none.
template <class Triple, class Read>
std::vector<Triple> triples_from_json(const nlohmann::json& value, Read read) {
    std::vector<Triple> result;
    if (!value.is_array() || value.empty()) return result;
    // Only the first element picks the layout. In the nested one, at() throws when an item has
    // fewer than three values.
    if (value[0].is_array()) {
        result.reserve(value.size());
        for (const auto& item : value) result.push_back({read(item.at(0)), read(item.at(1)), read(item.at(2))});
        return result;
    }
    // Seven numbers give a count of 2, so the highest index read is 5 and the plain indexing below
    // stays within the array.
    const std::size_t count = value.size() / 3;
    result.reserve(count);
    for (std::size_t i = 0; i < count; i++) result.push_back({read(value[3 * i]), read(value[3 * i + 1]), read(value[3 * i + 2])});
    return result;
}

}  // namespace

void Polyhedron::write_lmx(LmxStream& stream, std::string& buffer, const std::shared_ptr<Polyhedron>& polyhedron,
                           ErrorHandler& error) {
    // Checked before the type tag is written, so a refused polyhedron leaves the buffer as it was.
    if (!polyhedron->medium) {
        error.set_error("Missing base model.");
        return;
    }
    stream.write_type_tag(buffer, *polyhedron, 0, error);
    // Only the number returned by write_object goes into this record; read_lmx passes it to
    // read_object as the offset of the medium.
    write_varint64(buffer, stream.write_object(polyhedron->medium, false, error));
    // Coordinates as differences from the previous vertex, indices from the previous triangle's (both
    // with wrap-around).
    write_varint64(buffer, polyhedron->vertices.size());
    IntPoint3 previous{0, 0, 0};
    for (const IntPoint3& v : polyhedron->vertices) {
        // The subtraction is done unsigned because signed overflow is undefined. Successive x
        // values 1000, 1010, 1005 are written as 1000, 10, -5.
        write_svarint64(buffer, int64_t(uint64_t(v.x) - uint64_t(previous.x)));
        write_svarint64(buffer, int64_t(uint64_t(v.y) - uint64_t(previous.y)));
        write_svarint64(buffer, int64_t(uint64_t(v.z) - uint64_t(previous.z)));
        previous = v;
    }
    write_varint64(buffer, polyhedron->triangles.size());
    Triangle last{0, 0, 0};
    for (const Triangle& t : polyhedron->triangles) {
        // Triangles {0,1,2} and {2,1,3} are written as 0,1,2 and 2,0,1. An index falling from 5 to
        // 3 gives 2^64 - 2, which the addition in read_lmx wraps back to 3.
        for (unsigned k = 0; k < 3; k++) write_varint64(buffer, t[k] - last[k]);
        last = t;
    }
}

std::shared_ptr<Polyhedron> Polyhedron::read_lmx(LmxStream& stream, ErrorHandler& error) {
    std::shared_ptr<Properties> properties;
    if (!stream.read_type_tag(PolyhedronType, 0, properties, error)) return nullptr;
    const uint64_t medium_offset = stream.read_varint64();
    if (!stream.input_ok()) {
        error.set_error(TRUNCATED);
        return nullptr;
    }
    auto medium = stream.read_object<Medium>(medium_offset, true, "Medium", error);
    if (!medium) return nullptr;
    auto polyhedron = std::make_shared<Polyhedron>(std::move(medium));
    // Every vertex and every triangle takes at least three bytes.
    const uint64_t vertex_count = stream.read_varint64();
    // Must come before the reserve, so that a corrupt count cannot request a huge allocation: with
    // 10 bytes remaining, at most 3 vertices are accepted.
    if (!stream.input_ok() || vertex_count > stream.input->remaining() / 3) {
        error.set_error(TRUNCATED);
        return nullptr;
    }
    polyhedron->vertices.reserve(vertex_count);
    IntPoint3 v{0, 0, 0};
    for (uint64_t i = 0; i < vertex_count; i++) {
        // v carries the running sum from one vertex to the next and has to start at zero, like
        // previous in write_lmx.
        v.x = int64_t(uint64_t(v.x) + uint64_t(stream.read_svarint64()));
        v.y = int64_t(uint64_t(v.y) + uint64_t(stream.read_svarint64()));
        v.z = int64_t(uint64_t(v.z) + uint64_t(stream.read_svarint64()));
        polyhedron->vertices.push_back(v);
    }
    const uint64_t triangle_count = stream.read_varint64();
    if (!stream.input_ok() || triangle_count > stream.input->remaining() / 3) {
        error.set_error(TRUNCATED);
        return nullptr;
    }
    polyhedron->triangles.reserve(triangle_count);
    Triangle t{0, 0, 0};
    for (uint64_t i = 0; i < triangle_count; i++) {
        for (unsigned k = 0; k < 3; k++) t[k] += stream.read_varint64();
        polyhedron->triangles.push_back(t);
    }
    // The count checks assume the smallest encoding. Longer values can still exhaust the input
    // inside the loops, so the state is tested once more before the polyhedron is handed out.
    if (!stream.input_ok()) {
        error.set_error(TRUNCATED);
        return nullptr;
    }
    polyhedron->properties = std::move(properties);
    return polyhedron;
}

nlohmann::json Polyhedron::to_json(const std::shared_ptr<Polyhedron>& polyhedron, ErrorHandler& error) {
    if (!polyhedron->medium) {
        error.set_error("Missing base model.");
        return nullptr;
    }
    nlohmann::json vertices = nlohmann::json::array();
    for (const IntPoint3& v : polyhedron->vertices) {
        vertices.push_back(v.x);
        vertices.push_back(v.y);
        vertices.push_back(v.z);
    }
    // Indices are written flat, three per triangle, which triples_from_json regroups by position.
    nlohmann::json triangles = nlohmann::json::array();
    for (const Triangle& t : polyhedron->triangles)
        for (const uint64_t index : t) triangles.push_back(index);
    return {
        {"type", static_cast<int>(PolyhedronType)},
        {"type_version", "0.0"},
        {"vertices", std::move(vertices)},
        {"triangles", std::move(triangles)},
        {"medium", Medium::to_json_record(polyhedron->medium, error)},
        {"properties", properties_json(polyhedron->properties)},
    };
}

std::shared_ptr<Polyhedron> Polyhedron::from_json(const nlohmann::json& json, ErrorHandler& error) {
    if (!expect_json_type(json, PolyhedronType, error)) return nullptr;
    auto medium = Medium::from_json_record(json.at("medium"), error);
    if (!medium) return nullptr;
    auto polyhedron = std::make_shared<Polyhedron>(std::move(medium));
    // The two lists differ in the number reader: coordinates can be negative, while indices use
    // the whole unsigned range.
    polyhedron->vertices = triples_from_json<IntPoint3>(json.at("vertices"), json_int64);
    polyhedron->triangles = triples_from_json<Triangle>(json.at("triangles"), json_uint64);
    read_json_properties(json, *polyhedron, error);
    return polyhedron;
}

}  // namespace lumo

LUMORA_RECORD_FUNCTIONS(Polyhedron)
