#pragma once

// Docstring texts that the model types (Model, LumpedModel) share.

// The two leading arguments of start, start_mna and s_matrix.
#define LUMORA_MODEL_START_ARGS                        \
    "    component (Component): Component to model.\n" \
    "    frequencies (Sequence[float]): Frequencies (Hz).\n"

// The method `NAME` that derived classes provide: it starts computing the `MATRIX` ("S matrix") of a
// component and returns a `TYPE` or a runner whose attribute `ATTRIBUTE` holds it.
#define LUMORA_REQUIRED_START_DOC(NAME, MATRIX, TYPE, ATTRIBUTE)                                                \
    NAME "(self, component, frequencies, **kwargs)\n--\n\nStart computing the " MATRIX " of a component.\n\n" \
    "Derived classes must implement this method.\n\nArgs:\n" LUMORA_MODEL_START_ARGS                          \
    "    **kwargs: Model-specific arguments.\n\nReturns:\n    " TYPE ", or a runner object with attributes "   \
    "'status' and '" ATTRIBUTE "'."
