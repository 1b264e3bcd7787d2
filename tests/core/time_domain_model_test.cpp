/*
 * Checks TimeDomainModel, which turns a pole-residue matrix into a filter advanced one time step
 * at a time. Two small matrices, one_pole and two_port, feed the tests through model_of, and step
 * drives the resulting models. The tests compare outputs with known responses, look at how delays
 * become line entries, and check that a model restored from a record goes on exactly as the stored
 * one. The registry specialisation offers models in different states as samples.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/properties.h"
#include "lmx_test_util.h"
#include "registry_samples.h"
#include "storage/lmx_stream.h"
#include "timedomain/time_domain_model.h"

using namespace lumo;
using Complex = std::complex<double>;

namespace {

constexpr double TWO_PI = 2 * std::numbers::pi;

// One pole p = -1e9 from A to B, residue 1e9 (a low-pass of unit gain), with an optional delay.
std::shared_ptr<PoleResidueMatrix> one_pole(double delay = 0) {
    auto m = std::make_shared<PoleResidueMatrix>();
    m->frequency_scaling = TWO_PI;
    m->poles = {{-1e9, 0}};
    // A residue list holds one entry per pole and a last one beyond them: two entries here, three
    // in two_port.
    m->residues[ElementKey("A", "B")] = {{1e9, 0}, {0, 0}};
    // Without a delay the matrix gets no delays entry at all; a negative delay is stored as given.
    if (delay) m->delays[ElementKey("A", "B")] = delay;
    m->ports["A"] = nullptr;
    m->ports["B"] = nullptr;
    return m;
}

// Two complex poles, elements in both directions, one delayed by a fraction of a step, one zero element.
std::shared_ptr<PoleResidueMatrix> two_port() {
    auto m = std::make_shared<PoleResidueMatrix>();
    m->frequency_scaling = TWO_PI;
    m->poles = {{-2e10, 5e10}, {-2e10, -5e10}};
    m->residues[ElementKey("P0", "P1")] = {{1e10, 2e9}, {1e10, -2e9}, {0.1, 0}};
    m->residues[ElementKey("P1", "P0")] = {{3e9, 0}, {3e9, 0}, {0, 0.2}};
    m->residues[ElementKey("P1", "P1")] = {{0, 0}, {0, 0}, {0, 0}};
    m->delays[ElementKey("P0", "P1")] = 2.5e-12;
    m->delays[ElementKey("P1", "P0")] = 1.25e-12;
    m->ports["P0"] = nullptr;
    m->ports["P1"] = nullptr;
    return m;
}

std::shared_ptr<TimeDomainModel> model_of(std::shared_ptr<PoleResidueMatrix> m, double dt) {
    // Creation failures are reported here with their message, but the null pointer is still
    // returned.
    ErrorHandler error;
    auto model = TimeDomainModel::create(std::move(m), dt, error);
    EXPECT_TRUE(model) << error.message;
    return model;
}

// Steps with inputs (one value per key) and returns the outputs.
std::vector<Complex> step(TimeDomainModel& model, std::vector<Complex> inputs, bool update = true) {
    // The model gets bare pointers without lengths, so inputs must hold as many values as there
    // are keys, in key order.
    std::vector<Complex> outputs(model.keys.size());
    model.step(inputs.data(), outputs.data(), update);
    return outputs;
}

}  // namespace

template <>
RegistrySamples lumo::registry_samples<TimeDomainModel>() {
    auto fresh = model_of(two_port(), 1e-12);
    auto stepped = model_of(two_port(), 1e-12);
    // Inputs that change with t leave different values in the delay lines, so a sample with
    // entries in the wrong order would be noticed.
    for (int t = 0; t < 5; t++) step(*stepped, {Complex(1, t), Complex(0.5, -0.25 * t)});
    stepped->properties = make_properties();
    stepped->properties->entries["source"] = {std::string("fitted")};
    auto unset = model_of(one_pole(3e-12), 0);
    return make_samples<TimeDomainModel>({fresh, stepped, unset});
}

TEST(TimeDomainModel, OnePoleStepResponse) {
    auto model = model_of(one_pole(), 1e-12);
    ASSERT_EQ(model->keys, (std::vector<std::string>{"A", "B"}));
    const auto first = step(*model, {1, 0});
    // This is the low-pass response to an input rising linearly from 0 to 1 during the step:
    // (exp(-x) - 1 + x) / x with x = 1e9 * 1e-12 = 0.001, or nearly x / 2.
    EXPECT_NEAR(first[1].real(), 4.998333750219283e-4, 1e-12);
    // No element leads to A, so its output is exactly zero.
    EXPECT_EQ(first[0], Complex(0));
    std::vector<Complex> last;
    // 20000 steps are 20 time constants; the remaining distance from 1 is about exp(-20) = 2e-9,
    // inside the tolerance.
    for (int t = 0; t < 20000; t++) last = step(*model, {1, 0});
    EXPECT_NEAR(last[1].real(), 1.0, 1e-8);
}

TEST(TimeDomainModel, DelaySplitAndLineLengths) {
    struct Case {
        double delay, dt;
        uint64_t steps;
        double fraction;
        uint64_t length, kind, reported;
    };
    // In these rows a whole number of steps needs a line of that length. A fraction needs one
    // entry on its own and two more after whole steps: 2.5 steps give 4. The reported delay is
    // then one step less, so 2.5 gives 1 and 1.25 gives 0. Delays within rounding of 3 steps count
    // as exactly 3, from either side, and a negative one counts as none.
    const Case cases[] = {
        {2.5e-12, 1e-12, 2, 0.5, 4, 4, 1},      {0.3e-12, 1e-12, 0, 0.3, 1, 2, 0},
        {3.0000000003e-12, 1e-12, 3, 0, 3, 0, 3}, {0, 1e-12, 0, 0, 0, 0, 0},
        {2.9999999999e-12, 1e-12, 3, 0, 3, 0, 3}, {1e-12, 1e-12, 1, 0, 1, 0, 1},
        {1.25e-12, 1e-12, 1, 0.25, 3, 4, 0},    {-2e-12, 1e-12, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        auto model = model_of(one_pole(c.delay), c.dt);
        ASSERT_EQ(model->paths.size(), 1u);
        const TimeDomainPath& path = model->paths[0];
        EXPECT_EQ(path.steps, c.steps) << c.delay;
        EXPECT_NEAR(path.fraction, c.fraction, 1e-6) << c.delay;
        EXPECT_EQ(path.line_length(), c.length) << c.delay;
        EXPECT_EQ(path.kind(), c.kind) << c.delay;
        EXPECT_EQ(model->path_delays()[0].delay, c.reported) << c.delay;
    }
}

TEST(TimeDomainModel, ZeroElementsGiveNoPath) {
    auto model = model_of(two_port(), 1e-12);
    EXPECT_EQ(model->paths.size(), 2u);
    // The P1 to P1 element has zeros in its whole residue list, so it gets no delay line either.
    EXPECT_EQ(model->output().count({"P1", "P1"}), 0u);
}

TEST(TimeDomainModel, ChangingTheTimeStepResamplesLines) {
    auto model = model_of(one_pole(4e-12), 1e-12);
    ASSERT_EQ(model->paths[0].line_length(), 4u);
    model->restore_state({}, {{{"A", "B"}, {1, 2, 3, 4}}});
    ErrorHandler error;
    ASSERT_TRUE(model->set_time_step(5e-13, error));
    const auto line = model->output().at({"A", "B"});
    // Halving the step doubles the line from 4 to 8 entries. New entry i reads old position i / 2:
    // entry 1 lies between 1 and 2 and gives 1.5, while entry 7, at 3.5, has no right neighbour
    // and repeats 4.
    const std::vector<Complex> expected = {1, 1.5, 2, 2.5, 3, 3.5, 4, 4};
    EXPECT_EQ(line, expected);
    // The same step again changes nothing.
    ASSERT_TRUE(model->set_time_step(5e-13, error));
    EXPECT_EQ(model->output().at({"A", "B"}), expected);
}

TEST(TimeDomainModel, ZeroPoleIsRefused) {
    auto m = one_pole();
    m->poles[0] = 0;
    ErrorHandler error;
    EXPECT_FALSE(TimeDomainModel::create(m, 1e-12, error));
    EXPECT_NE(error.message.find("Pole 0"), std::string::npos) << error.message;
    // Without a time step nothing is discretised yet.
    ErrorHandler unset;
    EXPECT_TRUE(TimeDomainModel::create(m, 0, unset));
}

TEST(TimeDomainModel, DelayLinesBeyondTheBoundAreRefused) {
    // A delay of 2^22 + 1 steps or one beyond any line length (a stored tiny time step) is refused; one just
    // inside is accepted.
    for (const auto& [dt, accepted] : {std::pair{1e-300, false}, std::pair{3e-12 / 4194305.0, false},
                                       std::pair{3e-12 / 1000.0, true}}) {
        ErrorHandler error;
        auto model = TimeDomainModel::create(one_pole(3e-12), dt, error);
        EXPECT_EQ(bool(model), accepted) << dt;
        if (model) {
            // The division leaves a rounding error in the step count; it must be absorbed, or the
            // line would be longer than 1000.
            EXPECT_EQ(model->output().at({"A", "B"}).size(), 1000u);
        } else {
            EXPECT_NE(error.message.find("delay lines"), std::string::npos) << error.message;
        }
    }
}

TEST(TimeDomainModel, StepsWithoutUpdateRepeat) {
    auto model = model_of(two_port(), 1e-12);
    for (int t = 0; t < 4; t++) step(*model, {Complex(1, t), 0.5});
    // Without the update a step is a preview: it must match the later updating step bit for bit
    // and leave no trace in the state.
    const auto a = step(*model, {2, 1}, false);
    const auto b = step(*model, {2, 1}, false);
    const auto c = step(*model, {2, 1}, true);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c);
}

TEST(TimeDomainModel, NativeStepNeedsATimeStep) {
    auto model = model_of(one_pole(), 0);
    // The outputs start at 7 to show that a refused call does not write to them.
    Complex in[2] = {1, 0}, out[2] = {7, 7};
    EXPECT_EQ(time_domain_model_native_step(in, out, 0, 1, 0, model.get(), nullptr, nullptr), 1);
    EXPECT_EQ(model->native_error, "Time-stepping requires setting 'time_step' non zero.");
    EXPECT_EQ(out[1], Complex(7));
}

TEST(TimeDomainModel, RecordsKeepStateAndLines) {
    auto model = model_of(two_port(), 1e-12);
    // Seven steps overwrite the longest line, 4 entries, completely, so the records carry no
    // initial zeros there.
    for (int t = 0; t < 7; t++) step(*model, {Complex(std::sin(t), 1), Complex(0.5, -0.1 * t)});
    ErrorHandler error;
    auto bytes = std::make_shared<std::stringstream>();
    uint64_t offset = 0;
    {
        LmxStream writer(bytes, LmxStream::Write, error);
        offset = writer.write_object(model, true, error);
        writer.close(error);
    }
    ASSERT_TRUE(error.ok()) << error.message;
    auto reader = lumo::testing::open_bytes(bytes->str(), error);
    ASSERT_TRUE(error.ok()) << error.message;
    auto from_lmx = reader->read_object<TimeDomainModel>(offset, true, "TimeDomainModel", error);
    ASSERT_TRUE(from_lmx) << error.message;
    auto from_json = TimeDomainModel::from_json(TimeDomainModel::to_json(model, error), GeometryContext{}, error);
    ASSERT_TRUE(from_json) << error.message;
    // Compared before the loop below, which changes the state of the three models.
    EXPECT_TRUE(*from_lmx == *model);
    EXPECT_TRUE(*from_json == *model);
    // Stepping on in parallel shows that the restored poles and lines also act the same, to the
    // last bit.
    for (int t = 0; t < 5; t++) {
        const std::vector<Complex> in = {Complex(t, -1), Complex(0.25 * t, 2)};
        const auto expected = step(*model, in);
        EXPECT_EQ(step(*from_lmx, in), expected);
        EXPECT_EQ(step(*from_json, in), expected);
    }
}

TEST(TimeDomainModel, JsonOfAnotherTypeIsRefused) {
    ErrorHandler written;
    auto json = TimeDomainModel::to_json(model_of(one_pole(), 1e-12), written);
    // The other fields stay valid, so the changed type number alone causes the refusal.
    json["type"] = 30;
    ErrorHandler error;
    EXPECT_FALSE(TimeDomainModel::from_json(json, GeometryContext{}, error));
    EXPECT_EQ(error.message, "Expected type 'TimeDomainModel', found 'TimeSeries'.");
}
