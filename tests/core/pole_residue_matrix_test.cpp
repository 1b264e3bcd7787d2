/*
 * Checks a rational frequency model, in which each matrix element is a sum of residues over shared
 * poles plus a constant, optionally turned by a delay phase. A small two-pole fixture feeds many
 * of the tests, and a direct transcription of the formula serves as the independent reference for
 * evaluation. Evaluated matrices then become the data against which the RMS error is measured,
 * after elements are changed, added or removed. The record tests send the model through the binary
 * stream and JSON and compare the result. Equality ignores delays, so those tests compare delays
 * separately.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include <nlohmann/json.hpp>

#include "base/properties.h"
#include "design/port.h"
#include "design/port3d.h"
#include "fitting/pole_residue_matrix.h"
#include "technology/port_spec.h"
#include "lmx_test_util.h"
#include "registry_samples.h"

using namespace lumo;
using Complex = std::complex<double>;

namespace {

// The JSON reader gets this same context, so ports built by the helpers below can compare equal to
// ports read back.
const GeometryContext GRID{100, 500};

// Each call builds a new port and a new spec, so two results never share a pointer and can only be
// equal by value.
std::shared_ptr<Port> planar_port() {
    auto spec = std::make_shared<PortSpec>("wg", 50000, std::array<int64_t, 2>{-10000, 10000}, 0, 1, 0,
                                           Polarization::None, 0.0, PathProfileMap{}, nullptr);
    return std::make_shared<Port>(IntPoint{1000, -200}, 90.0, 0, spec, true, false, GRID);
}

std::shared_ptr<Port3D> gaussian_port() {
    return std::make_shared<Port3D>(IntPoint3{0, 100, 500}, DoubleVector3{0, 0, -1},
                                    std::make_shared<GaussianMode>(520000, 10, 5, 1e-3), GRID);
}

// Two poles, a constant, two elements and a delay on one of them.
std::shared_ptr<PoleResidueMatrix> two_pole_model(double scaling) {
    auto m = std::make_shared<PoleResidueMatrix>();
    m->frequency_scaling = scaling;
    // Both real parts are nonzero while s is purely imaginary, so s - p cannot vanish: its
    // magnitude stays at least 0.2 for the first pole and 1.0 for the second, at any frequency and
    // scaling.
    m->poles = {{-0.2, -1.5}, {-1.0, 0.0}};
    // Values follow the order of the poles, with the constant last: 0.5+0.25i belongs to the first
    // pole, -1 to the second, and 0.1-0.05i is the constant. Two poles therefore need exactly
    // three values.
    m->residues[ElementKey("A", "B")] = {{0.5, 0.25}, {-1.0, 0.0}, {0.1, -0.05}};
    m->residues[ElementKey("B", "A")] = {{0.0, 2.0}, {3.0, 1.0}, {0.0, 0.0}};
    // Only this element is delayed, so the other one exercises evaluation without a delay factor.
    m->delays[ElementKey("A", "B")] = 2e-3;
    // A null pointer records a port by name only.
    m->ports3d["A"] = nullptr;
    m->ports3d["B"] = nullptr;
    return m;
}

// The model by its definition: (r_P + sum of r_k / (s - p_k)) exp(i 2 pi f tau), s = -i h f.
Complex model_value(const PoleResidueMatrix& m, const ElementKey& key, double f) {
    // The key must exist, since at() throws otherwise, and its vector must hold one value per pole
    // plus the constant, since the loop below indexes it by pole without a check.
    const ComplexVector& r = m.residues.at(key);
    const Complex s(0.0, -m.frequency_scaling * f);
    Complex v = r.back();
    // For element (B, A) at f = 0, s is 0 and the sum is 2i / (0.2 + 1.5i) + (3 + i) / 1, about
    // 4.31 + 1.17i, whatever the scaling.
    for (std::size_t k = 0; k < m.poles.size(); k++) v += r[k] / (s - m.poles[k]);
    const auto delay = m.delays.find(key);
    // The phase uses f itself and not the scaled frequency. At f = 40 a delay of 2e-3 turns the
    // value by 2 pi * 0.08, about 0.50 radians.
    if (delay != m.delays.end()) v *= std::exp(Complex(0.0, 2 * std::numbers::pi * f * delay->second));
    return v;
}

}  // namespace

// Supplies three samples: a model with no poles or elements, one with name-only ports and
// properties, and one that mixes a full planar port, a name-only port and a 3D port.
template <>
RegistrySamples lumo::registry_samples<PoleResidueMatrix>() {
    auto empty = std::make_shared<PoleResidueMatrix>();
    empty->frequency_scaling = 2 * std::numbers::pi;
    auto model = two_pole_model(3.5);
    // Name-only ports in the planar map, where the JSON reader puts them.
    model->ports3d.clear();
    model->ports["A"] = nullptr;
    model->ports["B"] = nullptr;
    model->properties = make_properties();
    model->properties->entries["source"] = {std::string("fitted")};
    auto with_ports = two_pole_model(1.0);
    with_ports->ports3d.clear();
    with_ports->ports["A"] = planar_port();
    with_ports->ports["B"] = nullptr;
    // Port C appears in no element, so this sample also covers a port that the residues do not
    // mention.
    with_ports->ports3d["C"] = gaussian_port();
    return make_samples<PoleResidueMatrix>({empty, model, with_ports});
}

TEST(PoleResidueMatrix, EvaluationFollowsTheModel) {
    // Negative and zero frequencies are included because the formula holds for any real f; at f =
    // 0 the scaling and the delay drop out.
    const std::vector<double> frequencies = {-3.0, 0.0, 0.25, 1.0, 40.0};
    for (const double scaling : {2 * std::numbers::pi, 1.0, 1e-3}) {
        const auto m = two_pole_model(scaling);
        const auto s = m->evaluate(frequencies);
        EXPECT_EQ(s->frequencies, frequencies);
        EXPECT_EQ(s->ports3d, m->ports3d);
        ASSERT_EQ(s->elements.size(), 2u);
        for (const auto& [key, values] : s->elements) {
            ASSERT_EQ(values.size(), frequencies.size());
            for (std::size_t i = 0; i < frequencies.size(); i++) {
                const Complex expected = model_value(*m, key, frequencies[i]);
                // The tolerance is relative to the expected magnitude, so large and small values
                // are held to the same number of digits.
                EXPECT_NEAR(std::abs(values[i] - expected), 0.0, 1e-13 * std::abs(expected)) << scaling;
            }
        }
    }
    // No poles: the constant, times the delay factor; a delay without residues adds nothing.
    PoleResidueMatrix constant;
    // With no poles the scaling has nothing to act on. The delay 0.25 gives exp(i pi / 2) = i at f
    // = 1 and exp(i pi) = -1 at f = 2, so the constant 2 becomes 2i and then -2.
    constant.frequency_scaling = 7.0;
    constant.residues[ElementKey("A", "A")] = {{2.0, 0.0}};
    constant.delays[ElementKey("A", "A")] = 0.25;
    constant.delays[ElementKey("X", "Y")] = 1.0;
    const auto s = constant.evaluate({1.0, 2.0});
    ASSERT_EQ(s->elements.size(), 1u);
    EXPECT_NEAR(std::abs(s->elements.at(ElementKey("A", "A"))[0] - Complex(0.0, 2.0)), 0.0, 1e-15);
    EXPECT_NEAR(std::abs(s->elements.at(ElementKey("A", "A"))[1] - Complex(-2.0, 0.0)), 0.0, 1e-15);
}

// A residue vector of another length than P + 1 is outside the model: its element evaluates to NaN instead
// of reading past the vector, and so does the RMS error.
TEST(PoleResidueMatrix, ResidueVectorsOfTheWrongLengthGiveNaN) {
    // The valid length is 3, so these are an empty vector, one value too few and one too many.
    for (const std::size_t length : {std::size_t(0), std::size_t(2), std::size_t(4)}) {
        auto m = two_pole_model(1.0);
        m->residues[ElementKey("A", "B")].resize(length);
        EXPECT_FALSE(m->residues_consistent());
        const auto s = m->evaluate({0.5, 1.5});
        for (const Complex& v : s->elements.at(ElementKey("A", "B"))) EXPECT_TRUE(std::isnan(v.real()));
        // The damage stays within its own element: the other one keeps its valid vector and still
        // evaluates to numbers.
        for (const Complex& v : s->elements.at(ElementKey("B", "A"))) EXPECT_FALSE(std::isnan(v.real()));
        // The data come from an intact model, so the NaN below can only stem from the inconsistent
        // residues of m.
        auto data = two_pole_model(1.0)->evaluate({0.5, 1.5});
        EXPECT_TRUE(std::isnan(m->rms_error(*data)));
    }
    EXPECT_TRUE(two_pole_model(1.0)->residues_consistent());
}

TEST(PoleResidueMatrix, AddedResiduesNeedOneValuePerPoleAndTheConstant) {
    PoleResidueMatrix m;
    m.poles = {{-1, 2}, {-1, -2}};
    m.ports["A"] = planar_port();
    const std::pair<std::size_t, bool> cases[] = {{3, true}, {2, false}, {4, false}, {0, false}};
    // The cases share one model and one key. The accepted vector comes first, and the refused ones
    // after it leave a single entry stored.
    for (const auto& [count, stored] : cases) {
        ErrorHandler error;
        EXPECT_EQ(m.add_residue(ElementKey("A@0", "B@0"), "r", ComplexVector(count, 1.0), error), stored) << count;
        if (!stored) {
            EXPECT_EQ(error.kind, ErrorKind::value);
            EXPECT_EQ(error.message, "r has length " + std::to_string(count) + ", but 3 expected.");
        }
    }
    EXPECT_EQ(m.residues.size(), 1u);
    // The planar port A is found under its name without the "@0" suffix and stays as it was, while
    // the unknown name B is added as a name-only 3D port.
    EXPECT_TRUE(m.ports.at("A"));
    EXPECT_TRUE(m.ports3d.contains("B") && !m.ports3d.at("B"));
}

TEST(PoleResidueMatrix, DelaysAreRefusedWhenNegative) {
    // The value vectors are empty because only the keys matter here: a uniform delay makes one
    // entry per key.
    const std::map<ElementKey, ComplexVector> elements{{{"A@0", "B@0"}, {}}, {{"B@0", "A@0"}, {}}};
    struct Case {
        double delay;
        bool zero_entries;
        std::size_t entries;  // after the uniform delay
        bool refused;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Zero, negative zero and NaN are not below zero, so none is refused. They add entries only
    // when zero_entries is set, while 1e-12 adds both regardless and -1e-15 adds none even with
    // the flag.
    const Case cases[] = {{1e-12, false, 2, false}, {0.0, false, 0, false}, {0.0, true, 2, false},
                          {-0.0, false, 0, false},  {-1e-15, true, 0, true}, {nan, false, 0, false},
                          {nan, true, 2, false}};
    for (const Case& c : cases) {
        DelayMap delays;
        ErrorHandler error;
        EXPECT_EQ(add_uniform_delay(delays, elements, c.delay, c.zero_entries, error), !c.refused) << c.delay;
        EXPECT_EQ(delays.size(), c.entries) << c.delay;
        EXPECT_EQ(error.message, c.refused ? "Delays cannot be negative." : "");

        error = {};
        // One key is already present and the other is new, which separates keeping an entry from
        // adding one.
        delays = {{{"A@0", "B@0"}, 5.0}};
        EXPECT_EQ(add_delay(delays, {"A@0", "B@0"}, "d", c.delay, error), !c.refused);
        EXPECT_EQ(add_delay(delays, {"B@0", "A@0"}, "d", c.delay, error), !c.refused);
        EXPECT_EQ(delays.at({"A@0", "B@0"}), 5.0);  // an entry stored before keeps its delay
        // Unlike the uniform delay without zero_entries, a single delay of zero or NaN is stored
        // too, so each accepted case ends with two entries.
        EXPECT_EQ(delays.size(), c.refused ? 1u : 2u);
        EXPECT_EQ(error.message, c.refused ? "Delays cannot be negative (negative value in 'd')." : "");
        if (c.refused) {
            EXPECT_EQ(error.kind, ErrorKind::value);
        }
    }
}

TEST(PoleResidueMatrix, RmsErrorOverTheUnionOfElements) {
    const auto m = two_pole_model(2.0);
    const std::vector<double> frequencies = {0.5, 1.0, 2.0};
    auto data = m->evaluate(frequencies);
    EXPECT_NEAR(m->rms_error(*data), 0.0, 1e-15);

    // An element only in the data and a changed element: their squared differences over 3 keys and 3 samples.
    data->elements[ElementKey("C", "C")] = {{3, 0}, {0, 4}, {0, 0}};
    // Adding 1 + i changes one sample by a squared magnitude of 2.
    data->elements[ElementKey("B", "A")][1] += Complex(1.0, 1.0);
    // The sum 9 + 16 + 2 = 27 over 3 keys and 3 samples gives a mean of 3, hence an error of about
    // 1.732.
    EXPECT_NEAR(m->rms_error(*data), std::sqrt((9.0 + 16.0 + 2.0) / 3.0 / 3.0), 1e-12);
    // An element only in the model counts with its whole magnitude.
    auto partial = m->evaluate(frequencies);
    const ComplexVector missing = partial->elements.at(ElementKey("A", "B"));
    partial->elements.erase(ElementKey("A", "B"));
    double sum = 0.0;
    for (const Complex& v : missing) sum += std::norm(v);
    // The model still has two keys, so the divisor is 3 samples times 2 elements even though the
    // data hold only one.
    EXPECT_NEAR(m->rms_error(*partial), std::sqrt(sum / 3.0 / 2.0), 1e-12);

    // No frequencies, or no elements on either side: NaN.
    EXPECT_TRUE(std::isnan(m->rms_error(SMatrix())));
    SMatrix no_elements;
    no_elements.frequencies = {1.0};
    EXPECT_TRUE(std::isnan(PoleResidueMatrix().rms_error(no_elements)));
}

TEST(PoleResidueMatrix, EqualityAndCopies) {
    const auto m = two_pole_model(2.0);
    auto copy = std::make_shared<PoleResidueMatrix>(*m);
    EXPECT_TRUE(*copy == *m);
    copy->delays.clear();
    EXPECT_TRUE(*copy == *m) << "delays take no part";
    // The step is tiny but representable next to 0.5, so this shows that residues are compared
    // without a tolerance.
    copy->residues[ElementKey("A", "B")][0] += 1e-15;
    EXPECT_FALSE(*copy == *m);
    EXPECT_EQ(m->residues.at(ElementKey("A", "B"))[0], Complex(0.5, 0.25)) << "copies are independent";

    auto moved = std::make_shared<PoleResidueMatrix>(*m);
    // The name has to be copied before the next line erases the entry it is read from.
    moved->ports[moved->ports3d.begin()->first] = nullptr;
    moved->ports3d.erase(moved->ports3d.begin());
    EXPECT_TRUE(*moved == *m) << "a name-only port in the other map";
    moved->ports.begin()->second = planar_port();
    EXPECT_FALSE(*moved == *m) << "a port where the other has a name only";

    auto nan = std::make_shared<PoleResidueMatrix>(*m);
    nan->frequency_scaling = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(PoleResidueMatrix(*nan) == *nan) << "NaN scalings never compare equal";
    // Field by field this would fail on the NaN scaling, so equality has to accept the same object
    // by identity.
    EXPECT_TRUE(*nan == *nan) << "but an object is equal to itself";

    auto ported = std::make_shared<PoleResidueMatrix>(*m);
    ported->ports3d["A"] = gaussian_port();
    auto other = std::make_shared<PoleResidueMatrix>(*ported);
    EXPECT_TRUE(*other == *ported);
    EXPECT_EQ(other->ports3d["A"], ported->ports3d["A"]) << "ports are shared";
    other->ports3d["A"] = gaussian_port();
    EXPECT_TRUE(*other == *ported) << "ports compare by value";

    m->properties = make_properties();
    m->properties->entries["note"] = {std::string("x")};
    const PoleResidueMatrix with_properties(*m);
    ASSERT_TRUE(with_properties.properties);
    // The copy gets its own properties object, unlike ports, whose pointers are shared between
    // copies.
    EXPECT_NE(with_properties.properties, m->properties);
    EXPECT_FALSE(with_properties.has_id);
}

TEST(PoleResidueMatrix, Texts) {
    PoleResidueMatrix m;
    m.frequency_scaling = 2 * std::numbers::pi;
    m.poles = {{-1, 0}};
    m.residues[ElementKey("P0", "P0")] = {{2, 0}, {0, 0}};
    m.ports3d["P0"] = nullptr;
    EXPECT_EQ(m.str(false), "Pole-residue matrix with 1 poles and 1 ports");
    EXPECT_EQ(m.str(true),
              "PoleResidueMatrix(poles=[-1+0j], residues={('P0', 'P0'): [2+0j, 0j]}, frequency_scaling=6.28319, "
              "ports={'P0': None}, delays={})");
    m.delays[ElementKey("P0", "P0")] = 5e-13;
    // X is neither a port nor part of an element, yet its delay is printed and the port list does
    // not grow.
    m.delays[ElementKey("P0", "X")] = 0.25;
    m.poles.push_back({0, -2});
    // The second pole needs a third value: the former constant 0 becomes that pole's residue, and
    // 1 - 0.5i is the new constant. The text drops a zero real part, as in -2j and 0j.
    m.residues[ElementKey("P0", "P0")].push_back({1, -0.5});
    EXPECT_EQ(m.str(true),
              "PoleResidueMatrix(poles=[-1+0j, -2j], residues={('P0', 'P0'): [2+0j, 0j, 1-0.5j]}, "
              "frequency_scaling=6.28319, ports={'P0': None}, delays={('P0', 'P0'): 5e-13, ('P0', 'X'): 0.25})");
}

TEST(PoleResidueMatrixRecords, StreamKeepsDelaysAndPortMaps) {
    auto m = two_pole_model(2.5);
    m->ports["P"] = planar_port();
    m->ports["N"] = nullptr;
    m->ports3d["G"] = gaussian_port();
    ErrorHandler error;
    auto back = lumo::testing::round_trip(m, error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_EQ(*back, *m);
    // Compared on its own because the equality above would hold even if the delays were lost.
    EXPECT_EQ(back->delays, m->delays);
    EXPECT_EQ(back->ports.size(), 2u);
    EXPECT_FALSE(back->ports.at("N"));
    EXPECT_EQ(back->ports3d.size(), m->ports3d.size());
    EXPECT_FALSE(back->ports3d.at("A"));

    // JSON does not say which map a name-only port came from: it reads back as planar, and the copy is
    // still equal.
    auto from_json = PoleResidueMatrix::from_json(nlohmann::json::parse(PoleResidueMatrix::to_json(m, error).dump()),
                                                  GRID, error);
    ASSERT_TRUE(from_json) << error.message;
    EXPECT_EQ(*from_json, *m);
    EXPECT_TRUE(from_json->ports.count("A") && !from_json->ports3d.count("A"));
    EXPECT_EQ(from_json->delays, m->delays);
    EXPECT_EQ(from_json->residues, m->residues);
    EXPECT_EQ(from_json->poles, m->poles);
}

TEST(PoleResidueMatrixRecords, VersionFiveStreamsHaveNoDelays) {
    auto m = two_pole_model(2.5);
    // With no delays left, the stream holds just a zero count for them, which can be cut out as a
    // single byte.
    m->delays.clear();
    ErrorHandler error;
    std::string bytes = lumo::testing::record_bytes(m, error);
    // Head (type, properties offset), P, poles, R, entries (two 1-byte names each): then the delay count.
    const std::size_t delay_count_at = 2 + 1 + 16 * 2 + 1 + 2 * (2 + 2 + 16 * 3);
    // The offset is 2 + 1 + 32 + 1 + 2 * 52 = 140. Checking for the zero first guards the sum: if
    // the layout changes, the test stops here instead of erasing an unrelated byte.
    ASSERT_EQ(bytes[delay_count_at], 0);
    bytes.erase(delay_count_at, 1);
    lumo::testing::RawReader reader(bytes);
    // The version has to be set before reading, because it tells the reader not to expect a delay
    // count.
    reader.stream().version = 5;
    auto back = PoleResidueMatrix::read_lmx(reader.stream(), error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_EQ(*back, *m);
    EXPECT_TRUE(back->delays.empty());
}

TEST(PoleResidueMatrixRecords, CorruptCountsAreRefused) {
    auto m = two_pole_model(2.5);
    ErrorHandler error;
    const std::string bytes = lumo::testing::record_bytes(m, error);
    // A pole count, then a residue entry count, far beyond the bytes left.
    for (const std::size_t at : {std::size_t(2), std::size_t(2 + 1 + 32)}) {
        std::string corrupt = bytes;
        // Eight bytes take the place of the one-byte count at offset 2 or 35, so the rest of the
        // record moves back by seven bytes.
        corrupt.replace(at, 1, std::string("\xff\xff\xff\xff\xff\xff\xff\x7f", 8));
        lumo::testing::RawReader reader(corrupt);
        ErrorHandler read_error;
        EXPECT_FALSE(PoleResidueMatrix::read_lmx(reader.stream(), read_error)) << at;
        EXPECT_EQ(read_error.message, "Unable to read PoleResidueMatrix record: truncated or corrupt stream.");
    }
}

TEST(PoleResidueMatrixRecords, JsonReaderFaults) {
    ErrorHandler error;
    const nlohmann::json record = PoleResidueMatrix::to_json(two_pole_model(1.0), error);
    nlohmann::json wrong = record;
    wrong["type"] = 27;
    EXPECT_FALSE(PoleResidueMatrix::from_json(wrong, GRID, error));
    EXPECT_EQ(error.message, "Expected type 'PoleResidueMatrix', found 'SMatrix'.");
    EXPECT_EQ(error.level, 2);

    // Residue vectors must hold P + 1 values (a repeated key appends to its entry).
    nlohmann::json repeated = record;
    // The copied entry has the same key as the first, so its 3 values join the 3 already read and
    // make 6.
    repeated["residues"].push_back(record["residues"][0]);
    nlohmann::json short_entry = record;
    // Index 1 selects the entry of ('B', 'A') and then its value list, from which the first of 3
    // values is removed.
    short_entry["residues"][1][1].erase(0);
    for (const auto& [bad, message] :
         {std::pair{repeated, "Unable to read PoleResidueMatrix JSON record: residues of element ('A', 'B') have 6 "
                              "values, but 3 expected."},
          std::pair{short_entry, "Unable to read PoleResidueMatrix JSON record: residues of element ('B', 'A') have "
                                 "2 values, but 3 expected."}}) {
        error = {};
        EXPECT_FALSE(PoleResidueMatrix::from_json(bad, GRID, error));
        EXPECT_EQ(error.message, message);
    }
    for (const char* key : {"frequency_scaling", "residues", "poles", "delays", "ports", "properties"}) {
        nlohmann::json missing = record;
        missing.erase(key);
        error = {};
        // A missing key surfaces as an exception from the JSON library, whereas a wrong type or
        // length above is reported through the error handler with a null result.
        EXPECT_THROW(PoleResidueMatrix::from_json(missing, GRID, error), nlohmann::json::exception) << key;
    }
}
