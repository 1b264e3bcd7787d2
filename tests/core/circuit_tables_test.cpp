// The checked tables of a circuit kernel: every rule refuses its first bad row with a value error and the
// message naming it; good rows land in the kernel's tables.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "timedomain/circuit_tables.h"

using namespace lumo;

namespace {

// Two instances of two ports each, two keys.
void two_instances(CircuitKernel& kernel) {
    // Valid keys are 0 and 1, and so are the valid ports of either instance. Index 2 in the cases
    // below is therefore the first value past the end, and -1 the first before the start.
    kernel.num_keys = 2;
    kernel.instances.resize(2);
    for (CircuitInstance& instance : kernel.instances) instance.size = 2;
}

TEST(CircuitTables, RowsOutOfRangeAreRefusedByName) {
    struct Case {
        const char* name;
        // Takes the kernel to fill and the handler to report to, and answers whether the rows were
        // taken. The lambdas capture nothing, so a case carries its whole input in its own row.
        std::function<bool(CircuitKernel&, ErrorHandler&)> add;
        const char* message;  // empty: accepted
    };
    // Where two values are bad at once, as in the monitor row with key -1 and port (5, 5), the
    // expected message shows which is checked first: the key. In the negative delay case the bad
    // row follows a good one, so a rule that looked at the first row alone would not pass.
    const Case cases[] = {
        {"path", [](CircuitKernel& k, ErrorHandler& e) { return add_instance_path(k.instances[1], 1, 1, 0, 3, e); }, ""},
        {"path to a missing output",
         [](CircuitKernel& k, ErrorHandler& e) { return add_instance_path(k.instances[1], 1, 0, 2, 0, e); },
         "Invalid path (0, 2, 0) for instance 1."},
        {"path with a negative delay",
         [](CircuitKernel& k, ErrorHandler& e) { return add_instance_path(k.instances[0], 0, 0, 1, -1, e); },
         "Invalid path (0, 1, -1) for instance 0."},
        {"delays", [](CircuitKernel& k, ErrorHandler& e) { return add_kernel_delays(k, {{1, 1, 2, 3}}, e); }, ""},
        {"negative delay",
         [](CircuitKernel& k, ErrorHandler& e) { return add_kernel_delays(k, {{0, 0, 1, 1}, {0, 1, 0, -1}}, e); },
         "Delays cannot be negative."},
        {"delay of a missing port",
         [](CircuitKernel& k, ErrorHandler& e) { return add_kernel_delays(k, {{2, 0, -1, 0}}, e); },
         "Instance port (2, 0) out of range."},
        {"mode factor of a negative port",
         [](CircuitKernel& k, ErrorHandler& e) { return add_kernel_mode_factors(k, {{0, -1, 1.0}}, e); },
         "Instance port (0, -1) out of range."},
        {"connection to a missing port",
         [](CircuitKernel& k, ErrorHandler& e) { return add_kernel_connections(k, {{0, 1, 1, 2}}, e); },
         "Instance port (1, 2) out of range."},
        {"external key at the limit",
         [](CircuitKernel& k, ErrorHandler& e) { return add_kernel_externals(k, {{2, 0, 0}}, e); },
         "External index 2 out of range."},
        {"monitor key before its port",
         [](CircuitKernel& k, ErrorHandler& e) { return add_kernel_monitors(k, {{-1, 5, 5, true}}, e); },
         "External index -1 out of range."},
        {"monitor of a missing port",
         [](CircuitKernel& k, ErrorHandler& e) { return add_kernel_monitors(k, {{1, 1, 2, false}}, e); },
         "Instance port (1, 2) out of range."},
    };
    for (const Case& c : cases) {
        // A fresh kernel and handler per case keep a row taken by one rule, or a message left by
        // another, from reaching the next case.
        CircuitKernel kernel;
        two_instances(kernel);
        ErrorHandler error;
        // An empty message marks an accepted row, so its first character alone gives the expected
        // result. The full comparison below then also proves that an accepted row reports nothing.
        EXPECT_EQ(c.add(kernel, error), c.message[0] == 0) << c.name;
        EXPECT_EQ(error.message, c.message) << c.name;
        if (c.message[0]) {
            EXPECT_EQ(error.kind, ErrorKind::value) << c.name;
        }
    }
}

TEST(CircuitTables, GoodRowsFillTheTables) {
    CircuitKernel kernel;
    two_instances(kernel);
    ErrorHandler error;
    // Delays go to port 0 of instance 1 alone, 2 in and 3 out, which leaves one instance and one
    // port untouched for the checks below.
    ASSERT_TRUE(add_kernel_delays(kernel, {{1, 0, 2, 3}}, error));
    ASSERT_TRUE(add_kernel_mode_factors(kernel, {{1, 1, {0.0, 2.0}}}, error));
    ASSERT_TRUE(add_kernel_connections(kernel, {{0, 1, 1, 0}}, error));
    ASSERT_TRUE(add_kernel_externals(kernel, {{1, 0, 0}}, error));
    ASSERT_TRUE(add_kernel_monitors(kernel, {{0, 1, 1, true}}, error));
    EXPECT_TRUE(error.ok());
    const CircuitInstance& second = kernel.instances[1];
    EXPECT_FALSE(kernel.instances[0].has_lines);
    ASSERT_TRUE(second.has_lines);
    EXPECT_EQ(second.input_delay(0), 2);
    EXPECT_EQ(second.output_delay(0), 3);
    // Port 1 had no row although its instance has lines now, so its delay must read as zero.
    EXPECT_EQ(second.input_delay(1), 0);
    ASSERT_EQ(second.mode_factors.size(), 1u);
    EXPECT_EQ(second.mode_factors[0].port, 1u);
    EXPECT_EQ(second.mode_factors[0].factor, KernelComplex(0.0, 2.0));
    // A connection is kept with the instance it leaves: row (0, 1, 1, 0) lands in instance 0 as
    // output 1 leading to port 0 of instance 1. The size is asserted first because indexing an
    // empty table would be undefined.
    ASSERT_EQ(kernel.instances[0].connections.size(), 1u);
    const Connection& connection = kernel.instances[0].connections[0];
    EXPECT_EQ(connection.output, 1u);
    EXPECT_EQ(connection.instance, 1u);
    EXPECT_EQ(connection.port, 0u);
    ASSERT_EQ(kernel.externals.size(), 1u);
    EXPECT_EQ(kernel.externals[0].key, 1u);
    ASSERT_EQ(kernel.monitors.size(), 1u);
    EXPECT_TRUE(kernel.monitors[0].outgoing);
    EXPECT_EQ(kernel.monitors[0].port, 1u);
}

}  // namespace
