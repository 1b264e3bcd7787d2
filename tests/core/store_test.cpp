// The JSON object store: the document text, puts and gets, the read checks, and the files it writes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "design/component.h"
#include "design/reference.h"
#include "geometry/polygon.h"
#include "geometry/rectangle.h"
#include "storage/store.h"
#include "technology/technology.h"

using namespace lumo;
using nlohmann::json;

namespace {

const GeometryContext CONTEXT{1, 5};
// EmptyDocument splices this text into the full expected document and compares strings, so key
// order, the missing spaces and the form of each number (20.0, not 20) all matter.
const char* const CONFIG =
    R"({"default_kwargs":null,"default_technology":null,"default_time_steppers":null,"grid":100,)"
    R"("mesh_refinement":20.0,"tolerance":500})";

// Each call makes a new object, so two calls with one name give two distinct technologies. Tests
// that need components to share one keep the pointer and pass it on.
std::shared_ptr<Technology> technology(const std::string& name) {
    auto result = std::make_shared<Technology>();
    result->name = name;
    return result;
}

std::shared_ptr<Polygon> triangle() { return std::make_shared<Polygon>(Ring{{0, 0}, {300, 0}, {0, 100}}, CONTEXT); }

// A failed write is reported without stopping the test, and whatever the document holds is still
// returned. This suits stores made without a path, since one opened on a path leaves `document`
// empty.
std::string write(Store& store) {
    ErrorHandler error;
    EXPECT_TRUE(store.write_json(error)) << error.message;
    return store.document;
}

// The top content of a document, or the first error.
std::vector<std::shared_ptr<BaseType>> read(const std::string& document, std::string& message) {
    ErrorHandler error;
    Store store(document, error);
    std::vector<std::shared_ptr<BaseType>> result;
    // Objects are asked for only once the constructor has accepted the text, so a rejected
    // document gives an empty list along with its message.
    if (error.ok()) result = store.get_top_content(error);
    // Overwritten on success too, so an empty message afterwards means that nothing went wrong.
    message = error.message;
    return result;
}

// Both arguments go in verbatim as JSON text, which lets a test supply entries that the writer
// would not produce. The empty config is accepted on reading.
std::string document_with(const std::string& data, const std::string& top) {
    return std::string(R"({"config":{},"data":)") + data + R"(,"properties":null,"top_content":)" + top +
           R"(,"type":1,"type_version":"0.0"})";
}

}  // namespace

TEST(Store, EmptyDocument) {
    Store store;
    EXPECT_EQ(write(store), std::string(R"({"config":)") + CONFIG +
                                R"(,"data":{},"properties":null,"top_content":[],"type":1,"type_version":"0.0"})");
    // The text equals the library's compact dump of the parsed document.
    EXPECT_EQ(json::parse(store.document).dump(), store.document);
}

TEST(Store, IdentifiersSortedEscapedAndStoredOnce) {
    Store store;
    ErrorHandler error;
    auto lower = technology("a");
    auto polygon = triangle();
    store.put(lower, true, error);
    store.put(technology("B"), true, error);
    store.put(technology("q\"b\\s"), true, error);
    const std::string polygon_id = store.put(polygon, true, error);
    // The same object goes in a second time: its data entry stays single, while the top content
    // gains a fifth item.
    store.put(lower, true, error);
    EXPECT_EQ(polygon_id, polygon->id_text());
    const std::string text = write(store);
    const json document = json::parse(text);
    EXPECT_EQ(document.dump(), text);
    std::vector<std::string> keys;
    for (const auto& item : document.at("data").items()) keys.push_back(item.key());
    std::vector<std::string> expected{"B", "a", polygon_id, "q\"b\\s"};
    // Where the polygon's identifier falls is not known beforehand, so the expected keys are
    // sorted here. The order is by character code, which puts "B" (66) before "a" (97).
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(keys, expected);
    EXPECT_NE(text.find(R"("q\"b\\s":{)"), std::string::npos);
    EXPECT_LT(text.find(R"("B":)"), text.find(R"("a":)"));
    // Top content follows the order of the puts and keeps the repeat of "a". Each item pairs an
    // identifier with a type number, here 11 for a technology and 14 for a polygon.
    EXPECT_EQ(document.at("top_content"),
              json::parse(R"([["a",11],["B",11],["q\"b\\s",11],[")" + polygon_id + R"(",14],["a",11]])"));

    std::string message;
    const auto back = read(text, message);
    ASSERT_EQ(back.size(), 5u) << message;
    // Pointers are compared: both "a" items must resolve to one object instead of two equal
    // copies.
    EXPECT_EQ(back[0], back[4]);
    // Reading makes a new polygon, so this one is compared by value. The cast relies on the
    // polygon having been put fourth.
    EXPECT_TRUE(static_cast<Polygon&>(*back[3]) == *polygon);
}

TEST(Store, CollectOnlyWritesNothing) {
    Store store;
    store.collect_only = true;
    ErrorHandler error;
    auto top = std::make_shared<Component>("top", technology("t"));
    top->references.push_back(std::make_shared<Reference>(std::make_shared<Component>("c", top->technology),
                                                          IntPoint{0, 0}, 0, 1, false));
    store.put(top, true, error);
    Store::ObjectMap objects;
    // With `collect_only` set, the objects come back in the map under their identifiers, and no
    // text is made.
    ASSERT_TRUE(store.write_json(error, &objects)) << error.message;
    EXPECT_TRUE(store.document.empty());
    // Three entries are "top", "c" and "t". The technology that both components use counts once,
    // and the reference adds no entry of its own.
    EXPECT_EQ(objects.size(), 3u);
    EXPECT_EQ(objects.at("top"), top);
    EXPECT_EQ(objects.at("t"), top->technology);
    EXPECT_EQ(objects.at("c"), top->references[0]->component);
}

// Two objects with one identifier text: the later one goes under its object id and reads back as itself.
TEST(Store, TakenIdentifiersUseObjectIds) {
    // The technology and both components below are all named "A", so three objects compete for
    // that identifier.
    auto shared = technology("A");
    auto first = std::make_shared<Component>("A", shared);
    auto second = std::make_shared<Component>("A", shared);
    // The rectangle makes `second` differ from `first`. Without it, a reader that mixed the two up
    // would still pass the comparison by value.
    second->structures[Layer{1, 0}] = {std::make_shared<Rectangle>(IntBox{{0, 0}, {10, 4}}, 0.0)};
    auto top = std::make_shared<Component>("top", shared);
    for (const auto& child : {first, second})
        top->references.push_back(std::make_shared<Reference>(child, IntPoint{0, 0}, 0, 1, false));
    Store store;
    ErrorHandler error;
    store.put(top, true, error);
    // `second` is already reached through `top`, so this adds a top item but no data: the four
    // entries are the technology, the two components and `top`.
    store.put(second, true, error);
    const std::string text = write(store);
    EXPECT_EQ(json::parse(text).at("data").size(), 4u);
    std::string message;
    const auto back = read(text, message);
    ASSERT_EQ(back.size(), 2u) << message;
    const auto& read_top = static_cast<Component&>(*back[0]);
    EXPECT_TRUE(read_top == *top);
    // The child placed by `top` and the separate top item must be the same object after reading,
    // as they were before writing.
    EXPECT_EQ(read_top.references[1]->component, back[1]);
    EXPECT_EQ(read_top.technology, read_top.references[0]->component->technology);
    EXPECT_NE(read_top.references[0]->component, read_top.references[1]->component);
}

TEST(Store, GetErrors) {
    // The entry holds nothing but its type number. That is enough here, because asking for it as a
    // technology must fail on the type before other fields are needed.
    const std::string document = document_with(R"({"p":{"type":14}})", "[]");
    // An empty identifier and an unknown one give different messages, and a null type name is
    // worded as "Object".
    const struct {
        std::function<void(Store&, ErrorHandler&)> get;
        const char* message;
    } cases[] = {
        {[](Store& s, ErrorHandler& e) { s.get<Component>("", e); }, "Component required, but missing in stored data."},
        {[](Store& s, ErrorHandler& e) { s.get<Component>("X", e); }, "Component not found in data: X"},
        {[](Store& s, ErrorHandler& e) { s.get_port3d("X", "GaussianPort", e); }, "GaussianPort not found in data: X"},
        {[](Store& s, ErrorHandler& e) { s.get_port3d("", nullptr, e); }, "Object required, but missing in stored data."},
        {[](Store& s, ErrorHandler& e) { s.get<Technology>("p", e); }, "Expected type 'Technology', found 'Polygon'."},
    };
    for (const auto& test : cases) {
        ErrorHandler error;
        // A new store and handler for each case keep one case's error from hiding the next, since
        // a handler holds on to its first error.
        Store store(document, error);
        ASSERT_TRUE(error.ok()) << error.message;
        test.get(store, error);
        EXPECT_EQ(error.message, test.message);
        // The first error stays.
        store.get<Component>("Y", error);
        EXPECT_EQ(error.message, test.message);
    }
}

TEST(Store, StoredTypeAndSkippedEntries) {
    Store writer;
    ErrorHandler error;
    const std::string id = writer.put(triangle(), true, error);
    json document = json::parse(write(writer));
    // No data entry is called "x", yet reading must succeed, so items with these type numbers have
    // to be passed over without looking up the identifier.
    document["top_content"] = json::parse(R"([["x",0],["x",1],["x",37],["x",255]])");
    // As `top_content` is an array, the braces append one two-element array, which is the form of
    // a top item.
    document["top_content"].push_back({id, 14});
    Store store(document.dump(), error);
    EXPECT_EQ(store.stored_type(id, error), 14);
    // An unknown identifier gives 0 and sets no error, as the check of `error` further down
    // confirms.
    EXPECT_EQ(store.stored_type("missing", error), 0);
    const auto back = store.get_top_content(error);
    ASSERT_TRUE(error.ok()) << error.message;
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0]->type_id, PolygonType);
}

TEST(Store, ReadErrors) {
    const std::string valid = document_with("{}", "[]");
    // An empty message means the text is accepted, so text after the closing brace is ignored.
    // Type 257 must not wrap to 1 (257 - 256), nor may 1.5 be cut to 1, as either would pass for a
    // store. The nested brackets are balanced, leaving depth as the sole fault, both for a whole
    // document and inside one data entry.
    const struct {
        std::string text;
        const char* message;
    } cases[] = {
        {document_with("{}", "[]") + " trailing text", ""},
        {R"({"type":2})", "Expected type 'LumoraStore', found 'Properties'."},
        {R"({"type":200})", "Expected type 'LumoraStore', found ''."},
        {R"({"type":257})", "Expected type 'LumoraStore', found ''."},
        {R"({"type":1.5})", "Expected type 'LumoraStore', found ''."},
        {R"({"config":{},"data":{},"top_content":[],"type":1})",
         "[json.exception.out_of_range.403] key 'properties' not found"},
        {document_with("{}", R"([[5,26]])"), "[json.exception.type_error.302] type must be string, but is number"},
        {"", "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - "
             "unexpected end of input; expected '[', '{', or a literal"},
        {std::string(5000, '[') + std::string(5000, ']'), "JSON data nested too deeply: invalid or corrupted file."},
        {document_with(R"({"c":)" + std::string(2000, '[') + std::string(2000, ']') + "}", "[]"),
         "JSON data nested too deeply: invalid or corrupted file."},
    };
    for (const auto& test : cases) {
        std::string message;
        read(test.text, message);
        // Some texts run to 10000 characters, so a failure prints just the first 80.
        EXPECT_EQ(message, test.message) << test.text.substr(0, 80);
    }
}

// Components placing each other are stored once each; reading them back reports the cycle.
TEST(Store, ReferenceCyclesAreReported) {
    auto shared = technology("t");
    auto a = std::make_shared<Component>("A", shared);
    auto b = std::make_shared<Component>("B", shared);
    a->references.push_back(std::make_shared<Reference>(b, IntPoint{0, 0}, 0, 1, false));
    b->references.push_back(std::make_shared<Reference>(a, IntPoint{0, 0}, 0, 1, false));
    Store store;
    ErrorHandler error;
    store.put(a, true, error);
    const std::string text = write(store);
    // "A", "B" and "t" are the entries. Writing ends despite the cycle because an object already
    // stored is not stored again.
    EXPECT_EQ(json::parse(text).at("data").size(), 3u);
    std::string message;
    EXPECT_TRUE(read(text, message).empty());
    EXPECT_EQ(message, "Reference cycle involving component 'A'.");
    // The two components own each other through shared pointers, so without this neither would be
    // freed.
    a->references.clear();
}

// A failed put leaves no document, and a file being replaced stays as it was.
TEST(Store, FailedStoresWriteNothing) {
    // The process id keeps test processes running at the same time out of each other's directory.
    const auto directory = std::filesystem::temp_directory_path() / ("store_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory);
    const std::string path = (directory / "doc.json").string();
    {
        // The temporary stream closes at the end of this statement, so "old" is on disk before the
        // store opens the path.
        std::ofstream(path) << "old";
    }
    {
        ErrorHandler error;
        Store store(path, Store::Write, error);
        store.put(triangle(), true, error);
        // The put itself succeeds. An error set elsewhere on the same handler must still make
        // `write_json` refuse.
        error.set_error("Failed elsewhere.");
        EXPECT_FALSE(store.write_json(error));
    }
    std::ifstream in(path);
    std::stringstream kept;
    kept << in.rdbuf();
    EXPECT_EQ(kept.str(), "old");
    // The store is gone by now, and a count of one shows that it left no extra file beside
    // doc.json.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory), {}), 1);
    {
        ErrorHandler error;
        Store store(path, Store::Write, error);
        store.put(triangle(), true, error);
        ASSERT_TRUE(store.write_json(error)) << error.message;
        EXPECT_TRUE(store.document.empty());
    }
    std::string message;
    // The temporary stream lives until the end of the full expression, so the iterator stays valid
    // while the string is built.
    EXPECT_EQ(read(std::string(std::istreambuf_iterator<char>(*std::make_unique<std::ifstream>(path)), {}), message)
                  .size(),
              1u)
        << message;
    {
        ErrorHandler error;
        Store reader(path, Store::Read, error);
        EXPECT_TRUE(error.ok()) << error.message;
        ErrorHandler missing;
        // The parent directory "none" does not exist, so opening for writing already fails in the
        // constructor. A separate handler keeps this error apart from the reader's.
        Store nothing((directory / "none" / "x.json").string(), Store::Write, missing);
        EXPECT_EQ(missing.message, "Unable to open '" + (directory / "none" / "x.json").string() + "'.");
    }
    std::filesystem::remove_all(directory);
}
