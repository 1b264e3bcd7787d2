/*
 * Checks the S matrix container: the split of names into port and mode, text forms, copies and
 * equality, storage in records and JSON, element access, and the numeric work on delay and phase.
 * Most tests start from two_ports(), whose two ports are known by name only, that is by a null
 * pointer in a port map. That state runs through the suite: equality and JSON ignore which of the
 * two maps holds such a name, while binary records keep it. Element values run parallel to the
 * frequencies by index.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <numbers>

#include <nlohmann/json.hpp>

#include "base/properties.h"
#include "circuit/s_matrix.h"
#include "design/port.h"
#include "design/port3d.h"
#include "storage/lmx_stream.h"
#include "technology/port_spec.h"
#include "lmx_test_util.h"
#include "registry_samples.h"

using namespace lumo;
using nlohmann::json;

namespace {

const GeometryContext GRID{100, 500};

// Calls with the same number of modes give separate objects of equal value, which lets tests tell
// sharing from equality; another number of modes makes the ports unequal.
std::shared_ptr<Port> planar_port(uint32_t modes) {
    auto spec = std::make_shared<PortSpec>("wg", 50000, std::array<int64_t, 2>{-10000, 10000}, 0, modes, 0,
                                           Polarization::None, 0.0, PathProfileMap{}, nullptr);
    return std::make_shared<Port>(IntPoint{1000, -200}, 90.0, 0, spec, true, false, GRID);
}

std::shared_ptr<Port3D> gaussian_port() {
    return std::make_shared<Port3D>(IntPoint3{0, 100, 500}, DoubleVector3{0, 0, -1},
                                    std::make_shared<GaussianMode>(520000, 10, 5, 1e-3), GRID);
}

// Two frequencies with two values per element. The elements are not symmetric and the diagonal is
// absent, and both names sit in the 3D map without a port.
std::shared_ptr<SMatrix> two_ports() {
    auto s = make_s_matrix();
    s->frequencies = {1e14, 2e14};
    s->elements[ElementKey("A@0", "B@0")] = {{0, 1}, {-2, -1}};
    s->elements[ElementKey("B@0", "A@0")] = {{3, 0}, {0.5, 0.25}};
    s->ports3d["A"] = nullptr;
    s->ports3d["B"] = nullptr;
    return s;
}

}  // namespace

template <>
RegistrySamples lumo::registry_samples<SMatrix>() {
    // The samples go from nothing at all, through bare names with a property, to a planar port, a
    // bare name and a 3D port side by side.
    auto empty = make_s_matrix();
    // JSON reads name-only ports back as planar ones.
    auto named = two_ports();
    named->ports3d.clear();
    named->ports["A"] = nullptr;
    named->ports["B"] = nullptr;
    named->properties = make_properties();
    named->properties->entries["source"] = {std::string("measured")};
    auto with_ports = two_ports();
    with_ports->ports3d.clear();
    with_ports->ports["A"] = planar_port(2);
    with_ports->ports["B"] = nullptr;
    with_ports->ports3d["C"] = gaussian_port();
    return make_samples<SMatrix>({empty, named, with_ports});
}

TEST(SMatrix, PortModeNames) {
    struct Case {
        std::string name, port;
        uint64_t mode;
    };
    // The split is at the last @, so "a@b@3" is mode 3 of "a@b". It counts only with a port before
    // it and nothing but digits after it, up to 4294967295; otherwise the whole text is the port
    // and the mode is NO_PORT_MODE, as for one more than that limit.
    for (const Case& c : std::vector<Case>{{"P0@0", "P0", 0},
                                           {"a@b@3", "a@b", 3},
                                           {"P1@4294967295", "P1", 4294967295u},
                                           {"P1@4294967296", "P1@4294967296", NO_PORT_MODE},
                                           {"in@x1", "in@x1", NO_PORT_MODE},
                                           {"ab@", "ab@", NO_PORT_MODE},
                                           {"@12", "@12", NO_PORT_MODE},
                                           {"a@", "a@", NO_PORT_MODE},
                                           {"x", "x", NO_PORT_MODE}}) {
        const auto [port, mode] = split_port_mode(c.name);
        EXPECT_EQ(port, c.port) << c.name;
        EXPECT_EQ(mode, c.mode) << c.name;
    }

    // Modes come from the port object or, for a bare name, from the elements: P1 is used with 0
    // and 2, so 1 is filled in between. Q is used without a mode and stays plain, R is not used
    // and gets mode 0, and "only" is in no port map and is left out.
    SMatrix s;
    s.elements[ElementKey("P1@0", "P1@2")] = {};
    s.elements[ElementKey("Q", "Q")] = {};
    s.elements[ElementKey("only@5", "only@5")] = {};
    s.ports["P1"] = nullptr;
    s.ports["Q"] = nullptr;
    s.ports["R"] = nullptr;
    s.ports["P10"] = planar_port(2);
    s.ports3d["G"] = gaussian_port();
    // Sorted as plain text: P10@0 comes before P1@0 because the character 0 sorts below @.
    EXPECT_EQ(s.port_mode_names(), (std::vector<std::string>{"G@0", "P10@0", "P10@1", "P1@0", "P1@1", "P1@2", "Q",
                                                             "R@0"}));
    EXPECT_TRUE(SMatrix().port_mode_names().empty());
}

TEST(SMatrix, TextsCopiesAndEquality) {
    SMatrix empty;
    EXPECT_EQ(empty.str(true), "SMatrix(frequencies=[], elements={}, ports={})");
    EXPECT_EQ(empty.str(false), "S matrix with 0 ports");

    auto s = two_ports();
    s->frequencies = {1.934144e14, 0.5};
    // Numbers are printed with six significant digits, a zero real part is dropped, and the sign
    // of a negative zero is lost: (50, -0.0) reads 50+0j.
    s->elements[ElementKey("A@0", "A@0")] = {{0, 0}, {50, -0.0}};
    EXPECT_EQ(s->str(true),
              "SMatrix(frequencies=[1.93414e+14, 0.5], elements={('A@0', 'A@0'): [0j, 50+0j], ('A@0', 'B@0'): [1j, "
              "-2-1j], ('B@0', 'A@0'): [3+0j, 0.5+0.25j]}, ports={'A': None, 'B': None})");
    // The count goes by the port maps and not by the elements, which still mention B here.
    s->ports3d.clear();
    s->ports["A"] = nullptr;
    EXPECT_EQ(s->str(false), "S matrix with 1 ports");

    auto port = planar_port(1);
    s->ports["A"] = port;
    auto copy = s->copy();
    EXPECT_EQ(*copy, *s);
    // Compares the pointers: a copy shares its port objects but has its own elements, as the
    // change after this shows.
    EXPECT_EQ(copy->ports["A"], port);
    copy->elements[ElementKey("A@0", "B@0")][0] = 7;
    EXPECT_NE(*copy, *s);
    copy = s->copy();
    // Another object of equal value keeps the matrices equal, whereas a null in its place does
    // not.
    copy->ports["A"] = planar_port(1);
    EXPECT_EQ(*copy, *s);
    copy->ports["A"] = nullptr;
    EXPECT_NE(*copy, *s);
    copy = s->copy();
    // NaN is unequal to itself, so two matrices with NaN at the same place differ.
    copy->frequencies[1] = std::nan("");
    s->frequencies[1] = std::nan("");
    EXPECT_NE(*copy, *s);
}

TEST(SMatrix, RecordsKeepWhereNamedPortsWere) {
    auto s = two_ports();
    s->ports["P"] = planar_port(1);
    ErrorHandler error;
    // The binary round trip puts A and B back in the 3D map, which the size shows; equality alone
    // would not, as it ignores the map of a bare name.
    auto back = lumo::testing::round_trip(s, error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_EQ(*back, *s);
    EXPECT_EQ(back->ports3d.size(), 2u);

    // JSON does not say which map a name-only port came from: it reads back as planar.
    auto from_json = SMatrix::from_json(SMatrix::to_json(s, error), GRID, error);
    ASSERT_TRUE(from_json) << error.message;
    // All three ports are planar now: P with its object, and A and B as names moved over from the
    // 3D map.
    EXPECT_EQ(from_json->ports.size(), 3u);
    EXPECT_TRUE(from_json->ports3d.empty());
    EXPECT_EQ(from_json->elements, s->elements);
    EXPECT_EQ(*from_json, *s) << "the map of a name-only port takes no part in equality";
}

TEST(SMatrix, PortMapsCompareNameOnlyPortsInEitherMap) {
    using Planar = std::map<std::string, std::shared_ptr<Port>>;
    using Spatial = std::map<std::string, std::shared_ptr<Port3D>>;
    const auto p = planar_port(1);
    const auto g = gaussian_port();
    struct Case {
        // A bare name matches the same name in either map, but not a port that is set. Set ports
        // match by value and within the same kind of map only.
        const char* what;
        Planar ports, other_ports;
        Spatial ports3d, other_ports3d;
        bool same;
    };
    const Case cases[] = {
        {"empty", {}, {}, {}, {}, true},
        {"name only, planar against 3D", {{"A", nullptr}}, {}, {}, {{"A", nullptr}}, true},
        {"names only, mixed maps",
         {{"A", nullptr}, {"C", nullptr}}, {{"B", nullptr}}, {{"B", nullptr}}, {{"A", nullptr}, {"C", nullptr}}, true},
        {"set ports by value", {{"A", p}, {"B", nullptr}}, {{"A", planar_port(1)}}, {{"G", g}},
         {{"B", nullptr}, {"G", gaussian_port()}}, true},
        {"other name only", {{"A", nullptr}}, {}, {}, {{"B", nullptr}}, false},
        {"name only against a set port", {{"A", nullptr}}, {{"A", p}}, {}, {}, false},
        {"3D name only against a set 3D port", {}, {}, {{"G", nullptr}}, {{"G", g}}, false},
        {"a port in the other map", {{"A", p}}, {}, {}, {{"A", g}}, false},
        {"unequal set ports", {{"A", p}}, {{"A", planar_port(2)}}, {}, {}, false},
        {"one name more", {{"A", nullptr}}, {{"A", nullptr}}, {}, {{"B", nullptr}}, false},
    };
    // Each pair is also compared the other way round, so that a name found on one side only is
    // noticed whichever side comes first.
    for (const Case& c : cases) {
        EXPECT_EQ(same_port_maps(c.ports, c.ports3d, c.other_ports, c.other_ports3d), c.same) << c.what;
        EXPECT_EQ(same_port_maps(c.other_ports, c.other_ports3d, c.ports, c.ports3d), c.same) << c.what;
    }
}

TEST(SMatrix, JsonReaderFaults) {
    // Faults come out in two ways that a caller must handle both: wrong contents return null and
    // fill the error handler, while a missing key or a value of the wrong JSON kind throws.
    ErrorHandler error;
    const json record = SMatrix::to_json(two_ports(), error);
    json wrong = record;
    wrong["type"] = 20;
    EXPECT_FALSE(SMatrix::from_json(wrong, GRID, error));
    EXPECT_EQ(error.message, "Expected type 'SMatrix', found 'Port'.");

    // A repeated key extends the element: it no longer has one value per frequency.
    json repeated = record;
    // The first element is listed twice, so its values are joined to 2 + 2 = 4 against two
    // frequencies.
    repeated["elements"].push_back(record["elements"][0]);
    // Cleared so that the message checked next cannot be left over from the call before.
    error = {};
    EXPECT_FALSE(SMatrix::from_json(repeated, GRID, error));
    EXPECT_EQ(error.message,
              "Number of values of S matrix element ('A@0', 'B@0') does not match the number of frequencies.");

    for (const char* key : {"frequencies", "elements", "ports", "properties"}) {
        json missing = record;
        missing.erase(key);
        error = {};
        EXPECT_THROW(SMatrix::from_json(missing, GRID, error), json::exception) << key;
    }
    json bad_port = record;
    // The second item of a port entry cannot be a plain number, and this throws instead of filling
    // the error handler.
    bad_port["ports"][0][1] = 5;
    EXPECT_THROW(SMatrix::from_json(bad_port, GRID, error), json::exception);
}

TEST(SMatrix, ForceSymmetric) {
    SMatrix s;
    s.frequencies = {1, 2};
    s.elements[ElementKey("A@0", "B@0")] = {{1, 0}, {0, 1}};
    s.elements[ElementKey("B@0", "A@0")] = {{3, 0}, {0, -1}};
    s.elements[ElementKey("A@0", "C@0")] = {{5, 5}, {6, 6}};
    s.elements[ElementKey("A@0", "A@0")] = {{9, 0}, {8, 0}};
    // Where both directions exist, both get their mean: (1 + 3) / 2 = 2 and (i - i) / 2 = 0. Where
    // one is absent it is copied from the other, so C to A appears and four elements become five.
    // The diagonal keeps its values.
    s.force_symmetric();
    EXPECT_EQ(s.elements.size(), 5u);
    EXPECT_EQ(s.elements[ElementKey("A@0", "B@0")], (ComplexVector{{2, 0}, {0, 0}}));
    EXPECT_EQ(s.elements[ElementKey("B@0", "A@0")], (ComplexVector{{2, 0}, {0, 0}}));
    EXPECT_EQ(s.elements[ElementKey("C@0", "A@0")], (ComplexVector{{5, 5}, {6, 6}}));
    EXPECT_EQ(s.elements[ElementKey("A@0", "A@0")], (ComplexVector{{9, 0}, {8, 0}}));
}

TEST(SMatrix, ElementLookupNamesTheFirstUnknownPort) {
    const auto s = two_ports();
    struct Case {
        ElementKey key;
        bool stored;
        std::optional<std::string> unknown;
    };
    // Ports are checked from first to second and the first unknown one is named. A mode takes no
    // part in this: "A@3" is known because A is. An element may be absent with both ports known,
    // and then no name is given.
    const Case cases[] = {
        {{"A@0", "B@0"}, true, {}},    {{"A@0", "A@0"}, false, {}},  {{"B", "A@3"}, false, {}},
        {{"X@0", "Y@1"}, false, "X"},  {{"A@0", "Y@1"}, false, "Y"}, {{"A@x", "B@0"}, false, "A@x"},
        {{"", "B@0"}, false, ""},      {{"A@0", "@0"}, false, "@0"}, {{"", "X@0"}, false, ""},
    };
    for (const Case& c : cases) {
        // Preset so that a lookup which leaves it alone is noticed. An optional is needed because
        // the empty text is itself a possible unknown name, as two of the cases show, and differs
        // from none.
        std::optional<std::string> unknown = "stale";
        const ComplexVector* values = s->find_element(c.key, unknown);
        EXPECT_EQ(values != nullptr, c.stored) << c.key.first << " " << c.key.second;
        if (values) {
            // The address must be that of the stored vector: the lookup returns a view into
            // elements and not a copy, so it is valid only as long as that entry exists.
            EXPECT_EQ(values, &s->elements.at(c.key));
        }
        EXPECT_EQ(unknown, c.unknown) << c.key.first << " " << c.key.second;
    }
}

TEST(SMatrix, AddedElementsCheckTheirLengthAndNameTheirPorts) {
    struct Case {
        ElementKey key;
        std::size_t count;
        std::string refusal;  // empty: stored
    };
    const Case cases[] = {
        {{"A@0", "B@1"}, 2, ""},
        {{"A@0", "C"}, 2, ""},
        {{"A@0", "B@1"}, 2, ""},  // stored before: the first values stay
        {{"D@0", "E@0"}, 3, "e has length 3, but 'frequencies' has length 2: same size expected."},
        {{"D@0", "E@0"}, 0, "e has length 0, but 'frequencies' has length 2: same size expected."},
        {{"@0", "P@x"}, 2, ""},
    };
    auto s = make_s_matrix();
    s->frequencies = {1e14, 2e14};
    s->ports["A"] = planar_port(1);
    // Fills each attempt with its own number, 1, 2, 3 and so on, so that the stored values tell
    // which call they came from.
    double first = 1;
    for (const Case& c : cases) {
        ErrorHandler error;
        // Reports success for a key already stored too, without replacing its values. "e" is the
        // name under which a length error speaks of the values.
        const bool stored = s->add_element(c.key, "e", ComplexVector(c.count, first++), error);
        EXPECT_EQ(stored, c.refusal.empty()) << c.key.first;
        EXPECT_EQ(error.message, c.refusal);
        if (!stored) {
            EXPECT_EQ(error.kind, ErrorKind::value);
        }
    }
    // Six calls leave three elements: two were refused for their length and one repeated a key,
    // whose value is still 1 and not 3.
    EXPECT_EQ(s->elements.size(), 3u);
    EXPECT_EQ(s->elements.at(ElementKey("A@0", "B@1"))[0], std::complex<double>(1, 0));
    EXPECT_FALSE(s->elements.contains(ElementKey("D@0", "E@0")));
    // A port held in either map keeps its object; other names are known by name only, in the 3D map.
    EXPECT_EQ(s->ports.size(), 1u);
    EXPECT_TRUE(s->ports.at("A"));
    for (const char* name : {"B", "C", "@0", "P@x"}) {
        ASSERT_TRUE(s->ports3d.contains(name)) << name;
        EXPECT_FALSE(s->ports3d.at(name));
    }
    // A refused element must not leave its port names behind, and A, held as a planar port, must
    // not turn up in the 3D map as well.
    EXPECT_FALSE(s->ports3d.contains("D") || s->ports3d.contains("E") || s->ports3d.contains("A"));
}

TEST(SMatrix, TimeDelayTurnsEveryElementByItsFrequency) {
    auto s = two_ports();
    s->elements[ElementKey("A@0", "A@0")] = {{1, 0}};  // shorter than the frequencies: its one value turns
    // A copy, because the delay is applied in place and the old values are needed to work out the
    // expected ones.
    const auto before = s->elements;
    const double delay = 1.25e-15;
    s->apply_time_delay(delay);
    for (const auto& [key, values] : s->elements)
        for (std::size_t i = 0; i < values.size(); i++) {
            // A positive delay turns the phase forward by 2 pi f t: at 1e14 and 1.25e-15 that is
            // an eighth of a turn, at 2e14 a quarter. The bound is the element's own length, so
            // the short one is not read past its end.
            const double theta = 2 * std::numbers::pi * s->frequencies[i] * delay;
            const std::complex<double> expected = before.at(key)[i] * std::polar(1.0, theta);
            EXPECT_NEAR(std::abs(values[i] - expected), 0.0, 1e-12);
        }
    // Wavelengths in micrometres: the speed of light is 2.99792458e14 of them per second, so 1e14
    // Hz gives 2.99792458. Frequency 0 gives infinity and not an error.
    EXPECT_EQ(frequency_wavelengths({2.99792458e14, 1e14, 0.0}), (std::vector<double>{1.0, 2.99792458, INFINITY}));
}

TEST(SMatrix, DelayEstimates) {
    const double d = 3e-12;
    // Builds one element whose phase is exactly that of the delay d, so the estimate can be
    // compared with d. Steps of 1e10 turn it by 0.03 of a turn, far below the half turn at which
    // unwrapping would become ambiguous.
    const auto delayed = [&](const std::vector<double>& frequencies, double amplitude_slope) {
        SMatrix s;
        s.frequencies = frequencies;
        ComplexVector values;
        for (double f : frequencies)
            values.push_back(std::polar(1.0 + amplitude_slope * std::fabs(f), 2 * std::numbers::pi * f * d));
        s.elements[ElementKey("A", "B")] = values;
        return s;
    };
    std::map<ElementKey, double> plain, lossless;
    const std::vector<double> positive = {1e10, 2e10, 3e10, 4e10, 5e10};
    delayed(positive, 0).estimate_delays(false, plain);
    // With a constant amplitude there is no minimum-phase part to take off, so both estimates give
    // d.
    delayed(positive, 0).estimate_delays(true, lossless);
    EXPECT_NEAR(plain[ElementKey("A", "B")], d, 1e-20);
    EXPECT_NEAR(lossless[ElementKey("A", "B")], d, 1e-20);

    // Both sides of zero: the gap counts in the span but not in the phase changes.
    delayed({-2e10, -1e10, 1e10, 2e10}, 0).estimate_delays(false, plain);
    EXPECT_NEAR(plain[ElementKey("A", "B")], d / 2, 1e-20);

    // A falling phase gives 0; one frequency or none gives NaN.
    SMatrix falling = delayed(positive, 0);
    // Conjugation reverses the phase, which would be a delay of -d; the estimate stops at 0.
    for (auto& z : falling.elements.begin()->second) z = std::conj(z);
    falling.estimate_delays(false, plain);
    EXPECT_EQ(plain[ElementKey("A", "B")], 0.0);
    for (const std::vector<double>& few : {std::vector<double>{1e10}, std::vector<double>{}}) {
        // Uses the map that still holds the 0 from above, so the NaN must really have been
        // written. With no frequencies the element is an empty vector.
        delayed(few, 0).estimate_delays(true, plain);
        EXPECT_TRUE(std::isnan(plain[ElementKey("A", "B")]));
    }

    // A falling amplitude has a minimum-phase part: the lossless delay is smaller.
    delayed(positive, -1e-11).estimate_delays(false, plain);
    delayed(positive, -1e-11).estimate_delays(true, lossless);
    EXPECT_LT(lossless[ElementKey("A", "B")], plain[ElementKey("A", "B")]);
}

TEST(SMatrix, MinimumPhase) {
    // Two samples: the slope of the single interval gives -(pi/2) s at both.
    const std::vector<double> phases = mps_phase({1, 4}, {1, 2});
    ASSERT_EQ(phases.size(), 2u);
    EXPECT_DOUBLE_EQ(phases[0], -std::numbers::pi / 2 * 0.5);
    EXPECT_EQ(phases[1], phases[0]);
    // One sample has no interval and therefore phase 0. An amplitude of 0 has no logarithm, and
    // the phase change is then given as 0.
    EXPECT_EQ(mps_phase({3}, {1}), std::vector<double>{0.0});
    EXPECT_EQ(mps_phase_change({1, 2, 3}, {1, 0, 1}), 0.0);
    // Each step is brought within half a turn: 3 to -3 counts as 2 pi - 6, about 0.283, and the
    // way back undoes it. From 0 over 3 to -3 the sum is 3 + 0.283, which is 2 pi - 3.
    EXPECT_NEAR(unwrapped_phase_change({3.0, -3.0, 3.0}), 0.0, 1e-15);
    EXPECT_NEAR(unwrapped_phase_change({0.0, 3.0, -3.0}), 2 * std::numbers::pi - 3.0, 1e-15);
    EXPECT_EQ(unwrapped_phase_change({}), 0.0);

    // The phase at the samples closest to zero is kept; frequency 0 and single samples stay as they are.
    SMatrix s;
    // Out of order on purpose, with both signs: among the positive ones the anchor is the lowest,
    // 1 at index 3, and not the first stored. The single negative sample forms a side of its own
    // and keeps its value.
    s.frequencies = {2, 0, -1, 1, 3};
    s.elements[ElementKey("A", "B")] = {{1, 1}, {5, 5}, {0, 2}, {0, 1}, {0.5, 0}};
    s.estimate_phase();
    const ComplexVector& v = s.elements[ElementKey("A", "B")];
    EXPECT_EQ(v[1], std::complex<double>(5, 5));
    EXPECT_NEAR(std::abs(v[2] - std::complex<double>(0, 2)), 0.0, 1e-15);
    EXPECT_NEAR(std::arg(v[3]), std::numbers::pi / 2, 1e-15);
    // Only the phase is estimated: the samples at 2 and 3 keep their amplitudes, the square root
    // of 2 and 0.5.
    EXPECT_NEAR(std::abs(v[0]), std::sqrt(2.0), 1e-15);
    EXPECT_NEAR(std::abs(v[4]), 0.5, 1e-15);
}
