#pragma once

// The section makers of the grid router: Python callables called with keyword arguments for each section
// the router, the batch router or the route builder asks for (routing/section_factories.h).

#include <memory>

#include "bindings/base/frame.h"
#include "routing/builder/section_factories.h"

namespace lumo::py {

// A maker calling `callable` with a copy of `kwargs` (a dict, never changed) plus "length" or "endpoint"
// (user units), "offset" when the request has one and "port_spec". The callable and the dict are borrowed:
// they must outlive the maker (the routing call's arguments do). A raising callable, or a result that is
// not a Component (TypeError "Route section factory must return a Component instance."), gives an empty
// pointer with the Python exception pending.
std::shared_ptr<RouteSectionMaker> python_section_maker(PyObject* callable, PyObject* kwargs);

}  // namespace lumo::py
