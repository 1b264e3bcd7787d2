// The Monte Carlo driver against a recording host: update and reset order through a hierarchy, the limit
// on computations running at once, and the first failure kept while everything is reset.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <tuple>

#include "circuit/monte_carlo.h"
#include "circuit/random_variable.h"
#include "design/component.h"
#include "design/model.h"
#include "design/reference.h"
#include "technology/technology.h"

using namespace lumo;

namespace {

// A type of its own, so that a test can tell by dynamic_cast that the error coming out of a run is
// still the one the host raised and not one put in its place.
class RaisedError : public ScriptError {};

class Variable : public RandomVariable {
public:
    // One entry for each set_by_cdf call, in call order. Empty after a run means the variable was
    // not sampled.
    std::vector<double> cdfs;

    explicit Variable(RandomVariableKind variable_kind) { kind = variable_kind; }
    bool set_by_cdf(double cdf, ErrorHandler&) override {
        cdfs.push_back(cdf);
        return true;
    }
    // Gives 3 whatever the kind; the variables built in these tests are Uniform, Normal or Fixed,
    // so no expected value here rests on it.
    bool value_count(uint64_t& count, ErrorHandler&) const override {
        count = 3;
        return true;
    }
    // From here on the overrides answer false or null and leave the error handler untouched, so a
    // run that depended on one of them would fail without a message.
    bool name_text(std::string&, ErrorHandler&) const override { return false; }
    std::shared_ptr<Native> distribution(ErrorHandler&) const override { return nullptr; }
    std::shared_ptr<RandomVariable> make_named(RandomVariableKind, const std::string&, ErrorHandler&) const override {
        return nullptr;
    }
    bool set_distribution(const std::shared_ptr<Native>&, ErrorHandler&) override { return false; }
};

class TestModel : public Model {
public:
    // The peer becomes non-null and differs between instances. It is the model's own address used
    // as a marker and not a script object, so it must not be dereferenced through this pointer.
    TestModel() { peer = reinterpret_cast<ScriptObject*>(this); }
    std::shared_ptr<Model> copy(bool, DeepCopyMap&) const override { return nullptr; }
    // Equality is identity: two separate TestModel objects never compare equal, so a model can
    // only be matched with itself.
    bool equals(const Model& other, ErrorHandler&) const override { return &other == this; }
};

// The word used for a kind in the log lines. The main component gets "main", which lets a test
// tell it from a referenced component.
const char* kind_text(MonteCarloUpdate kind) {
    switch (kind) {
        case MonteCarloUpdate::Technology: return "technology";
        case MonteCarloUpdate::Component: return "component";
        case MonteCarloUpdate::MainComponent: return "main";
        case MonteCarloUpdate::Model: return "model";
    }
    // Reached only for a value outside the four enumerators. With no default label in the switch,
    // compilers can warn when an enumerator is added and not handled.
    return "";
}

// Records every call as a line; fails where told to.
class RecordingHost : public MonteCarloHost {
public:
    // Names by object address. Hierarchy fills in its own objects; a test that adds more variables
    // must add their names too, or their log lines end in an empty name.
    std::map<const BaseType*, std::string> names;
    // All logged calls in one list, so a test can compare the order of calls of different sorts,
    // such as the release of the runs against the first reset.
    std::vector<std::string> log;
    std::vector<std::string> warnings;
    // Keyed by component name, not address. A component without an entry is reported as Matches.
    std::map<std::string, ParametricState> states;
    // Steps ("update <name> <sample>", "reset <name>") that fail with a script error of their text.
    std::set<std::string> failing;
    // Objects whose reset is reported as not rebuilt, with the saved arguments' text.
    std::map<std::string, std::string> not_rebuilt;
    // How many polls of a row it takes until it is Done. With 2, the first poll leaves the run
    // unfinished, so the driver has to come back to it.
    int polls_to_finish = 2;
    // running counts started runs not yet reported Done, most_running is its peak, and waits
    // counts the calls to wait().
    std::size_t running = 0, most_running = 0, waits = 0;
    // Poll count per row. prepare() sizes it, so it must come before the first poll().
    std::vector<int> polls;
    // The row of the latest sampled() call plus one, or -1 before the first. It is the number in
    // the failing step "update <name> <sample>": "update leaf 1" fails in the updates made between
    // sampled(0) and sampled(1).
    int sample = -1;

    // The lookup uses operator[], so an unregistered object gives an empty string and gains an
    // entry instead of stopping the test.
    std::string name(const BaseType& object) { return names[&object]; }
    // True means the step goes on; false means it was told to fail. The message is the step's text
    // plus " failed", so "reset child" gives "reset child failed", which the tests compare in
    // full.
    bool fail(const std::string& step, ErrorHandler& error) {
        if (!failing.count(step)) return true;
        error.set_script_error(std::make_shared<RaisedError>(), step + " failed");
        return false;
    }

    // Leaves the saved data as it was passed; this host has no real arguments to keep.
    bool save(std::shared_ptr<ParametricData>&, ErrorHandler&) override {
        log.push_back("save");
        return true;
    }
    // The line ends with the names of the object's own variables, so an object updated only
    // because something below it changed has none, as in "update main top". It is logged before
    // the failure check, so a failing update shows in the log too.
    bool update(MonteCarloUpdate kind, const std::shared_ptr<BaseType>& object, const MonteCarloVariables& variables,
                std::shared_ptr<Component>&, ErrorHandler& error) override {
        std::string line = std::string("update ") + kind_text(kind) + " " + name(*object);
        for (const auto& item : variables.items) line += " " + item.first;
        log.push_back(line);
        return fail("update " + name(*object) + " " + std::to_string(sample), error);
    }
    // Logged before the failure check, so a count of reset lines includes the one that failed. The
    // number after # is the index of the saved entry the driver passes.
    bool reset(MonteCarloUpdate kind, std::size_t saved, const std::shared_ptr<BaseType>& object,
               std::shared_ptr<Component>&, MonteCarloResetFailure& failure, ErrorHandler& error) override {
        log.push_back(std::string("reset ") + kind_text(kind) + " " + name(*object) + " #" + std::to_string(saved));
        // A separate matter from failing: the object is described in the failure argument, but the
        // call can still return true, and the driver then warns and goes on.
        if (auto it = not_rebuilt.find(name(*object)); it != not_rebuilt.end())
            failure = {true, it->second, "<model " + name(*object) + ">"};
        return fail("reset " + name(*object), error);
    }
    // Each query is logged, so tests can see which components the driver asks about and whether it
    // asks about their main arguments.
    bool parametric_state(const std::shared_ptr<Component>& component, bool main_arguments, ParametricState& state,
                          ErrorHandler&) override {
        auto it = states.find(component->name);
        state = it == states.end() ? ParametricState::Matches : it->second;
        log.push_back("parametric " + component->name + (main_arguments ? " (main)" : ""));
        return true;
    }
    // The size of order includes Fixed variables. The poll counts start again from zero for the
    // given number of rows.
    bool prepare(const std::vector<std::shared_ptr<RandomVariable>>& order, std::size_t rows, ErrorHandler&) override {
        log.push_back("prepare " + std::to_string(order.size()) + " variables, " + std::to_string(rows) + " rows");
        polls.assign(rows, 0);
        return true;
    }
    // Moves the sample number on, which decides which later updates match a failing step.
    bool sampled(std::size_t row, ErrorHandler&) override {
        sample = int(row) + 1;
        log.push_back("sampled " + std::to_string(row));
        return true;
    }
    bool reference_target(std::size_t index, std::size_t set, ErrorHandler&) override {
        log.push_back("target " + std::to_string(index) + " " + std::to_string(set));
        return true;
    }
    // The whole log line serves as the step's name, so a test makes it fail with the same text it
    // would look for in the log, such as "value 0 0 shift".
    bool reference_value(std::size_t index, std::size_t set, const RandomVariable& variable,
                         ErrorHandler& error) override {
        log.push_back("value " + std::to_string(index) + " " + std::to_string(set) + " " + name(variable));
        return fail(log.back(), error);
    }
    // The count is raised before the comparison, so the peak includes the run being started.
    bool start(std::size_t row, const std::shared_ptr<Model>&, const std::shared_ptr<Component>& component,
               ErrorHandler&) override {
        log.push_back("start " + std::to_string(row) + " " + component->name);
        most_running = std::max(most_running, ++running);
        return true;
    }
    // While a row is unfinished the state is left as the caller passed it. A row must not be
    // polled again once Done: running would be lowered a second time for the same run, and being
    // unsigned it would wrap below zero.
    bool poll(std::size_t row, MonteCarloRun& state, ErrorHandler&) override {
        if (++polls[row] >= polls_to_finish) {
            state = MonteCarloRun::Done;
            running--;
        }
        return true;
    }
    void release_runs() override { log.push_back("release"); }
    // Returns at once instead of sleeping, so the tests take no real time; only the number of
    // calls is kept.
    bool wait(ErrorHandler&) override {
        waits++;
        return true;
    }
    bool warn(const std::string& message, ErrorHandler&) override {
        warnings.push_back(message);
        return true;
    }
    void progress(const std::string&) override {}
};

// top -> (child, leaf); child and top share the technology, whose variable chains the update up.
struct Hierarchy {
    std::shared_ptr<Technology> technology = std::make_shared<Technology>();
    std::shared_ptr<Component> top = std::make_shared<Component>("top", technology);
    std::shared_ptr<Component> child = std::make_shared<Component>("child", technology);
    // Has no technology, so the technology's variable does not reach it; it is updated because of
    // its own variable, loss.
    std::shared_ptr<Component> leaf = std::make_shared<Component>("leaf", nullptr);
    std::shared_ptr<Model> model = std::make_shared<TestModel>();
    std::shared_ptr<Variable> width = std::make_shared<Variable>(RandomVariableKind::Uniform);
    std::shared_ptr<Variable> loss = std::make_shared<Variable>(RandomVariableKind::Normal);
    // A Fixed variable still takes part in updates but has nothing to sample, which the tests
    // check through its empty cdfs.
    std::shared_ptr<Variable> fixed = std::make_shared<Variable>(RandomVariableKind::Fixed);

    // Registers the names by address, so the host passed here must be the one the run uses. The
    // order of the references matters: it gives the order child, leaf in the expected updates and
    // resets.
    Hierarchy(RecordingHost& host) {
        top->references = {make_reference(child), make_reference(leaf)};
        top->add_model(model, "M", true, true);
        host.names = {{technology.get(), "tech"}, {top.get(), "top"}, {child.get(), "child"},
                      {leaf.get(), "leaf"},       {model.get(), "M"}};
    }

    // One variable for each sort of owner: width on the technology, loss on the leaf, order on the
    // model. Child and top get none of their own, so they change only through what they depend on.
    // The variables are shared, so samples from several runs of one hierarchy would add up in the
    // same cdfs.
    MonteCarloSetup setup(int64_t samples) const {
        MonteCarloSetup s;
        s.component = top;
        s.technologies.at(technology).put("width", width);
        s.components.at(leaf).put("loss", loss);
        s.models.at(model).put("order", fixed);
        s.random_samples = samples;
        // A fixed seed makes the draws repeatable from one test run to the next.
        s.seed = 1;
        s.show_progress = false;
        return s;
    }
};

// Picks the lines that begin with the prefix and keeps their order; text found further into a line
// does not count.
std::vector<std::string> with_prefix(const std::vector<std::string>& log, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& line : log)
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
}

}  // namespace

// Two samples should give the update sequence twice but the reset sequence only once, with the
// saved indexes 0 to 4 in the same order as the updates.
TEST(MonteCarlo, UpdatesInOrderAndResetsEverything) {
    RecordingHost host;
    Hierarchy h(host);
    ErrorHandler error;
    ASSERT_EQ(run_monte_carlo(h.setup(2), host, error), MonteCarloStatus::Ok) << error.message;
    // Technology first, referenced components before the top, models last; every sample alike.
    const std::vector<std::string> one_sample = {"update technology tech width", "update component child",
                                                 "update component leaf loss", "update main top",
                                                 "update model M order"};
    // The sequence for one sample is repeated, so any difference between the first and second
    // sample shows as a mismatch.
    std::vector<std::string> expected = one_sample;
    expected.insert(expected.end(), one_sample.begin(), one_sample.end());
    EXPECT_EQ(with_prefix(host.log, "update"), expected);
    EXPECT_EQ(with_prefix(host.log, "reset"),
              (std::vector<std::string>{"reset technology tech #0", "reset component child #1",
                                        "reset component leaf #2", "reset main top #3", "reset model M #4"}));
    // The leaf is not asked about, since it has a variable of its own. Child and top are asked
    // once for the whole run, not once per sample.
    EXPECT_EQ(with_prefix(host.log, "parametric"), (std::vector<std::string>{"parametric child", "parametric top (main)"}));
    EXPECT_EQ(with_prefix(host.log, "prepare"), std::vector<std::string>{"prepare 3 variables, 2 rows"});
    // Fixed variables are not sampled; the others get one stratum of [0, 1) each per sample.
    EXPECT_TRUE(h.fixed->cdfs.empty());
    for (const auto& variable : {h.width, h.loss}) {
        ASSERT_EQ(variable->cdfs.size(), 2u);
        // Sorted because the strata may be handed out in any order: with two samples they are [0,
        // 0.5) and [0.5, 1), and either may come first.
        std::vector<double> sorted = variable->cdfs;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_LT(sorted[0], 0.5);
        EXPECT_GE(sorted[1], 0.5);
    }
    EXPECT_TRUE(host.warnings.empty());
}

// Four samples are run under different limits, and the peak of concurrent runs is compared with
// the limit.
TEST(MonteCarlo, ParallelJobsLimitRunningComputations) {
    struct Case {
        int64_t jobs;
        std::size_t most_running;
    };
    // Zero jobs means no limit, so all four samples run together; 1 runs them one after another,
    // and 3 lets the fourth start only when one of the others is done.
    for (const Case& c : {Case{0, 4}, Case{1, 1}, Case{3, 3}}) {
        RecordingHost host;
        Hierarchy h(host);
        MonteCarloSetup setup = h.setup(4);
        setup.parallel_jobs = c.jobs;
        ErrorHandler error;
        ASSERT_EQ(run_monte_carlo(std::move(setup), host, error), MonteCarloStatus::Ok) << error.message;
        EXPECT_EQ(host.most_running, c.most_running) << c.jobs;
        // Back at zero only if each started run was polled until Done and none was polled after
        // that.
        EXPECT_EQ(host.running, 0u) << c.jobs;
        EXPECT_EQ(with_prefix(host.log, "start").size(), 4u) << c.jobs;
        // No run finishes on its first poll, so the driver has to wait at least once whatever the
        // limit is.
        EXPECT_GT(host.waits, 0u) << c.jobs;
    }
}

// Failures in a sample, in a reset and in both together: the first one must be the error that
// comes out, and the host's error object must survive with its message.
TEST(MonteCarlo, FirstFailureKeptAndEverythingReset) {
    struct Case {
        std::set<std::string> failing;
        // Reset lines logged, including a failing one. With "reset child" failing these are the
        // technology and the child, hence 2; without a failing reset all five objects appear.
        std::size_t resets;
        const char* message;
    };
    const Case cases[] = {
        // A failed sample: every object is still reset, after the runs are released.
        {{"update leaf 1"}, 5, "update leaf 1 failed"},
        // A failing reset ends the reset; after a good run its failure is the error.
        {{"reset child"}, 2, "reset child failed"},
        // A reset failing after a failed sample does not replace the sample's failure.
        {{"update leaf 1", "reset child"}, 2, "update leaf 1 failed"},
    };
    for (const Case& c : cases) {
        RecordingHost host;
        Hierarchy h(host);
        host.failing = c.failing;
        ErrorHandler error;
        EXPECT_EQ(run_monte_carlo(h.setup(3), host, error), MonteCarloStatus::Failed) << c.message;
        EXPECT_EQ(error.message, c.message);
        EXPECT_NE(dynamic_cast<RaisedError*>(error.script_error.get()), nullptr) << c.message;
        EXPECT_EQ(with_prefix(host.log, "reset").size(), c.resets) << c.message;
        // If "release" were never logged, find would give end(), which is not below the first
        // reset, so the comparison also fails when the call is absent.
        const auto release = std::find(host.log.begin(), host.log.end(), "release");
        const auto first_reset = std::find(host.log.begin(), host.log.end(), "reset technology tech #0");
        EXPECT_LT(release, first_reset) << c.message;
    }
}

// Cases where the driver holds back: it leaves out a single component with a warning, refuses the
// whole run with a status, or fails before it has a model to work with.
TEST(MonteCarlo, RefusalsAndSkippedComponents) {
    // A modified component reached only by a chained update is left alone with a warning.
    {
        RecordingHost host;
        Hierarchy h(host);
        // The child has no variable of its own and is reached only through the technology's width,
        // so it can be left out and the run still ends Ok.
        host.states["child"] = ParametricState::Modified;
        ErrorHandler error;
        ASSERT_EQ(run_monte_carlo(h.setup(1), host, error), MonteCarloStatus::Ok);
        EXPECT_EQ(host.warnings, std::vector<std::string>{
                                     "Component 'child' will not be updated because it has been modified after "
                                     "creation."});
        EXPECT_TRUE(with_prefix(host.log, "update component child").empty());
    }
    // Too many sampled variables: refused before anything is updated.
    {
        RecordingHost host;
        Hierarchy h(host);
        MonteCarloSetup setup = h.setup(1);
        // These come on top of width and loss, which are sampled as well, so the count is above
        // the limit by two. The names v0, v1 and so on differ, because a repeated name would
        // replace the earlier variable.
        for (std::size_t i = 0; i < MONTE_CARLO_MAX_VARIABLES; i++)
            setup.models.at(h.model).put("v" + std::to_string(i), std::make_shared<Variable>(RandomVariableKind::Normal));
        ErrorHandler error;
        EXPECT_EQ(run_monte_carlo(std::move(setup), host, error), MonteCarloStatus::TooManyVariables);
        EXPECT_TRUE(with_prefix(host.log, "update").empty());
    }
    // The messages of the refusals; none for the other statuses.
    const std::pair<MonteCarloStatus, std::string> texts[] = {
        {MonteCarloStatus::TooManyVariables, "Number of random variables is above the maximum allowed: 62."},
        {MonteCarloStatus::CombinationsOverflow,
         "Number of discrete variable combinations overflows the maximum integer size in this platform. Please "
         "reduce the number of possible combinations."},
        {MonteCarloStatus::TooLarge, "Too many samples requested."},
        {MonteCarloStatus::Ok, ""},
        {MonteCarloStatus::Failed, ""},
    };
    // Ok and Failed give an empty text: the first has nothing to say, and for the second the
    // message is in the error handler.
    for (const auto& [status, text] : texts) EXPECT_EQ(monte_carlo_refusal_text(status), text);
    // No active model: the core's message.
    {
        RecordingHost host;
        Hierarchy h(host);
        // Both the models and the active name are cleared, so nothing is left that could be picked
        // as the active model.
        h.top->models.clear();
        h.top->active_optical_model_name.clear();
        ErrorHandler error;
        // Comes out as Failed with the message in the handler, not as one of the refusal statuses.
        EXPECT_EQ(run_monte_carlo(h.setup(1), host, error), MonteCarloStatus::Failed);
        EXPECT_EQ(error.message, "Component 'top' has no active optical model.");
    }
}

// An object that cannot be rebuilt leads to one warning, and the run still ends Ok. Each case
// marks one object and compares the complete text.
TEST(MonteCarlo, ObjectsNotRebuiltAreNamedInWarnings) {
    // The middle part shared by the warnings. It begins with the quote that closes the object's
    // name, so a case supplies the start up to the name and the end from the object's kind on.
    const std::string tail =
        "' could not be reset after run. This can be caused by using positional arguments instead of keyword "
        "arguments when creating the parametric ";
    struct Case {
        // The name the object has in the host's table, which can differ from the one in the
        // warning: "tech" is reported as 'Tech 1.0'.
        std::string object;
        std::string warning;
    };
    const Case cases[] = {
        // A technology by its text, components (the main one too) by name, a model by the host's text.
        {"tech", "Technology 'Tech 1.0" + tail + "technology (used kwargs: {'a': 1})."},
        {"child", "Component 'child" + tail + "component (used kwargs: {'a': 1})."},
        {"top", "Component 'top" + tail + "component (used kwargs: {'a': 1})."},
        {"M", "Model '<model M>" + tail + "model (used kwargs: {'a': 1})."},
    };
    for (const Case& c : cases) {
        RecordingHost host;
        Hierarchy h(host);
        // The technology's text in the warning is its name and version joined by a space, so both
        // are set to known values.
        h.technology->name = "Tech";
        h.technology->version = "1.0";
        host.not_rebuilt[c.object] = "{'a': 1}";
        ErrorHandler error;
        ASSERT_EQ(run_monte_carlo(h.setup(1), host, error), MonteCarloStatus::Ok) << c.object;
        EXPECT_EQ(host.warnings, std::vector<std::string>{c.warning});
        // All five objects are reset, so the one not rebuilt does not end the reset the way a
        // failing one does.
        EXPECT_EQ(with_prefix(host.log, "reset").size(), 5u) << c.object;
    }
}

// Covers how variables are collected into reference updates, the order in which the host hears of
// them, and a value that fails.
TEST(MonteCarlo, ReferenceUpdatesGetTheirTargetsAndEverySampleValue) {
    RecordingHost host;
    Hierarchy h(host);
    auto shift = std::make_shared<Variable>(RandomVariableKind::Uniform);
    auto gap = std::make_shared<Variable>(RandomVariableKind::Fixed);
    host.names[shift.get()] = "shift";
    host.names[gap.get()] = "gap";
    MonteCarloSetup setup = h.setup(2);
    MonteCarloReferenceUpdate first{0, {}}, second{1, {}};
    // (update, set, variable, first time in any reference update)
    const std::tuple<MonteCarloReferenceUpdate*, std::size_t, std::shared_ptr<Variable>, bool> added[] = {
        {&first, 2, shift, true}, {&first, 0, gap, true},   {&first, 2, shift, false},
        {&second, 1, shift, false}, {&second, 1, gap, false},
    };
    for (const auto& [update, set, variable, fresh] : added)
        EXPECT_EQ(setup.add_reference_variable(*update, set, variable), fresh) << host.names[variable.get()];
    // Each variable is listed once, in the order first seen, however many sets use it.
    EXPECT_EQ(setup.reference_variables, (std::vector<std::shared_ptr<RandomVariable>>{shift, gap}));
    // Copies the two updates, so they must be filled before this line.
    setup.reference_updates = {first, second};
    ErrorHandler error;
    ASSERT_EQ(run_monte_carlo(std::move(setup), host, error), MonteCarloStatus::Ok) << error.message;
    // Lines with several prefixes are gathered in one pass to keep their order relative to each
    // other, which separate with_prefix calls would lose.
    std::vector<std::string> lines;
    for (const std::string& line : host.log)
        if (line.rfind("target", 0) == 0 || line.rfind("value", 0) == 0 || line.rfind("sampled", 0) == 0 ||
            line.rfind("prepare", 0) == 0)
            lines.push_back(line);
    // Targets once in set order before the samples; after each sample every variable of every set.
    std::vector<std::string> expected = {"prepare 5 variables, 2 rows", "target 0 0", "target 0 2", "target 1 1"};
    for (const char* row : {"0", "1"}) {
        expected.push_back(std::string("sampled ") + row);
        for (const char* value : {"value 0 0 gap", "value 0 2 shift", "value 1 1 shift", "value 1 1 gap"})
            expected.push_back(value);
    }
    EXPECT_EQ(lines, expected);
    // The uniform reference variable is sampled, the fixed one not.
    EXPECT_EQ(shift->cdfs.size(), 2u);
    // Not sampled, yet its value is still passed on after every sample, as the "value 0 0 gap"
    // lines show.
    EXPECT_TRUE(gap->cdfs.empty());

    // A value that cannot be applied fails the run; everything is still reset.
    RecordingHost failing;
    Hierarchy again(failing);
    failing.names[shift.get()] = "shift";
    // The step is the same text as the log line, here for the only value of the only reference
    // update.
    failing.failing = {"value 0 0 shift"};
    MonteCarloSetup one = again.setup(1);
    MonteCarloReferenceUpdate only{0, {}};
    one.add_reference_variable(only, 0, shift);
    one.reference_updates = {only};
    // Reuses the handler from the run above, which ended Ok and left no error in it.
    EXPECT_EQ(run_monte_carlo(std::move(one), failing, error), MonteCarloStatus::Failed);
    EXPECT_EQ(error.message, "value 0 0 shift failed");
    // The single sample fails while its reference value is applied, which comes before its
    // computation would start.
    EXPECT_TRUE(with_prefix(failing.log, "start").empty());
    EXPECT_EQ(with_prefix(failing.log, "reset").size(), 5u);
}

// Checks the range of the corner coverage and the choice between electrical and optical from the
// frequencies.
TEST(MonteCarlo, SetupFromFrequenciesAndCoverage) {
    struct Case {
        std::vector<double> frequencies;
        double coverage;
        bool accepted;
        // One low frequency is enough: 1e14 together with 5.9e12 counts as electrical, 1e14 alone
        // does not, and an empty list does not either.
        bool electrical;
    };
    // Both ends of the coverage range are excluded. NAN must be refused too; since each comparison
    // with it is false, a check that only looks for values that are too low or too high would let
    // it through.
    const Case cases[] = {
        {{1e14, 2e14}, 0.95, true, false}, {{1e14, 5.9e12}, 0.5, true, true}, {{}, 1e-9, true, false},
        {{1e9}, 0.0, false, true},          {{1e14}, 1.0, false, false},       {{1e14}, NAN, false, false},
    };
    for (const Case& c : cases) {
        MonteCarloSetup setup;
        setup.corner_coverage = c.coverage;
        ErrorHandler error;
        EXPECT_EQ(prepare_monte_carlo_setup(setup, c.frequencies, error), c.accepted) << c.coverage;
        // Compared for refused cases as well: 1e9 with coverage 0 is refused but still marked
        // electrical.
        EXPECT_EQ(setup.electrical, c.electrical) << c.coverage;
        if (!c.accepted) {
            EXPECT_EQ(error.kind, ErrorKind::value);
            EXPECT_EQ(error.message, "Argument 'corner_coverage' must be strictly between 0 and 1.");
        }
    }
}

// Seeds are taken from 64-bit values but must fit in a signed 32-bit integer; the cases sit on
// both limits and one step past each.
TEST(MonteCarlo, SeedsFitInSigned32Bits) {
    struct Case {
        int64_t value;
        bool accepted;
        // The seed expected afterwards. For example, -5 becomes 2^32 - 5 = 0xFFFFFFFB, and
        // INT32_MIN becomes 2^31 = 0x80000000.
        uint32_t seed;
    };
    // A refused seed leaves the one before (7) in place; negative seeds wrap to their unsigned bits.
    const Case cases[] = {
        {0, true, 0},
        {-5, true, 0xFFFFFFFBu},
        {INT32_MAX, true, 0x7FFFFFFFu},
        {INT32_MIN, true, 0x80000000u},
        {int64_t(INT32_MAX) + 1, false, 7},
        {int64_t(INT32_MIN) - 1, false, 7},
        {INT64_MIN, false, 7},
    };
    for (const Case& c : cases) {
        MonteCarloSetup setup;
        // A start value no accepted case produces, so a refused seed that was stored anyway would
        // show.
        setup.seed = 7;
        EXPECT_EQ(setup.take_seed(true, c.value), c.accepted) << c.value;
        EXPECT_EQ(setup.seed, c.seed) << c.value;
    }
    // Without a seed one is drawn: ten draws are not all the same.
    MonteCarloSetup setup;
    std::set<uint32_t> drawn;
    for (int i = 0; i < 10; i++) {
        EXPECT_TRUE(setup.take_seed(false, 0));
        drawn.insert(setup.seed);
    }
    // Two draws may happen to be equal, so only a second distinct value among the ten is required.
    EXPECT_GT(drawn.size(), 1u);
}

// Each refusal must give its exact text, with the error kind for a wrong type.
TEST(MonteCarlo, ArgumentRefusalsAreWrongTypes) {
    using A = MonteCarloArgument;
    struct Case {
        A argument;
        // Used only by the three cases about update sets, where 0, 1 and 2 stand for the
        // technology, component and model updates; the item index appears in two of those
        // messages.
        std::size_t set;
        std::size_t item;
        const char* text;
    };
    const Case cases[] = {
        {A::Positional, 0, 0, "'s_matrix' expects at least 2 positional arguments: component and frequencies."},
        {A::ComponentArgs, 0, 0, "Argument 'component_args' must be a tuple."},
        {A::ComponentKwargs, 0, 0, "Argument 'component_kwargs' must be a dict."},
        {A::ModelKwargs, 0, 0, "Argument 'model_kwargs' must be a dict."},
        {A::Callback, 0, 0, "Argument 'callback_fn' must be callable."},
        {A::Seed, 0, 0, "Argument 'random_seed' must be an integer."},
        {A::ComponentResult, 0, 0, "Return object from 'component' function must be a Component instance."},
        {A::Component, 0, 0,
         "Argument 'component' must be a Component instance or a callable that returns a Component instance."},
        {A::VariableName, 0, 0, "Random variables must have a name."},
        {A::OwnerText, 0, 0, "'object' string can only be 'component', 'model', or 'technology'."},
        {A::Owner, 0, 0, "'object' must be a string or an instance of 'Technology', 'Component', or 'Model'."},
        {A::VariableArguments, 0, 0, "Random variable arguments must be given as a dictionary."},
        {A::ReferenceUpdate, 0, 0,
         "In tuple '(ref_spec, updates)', 'ref_spec' must be a tuple, and 'updates' a dictionary."},
        // The update set and the item are named by their key and index.
        {A::UpdateSet, 1, 0, "'updates[\"component_updates\"]' be a sequence of 'RandomVariable' instances."},
        {A::UpdateItem, 2, 7, "'updates[\"model_updates\"][7]' is not a 'RandomVariable' instance."},
        {A::UpdateItemName, 0, 12, "'updates[\"technology_updates\"][12]' has no name."},
        {A::Variable, 0, 0,
         "Arguments must be RandomVariable instances or tuples of length 2 or 3 with '(parameter_name, object)', "
         "'(parameter_name, object, random_variable_kwargs)', or '(ref_spec, updates)'."},
    };
    for (const Case& c : cases) {
        ErrorHandler error;
        // Returns false along with setting the error, so a caller can return the result directly.
        EXPECT_FALSE(refuse_monte_carlo_argument(c.argument, error, c.set, c.item));
        EXPECT_EQ(error.level, 2);
        EXPECT_EQ(error.kind, ErrorKind::type) << c.text;
        EXPECT_EQ(error.message, c.text);
    }
}

// First the owner given as a string, then the owner given as an object.
TEST(MonteCarlo, NamedOwnersAndPlacedVariables) {
    struct Case {
        std::string text;
        bool known;
        // For an unknown text this is Component, the value the variable is given before the call.
        // Matching is exact: "Model" and "components" are both refused.
        MonteCarloOwner owner;
    };
    const Case cases[] = {
        {"component", true, MonteCarloOwner::Component}, {"technology", true, MonteCarloOwner::Technology},
        {"model", true, MonteCarloOwner::Model},          {"Model", false, MonteCarloOwner::Component},
        {"", false, MonteCarloOwner::Component},          {"components", false, MonteCarloOwner::Component},
    };
    for (const Case& c : cases) {
        MonteCarloOwner owner = MonteCarloOwner::Component;
        ErrorHandler error;
        EXPECT_EQ(monte_carlo_owner(c.text, owner, error), c.known) << c.text;
        EXPECT_EQ(owner, c.owner) << c.text;
        EXPECT_EQ(error.ok(), c.known) << c.text;
        // runtime is the kind a handler has when no error was set, so it is what the accepted
        // texts leave behind.
        EXPECT_EQ(error.kind, c.known ? ErrorKind::runtime : ErrorKind::type) << c.text;
    }
    // A variable goes to the map of its owner's kind; a later one of the same name replaces it; an owner of
    // another kind (or none) is not placed.
    RecordingHost host;
    Hierarchy h(host);
    MonteCarloSetup setup;
    EXPECT_TRUE(setup.put_variable(h.technology, "width", h.width));
    EXPECT_TRUE(setup.put_variable(h.child, "loss", h.loss));
    EXPECT_TRUE(setup.put_variable(h.model, "order", h.fixed));
    // The same owner and name as two lines above, so it takes the place of h.loss; the checks
    // below find one item, holding h.fixed.
    EXPECT_TRUE(setup.put_variable(h.child, "loss", h.fixed));
    // A random variable is an object the setup can be handed but is none of the three owner kinds,
    // so it is turned down like the null owner after it.
    EXPECT_FALSE(setup.put_variable(h.width, "width", h.loss));
    EXPECT_FALSE(setup.put_variable(nullptr, "width", h.loss));
    ASSERT_EQ(setup.technologies.entries.size(), 1u);
    ASSERT_EQ(setup.components.entries.size(), 1u);
    ASSERT_EQ(setup.models.entries.size(), 1u);
    EXPECT_EQ(setup.technologies.entries[0].first, h.technology);
    EXPECT_EQ(setup.components.entries[0].first, h.child);
    EXPECT_EQ(setup.models.entries[0].first, h.model);
    const auto& loss = setup.components.entries[0].second.items;
    ASSERT_EQ(loss.size(), 1u);
    EXPECT_EQ(loss[0].second, h.fixed);
}

// How the arguments given and the length of their sequence decide the kind of variable, or the
// reason for refusing them.
TEST(RandomVariable, ArgumentsShapeTheKind) {
    const char* const no_values = "'values' must be a sequence with length greater than 0.";
    const char* const no_range = "'value_range' must be a sequence with length 2.";
    using K = RandomVariableKind;
    struct Case {
        // The four flags say whether value, stdev, values and value_range were given, in that
        // order.
        RandomVariableArguments given;
        // Only matters when a deviation is given with a value; it turns what would be Normal into
        // Fixed.
        bool zero_stdev;
        std::ptrdiff_t count;  // of values or range bounds; -1 for no sequence
        K kind;
        // Null means accepted. One entry in values gives Fixed, two give Discrete; value_range
        // must have exactly two bounds, so 1 and 3 are both refused.
        const char* refusal;
    };
    const Case cases[] = {
        {{true, false, false, false}, false, -1, K::Fixed, nullptr},
        {{true, true, false, false}, false, -1, K::Normal, nullptr},
        // A zero deviation fixes the variable at its value.
        {{true, true, false, false}, true, -1, K::Fixed, nullptr},
        {{false, false, true, false}, false, 1, K::Fixed, nullptr},
        {{false, false, true, false}, false, 2, K::Discrete, nullptr},
        {{false, false, true, false}, false, 0, K::Fixed, no_values},
        {{false, false, true, false}, false, -1, K::Fixed, no_values},
        {{false, false, false, true}, false, 2, K::Uniform, nullptr},
        {{false, false, false, true}, false, 1, K::Fixed, no_range},
        {{false, false, false, true}, false, 3, K::Fixed, no_range},
        {{false, false, false, true}, false, -1, K::Fixed, no_range},
    };
    for (const Case& c : cases) {
        // Starts as Fixed, which is also what every refused case expects to find afterwards.
        K kind = K::Fixed;
        const char* refused = c.given.shape(c.zero_stdev, c.count, kind);
        // EXPECT_STREQ compares the texts rather than the pointers and treats two null pointers as
        // equal, so accepted and refused cases share one check.
        EXPECT_STREQ(refused, c.refusal) << c.count;
        EXPECT_EQ(kind, c.kind) << c.count;
    }
}

// Which combinations of arguments are allowed, before their contents are looked at.
TEST(RandomVariable, ArgumentsNameOneDistribution) {
    const std::string only_one = "Only one of 'value', 'values', or 'value_range' can be specified.";
    struct Case {
        RandomVariableArguments given;
        std::string refusal;  // empty: accepted
    };
    // More than one source of values is refused first, even if a deviation is present: value,
    // stdev and value_range together give the "Only one" text. A deviation alone counts as no
    // source, and with values it gets its own message.
    const Case cases[] = {
        {{true, false, false, false}, ""},
        {{true, true, false, false}, ""},
        {{false, false, true, false}, ""},
        {{false, false, false, true}, ""},
        {{true, false, true, false}, only_one},
        {{true, true, false, true}, only_one},
        {{false, false, true, true}, only_one},
        {{false, true, false, false}, "One of 'value', 'values', or 'value_range' must be specified."},
        {{false, true, true, false}, "Argument 'stdev' can only be specified with 'value'."},
    };
    for (const Case& c : cases) {
        ErrorHandler error;
        EXPECT_EQ(c.given.check(error), c.refusal.empty()) << c.refusal;
        // For accepted cases the expected text is empty, so this also checks that no message was
        // left in the handler.
        EXPECT_EQ(error.message, c.refusal);
    }
}
