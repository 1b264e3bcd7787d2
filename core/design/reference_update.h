#pragma once

// Reference.update: the chain of updates a reference applies to what it references. The technology
// first (and, when chained, every component below that holds it and was made by a parametric function,
// deepest first), then the referenced component, then its active model. The update arguments belong to
// the embedding language, which applies them through ReferenceUpdater; this chain decides what is
// updated and in which order.

#include <memory>

#include "base/error_handler.h"

namespace lumo {

class Component;
class Reference;
class Technology;

// Errors: each method reports its failure in the ErrorHandler (a script-backed implementation turns its
// language's exception into a script error there) and returns false; the chain then stops.
class ReferenceUpdater {
public:
    virtual ~ReferenceUpdater() = default;

    // Whether technology or component update arguments were given or stored with the reference.
    virtual bool has_technology_updates() const = 0;
    virtual bool has_component_updates() const = 0;
    // Whether the component was made by a parametric function, so that it can be made again.
    virtual bool made_by_function(const Component& component) const = 0;
    // Whether the component is still what its function made (`unchanged` false: it was changed since).
    virtual bool is_unchanged(const std::shared_ptr<Component>& component, bool& unchanged, ErrorHandler& error) = 0;
    // "Component '<name>' will not be updated because it has been modified after creation."
    virtual bool warn_modified(const Component& component, ErrorHandler& error) = 0;
    // Updates the technology (which may be empty) with the technology arguments.
    virtual bool update_technology(const std::shared_ptr<Technology>& technology, ErrorHandler& error) = 0;
    // Makes a component below the reference again with its own arguments (after a technology update).
    virtual bool rebuild_dependent(const std::shared_ptr<Component>& component, ErrorHandler& error) = 0;
    // Makes the referenced component again with the component arguments.
    virtual bool rebuild_referenced(const std::shared_ptr<Component>& component, ErrorHandler& error) = 0;
    // Updates the component's active model of the classification with the model arguments that apply to
    // it (nothing when none do).
    virtual bool update_model(const std::shared_ptr<Component>& component, bool electrical, ErrorHandler& error) = 0;
};

struct ReferenceUpdateOptions {
    bool chain_technology_updates = true;
    bool electrical = false;
};

// Runs the chain for the reference's component (nothing for a reference without one). False after the
// first failure.
bool update_reference(const Reference& reference, const ReferenceUpdateOptions& options, ReferenceUpdater& updater,
                      ErrorHandler& error);

}  // namespace lumo
