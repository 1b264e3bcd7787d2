// OASIS files exchanged with two independent implementations (gdstk and KLayout's module, run in the
// embedded interpreter): their files load with the cells, per-layer shape counts and areas, labels and
// placements they read back themselves, and they read our files (levels 0 and 9) with the content written.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "design/component.h"
#include "design/reference.h"
#include "geometry/circle.h"
#include "geometry/label.h"
#include "geometry/path.h"
#include "geometry/polygon.h"
#include "geometry/rectangle.h"
#include "layout/export_preparation.h"
#include "layout/oas_reader.h"
#include "layout/oas_writer.h"
#include "python_helpers.h"

namespace {

using namespace lumo;
using namespace lumo::layout;

// Per cell: "layer/datatype" -> (count, area in square micrometres); "#labels" and "#instances" as counts.
using Summary = std::map<std::string, std::map<std::string, std::pair<long, double>>>;

// Python code defining summary functions for both peers (shapes expanded, one cell level).
const char* const PEERS = R"(
import gdstk, klayout.db as kdb

def gdstk_summary(path):
    lib = gdstk.read_oas(path)
    result = {}
    for cell in lib.cells:
        entry = {}
        for p in cell.get_polygons(apply_repetitions=True, include_paths=True, depth=0):
            key = f"{p.layer}/{p.datatype}"
            n, a = entry.get(key, (0, 0.0))
            entry[key] = (n + 1, a + p.area())
        labels = cell.get_labels(apply_repetitions=True, depth=0)
        if labels:
            entry["#labels"] = (len(labels), 0.0)
        count = 0
        for r in cell.references:
            count += r.repetition.size if r.repetition.size > 0 else 1
        if count:
            entry["#instances"] = (count, 0.0)
        result[cell.name] = entry
    return result

def klayout_summary(path):
    layout = kdb.Layout()
    layout.read(path)
    result = {}
    for cell in layout.each_cell():
        entry = {}
        labels = 0
        for index in layout.layer_indexes():
            info = layout.get_info(index)
            key = f"{info.layer}/{info.datatype}"
            for shape in cell.shapes(index).each():
                if shape.is_text():
                    labels += 1
                    continue
                polygon = shape.dpolygon if not shape.is_path() else shape.dpath.polygon()
                if polygon is None:
                    continue
                n, a = entry.get(key, (0, 0.0))
                entry[key] = (n + 1, a + polygon.area())
        if labels:
            entry["#labels"] = (labels, 0.0)
        count = sum(inst.size() for inst in cell.each_inst())
        if count:
            entry["#instances"] = (count, 0.0)
        result[cell.name] = entry
    return result
)";

// Runs the peer definitions in a throwaway namespace. The script imports both packages on its
// first statement, so if either is missing the whole run fails and the tests skip, even if the
// other one is installed.
bool have_peers() {
    PyRef globals(PyDict_New());
    PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
    PyRef result(PyRun_String(PEERS, Py_file_input, globals.get(), globals.get()));
    if (!result) {
        // The failed import leaves its exception set; it has to go before the next Python call,
        // which would otherwise run with an unrelated error pending.
        PyErr_Clear();
        return false;
    }
    return true;
}

// Runs `code` (after the peer definitions); returns the variable `summary` as a Summary.
bool run_python(const std::string& code, Summary* summary) {
    // Every call starts from new globals and runs the definitions again, so a `summary` left by an
    // earlier call can't be mistaken for the result of this one.
    PyRef globals(PyDict_New());
    PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
    PyRef defined(PyRun_String(PEERS, Py_file_input, globals.get(), globals.get()));
    // `code` runs only if the definitions did. A failure of either step ends here as a null
    // `result` with the exception pending, and error_text() below turns that into the failure
    // message and clears it.
    PyRef result(defined ? PyRun_String(code.c_str(), Py_file_input, globals.get(), globals.get()) : nullptr);
    if (!result) {
        ADD_FAILURE() << error_text();
        return false;
    }
    // Callers that run a script only for its side effects, such as writing files, pass null and
    // need not set `summary`.
    if (!summary) return true;
    // This is a borrowed reference, valid while `globals` holds the dictionary. A script that
    // forgot to set `summary` gives null and a false return, which the callers assert on.
    PyObject* cells = PyDict_GetItemString(globals.get(), "summary");
    if (!cells) return false;
    PyObject *cell_name, *entry;
    Py_ssize_t i = 0;
    while (PyDict_Next(cells, &i, &cell_name, &entry)) {
        // The lookup creates the cell even when its entry is empty, so cells without content still
        // count in expect_same. Nothing is cleared first: pass an empty Summary, or cells of an
        // earlier file stay in it.
        auto& target = (*summary)[PyUnicode_AsUTF8(cell_name)];
        PyObject *key, *value;
        Py_ssize_t j = 0;
        while (PyDict_Next(entry, &j, &key, &value))
            target[PyUnicode_AsUTF8(key)] = {PyLong_AsLong(PyTuple_GetItem(value, 0)),
                                             PyFloat_AsDouble(PyTuple_GetItem(value, 1))};
    }
    return true;
}

// Builds from loaded components what the two Python functions build from a file, looking at one
// cell level only: references are counted, not expanded. Each structure counts as one shape, so a
// repeated shape has to arrive from the loader as separate structures to match the peers. The 3 by
// 2 rectangle array on layer 6, for example, must add six to "6/0".
Summary summarise(const LoadedComponents& loaded) {
    Summary summary;
    const GeometryContext context;
    for (const auto& [name, component] : loaded) {
        auto& entry = summary[name];
        for (const auto& [layer, structures] : component->structures)
            for (const auto& s : structures) {
                ErrorHandler error;
                // A key seen for the first time starts as (0, 0.0), so the count and the area can
                // be added to directly.
                auto& [n, a] = entry[std::to_string(layer.layer) + "/" + std::to_string(layer.datatype)];
                n++;
                // Coordinates are integers in steps of 1e-5 micrometres, hence 1e-10 for areas: a
                // rectangle of 200000 by 100000 has 2e10 square steps, which is 2 square
                // micrometres.
                a += double(s->area(context, error)) * 1e-10;
            }
        long labels = 0, instances = 0;
        for (const auto& [layer, list] : component->labels) labels += long(list.size());
        // An array reference counts once per placement, so 3 columns by 2 rows add 6, as the
        // peers' repetition and instance sizes do.
        for (const auto& r : component->references) instances += long(r->repetition.count());
        // Zero counts get no key, just as in the Python functions; expect_same compares the number
        // of keys, so a "#labels" entry of 0 would fail there.
        if (labels) entry["#labels"] = {labels, 0.0};
        if (instances) entry["#instances"] = {instances, 0.0};
    }
    return summary;
}

// Only the peer's entries are walked, but the size checks at both levels make the comparison
// two-way: with equal sizes and every peer key found in `ours`, there is no room for an extra one.
// A failed ASSERT leaves this function only, and the calling test goes on.
void expect_same(const Summary& ours, const Summary& peer, const std::string& what) {
    ASSERT_EQ(ours.size(), peer.size()) << what;
    for (const auto& [cell, entry] : peer) {
        const auto found = ours.find(cell);
        ASSERT_NE(found, ours.end()) << what << ": cell " << cell;
        ASSERT_EQ(found->second.size(), entry.size()) << what << ": cell " << cell;
        for (const auto& [key, value] : entry) {
            const auto mine = found->second.find(key);
            ASSERT_NE(mine, found->second.end()) << what << ": " << cell << " " << key;
            EXPECT_EQ(mine->second.first, value.first) << what << ": " << cell << " " << key;
            // The tolerance is relative above one square micrometre and absolute below it. For the
            // ellipse of radius 2, about 12.57 square micrometres, it allows about 0.025; a zero
            // area may differ by 0.002.
            EXPECT_NEAR(mine->second.second, value.second, 2e-3 * std::max(1.0, value.second))
                << what << ": " << cell << " " << key;
        }
    }
}

// Warnings as well as failures land in `error`, so a message there doesn't mean that the load
// failed; callers tell that from an empty result. Library-level properties come back through
// `library`.
LoadedComponents load_file(const std::string& path, ErrorHandler& error, std::shared_ptr<Properties>& library) {
    FileInputStream stream(path, error);
    LoadOptions options;
    options.file_size = stream.size();
    return load_oas(stream, path, library, options, error);
}

std::string temp(const std::string& name) { return ::testing::TempDir() + name; }

}  // namespace

// One gdstk library is written twice, uncompressed with a CRC and compressed with a checksum.
// KLayout then reads the compressed file and writes it again in strict mode with compressed
// blocks. So the three files hold the same content in different encodings, and the script must
// write G6 before KLayout can read it.
TEST(OasisInterop, PeerFilesLoad) {
    if (!have_peers()) GTEST_SKIP() << "gdstk or klayout is not installed";
    const std::string g0 = temp("interop_gdstk0.oas"), g6 = temp("interop_gdstk6.oas"), k = temp("interop_klayout.oas");
    const std::string code = R"(
lib = gdstk.Library(unit=1e-6, precision=1e-9)
leaf = lib.new_cell("leaf")
leaf.add(gdstk.rectangle((0, 0), (2, 1), layer=1))
leaf.add(gdstk.Polygon([(0, 2), (3, 2), (2, 3), (1, 3)], layer=2))
leaf.add(gdstk.Polygon([(0, 5), (1, 5), (0.5, 6)], layer=2, datatype=3))
leaf.add(gdstk.ellipse((10, 10), 2.0, layer=4, tolerance=1e-4))
leaf.add(gdstk.FlexPath([(0, 20), (10, 20), (10, 30)], 0.5, layer=3, simple_path=True))
leaf.add(gdstk.Label("leaf label", (1, 1), layer=5))
r = gdstk.rectangle((20, 0), (21, 1), layer=6)
r.repetition = gdstk.Repetition(offsets=[(3, 0), (3, 7), (-2, 5)])
leaf.add(r)
q = gdstk.rectangle((30, 0), (31, 2), layer=6)
q.repetition = gdstk.Repetition(columns=3, rows=2, spacing=(4, 5))
leaf.add(q)
top = lib.new_cell("top")
top.add(gdstk.Reference(leaf, (0, 0), columns=3, rows=2, spacing=(100, 50)))
top.add(gdstk.Reference(leaf, (500, 0), rotation=1.5707963267948966, x_reflection=True))
top.add(gdstk.Reference(leaf, (900, 0), rotation=0.5, magnification=2.0))
top.add(gdstk.Label("top", (0, -5), layer=5, texttype=1))
lib.write_oas(G0, compression_level=0, detect_rectangles=True, detect_trapezoids=True, validation="crc32")
lib.write_oas(G6, compression_level=6, detect_rectangles=True, detect_trapezoids=True, validation="checksum32")
layout = kdb.Layout()
layout.read(G6)
options = kdb.SaveLayoutOptions()
options.format = "OASIS"
options.oasis_write_cblocks = True
options.oasis_strict_mode = True
options.oasis_write_std_properties = 2
options.oasis_compression_level = 2
named = layout.layer(kdb.LayerInfo(1, 0))
layout.set_info(named, kdb.LayerInfo(1, 0, "WG"))
layout.write(K, options)
)";
    // The assignment put in front of the script gives it the output paths under the names G0, G6
    // and K.
    ASSERT_TRUE(run_python("G0, G6, K = " + std::string("'") + g0 + "', '" + g6 + "', '" + k + "'\n" + code, nullptr));
    for (const std::string& path : {g0, g6, k}) {
        ErrorHandler error;
        std::shared_ptr<Properties> library;
        const LoadedComponents loaded = load_file(path, error, library);
        ASSERT_FALSE(loaded.empty()) << path << ": " << error.message;
        // These are declared inside the loop because run_python adds to a Summary without emptying
        // it.
        Summary g, kl;
        ASSERT_TRUE(run_python("summary = gdstk_summary('" + path + "')", &g));
        ASSERT_TRUE(run_python("summary = klayout_summary('" + path + "')", &kl));
        const Summary ours = summarise(loaded);
        expect_same(ours, g, path + " against gdstk");
        expect_same(ours, kl, path + " against klayout");
        if (path == k) {
            // Strict mode: S_TOP_CELL becomes a library property, S_CELL_OFFSET a cell property; the named
            // layer gives a LAYERNAME warning.
            ASSERT_TRUE(library);
            EXPECT_EQ(library->entries.count("S_TOP_CELL"), 1u);
            for (const auto& [name, component] : loaded) {
                ASSERT_TRUE(component->properties) << name;
                EXPECT_EQ(component->properties->entries.count("S_CELL_OFFSET"), 1u) << name;
            }
            EXPECT_NE(error.message.find("LAYERNAME metadata was ignored"), std::string::npos) << error.message;
        }
    }
}

// Builds a two-cell design in memory, writes it at two compression levels and compares three
// readings of each file: our loader's, gdstk's and KLayout's. Coordinates are in steps of 1e-5
// micrometres, so 100000 is one micrometre.
TEST(OasisInterop, PeersReadOurFiles) {
    if (!have_peers()) GTEST_SKIP() << "gdstk or klayout is not installed";
    const GeometryContext context;
    auto leaf = std::make_shared<Component>("leaf", nullptr);
    leaf->structures[{1, 0}].push_back(std::make_shared<Rectangle>(IntPoint{100000, 50000}, IntPoint{200000, 100000}, 0.0));
    leaf->structures[{2, 0}].push_back(
        std::make_shared<Polygon>(Ring{{0, 200000}, {300000, 200000}, {200000, 300000}, {100000, 300000}}, context));
    // A 5 by 5 micrometre square with a 1 by 1 hole, 25 - 1 = 24 square micrometres. OASIS
    // polygons are single outlines without holes, so this shape tests that the hole survives being
    // written.
    leaf->structures[{2, 1}].push_back(std::make_shared<Polygon>(
        Ring{{0, 0}, {500000, 0}, {500000, 500000}, {0, 500000}},
        std::vector<Ring>{{{100000, 100000}, {200000, 100000}, {200000, 200000}, {100000, 200000}}}, context));
    auto path = make_path({0, 2000000}, 50000, 0, context, {0.5, 0.5});
    ErrorHandler path_error;
    path->segment({{1000000, 2000000}, {1000000, 3000000}}, false, -1, false, 0, 100, nullptr, nullptr, context, path_error);
    leaf->structures[{3, 0}].push_back(path);
    leaf->labels[{5, 0}].push_back(std::make_shared<Label>("leaf label", IntPoint{100000, 100000}, 0.0, 1.0, Anchor::SW, false));
    auto top = std::make_shared<Component>("top", nullptr);
    // The three references cover a 3 by 2 array, a single mirrored and turned placement, and a
    // column of three with no x step and a negative y step.
    top->references.push_back(std::make_shared<Reference>(leaf, IntPoint{0, 0}, 0.0, 1.0, false, Repetition{3, 2, {10000000, 5000000}}));
    top->references.push_back(std::make_shared<Reference>(leaf, IntPoint{50000000, 0}, 90.0, 1.0, true, Repetition{}));
    top->references.push_back(std::make_shared<Reference>(leaf, IntPoint{90000000, 0}, 30.0, 2.0, false, Repetition{1, 3, {0, -4000000}}));
    top->labels[{5, 1}].push_back(std::make_shared<Label>("top", IntPoint{0, -500000}, 0.0, 1.0, Anchor::SW, false));
    PreparedComponents prepared;
    PreparationMap map;
    // Only `top` is handed over, so `leaf` has to be reached through its references. The collected
    // data then serves both writes below.
    collect_export_components(top.get(), prepared, map);
    for (const int level : {0, 9}) {
        const std::string file = temp("interop_ours" + std::to_string(level) + ".oas");
        ErrorHandler error;
        ASSERT_TRUE(write_oas_library(file, prepared, map, false, level, nullptr, context, error)) << error.message;
        std::shared_ptr<Properties> library;
        // This side comes from reloading the written file, not from the components built above. If
        // the load fails the summary is empty, and expect_same rejects it on the number of cells
        // the peers report.
        const Summary ours = summarise(load_file(file, error, library));
        Summary g, kl;
        ASSERT_TRUE(run_python("summary = gdstk_summary('" + file + "')", &g));
        ASSERT_TRUE(run_python("summary = klayout_summary('" + file + "')", &kl));
        expect_same(ours, g, file + " against gdstk");
        expect_same(ours, kl, file + " against klayout");
        // The placements as built: 6 from the array, 1 single and 3 in the column. The comparisons
        // above all read the same file, so a placement lost in writing would be missing on both
        // sides and only a fixed number reveals it.
        EXPECT_EQ(g.at("top").at("#instances").first, 10);
    }
}
