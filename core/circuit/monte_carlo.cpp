/*
 * Runs a component's model many times with sampled parameter values, then puts the changed objects
 * back. run_monte_carlo hands the setup to a Driver, which collects the sampled variables, orders
 * the component updates, saves the original arguments, makes a sample plan, and works through it
 * row by row. Actions on the objects and the computations themselves go through the
 * MonteCarloHost. The main component, technology and model can be replaced during the run, so the
 * Driver tracks both the current and the first ones. The remaining functions fill and check the
 * setup and word its errors.
 */
#include "circuit/monte_carlo.h"

#include <algorithm>
#include <random>
#include <unordered_set>

#include "circuit/random_variable.h"
#include "circuit/sample_plan.h"
#include "design/component.h"
#include "design/model.h"
#include "design/reference.h"
#include "technology/technology.h"

namespace lumo {

// Names stay unique: a repeated name replaces the variable in its old position, so the order of
// first insertion is kept.
void MonteCarloVariables::put(const std::string& name, std::shared_ptr<RandomVariable> variable) {
    for (auto& [existing, value] : items)
        if (existing == name) {
            value = std::move(variable);
            return;
        }
    items.emplace_back(name, std::move(variable));
}

// Indexed by update set number, so the order here decides which key an error message names for a
// given set.
const char* const MONTE_CARLO_UPDATE_KEYS[MONTE_CARLO_UPDATE_SETS] = {"technology_updates", "component_updates",
                                                                     "model_updates"};

// The owner's dynamic type selects the table. A null owner, or one of any other type, stores
// nothing and returns false.
bool MonteCarloSetup::put_variable(const std::shared_ptr<BaseType>& owner, const std::string& name,
                                   const std::shared_ptr<RandomVariable>& variable) {
    if (auto as_component = std::dynamic_pointer_cast<Component>(owner))
        components.at(as_component).put(name, variable);
    else if (auto as_technology = std::dynamic_pointer_cast<Technology>(owner))
        technologies.at(as_technology).put(name, variable);
    else if (auto as_model = std::dynamic_pointer_cast<Model>(owner))
        models.at(as_model).put(name, variable);
    else
        return false;
    return true;
}

const char* const MONTE_CARLO_SEED_RANGE = "Argument 'random_seed' does not fit in a signed 32-bit integer.";

bool MonteCarloSetup::take_seed(bool given, int64_t value) {
    if (!given) {
        // Without a given seed, one is drawn from the system's random device, so runs differ; the
        // drawn value stays in `seed`.
        seed = std::random_device()();
        return true;
    }
    if (value < INT32_MIN || value > INT32_MAX) return false;
    // Negative seeds are accepted and wrap to the unsigned value with the same bits: -1 becomes
    // 4294967295.
    seed = static_cast<uint32_t>(static_cast<int32_t>(value));
    return true;
}

// Records a variable at two levels. Each set of an update lists it once, and the setup-wide list
// holds it once however many updates use it, so it takes a single sample column and has one value
// per sample everywhere. Returns true only the first time the setup sees the variable.
bool MonteCarloSetup::add_reference_variable(MonteCarloReferenceUpdate& update, std::size_t set,
                                             const std::shared_ptr<RandomVariable>& variable) {
    if (update.set_members[set].insert(variable.get()).second) update.sets[set].push_back(variable);
    if (!reference_members.insert(variable.get()).second) return false;
    reference_variables.push_back(variable);
    return true;
}

// The casts are unchecked, so `kind` must match the real type of `object`; MainComponent takes the
// default branch with Component. The result refers to the object's own pointer, so assigning to it
// changes the object.
std::shared_ptr<ParametricData>& monte_carlo_parametric_data(MonteCarloUpdate kind, BaseType& object) {
    switch (kind) {
        case MonteCarloUpdate::Technology: return static_cast<Technology&>(object).parametric_data;
        case MonteCarloUpdate::Model: return static_cast<Model&>(object).parametric_data;
        default: return static_cast<Component&>(object).parametric_data;
    }
}

std::string monte_carlo_reset_warning(MonteCarloUpdate kind, const BaseType& object,
                                      const MonteCarloResetFailure& failure) {
    const char* const kinds[][2] = {{"Technology", "technology"}, {"Model", "model"}, {"Component", "component"}};
    // Row of `kinds`; both component kinds end up in the last one. The same number picks the
    // label, and the static_cast there is valid only because k == 2 means that the object is a
    // component.
    const int k = kind == MonteCarloUpdate::Technology ? 0 : kind == MonteCarloUpdate::Model ? 1 : 2;
    const std::string label = k == 0   ? object.str(false)
                              : k == 1 ? failure.model
                                       : static_cast<const Component&>(object).name;
    return std::string(kinds[k][0]) + " '" + label +
           "' could not be reset after run. This can be caused by using positional arguments instead of keyword "
           "arguments when creating the parametric " + kinds[k][1] + " (used kwargs: " + failure.used + ").";
}

bool prepare_monte_carlo_setup(MonteCarloSetup& setup, const std::vector<double>& frequencies, ErrorHandler& error) {
    for (double f : frequencies)
        if (f < MONTE_CARLO_ELECTRICAL_LIMIT) setup.electrical = true;
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // refused as well.
    if (!(setup.corner_coverage > 0 && setup.corner_coverage < 1))
        return error.refuse(ErrorKind::value, "Argument 'corner_coverage' must be strictly between 0 and 1.");
    return true;
}

bool refuse_monte_carlo_argument(MonteCarloArgument argument, ErrorHandler& error, std::size_t set,
                                 std::size_t item) {
    // Opens a quote that is left for each message to close. A set number out of range falls back
    // to key 0, which keeps the array access valid for arguments that have no set.
    const std::string update =
        std::string("'updates[\"") + MONTE_CARLO_UPDATE_KEYS[set < MONTE_CARLO_UPDATE_SETS ? set : 0] + "\"]";
    // For set 1 and item 2 this gives 'updates["component_updates"][2]' with both quotes in place.
    const std::string update_item = update + "[" + std::to_string(item) + "]'";
    std::string text;
    switch (argument) {
        case MonteCarloArgument::Positional:
            text = "'s_matrix' expects at least 2 positional arguments: component and frequencies.";
            break;
        case MonteCarloArgument::ComponentArgs: text = "Argument 'component_args' must be a tuple."; break;
        case MonteCarloArgument::ComponentKwargs: text = "Argument 'component_kwargs' must be a dict."; break;
        case MonteCarloArgument::ModelKwargs: text = "Argument 'model_kwargs' must be a dict."; break;
        case MonteCarloArgument::Callback: text = "Argument 'callback_fn' must be callable."; break;
        case MonteCarloArgument::Seed: text = "Argument 'random_seed' must be an integer."; break;
        case MonteCarloArgument::ComponentResult:
            text = "Return object from 'component' function must be a Component instance.";
            break;
        case MonteCarloArgument::Component:
            text = "Argument 'component' must be a Component instance or a callable that returns a Component "
                   "instance.";
            break;
        case MonteCarloArgument::VariableName: text = "Random variables must have a name."; break;
        case MonteCarloArgument::OwnerText:
            text = "'object' string can only be 'component', 'model', or 'technology'.";
            break;
        case MonteCarloArgument::Owner:
            text = "'object' must be a string or an instance of 'Technology', 'Component', or 'Model'.";
            break;
        case MonteCarloArgument::VariableArguments:
            text = "Random variable arguments must be given as a dictionary.";
            break;
        case MonteCarloArgument::ReferenceUpdate:
            text = "In tuple '(ref_spec, updates)', 'ref_spec' must be a tuple, and 'updates' a dictionary.";
            break;
        case MonteCarloArgument::UpdateSet: text = update + "' be a sequence of 'RandomVariable' instances."; break;
        case MonteCarloArgument::UpdateItem: text = update_item + " is not a 'RandomVariable' instance."; break;
        case MonteCarloArgument::UpdateItemName: text = update_item + " has no name."; break;
        case MonteCarloArgument::Variable:
            text = "Arguments must be RandomVariable instances or tuples of length 2 or 3 with "
                   "'(parameter_name, object)', '(parameter_name, object, random_variable_kwargs)', or "
                   "'(ref_spec, updates)'.";
            break;
    }
    return error.refuse(ErrorKind::type, std::move(text));
}

// The match is exact and case-sensitive. `owner` is left untouched when the text is refused.
bool monte_carlo_owner(const std::string& text, MonteCarloOwner& owner, ErrorHandler& error) {
    static const std::pair<const char*, MonteCarloOwner> owners[] = {
        {"component", MonteCarloOwner::Component},
        {"technology", MonteCarloOwner::Technology},
        {"model", MonteCarloOwner::Model},
    };
    for (const auto& [name, value] : owners)
        if (text == name) {
            owner = value;
            return true;
        }
    return refuse_monte_carlo_argument(MonteCarloArgument::OwnerText, error);
}

std::shared_ptr<Model> monte_carlo_model(const Component& component, bool electrical, const char* suffix,
                                         ErrorHandler& error) {
    // Slot 1 holds the active electrical model and slot 0 the optical one.
    std::shared_ptr<Model> model = component.active_model(electrical ? 1 : 0);
    if (!model) {
        error.set_error("Component '" + component.name + "' has no active " +
                        (electrical ? "electrical" : "optical") + " model" + suffix + ".");
        return nullptr;
    }
    // A model without a peer is refused here, before any sample is started with it.
    if (!model->peer) {
        error.set_error("Model has no Python object.");
        return nullptr;
    }
    return model;
}

namespace {

using ComponentList = std::vector<std::pair<std::shared_ptr<Component>, MonteCarloVariables>>;

// Holds the state of a single run. `run` calls order_updates, save, run_samples and reset in that
// order, and each relies on lists filled by the ones before it. The setup is consumed on the way,
// so a Driver cannot be run twice.
class Driver {
public:
    Driver(MonteCarloSetup& setup, MonteCarloHost& host) : setup_(setup), host_(host) {}

    MonteCarloStatus run(ErrorHandler& error);

private:
    bool take_main(const char* suffix, ErrorHandler& error);
    bool walk(const std::shared_ptr<Component>& start, bool main_arguments, ComponentList& list, bool& result,
              ErrorHandler& error);
    bool order_updates(ErrorHandler& error);
    bool save(ErrorHandler& error);
    bool run_samples(const SamplePlan& plan, ErrorHandler& error);
    bool poll(std::vector<bool>& active, std::size_t& running, ErrorHandler& error);
    bool reset(ErrorHandler& error);
    bool reset_one(MonteCarloUpdate kind, std::size_t& index, const std::shared_ptr<BaseType>& object,
                   std::shared_ptr<Component>& made, ErrorHandler& error);
    template <class Call>
    bool for_reference_sets(Call&& call);

    MonteCarloSetup& setup_;
    MonteCarloHost& host_;

    // The main objects, current through the run, and the ones the run started with.
    std::shared_ptr<Component> component_;
    std::shared_ptr<Technology> technology_;
    std::shared_ptr<Model> model_;
    std::shared_ptr<Component> first_component_;
    std::shared_ptr<Technology> first_technology_;
    std::shared_ptr<Model> first_model_;

    // Position k matches column k of the sample plan, so the list must not change once the plan is
    // made.
    std::vector<std::shared_ptr<RandomVariable>> sampled_;
    // Deepest components first, so that a parent is rebuilt after the children it contains.
    // Entries with no variables are rebuilt only because something below them changed.
    ComponentList update_list_;
    // Shared by all walks of the run, so a component reachable from several parents or starting
    // points is entered as a child only once.
    std::unordered_set<const Component*> visited_;
    std::vector<std::shared_ptr<RandomVariable>> update_order_;
    // The three saved lists follow the order of the host_.save calls. reset numbers the objects by
    // walking them in the same order, so the two functions must be changed together.
    std::vector<std::shared_ptr<Technology>> saved_technologies_;
    std::vector<std::shared_ptr<Component>> saved_components_;
    std::vector<std::shared_ptr<Model>> saved_models_;
};

// The main component's technology and active model; `suffix` ends the message of a missing model.
bool Driver::take_main(const char* suffix, ErrorHandler& error) {
    // Called again whenever the main component is replaced, since its technology and active model
    // may be different objects afterwards.
    technology_ = component_->technology;
    model_ = monte_carlo_model(*component_, setup_.electrical, suffix, error);
    return model_ != nullptr;
}

// Components to update below and at `start`, deepest first, into `list`; `result` tells whether `start`
// is updated. A component with variables of its own is always updated; one reached only by a chained
// update must be what its parametric function makes, or it is left alone with a warning.
bool Driver::walk(const std::shared_ptr<Component>& start, bool main_arguments, ComponentList& list, bool& result,
                  ErrorHandler& error) {
    const HierarchyLevel level;
    // A component needs an update when its technology is varied, provided technology chaining is
    // on. The children can add to this below.
    bool needs = setup_.chain_technology_updates && start->technology &&
                 setup_.technologies.contains(start->technology.get());
    for (const auto& reference : start->references) {
        const std::shared_ptr<Component>& child = reference->component;
        if (!child || visited_.count(child.get())) continue;
        bool child_result = false;
        // Children are walked even when component chaining is off, because they may have variables
        // of their own; the flag only decides whether their update spreads to this parent.
        if (!walk(child, false, list, child_result, error)) return false;
        needs = needs || (setup_.chain_component_updates && child_result);
    }
    visited_.insert(start.get());
    auto& entries = setup_.components.entries;
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->first != start) continue;
        // The entry is moved out of the setup before it is erased, which is how order_updates can
        // tell which components are still unplaced. Returning right after the erase avoids using
        // the invalidated iterator.
        list.emplace_back(start, std::move(it->second));
        entries.erase(it);
        result = true;
        return true;
    }
    if (needs) {
        // Only a component that still matches its parametric function joins the list. One that is
        // not parametric is passed over silently, and a modified one with a warning.
        ParametricState state = ParametricState::NotParametric;
        if (!host_.parametric_state(start, main_arguments, state, error)) return false;
        if (state == ParametricState::Matches) {
            list.emplace_back(start, MonteCarloVariables());
        } else if (state == ParametricState::Modified &&
                   !host_.warn("Component '" + start->name +
                                   "' will not be updated because it has been modified after creation.",
                               error)) {
            return false;
        }
    }
    // Stays true even if this component was left out of the list, so its parents are still
    // considered for an update.
    result = needs;
    return true;
}

bool Driver::order_updates(ErrorHandler& error) {
    bool ignored = false;
    if (!walk(component_, true, update_list_, ignored, error)) return false;
    auto& entries = setup_.components.entries;
    // Handles components with variables that the walk from the main component did not reach. Each
    // pass removes at least the front entry, so the loop ends.
    while (!entries.empty()) {
        ComponentList list;
        // A copy of the pointer, because the walk may erase the entry it came from.
        const std::shared_ptr<Component> first = entries.front().first;
        if (!walk(first, false, list, ignored, error)) return false;
        // A component visited before keeps its variables: it is updated where the walk met it.
        if (!entries.empty() && entries.front().first == first) {
            list.emplace_back(first, std::move(entries.front().second));
            entries.erase(entries.begin());
        }
        // Goes in front so that these components are updated before the ones listed earlier. If
        // the main walk gave [child, main] and a leftover walk gives [other], the list becomes
        // [other, child, main].
        update_list_.insert(update_list_.begin(), std::make_move_iterator(list.begin()),
                            std::make_move_iterator(list.end()));
    }
    return true;
}

// Saves the keyword arguments of every object to update, in update order, and lists the variables in
// that order.
bool Driver::save(ErrorHandler& error) {
    auto add = [&](const MonteCarloVariables& variables) {
        for (const auto& item : variables.items) update_order_.push_back(item.second);
    };
    for (auto& [technology, variables] : setup_.technologies.entries) {
        if (!host_.save(technology->parametric_data, error)) return false;
        saved_technologies_.push_back(technology);
        add(variables);
    }
    for (auto& [component, variables] : update_list_) {
        if (!host_.save(component->parametric_data, error)) return false;
        saved_components_.push_back(component);
        add(variables);
    }
    for (auto& [model, variables] : setup_.models.entries) {
        if (!host_.save(model->parametric_data, error)) return false;
        saved_models_.push_back(model);
        add(variables);
    }
    // Reference variables come last and have no saved object, since they belong to no single owner
    // in the setup.
    for (const auto& variable : setup_.reference_variables) update_order_.push_back(variable);
    return true;
}

// Polls the unfinished computations in row order.
bool Driver::poll(std::vector<bool>& active, std::size_t& running, ErrorHandler& error) {
    // Rows not yet started are inactive and are skipped. A run in any state other than Done stays
    // active and is asked again at the next poll.
    for (std::size_t row = 0; row < active.size(); row++) {
        if (!active[row]) continue;
        MonteCarloRun state = MonteCarloRun::Running;
        if (!host_.poll(row, state, error)) return false;
        if (state == MonteCarloRun::Done) {
            active[row] = false;
            running--;
            if (setup_.show_progress) host_.progress("Sample " + std::to_string(row + 1) + " done.\n");
        }
    }
    return true;
}

// Calls `call(index, set, variables)` for every set of a reference update that has variables.
template <class Call>
bool Driver::for_reference_sets(Call&& call) {
    for (const MonteCarloReferenceUpdate& update : setup_.reference_updates)
        for (std::size_t set = 0; set < MONTE_CARLO_UPDATE_SETS; set++)
            if (!update.sets[set].empty() && !call(update.index, set, update.sets[set])) return false;
    return true;
}

bool Driver::run_samples(const SamplePlan& plan, ErrorHandler& error) {
    const std::size_t rows = plan.rows();
    if (!host_.prepare(update_order_, rows, error)) return false;
    // Run once over all reference sets before the first sample, so a target that cannot be found
    // ends the run before anything has been updated.
    const auto ready = [&](std::size_t index, std::size_t set, const auto&) {
        return host_.reference_target(index, set, error);
    };
    const auto apply = [&](std::size_t index, std::size_t set, const auto& variables) {
        for (const auto& variable : variables)
            if (!host_.reference_value(index, set, *variable, error)) return false;
        return true;
    };
    if (!for_reference_sets(ready)) return false;
    std::vector<bool> active(rows, false);
    std::size_t running = 0;
    std::shared_ptr<Component> made;
    for (std::size_t i = 0; i < rows; i++) {
        if (setup_.show_progress)
            host_.progress("Starting sample " + std::to_string(i + 1) + " of " + std::to_string(rows) +
                           "\u2026\n");
        // Each plan entry is a cumulative probability that the variable turns into its own value.
        // Fixed variables are not in `sampled_`, so they are not touched here.
        for (std::size_t k = 0; k < sampled_.size(); k++)
            if (!sampled_[k]->set_by_cdf(plan.row(i)[k], error)) return false;
        for (const auto& [technology, variables] : setup_.technologies.entries) {
            // The setup still lists the technology the run began with. If the main component was
            // rebuilt in an earlier sample, its present technology is updated instead.
            const auto& current = technology == first_technology_ ? technology_ : technology;
            if (!host_.update(MonteCarloUpdate::Technology, current, variables, made, error)) return false;
        }
        // Follows the technologies and precedes the models: components are rebuilt against the new
        // technology values, and rebuilding the main one can bring in a new model that the model
        // loop must then update.
        for (const auto& [updated, variables] : update_list_) {
            if (updated == first_component_) {
                // Clears any component left from an earlier call, so that a non-null `made`
                // afterwards can only come from this update.
                made.reset();
                if (!host_.update(MonteCarloUpdate::MainComponent, component_, variables, made, error)) return false;
                if (made) component_ = std::move(made);
                // Also refreshes the technology and model, which would otherwise still belong to
                // the replaced component. It runs even if nothing was replaced, because an update
                // in place may change them too.
                if (!take_main(" after update", error)) return false;
            } else if (!host_.update(MonteCarloUpdate::Component, updated, variables, made, error)) {
                return false;
            }
        }
        for (const auto& [updated, variables] : setup_.models.entries) {
            const auto& current = updated == first_model_ ? model_ : updated;
            if (!host_.update(MonteCarloUpdate::Model, current, variables, made, error)) return false;
        }
        // Reference values are applied after all object updates and just before the start, so the
        // computation sees the complete set of values for this sample.
        if (!host_.sampled(i, error) || !for_reference_sets(apply) ||
            !host_.start(i, model_, component_, error))
            return false;
        active[i] = true;
        running++;
        // Zero or a negative setting means no limit on simultaneous runs.
        const std::size_t jobs = setup_.parallel_jobs > 0 ? std::size_t(setup_.parallel_jobs) : 0;
        // Go on to the next sample while the limit allows; after the last one, until all are done.
        while (!((i + 1 < rows || running == 0) && (jobs == 0 || running < jobs))) {
            if (!poll(active, running, error)) return false;
            // Skips the wait when the poll found everything finished; the loop condition then lets
            // the driver go on at once.
            if (running == 0) continue;
            if (!host_.wait(error)) return false;
        }
    }
    return true;
}

// Rebuilds saved object number `index` (advanced); an object the host cannot rebuild gets a warning.
bool Driver::reset_one(MonteCarloUpdate kind, std::size_t& index, const std::shared_ptr<BaseType>& object,
                       std::shared_ptr<Component>& made, ErrorHandler& error) {
    MonteCarloResetFailure failure;
    // The index advances even when the rebuild fails, which keeps later objects lined up with
    // their saved arguments. A false return is an error that stops the reset, whereas
    // `failure.failed` only leads to a warning.
    if (!host_.reset(kind, index++, object, made, failure, error)) return false;
    return !failure.failed || host_.warn(monte_carlo_reset_warning(kind, *object, failure), error);
}

// Rebuilds every saved object from its saved keyword arguments (failures warn).
bool Driver::reset(ErrorHandler& error) {
    // Runs on through all three loops without restarting, matching the order in which save stored
    // the arguments.
    std::size_t index = 0;
    std::shared_ptr<Component> made;
    for (const auto& technology : saved_technologies_) {
        // The main technology can be null here if the main component was replaced by one without a
        // technology; the saved object is then rebuilt instead.
        const auto& current = technology == first_technology_ && technology_ ? technology_ : technology;
        if (!reset_one(MonteCarloUpdate::Technology, index, current, made, error)) return false;
    }
    for (const auto& updated : saved_components_) {
        if (updated == first_component_) {
            made.reset();
            if (!reset_one(MonteCarloUpdate::MainComponent, index, component_, made, error)) return false;
            // A component made again by its function becomes the main one.
            if (made) {
                component_ = std::move(made);
                // Needed before the model loop below, which resets the current main model rather
                // than the one that belonged to the discarded component.
                if (!take_main(" after update", error)) return false;
            }
        } else if (!reset_one(MonteCarloUpdate::Component, index, updated, made, error)) {
            return false;
        }
    }
    for (const auto& updated : saved_models_) {
        // The main model is null if the last take_main found no active model, so the saved one is
        // used in that case.
        const auto& current = updated == first_model_ && model_ ? model_ : updated;
        if (!reset_one(MonteCarloUpdate::Model, index, current, made, error)) return false;
    }
    return true;
}

MonteCarloStatus Driver::run(ErrorHandler& error) {
    LatinHypercubeSampler sampler(setup_.seed);
    component_ = setup_.component;
    if (!component_ || !take_main("", error)) return MonteCarloStatus::Failed;
    // These stay fixed for the whole run. The setup and the saved lists refer to the original
    // objects, and comparing with these shows which entries stand for the main ones.
    first_component_ = component_;
    first_technology_ = technology_;
    first_model_ = model_;

    // Sampled columns: component, technology and model variables, then reference-update ones; not fixed.
    auto add_sampled = [&](const std::shared_ptr<RandomVariable>& variable) {
        if (variable->kind != RandomVariableKind::Fixed) sampled_.push_back(variable);
    };
    // Must happen before order_updates, which moves the component variables out of the setup. The
    // order of these loops fixes the column order, and with it which random numbers each variable
    // receives for a given seed.
    for (const auto& entry : setup_.components.entries)
        for (const auto& item : entry.second.items) add_sampled(item.second);
    for (const auto& entry : setup_.technologies.entries)
        for (const auto& item : entry.second.items) add_sampled(item.second);
    for (const auto& entry : setup_.models.entries)
        for (const auto& item : entry.second.items) add_sampled(item.second);
    for (const auto& variable : setup_.reference_variables) add_sampled(variable);

    // Nothing has been modified up to this point, so the early returns from here until run_samples
    // need no reset.
    if (!order_updates(error) || !save(error)) return MonteCarloStatus::Failed;
    if (sampled_.size() > MONTE_CARLO_MAX_VARIABLES) return MonteCarloStatus::TooManyVariables;
    std::vector<SampleColumn> columns;
    for (const auto& variable : sampled_) {
        // Kinds other than Normal and Discrete keep the column's default kind. Only discrete
        // columns need a size, the number of values the variable can take.
        SampleColumn column;
        if (variable->kind == RandomVariableKind::Normal) column.kind = SampleColumn::Kind::Normal;
        if (variable->kind == RandomVariableKind::Discrete) {
            column.kind = SampleColumn::Kind::Discrete;
            if (!variable->value_count(column.size, error)) return MonteCarloStatus::Failed;
        }
        columns.push_back(column);
    }
    SamplePlan plan;
    switch (make_sample_plan(columns, setup_.corner_samples, setup_.random_samples, setup_.corner_coverage, sampler,
                             plan)) {
        case SamplePlanStatus::CombinationsOverflow: return MonteCarloStatus::CombinationsOverflow;
        case SamplePlanStatus::TooLarge: return MonteCarloStatus::TooLarge;
        case SamplePlanStatus::Ok: break;
    }
    if (plan.negative_random_ignored &&
        !host_.warn("Argument 'random_samples' ignored: negative value is only meaningful when all variables are "
                    "discrete.",
                    error))
        return MonteCarloStatus::Failed;

    // The result is kept instead of returning at once, because the runs must be released and the
    // objects restored on failure as well.
    const bool ran = run_samples(plan, error);
    // Whatever happened, the updated objects get their keyword arguments back; the first error wins.
    host_.release_runs();
    // After a failed run the reset still runs, but its own error would hide the run's: it is dropped.
    ErrorHandler reset_error;
    const bool reset_done = reset(ran ? error : reset_error);
    if (!ran || !reset_done) return MonteCarloStatus::Failed;
    if (setup_.show_progress && plan.rows() > 0) host_.progress("All samples done!\n");
    return MonteCarloStatus::Ok;
}

}  // namespace

// Takes the setup by value because the driver empties its component entries while ordering the
// updates. The host is used by reference for the whole call.
MonteCarloStatus run_monte_carlo(MonteCarloSetup setup, MonteCarloHost& host, ErrorHandler& error) {
    Driver driver(setup, host);
    return driver.run(error);
}

std::string monte_carlo_refusal_text(MonteCarloStatus status) {
    switch (status) {
        case MonteCarloStatus::TooManyVariables:
            return "Number of random variables is above the maximum allowed: " +
                   std::to_string(MONTE_CARLO_MAX_VARIABLES) + ".";
        case MonteCarloStatus::CombinationsOverflow:
            return "Number of discrete variable combinations overflows the maximum integer size in this platform. "
                   "Please reduce the number of possible combinations.";
        case MonteCarloStatus::TooLarge: return "Too many samples requested.";
        case MonteCarloStatus::Ok:
        // These two have no text of their own: Ok is not a refusal, and Failed leaves its reason
        // in the error handler.
        case MonteCarloStatus::Failed: break;
    }
    return {};
}

}  // namespace lumo
