/*
 * Tests Technology as a container of layers, extrusions, ports and layer connections: its text,
 * copies, equality, editing calls, and its binary and JSON records. The fixtures basic() and
 * small() supply a complete technology and a minimal one, and NamedData stands in for parametric
 * data, with the name "fail" making its operations fail. Further tests cover make_basic_technology
 * and its keyword table. Lengths are integers in database units, 100000 to one user unit, so a
 * thickness of 0.3 is stored as 30000. Connections are kept as ordered pairs, and many checks
 * depend on whether objects are shared rather than merely equal.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/deep_copy.h"
#include "base/parametric_data.h"
#include "base/properties.h"
#include "hooks_guard.h"
#include "lmx_test_util.h"
#include "registry_samples.h"
#include "technology/basic_technology.h"
#include "technology/technology.h"
#include "text_medium.h"

using namespace lumo;
using lumo::testing::media_of;
using lumo::testing::NamedData;
using lumo::testing::PrototypeGuard;
using nlohmann::json;

namespace {

// Installs a NamedData as the parametric data hook. It has to be alive while a record that holds
// parametric data is read back.
struct DataPrototypeGuard {
    lumo::testing::HooksGuard hooks{[](ScriptHooks& h) { h.parametric_data = std::make_shared<NamedData>(); }};
};

// Sets the media explicitly and leaves the other parameters at their defaults, which the numbers
// in the tests below rely on. The second name given to media_of is the electrical medium.
Technology basic() {
    BasicTechnologyParameters p;
    p.core_media = media_of("si", "si_e");
    p.clad_media = media_of("sio2", nullptr);
    p.trench_media = media_of("air", nullptr);
    p.metal_media = media_of("cu", "pec");
    p.top_media = media_of("air", nullptr);
    p.substrate_media = media_of("si", nullptr);
    return make_basic_technology(p);
}

std::shared_ptr<Technology> small(const char* name = "t") {
    auto t = std::make_shared<Technology>();
    t->name = name;
    t->version = "1";
    t->layers["WG"] = std::make_shared<LayerSpec>(Layer{1, 0}, "wg", LayerColor{1, 2, 3, 4}, 4, false, false, 0, 0);
    t->background_media = media_of("air", nullptr);
    return t;
}

}  // namespace

// Supplies an empty technology and a filled one as samples for the registry tests.
template <>
RegistrySamples lumo::registry_samples<Technology>() {
    auto full = std::make_shared<Technology>();
    full->name = "full";
    full->version = "2";
    full->layers["WG"] = std::make_shared<LayerSpec>(Layer{1, 0}, "wg", LayerColor{1, 2, 3, 4}, 4, true, false, 5, 6);
    // The alias and the repeated extrusion below point to objects already in the technology, so
    // the sample contains shared references as well as separate ones.
    full->layers["ALIAS"] = full->layers["WG"];
    auto mask = std::make_shared<MaskSpec>(MaskSpec(Layer{1, 0}) - MaskSpec(Layer{2, 0}));
    full->extrusion_specs.push_back(std::make_shared<ExtrusionSpec>(Media(), std::array<int64_t, 2>{0, 22000}, 3.0,
                                                                    22000, mask));
    full->extrusion_specs.push_back(full->extrusion_specs[0]);
    full->ports["P"] = std::make_shared<PortSpec>(50000, std::array<int64_t, 2>{-1, 1});
    full->connected_layers.insert(make_connection(Layer{5, 0}, Layer{2, 0}));
    full->properties = std::make_shared<Properties>();
    full->properties->entries["k"] = {int64_t(1)};
    return make_samples<Technology>({std::make_shared<Technology>(), full});
}

TEST(TechnologyCore, TextIdentifierAndPlainCopy) {
    Technology t;
    EXPECT_EQ(t.str(false), "Unnamed technology");
    t.version = "2.0.0";
    EXPECT_EQ(t.str(false), "Unnamed technology 2.0.0");
    // The generated identifier must stay stable: pda_id takes its place while set, and clearing
    // pda_id brings back the same text instead of a new one.
    const std::string id = t.identifier();
    EXPECT_EQ(id.size(), 36u);
    t.pda_id = "pdk:1";
    EXPECT_EQ(t.identifier(), "pdk:1");
    t.pda_id.clear();
    EXPECT_EQ(t.identifier(), id);

    auto source = small();
    source->pda_id = "pdk";
    source->connected_layers.insert(make_connection(Layer{5, 0}, Layer{2, 0}));
    source->properties = std::make_shared<Properties>();
    // The copy constructor is shallow for layers, which stay the same objects, but gives the copy
    // its own Properties. It keeps pda_id, unlike copy(map) in the next test.
    const Technology plain(*source);
    EXPECT_EQ(plain.pda_id, "pdk");
    EXPECT_EQ(plain.layers.at("WG"), source->layers.at("WG"));
    EXPECT_NE(plain.properties, source->properties);
    EXPECT_FALSE(plain.has_id);
    EXPECT_EQ(plain, *source);
    EXPECT_EQ(small()->str(true),
              "Technology(name=\"t\", version=\"1\", layers={\"WG\": LayerSpec(layer=(1, 0), description=\"wg\", "
              "color=\"#01020304\", pattern=\"/\", conductive=False, device_marker=False)}, extrusion_specs=[], "
              "ports={}, connected_layers={}, background_medium=Medium(air))");
    // The connection was made as (5, 0), (2, 0); make_connection puts the lower layer first, and
    // the text shows that order.
    EXPECT_NE(source->str(true).find("connected_layers={((2, 0), (5, 0))}"), std::string::npos);
}

TEST(TechnologyCore, DeepCopyKeepsSharingAndFailsWithItsParametricData) {
    auto source = small();
    source->layers["ALIAS"] = source->layers["WG"];
    source->pda_id = "pdk";
    source->parametric_data = std::make_shared<NamedData>("f");
    // The map remembers what has been copied. That is why ALIAS and WG still share one new
    // LayerSpec, and why a second copy with the same map returns the first result.
    DeepCopyMap map;
    auto copy = source->copy(map);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->layers.at("ALIAS"), copy->layers.at("WG"));
    EXPECT_NE(copy->layers.at("WG"), source->layers.at("WG"));
    EXPECT_NE(copy->background_media[OpticalMedium], source->background_media[OpticalMedium]);
    // A deep copy drops pda_id and still compares equal, since equality does not look at it.
    EXPECT_TRUE(copy->pda_id.empty());
    EXPECT_EQ(source->copy(map), copy);
    EXPECT_EQ(*copy, *source);

    source->parametric_data = std::make_shared<NamedData>("fail");
    DeepCopyMap failing;
    EXPECT_FALSE(source->copy(failing));
    // A failed copy must leave no entry for the source in the map, or a later lookup would hand
    // out a technology that was never completed.
    EXPECT_FALSE(failing.find<Technology>(source.get()));
}

TEST(TechnologyCore, Equality) {
    const Technology a = basic();
    Technology b = basic();
    // pda_id and properties take no part in equality, but the order of the extrusions does, as the
    // swap shows.
    b.pda_id = "other";
    b.properties = std::make_shared<Properties>();
    EXPECT_EQ(a, b);
    std::swap(b.extrusion_specs[2], b.extrusion_specs[3]);
    EXPECT_NE(a, b);

    auto x = small();
    auto y = small();
    x->parametric_data = std::make_shared<NamedData>("f");
    // Compared in both directions because either side may be the one without parametric data. When
    // both have it, contents decide, not pointers: two separate "f" objects are equal.
    EXPECT_NE(*x, *y);
    EXPECT_NE(*y, *x);
    y->parametric_data = std::make_shared<NamedData>("f");
    EXPECT_EQ(*x, *y);
    y->ports["P"] = std::make_shared<PortSpec>(1, std::array<int64_t, 2>{0, 0});
    EXPECT_NE(*x, *y);
}

TEST(TechnologyCore, MediaAcrossAVerticalSpan) {
    auto t = small();
    const auto mask = std::make_shared<MaskSpec>(MaskSpec(Layer{1, 0}));
    // The first element fixes the tuple type; the braces of the second are then converted to it.
    // The extrusions span 0 to 100 and 200 to 300, leaving a gap between them.
    for (const auto& [media, lo, hi] : {std::tuple{media_of("a", nullptr), 0, 100}, {media_of("b", "b_e"), 200, 300}})
        t->extrusion_specs.push_back(
            std::make_shared<ExtrusionSpec>(media, std::array<int64_t, 2>{lo, hi}, 0.0, 0, mask));
    const auto air = t->background_media.get(OpticalMedium);
    const auto a = t->extrusion_specs[0]->media.get(OpticalMedium);
    const auto b = t->extrusion_specs[1]->media.get(OpticalMedium);
    const auto b_e = t->extrusion_specs[1]->media.get(ElectricalMedium);
    struct Case {
        std::array<int64_t, 2> limits;
        unsigned classification;
        std::vector<std::shared_ptr<Medium>> media;
    };
    // The background comes first, followed by the media of the extrusions that meet the span, in
    // list order. The span 101 to 199 misses both extrusions by one unit and leaves just the
    // background. The comparison is by pointer, so the technology's own media objects must be
    // returned.
    const Case cases[] = {
        {{50, 250}, OpticalMedium, {air, a, b}},
        {{300, 100}, OpticalMedium, {air, a, b}},  // either order, touching ends count
        {{101, 199}, OpticalMedium, {air}},
        {{0, 300}, ElectricalMedium, {air, a, b_e}},  // an electrical medium falls back to the optical one
    };
    for (const Case& c : cases)
        EXPECT_EQ(t->media_across(c.limits, c.classification), c.media) << c.limits[0] << " " << c.limits[1];
}

TEST(TechnologyCore, ConnectionsAndExtrusionOrder) {
    auto t = small();
    ErrorHandler error;
    // Connecting marks a known layer as conductive. Layer (2, 0) has no LayerSpec here, and the
    // connection is accepted all the same.
    EXPECT_TRUE(t->connect_layers(Layer{2, 0}, Layer{1, 0}, error));
    EXPECT_TRUE(t->layers.at("WG")->conductive);
    EXPECT_EQ(t->connected_layers, (std::set<LayerConnection>{{Layer{1, 0}, Layer{2, 0}}}));
    // A refused connection reports through the error handler and leaves the set as it was.
    EXPECT_FALSE(t->connect_layers(Layer{3, 0}, Layer{3, 0}, error));
    EXPECT_EQ(error.kind, ErrorKind::value);
    EXPECT_EQ(error.message, "A layer cannot be connected to itself. Set 'LayerSpec.conductive' instead.");
    EXPECT_EQ(t->connected_layers.size(), 1u);

    // List insertion positions: clamped at both ends, negative from the end.
    std::vector<std::shared_ptr<ExtrusionSpec>> specs;
    for (uint32_t i = 0; i < 5; i++)
        specs.push_back(std::make_shared<ExtrusionSpec>(Media(), std::array<int64_t, 2>{0, 1}, 0.0, 0,
                                                        std::make_shared<MaskSpec>(MaskSpec(Layer{i, 0}))));
    // Pairs of requested position and resulting index. The list grows as 0, then 1 0, then 1 2 0,
    // then 1 2 3 0, then 4 1 2 3 0; the -1 step inserts before the last element, not after it.
    const std::pair<int64_t, std::size_t> inserts[] = {{100, 0}, {-100, 0}, {1, 1}, {-1, 2}, {0, 0}};
    for (std::size_t k = 0; k < std::size(inserts); k++) {
        t->insert_extrusion_spec(inserts[k].first, specs[k]);
        EXPECT_EQ(t->extrusion_specs[inserts[k].second], specs[k]) << k;
    }
    EXPECT_EQ(t->extrusion_layers(), (std::set<Layer>{{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}}));

    // Pops: list positions, negative from the end; outside the list nothing changes. Order now 4 1 2 3 0.
    const std::pair<int64_t, int> pops[] = {{5, -1}, {-6, -1}, {-1, 0}, {1, 1}, {0, 4}, {-2, 2}, {0, 3}, {0, -1}};
    for (const auto& [index, layer] : pops) {
        const std::size_t before = t->extrusion_specs.size();
        std::shared_ptr<ExtrusionSpec> popped;
        EXPECT_EQ(t->pop_extrusion_spec(index, popped), layer >= 0) << index;
        EXPECT_EQ(t->extrusion_specs.size(), layer >= 0 ? before - 1 : before) << index;
        if (layer >= 0) {
            EXPECT_EQ(popped, specs[std::size_t(layer)]) << index;
        }
    }
    // Removing a pair that is not connected does nothing. The next call removes the real
    // connection although its layers are given in the opposite order to the stored pair.
    t->disconnect_layers(Layer{1, 0}, Layer{1, 0});
    EXPECT_EQ(t->connected_layers.size(), 1u);
    t->disconnect_layers(Layer{2, 0}, Layer{1, 0});
    EXPECT_TRUE(t->connected_layers.empty());
}

TEST(TechnologyCore, SolverExtrusionTolerance) {
    const Technology t = basic();
    // (electrical, wavelength, refinement, configured tolerance) -> tolerance.
    const struct {
        bool electrical;
        double wavelength, refinement;
        int64_t tolerance, expected;
    } cases[] = {{false, 1.55, 20, 100, 7750},  {false, 1e-9, 20, 100, 100}, {true, 1.55, 20, 100, 5},
                 {true, 1.55, 1000, 100, 100},  {true, 1.55, 20, 1000000, 350}, {false, 1.55, 0, 100, 100}};
    for (const auto& c : cases)
        EXPECT_EQ(t.solver_extrusion_tolerance(c.electrical, c.wavelength, c.refinement, c.tolerance), c.expected)
            << c.electrical << " " << c.refinement << " " << c.tolerance;
}

TEST(TechnologyCore, BasicTechnologyDefaults) {
    const Technology t = basic();
    EXPECT_EQ(t.str(false), "Basic Technology 2.0.0");
    ASSERT_EQ(t.extrusion_specs.size(), 6u);
    // List order matters, because the references below and the other tests address extrusions by
    // index: 2 is the core, 0 to 22000, and 3 the slab, 0 to 7000. The outermost limits of
    // 2000000000000 units equal the largest length the keyword check accepts.
    const std::array<int64_t, 2> limits[] = {{-2000000000000, 0}, {-200000, 172000},  {0, 22000},
                                             {0, 7000},           {172000, 222000},  {-2000000000000, 2000000000000}};
    const int64_t references[] = {0, 0, 22000, 7000, 222000, 2000000000000};
    for (std::size_t i = 0; i < 6; i++) {
        EXPECT_EQ(t.extrusion_specs[i]->limits, limits[i]) << i;
        EXPECT_EQ(t.extrusion_specs[i]->reference, references[i]) << i;
    }
    EXPECT_TRUE(t.extrusion_specs[0]->mask_spec->is_empty());
    EXPECT_EQ(*t.extrusion_specs[2]->mask_spec, MaskSpec(Layer{2, 0}));
    EXPECT_EQ(t.background_media.str(), "Medium(air)");
    EXPECT_EQ(t.layers.size(), 5u);
    EXPECT_TRUE(t.layers.at("METAL")->conductive);
    EXPECT_EQ(t.layers.at("METAL")->min_width, 200000);
    EXPECT_EQ(t.layers.at("SLAB")->pattern, 15);
    EXPECT_TRUE(t.connected_layers.empty());
    EXPECT_FALSE(t.parametric_data);

    const PortSpec& strip = *t.ports.at("Strip");
    EXPECT_EQ(strip.width, 225000);
    // The port reaches 100000 units beyond the core on both sides: 0 - 100000 and 22000 + 100000.
    EXPECT_EQ(strip.limits, (std::array<int64_t, 2>{-100000, 122000}));
    EXPECT_EQ(t.ports.at("Rib")->width, 216000);
    EXPECT_EQ(t.ports.at("Rib")->path_profiles.size(), 3u);
    const PortSpec& cpw = *t.ports.at("CPW");
    EXPECT_EQ(cpw.width, 1873980);
    // The limits lie 818388 units below and above the metal, which spans 172000 to 222000: 172000
    // - 818388 = -646388 and 222000 + 818388 = 1040388.
    EXPECT_EQ(cpw.limits, (std::array<int64_t, 2>{-646388, 1040388}));
    EXPECT_EQ(cpw.path_profiles.at("gnd0").width, 681990);
    // The offset is the centre of the ground strip. Half its width is 340995, so the inner edge is
    // at 620995 - 340995 = 280000, exactly where the voltage path starts.
    EXPECT_EQ(cpw.path_profiles.at("gnd0").offset, -620995);
    EXPECT_EQ(cpw.path_profiles.at("gnd1").offset, 620995);
    ASSERT_TRUE(cpw.electrical_spec);
    // Path points are in the port's cross-section, with y as height. The voltage path crosses the
    // gap from 280000 to 180000 at mid-metal height, 197000. The current path turns around the
    // centre conductor at x = 230000, the middle of that gap, and 50000 units above and below the
    // metal.
    EXPECT_EQ(cpw.electrical_spec->voltage_path, (std::vector<IntPoint>{{280000, 197000}, {180000, 197000}}));
    EXPECT_EQ(cpw.electrical_spec->current_path,
              (std::vector<IntPoint>{{230000, 272000}, {-230000, 272000}, {-230000, 122000}, {230000, 122000}}));
    EXPECT_FALSE(cpw.electrical_spec->impedance);
}

TEST(TechnologyCore, BasicTechnologyVariants) {
    BasicTechnologyParameters p;
    p.core_fill = true;
    p.mask_dilation = 100;
    p.sidewall_angle = 5.0;
    p.metal_thickness = 50001;
    const Technology filled = make_basic_technology(p);
    ASSERT_EQ(filled.extrusion_specs.size(), 7u);
    EXPECT_TRUE(filled.extrusion_specs[2]->mask_spec->is_empty());
    // With core_fill an extra extrusion covers the height between slab top and core top. Its mask
    // subtracts the core layer, so widening the core has to shrink this region: the dilation of
    // 100 and the angle of 5.0 are both applied with the opposite sign.
    const ExtrusionSpec& partial = *filled.extrusion_specs[3];
    EXPECT_EQ(partial.limits, (std::array<int64_t, 2>{7000, 22000}));
    EXPECT_EQ(partial.sidewall_angle, -5.0);
    EXPECT_EQ(*partial.mask_spec, (MaskSpec(Layer{1, 0}, Layer{3, 0}) - Layer{2, 0}).dilated(-100));
    EXPECT_EQ(*filled.extrusion_specs[4]->mask_spec, (Layer{1, 0} - MaskSpec(Layer{2, 0}, Layer{3, 0})).dilated(-100));
    // Odd metal thickness: integer halving.
    EXPECT_EQ(filled.ports.at("CPW")->limits[1], 172000 + 50000 + 818388);
    EXPECT_EQ(filled.ports.at("CPW")->electrical_spec->voltage_path[0].y, 172000 + 25000);

    p.mask_dilation = 0;
    const Technology undilated = make_basic_technology(p);
    EXPECT_EQ(undilated.extrusion_specs[3]->mask_spec->dilation, 0);
    EXPECT_EQ(*undilated.extrusion_specs[3]->mask_spec, (MaskSpec(Layer{1, 0}, Layer{3, 0}) - Layer{2, 0}));
}

TEST(TechnologyCore, BasicTechnologyKeywordsDefaultsAndChecks) {
    // The defaults of the lengths are those of the parameters.
    const BasicTechnologyParameters defaults;
    for (const BasicTechnologyKeyword& keyword : basic_technology_keywords()) {
        // length is a pointer to a member of the parameters and is null for keywords that are not
        // lengths. The table holds defaults in user units, so they are converted before
        // comparison; this keeps table and struct from drifting apart.
        if (keyword.length) {
            EXPECT_EQ(defaults.*keyword.length, to_database(keyword.number)) << keyword.name;
        }
    }
    EXPECT_STREQ(basic_technology_keywords().back().name, "use_parametric_cache");
    const auto find = [](std::string_view name) {
        for (const BasicTechnologyKeyword& keyword : basic_technology_keywords())
            if (keyword.name == name) return keyword;
        // ADD_FAILURE records the missing name but does not stop, so the lambda still needs a row
        // to return.
        ADD_FAILURE() << name;
        return basic_technology_keywords().front();
    };
    const double nan = std::nan("");
    const double inf = INFINITY;
    const struct {
        const char* name;
        double value;
        const char* refused;
        int64_t stored;  // in the keyword's length member
    } cases[] = {
        {"core_thickness", 0.3, nullptr, 30000},
        {"core_thickness", 2e7, nullptr, 2000000000000},
        {"core_thickness", 0, "'core_thickness' must be positive.", 0},
        {"core_thickness", 2.0000001e7, "'core_thickness' must be positive.", 0},
        {"core_thickness", nan, "'core_thickness' must be positive.", 0},
        {"port_z_gap", -inf, "'port_z_gap' must be positive.", 0},
        {"metal_thickness", 0, nullptr, 0},
        {"min_metal_spacing", -1e-9, "'min_metal_spacing' may not be negative.", 0},
        {"metal_separation", 1e300, "'metal_separation' may not be negative.", 0},
        {"mask_dilation", -0.25, nullptr, -25000},
        {"mask_dilation", 1e14, "'mask_dilation' is out of range.", 0},
        {"mask_dilation", nan, "'mask_dilation' must be finite.", 0},
        {"sidewall_angle", -89.0, nullptr, 0},
        {"sidewall_angle", inf, "'sidewall_angle' must be finite.", 0},
        {"box_thickness_stdev", -1.0, nullptr, 0},
        {"box_thickness_stdev", nan, "'box_thickness_stdev' must be finite.", 0},
    };
    for (const auto& c : cases) {
        const BasicTechnologyKeyword keyword = find(c.name);
        BasicTechnologyParameters parameters;
        ErrorHandler error;
        EXPECT_EQ(set_basic_technology_number(keyword, c.value, parameters, error), c.refused == nullptr)
            << c.name << " " << c.value;
        EXPECT_EQ(error.message, c.refused ? c.refused : "") << c.name << " " << c.value;
        // On success the handler must be untouched, with an empty message and its initial kind,
        // runtime.
        EXPECT_EQ(error.kind, c.refused ? ErrorKind::value : ErrorKind::runtime);
        // Angles and deviations have no length member, so the stored column is not read for them.
        if (!c.refused && keyword.length) {
            EXPECT_EQ(parameters.*keyword.length, c.stored) << c.name;
        }
    }
}

TEST(TechnologyCore, BasicTechnologyVariablesNameTheirValueAndDeviation) {
    const auto& rows = basic_technology_keywords();
    EXPECT_EQ(basic_technology_keyword_index("core_medium"), 0u);
    EXPECT_EQ(basic_technology_keyword_index("use_parametric_cache"), BASIC_TECHNOLOGY_KEYWORDS - 1);
    // An unknown name yields the number of keywords, one past the last valid index. Callers have
    // to compare before indexing the table.
    EXPECT_EQ(basic_technology_keyword_index("no_such_keyword"), BASIC_TECHNOLOGY_KEYWORDS);
    const char* const names[] = {"core_thickness", "slab_thickness", "clad_thickness",
                                 "box_thickness",  "mask_dilation",  "sidewall_angle"};
    const double deviations[] = {0.002, 0.005, 0.05, 0.05, 0.005, 2.0};
    ASSERT_EQ(basic_technology_variables().size(), 6u);
    for (std::size_t i = 0; i < 6; i++) {
        // value and deviation are indices into the keyword table, not numbers. The assertion below
        // rules out the not-found index before rows is read with it, and the names tie each
        // variable to its "_stdev" row.
        const BasicTechnologyVariable& variable = basic_technology_variables()[i];
        EXPECT_STREQ(variable.name, names[i]);
        ASSERT_LT(variable.deviation, BASIC_TECHNOLOGY_KEYWORDS);
        EXPECT_STREQ(rows[variable.value].name, names[i]);
        EXPECT_EQ(std::string(rows[variable.deviation].name), std::string(names[i]) + "_stdev");
        EXPECT_EQ(rows[variable.deviation].number, deviations[i]) << names[i];
    }
}

// exchange_contents swaps values inside existing objects instead of replacing them, so pointers
// held elsewhere see the new content. Layers and ports are matched by name, extrusions by
// position.
TEST(TechnologyCore, ContentExchangeKeepsObjects) {
    auto current = std::make_shared<Technology>(basic());
    current->layers["EXTRA"] = std::make_shared<LayerSpec>();
    current->extrusion_specs.push_back(current->extrusion_specs[0]);
    current->pda_id = "keep";
    const auto core_layer = current->layers.at("WG_CORE");
    const auto strip = current->ports.at("Strip");
    const auto first_extrusion = current->extrusion_specs[2];
    const auto first_mask = first_extrusion->mask_spec;
    const auto extra = current->layers.at("EXTRA");

    BasicTechnologyParameters p;
    p.core_thickness = 30000;
    p.core_layer = {7, 0};
    Technology fresh = make_basic_technology(p);
    fresh.parametric_data = std::make_shared<NamedData>("again");
    fresh.properties = std::make_shared<Properties>();
    // Built separately, because the exchange also changes fresh and it can no longer serve as the
    // reference.
    const Technology expected = make_basic_technology(p);
    current->exchange_contents(fresh);

    EXPECT_EQ(current->layers.at("WG_CORE"), core_layer);
    EXPECT_EQ(core_layer->layer, (Layer{7, 0}));
    EXPECT_EQ(current->ports.at("Strip"), strip);
    // The new core thickness of 30000 plus the 100000 margin, read through the pointer taken
    // before the exchange.
    EXPECT_EQ(strip->limits[1], 130000);
    EXPECT_EQ(current->extrusion_specs[2], first_extrusion);
    EXPECT_EQ(first_extrusion->mask_spec, first_mask);
    EXPECT_EQ(*first_mask, MaskSpec(Layer{7, 0}));
    // The sizes trade places, 7 against 6. What has no counterpart, such as EXTRA and the seventh
    // extrusion, moves to the other technology instead of being destroyed.
    EXPECT_EQ(current->extrusion_specs.size(), 6u);
    EXPECT_FALSE(current->layers.count("EXTRA"));
    EXPECT_EQ(fresh.layers.at("EXTRA"), extra);
    EXPECT_EQ(fresh.extrusion_specs.size(), 7u);
    EXPECT_EQ(current->pda_id, "keep");
    EXPECT_TRUE(current->properties);
    EXPECT_EQ(current->parametric_data->function_name(), "again");
    // The expected technology has no parametric data, and equality would fail on that difference
    // alone.
    current->parametric_data.reset();
    EXPECT_EQ(*current, expected);
}

TEST(TechnologyRecords, StreamAndJson) {
    // Both guards come first: reading the records below has to create media and parametric data
    // again from the installed prototypes.
    PrototypeGuard media;
    DataPrototypeGuard data;
    auto t = std::make_shared<Technology>(basic());
    t->connected_layers.insert(make_connection(Layer{5, 0}, Layer{2, 0}));
    t->parametric_data = std::make_shared<NamedData>("lumora.basic_technology");
    t->properties = std::make_shared<Properties>();

    ErrorHandler error;
    auto back = lumo::testing::round_trip(t, error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_EQ(*back, *t);
    EXPECT_EQ(*back->connected_layers.begin(), make_connection(Layer{2, 0}, Layer{5, 0}));

    const json record = Technology::to_json(t);
    EXPECT_EQ(record["connected_layers"], json::parse("[[[2, 0], [5, 0]]]"));
    // Layers are stored as an array of name and spec pairs in name order, which puts METAL first.
    EXPECT_EQ(record["layers"][0][0], "METAL");
    EXPECT_EQ(record["parametric_data"], "lumora.basic_technology");
    auto from = Technology::from_json(record, error);
    ASSERT_TRUE(from) << error.message;
    EXPECT_EQ(*from, *t);

    json swapped = record;
    // A reversed pair in a record is put in order on reading, so the set never holds one
    // connection in two forms.
    swapped["connected_layers"] = json::parse("[[[5, 0], [2, 0]]]");
    from = Technology::from_json(swapped, error);
    EXPECT_EQ(*from->connected_layers.begin(), make_connection(Layer{2, 0}, Layer{5, 0}));
    json renamed = record;
    renamed.erase("connected_layers");
    // "connections" is accepted as another key for the same list, but "connected_layers" takes
    // precedence when both are present, even if it is empty.
    renamed["connections"] = json::parse("[[[1, 0], [3, 0]]]");
    EXPECT_EQ(*Technology::from_json(renamed, error)->connected_layers.begin(), make_connection(Layer{1, 0}, Layer{3, 0}));
    renamed["connected_layers"] = json::array();
    EXPECT_TRUE(Technology::from_json(renamed, error)->connected_layers.empty());
    json duplicate = record;
    duplicate["layers"].push_back(duplicate["layers"][0]);
    duplicate["layers"].back()[1]["description"] = "second";
    // When a name occurs twice, the first entry is kept and the later one is ignored.
    EXPECT_EQ(Technology::from_json(duplicate, error)->layers.at("METAL")->description, "Metal layer");

    struct Bad {
        json record;
        const char* message;
    } bad[] = {
        {[&] {
             json r = record;
             r["connected_layers"] = json::parse("[[[3, 0], [3, 0]]]");
             return r;
         }(),
         "A layer connection cannot name the same layer twice."},
        {[&] {
             json r = record;
             r["type"] = 7;
             return r;
         }(),
         "Expected type 'Technology', found 'LayerSpec'."},
        {[&] {
             json r = record;
             r["parametric_data"] = 5;
             return r;
         }(),
         "Error parsing technology parametric data."},
    };
    for (const auto& b : bad) {
        ErrorHandler e;
        EXPECT_FALSE(Technology::from_json(b.record, e));
        EXPECT_EQ(e.message, b.message);
    }

    t->parametric_data = std::make_shared<NamedData>("fail");
    // Writing reports failure by exception, whereas the readers return null and fill an
    // ErrorHandler.
    try {
        Technology::to_json(t);
        ADD_FAILURE() << "unwritable parametric data was written";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Error serializing technology parametric data.");
    }
}

TEST(TechnologyRecords, StreamConnectionsAndCounts) {
    PrototypeGuard media;
    // Record bodies after the head (type 11, no properties) and two empty strings.
    auto record = [](const std::function<void(std::string&)>& body) {
        std::string r;
        write_byte(r, TechnologyType);
        write_varint64(r, 0);
        write_string(r, "n");
        write_string(r, "v");
        body(r);
        return r;
    };
    struct Case {
        std::string bytes;
        const char* message;
    } cases[] = {
        // A count far beyond the bytes: fails at the first missing reference.
        {record([](std::string& r) { write_varint64(r, uint64_t(1) << 60); }),
         "Unable to read Technology record: truncated or corrupt stream."},
        {record([](std::string& r) {
             write_varint64(r, 0);
             write_varint64(r, uint64_t(1) << 61);
         }),
         "Unable to read Technology record: truncated or corrupt stream."},
        {record([](std::string& r) {
             for (int i = 0; i < 3; i++) write_varint64(r, 0);
             // Connections come after three empty lists. One connection is four numbers, layer and
             // datatype for both ends, here (3, 0) twice, and it is refused with the same message
             // as in JSON.
             write_varint64(r, 1);
             for (uint32_t v : {3u, 0u, 3u, 0u}) write_varint32(r, v);
         }),
         "A layer connection cannot name the same layer twice."},
    };
    for (const auto& c : cases) {
        lumo::testing::RawReader reader(c.bytes);
        ErrorHandler error;
        EXPECT_FALSE(Technology::read_lmx(reader.stream(), error));
        EXPECT_EQ(error.message, c.message);
    }
}
