// Runs the binding tests inside an embedded interpreter that holds this binary's copy of the module.

#include <gtest/gtest.h>

#include "interpreter.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The package of this tree, and the sister-package stand-in of this tree before an installed one; the
    // site-packages come from PYTHONPATH.
    if (!lumo::py::start_embedded_interpreter({LUMORA_PYTHON_DIR, LUMORA_STANDIN_DIR})) return 2;
    return RUN_ALL_TESTS();
}
