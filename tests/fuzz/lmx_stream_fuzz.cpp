// Fuzz driver for the lmx stream reader: the header and trailer, the index, every registered record
// type read by offset, planar structures through their dispatch, the configuration record, and the
// listing and loading of components and technologies by name.

#include <memory>
#include <sstream>

#include "base/byte_cursor.h"
#include "base/expression.h"
#include "base/properties.h"
#include "design/component.h"
#include "design/reference.h"
#include "fuzz_driver.h"
#include "geometry/circle.h"
#include "geometry/label.h"
#include "geometry/polygon.h"
#include "geometry/rectangle.h"
#include "storage/config_record.h"
#include "storage/lmx_stream.h"
#include "storage/records.h"
#include "technology/technology.h"

namespace {

using namespace lumo;

// The first byte of an input is a switch: when it is even, the stream's size field is set to the length of
// the rest, so mutated streams pass the size check and reach the records.
void run(const std::string& input) {
    // An empty input has no switch byte, and substr(1) on it would throw std::out_of_range.
    if (input.empty()) return;
    std::string bytes = input.substr(1);
    // The size goes in least significant byte first, in bytes 10 to 17: a rest of 300 bytes
    // (0x012C) stores 0x2C at 10, 0x01 at 11 and zeros after. An odd first byte leaves the field
    // as it came, so wrong sizes are tried too.
    if ((input[0] & 1) == 0 && bytes.size() >= LMX_HEADER_SIZE)
        for (unsigned i = 0; i < 8; i++) bytes[10 + i] = char(uint64_t(bytes.size()) >> (8 * i));
    ErrorHandler error;
    LmxStream stream(std::make_shared<MemorySource>(std::move(bytes)), error);
    if (!error.ok()) return;
    // The reads below take the stream itself, so the loop walks a copy of the offsets and types,
    // which stays valid whatever they do to stream.objects.
    std::vector<std::pair<uint64_t, uint8_t>> entries;
    for (const auto& [offset, slot] : stream.objects) entries.push_back({offset, slot.type});
    for (const auto& [offset, type] : entries) {
        // Each read gets its own handler, so a failure at one offset cannot carry over to the
        // next. A type with no registered functions skips this first read only.
        ErrorHandler read_error;
        if (const RecordFunctions* functions = find_record_functions(type))
            functions->read_object(stream, offset, nullptr, read_error);
        ErrorHandler structure_error;
        // Every offset is also read as a Structure, whatever type its slot records, so mismatched
        // types go through the dispatch as well.
        stream.read_object<Structure>(offset, false, "Structure", structure_error);
    }
    ConfigValues values;
    ErrorHandler config_error;
    read_lmx_config(stream, nullptr, values, config_error);
    for (bool only_explicit : {false, true}) {
        // The four calls share this handler, so a later one may start with an error already set by
        // an earlier one.
        ErrorHandler names_error;
        stream.components_by_name(only_explicit, names_error);
        stream.technologies_by_name(only_explicit, names_error);
        stream.load_components(only_explicit, names_error);
        stream.load_technologies(only_explicit, names_error);
    }
    // These names match the hierarchy seed, the one seed that holds a component "leaf" and a
    // technology "tech" of version "1"; rename them in both places.
    ErrorHandler load_error;
    stream.load_component("leaf", load_error);
    stream.load_technology("tech", "1", load_error);
}

// The seeds are produced by the stream writer rather than stored as bytes, so they follow the
// format when the writer changes.
std::vector<std::string> seeds() {
    const GeometryContext context;
    auto properties = make_properties();
    properties->entries["name"] = {std::string("seed"), int64_t(-3), 2.5};
    // The outer ring runs counterclockwise and the hole clockwise, well inside it.
    auto polygon = std::make_shared<Polygon>(Ring{{0, 0}, {100000, 0}, {0, 100000}},
                                             std::vector<Ring>{{{1000, 1000}, {1000, 2000}, {2000, 1000}}}, context);
    polygon->properties = properties;
    auto circle = std::make_shared<Circle>(IntPoint{500000, 300000}, IntPoint{100000, 100000}, IntPoint{7, -9},
                                           DoublePoint{10, 200}, 15.0, 12);
    auto rectangle = std::make_shared<Rectangle>(IntPoint{-5, 5}, IntPoint{200000, 100000}, 30.0);
    auto label = std::make_shared<Label>("text", IntPoint{3, 4}, 45.0, 2.0, Anchor::SE, true);
    auto expression = std::make_shared<Expression>(std::vector<std::string>{"u"});
    expression->add_expression("a", "2 * u + 1");
    std::vector<std::string> result;
    ErrorHandler error;
    auto bytes = std::make_shared<std::stringstream>();
    {
        // The writer shares ownership of the string stream, so the bytes outlive it; they are
        // taken only after close and the end of this block.
        LmxStream writer(bytes, LmxStream::Write, error);
        writer.write_object(polygon, true, error);
        writer.write_object(circle, true, error);
        writer.write_object(rectangle, true, error);
        writer.write_object(label, true, error);
        writer.write_object(expression, true, error);
        writer.close(error);
    }
    // The zero byte is even, so run sets the size field again after a mutation changes the length.
    result.push_back('\0' + bytes->str());
    auto single = std::make_shared<std::stringstream>();
    {
        LmxStream writer(single, LmxStream::Write, error);
        writer.write_object(circle, true, error);
        writer.close(error);
    }
    result.push_back('\0' + single->str());
    // A technology and a small hierarchy: a top cell placing a leaf twice.
    auto technology = std::make_shared<Technology>();
    technology->name = "tech";
    technology->version = "1";
    auto leaf = std::make_shared<Component>("leaf", technology);
    leaf->structures[{1, 0}] = {polygon, rectangle};
    auto top = std::make_shared<Component>("top", technology);
    // Both references point to the same leaf, so the stream has a shared component to resolve.
    top->references = {std::make_shared<Reference>(leaf, IntPoint{0, 0}, 0.0, 1.0, false),
                       std::make_shared<Reference>(leaf, IntPoint{5000, 0}, 90.0, 1.0, true)};
    auto hierarchy = std::make_shared<std::stringstream>();
    {
        LmxStream writer(hierarchy, LmxStream::Write, error);
        // The leaf is not written by a call of its own; it can enter the stream only through the
        // references of top.
        writer.write_object(top, true, error);
        writer.write_object(technology, true, error);
        writer.close(error);
    }
    result.push_back('\0' + hierarchy->str());
    return result;
}

}  // namespace

// The one-byte prefix is a contract between seeds, which adds it, and run, which strips it.
LUMORA_FUZZ_DRIVER("lmx_stream_fuzz", seeds, run)
