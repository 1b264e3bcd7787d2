#pragma once

// Results dumps as Python objects for the package's result classes.

#include <memory>

#include "bindings/base/frame.h"
#include "verification/calibre_results.h"
#include "verification/request.h"

namespace lumo::py {

// Converts the dump into dicts, lists, str, int, float, bool and None, keeping the order of keys. The dump
// is consumed: each nested value is released once converted, so the two forms do not both stay whole in
// memory. Equal short strings share one str object. A new reference, or null with an exception set.
PyObject* dump_to_python(DumpJson&& dump);

// Markers of a results database made straight into the dicts of the dump's "markers" list, without a JSON
// form in between. The cyclic garbage collector pauses while it exists (the dicts hold no cycles).
class PythonMarkerList : public MarkerSink {
public:
    PythonMarkerList();
    ~PythonMarkerList() override;
    PythonMarkerList(const PythonMarkerList&) = delete;
    PythonMarkerList& operator=(const PythonMarkerList&) = delete;

    bool add(const ResultsMarker& marker, ErrorHandler& error) override;
    // The list of markers (a new reference), or null with an exception set.
    PyObject* take();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace lumo::py
