#pragma once

// The Monte Carlo S-matrix driver: S matrices of a component over samples of the random variables of the
// component, the components it references, their technologies and models. Technologies are updated first,
// then components (referenced ones before the components referencing them), then models. Every object
// updated is rebuilt from the keyword arguments it had before the run, also when a sample fails.
//
// The values of the variables and the keyword arguments belong to the embedding language: the driver
// reaches them through RandomVariable and through a MonteCarloHost, which also starts and polls the model
// computations. Errors: every host method reports failures in the ErrorHandler it is given (a script-backed
// host turns an exception of its language into a script error there before it returns).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error_handler.h"

namespace lumo {

class BaseType;
class Component;
class Model;
class ParametricData;
class RandomVariable;
class Technology;

// At most this many sampled variables in one run.
constexpr std::size_t MONTE_CARLO_MAX_VARIABLES = 62;
// The wait between two polls of unfinished computations (milliseconds).
constexpr int MONTE_CARLO_POLL_MILLISECONDS = 300;

// The variables of one object by keyword name, in insertion order (a later variable of a name replaces
// the earlier one).
struct MonteCarloVariables {
    std::vector<std::pair<std::string, std::shared_ptr<RandomVariable>>> items;

    void put(const std::string& name, std::shared_ptr<RandomVariable> variable);
};

// Objects with their variables, in insertion order.
template <class T>
struct MonteCarloObjects {
    std::vector<std::pair<std::shared_ptr<T>, MonteCarloVariables>> entries;

    MonteCarloVariables& at(const std::shared_ptr<T>& object) {
        for (auto& [key, variables] : entries)
            if (key == object) return variables;
        return entries.emplace_back(object, MonteCarloVariables()).second;
    }
    bool contains(const T* object) const {
        for (const auto& entry : entries)
            if (entry.first.get() == object) return true;
        return false;
    }
};

// What an updated object is to the host: the main component is updated with the component arguments, or
// made again by the component function.
enum class MonteCarloUpdate { Technology, Component, MainComponent, Model };

// The parametric data of an updated object: `object` is a Technology, a Model or a Component as `kind` says.
std::shared_ptr<ParametricData>& monte_carlo_parametric_data(MonteCarloUpdate kind, BaseType& object);

// Whether a component reached by a chained update can be made again by its parametric function.
enum class ParametricState { NotParametric, Matches, Modified };

enum class MonteCarloRun { Running, Done };

// An object the host could not rebuild from its saved keyword arguments: those arguments as text and, for
// a model, the model as text (the driver names technologies and components itself).
struct MonteCarloResetFailure {
    bool failed = false;
    std::string used;
    std::string model;
};

// The warning for an object that could not be rebuilt: "<Kind> '<object>' could not be reset after run.
// ... (used kwargs: <used>)."
std::string monte_carlo_reset_warning(MonteCarloUpdate kind, const BaseType& object,
                                      const MonteCarloResetFailure& failure);

// The targets of a reference update: technology, component and model updates, by the keys of a
// reference update's dict ("technology_updates", "component_updates", "model_updates").
constexpr std::size_t MONTE_CARLO_UPDATE_SETS = 3;
extern const char* const MONTE_CARLO_UPDATE_KEYS[MONTE_CARLO_UPDATE_SETS];

// The variables of one reference update of the host (by index), for its technology, component and model
// updates, each without repeats.
struct MonteCarloReferenceUpdate {
    std::size_t index = 0;
    std::vector<std::shared_ptr<RandomVariable>> sets[MONTE_CARLO_UPDATE_SETS];
    // The variables of each set, for lookups (kept by MonteCarloSetup::add_reference_variable).
    std::unordered_set<const RandomVariable*> set_members[MONTE_CARLO_UPDATE_SETS];
};

class MonteCarloHost {
public:
    virtual ~MonteCarloHost() = default;

    // Keeps a copy of the keyword arguments in an object's record for the reset (attaching an empty record
    // when there is none). Objects are saved in update order; `reset` gets the index in that order.
    virtual bool save(std::shared_ptr<ParametricData>& slot, ErrorHandler& error) = 0;
    // Updates an object with the current values of the variables as keyword arguments. For the main
    // component, `component` gets the component updated or made.
    virtual bool update(MonteCarloUpdate kind, const std::shared_ptr<BaseType>& object,
                        const MonteCarloVariables& variables, std::shared_ptr<Component>& component,
                        ErrorHandler& error) = 0;
    // Rebuilds saved object number `saved` (now `object`) from its saved keyword arguments. An object that
    // cannot be rebuilt is reported in `failure` (the driver warns); false only when that report fails or
    // the main component cannot be made again.
    virtual bool reset(MonteCarloUpdate kind, std::size_t saved, const std::shared_ptr<BaseType>& object,
                       std::shared_ptr<Component>& component, MonteCarloResetFailure& failure,
                       ErrorHandler& error) = 0;
    // Whether a component can be updated through its parametric function; `main_arguments` when the
    // component arguments of the run apply to it.
    virtual bool parametric_state(const std::shared_ptr<Component>& component, bool main_arguments,
                                  ParametricState& state, ErrorHandler& error) = 0;

    // The run is planned: the variables in update order and the number of samples.
    virtual bool prepare(const std::vector<std::shared_ptr<RandomVariable>>& update_order, std::size_t rows,
                         ErrorHandler& error) = 0;
    // Sample `row` has its values: the callback is called and the values recorded.
    virtual bool sampled(std::size_t row, ErrorHandler& error) = 0;
    // Makes the target of set `set` of reference update `index` ready (before the samples, in order), and
    // puts the current value of one of its variables there (after each `sampled`).
    virtual bool reference_target(std::size_t index, std::size_t set, ErrorHandler& error) = 0;
    virtual bool reference_value(std::size_t index, std::size_t set, const RandomVariable& variable,
                                 ErrorHandler& error) = 0;
    // Starts the S-matrix computation of a sample.
    virtual bool start(std::size_t row, const std::shared_ptr<Model>& model,
                       const std::shared_ptr<Component>& component, ErrorHandler& error) = 0;
    // The state of a started computation; a done one has its result recorded and is released.
    virtual bool poll(std::size_t row, MonteCarloRun& state, ErrorHandler& error) = 0;
    // Releases the computations still running.
    virtual void release_runs() = 0;
    // Waits MONTE_CARLO_POLL_MILLISECONDS; false when interrupted.
    virtual bool wait(ErrorHandler& error) = 0;

    // A warning for the user; false when it was turned into an error.
    virtual bool warn(const std::string& message, ErrorHandler& error) = 0;
    virtual void progress(const std::string& text) = 0;
};

struct MonteCarloSetup {
    std::shared_ptr<Component> component;
    bool electrical = false;
    // Variables by the object they belong to; the reference updates and their variables, each once in
    // the order first given (sampled, but applied by the host).
    MonteCarloObjects<Technology> technologies;
    MonteCarloObjects<Component> components;
    MonteCarloObjects<Model> models;
    std::vector<MonteCarloReferenceUpdate> reference_updates;
    std::vector<std::shared_ptr<RandomVariable>> reference_variables;
    std::unordered_set<const RandomVariable*> reference_members;  // of reference_variables, for lookups

    // Adds a variable to set `set` of a reference update; true when the run had not seen it in any
    // reference update before.
    bool add_reference_variable(MonteCarloReferenceUpdate& update, std::size_t set,
                                const std::shared_ptr<RandomVariable>& variable);
    // Puts a variable under its name into the map of its owner, a Technology, Component or Model; false
    // (nothing put) for an owner of any other kind.
    bool put_variable(const std::shared_ptr<BaseType>& owner, const std::string& name,
                      const std::shared_ptr<RandomVariable>& variable);

    // The sampler's seed from a given value, which must fit in a signed 32-bit integer (false, nothing
    // changed, otherwise: MONTE_CARLO_SEED_RANGE), or drawn from the system's random device when none is
    // given.
    bool take_seed(bool given, int64_t value);

    int64_t random_samples = 0;
    int64_t corner_samples = 0;
    double corner_coverage = 0.95;
    uint32_t seed = 0;
    // Largest number of computations running at once; no limit when not positive.
    int64_t parallel_jobs = 0;
    bool chain_technology_updates = true;
    bool chain_component_updates = true;
    bool show_progress = true;
};

// The refusal of a seed out of range (an overflow): "Argument 'random_seed' does not fit in a signed 32-bit
// integer.".
extern const char* const MONTE_CARLO_SEED_RANGE;

// Frequencies (hertz) below this make a run electrical.
constexpr double MONTE_CARLO_ELECTRICAL_LIMIT = 6e12;

// Completes the setup from the run's frequencies (electrical when any is below the limit) and checks the
// sampling settings: a corner coverage outside (0, 1) is refused as a value ("Argument 'corner_coverage'
// must be strictly between 0 and 1.").
bool prepare_monte_carlo_setup(MonteCarloSetup& setup, const std::vector<double>& frequencies, ErrorHandler& error);

// What is wrong with an argument of a run, each refused as a value of the wrong type (ErrorKind::type):
// positional arguments (at least component and frequencies), the keyword arguments component_args
// (tuple), component_kwargs and model_kwargs (dict), callback_fn (callable) and random_seed (integer),
// the component (or what its function returned), and the variables: a variable without a name, a
// '(name, object)' tuple naming its object by an unknown text or by another kind of object, its
// random-variable arguments (dict), a '(ref_spec, updates)' tuple, the sequence of one update set, an
// item of it that is no variable or has no name, and any other argument.
enum class MonteCarloArgument {
    Positional,
    ComponentArgs,
    ComponentKwargs,
    ModelKwargs,
    Callback,
    Seed,
    ComponentResult,
    Component,
    VariableName,
    OwnerText,
    Owner,
    VariableArguments,
    ReferenceUpdate,
    UpdateSet,
    UpdateItem,
    UpdateItemName,
    Variable,
};

// Refuses an argument with its message ("Argument 'component_args' must be a tuple.", ...); `set` and
// `item` name the update set and the item of UpdateSet, UpdateItem and UpdateItemName
// ("'updates[\"model_updates\"][2]' has no name."). Returns false.
bool refuse_monte_carlo_argument(MonteCarloArgument argument, ErrorHandler& error, std::size_t set = 0,
                                 std::size_t item = 0);

// The object a '(name, object)' tuple names by text: the run's component, its technology or its model.
enum class MonteCarloOwner { Component, Technology, Model };

// The owner named by "component", "technology" or "model"; any other text is refused (OwnerText).
bool monte_carlo_owner(const std::string& text, MonteCarloOwner& owner, ErrorHandler& error);

enum class MonteCarloStatus { Ok, Failed, TooManyVariables, CombinationsOverflow, TooLarge };

// The message of a refusal status ("Number of random variables is above the maximum allowed: 62.",
// "Number of discrete variable combinations overflows ...", "Too many samples requested."); empty for Ok
// and Failed.
std::string monte_carlo_refusal_text(MonteCarloStatus status);

// The active model of a component for the run ("Component '<name>' has no active <optical|electrical>
// model<suffix>." when there is none); empty on failure.
std::shared_ptr<Model> monte_carlo_model(const Component& component, bool electrical, const char* suffix,
                                         ErrorHandler& error);

// Runs the samples. Failed: the error is in `error` (the first failure: a failure of the reset after a
// failed sample is dropped). The other statuses are refusals before anything was updated.
MonteCarloStatus run_monte_carlo(MonteCarloSetup setup, MonteCarloHost& host, ErrorHandler& error);

}  // namespace lumo
