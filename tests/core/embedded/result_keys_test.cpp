#include <gtest/gtest.h>

#include "bindings/base/result_keys.h"
#include "python_helpers.h"

namespace {

// Calls that make (or reuse) the interned keys of a dict result. A pointer into the module's key slots kept
// across any of them, as basic_technology keeps one across the Python code it runs, must stay valid.
struct KeyedCall {
    const char* name;
    const char* expression;
};

class ResultKeySlots : public testing::TestWithParam<KeyedCall> {};

TEST_P(ResultKeySlots, NeverMoveAfterModuleStart) {
    const std::vector<PyObject*>& slots = module_state().result_keys;
    EXPECT_EQ(slots.size(), reserve_result_keys(0));
    PyObject* const* before = slots.data();
    const std::size_t size = slots.size();
    for (int repeat = 0; repeat < 2; repeat++) {
        PyRef result(eval(GetParam().expression));
        ASSERT_TRUE(result);
        EXPECT_EQ(slots.data(), before);
        EXPECT_EQ(slots.size(), size);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, ResultKeySlots,
    testing::Values(KeyedCall{"CensusPlan", "lumora._match_census_plan([10, 10], [4, 4], 10, 5, 1, 0.001)"},
                    KeyedCall{"RideBus",
                              "lumora._match_ride_bus([((s, 0.0), (s + 5, 100.0)) for s in (0, 10, 20)], 0, 5, 10, 5)"},
                    KeyedCall{"BasicTechnology", "lumora.basic_technology()"}),
    [](const testing::TestParamInfo<KeyedCall>& call) { return std::string(call.param.name); });

}  // namespace
