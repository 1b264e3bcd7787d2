// One test over every registered class: stream and JSON records give back equal objects, and every
// truncation of a record is reported as an error.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/properties.h"
#include "geometry/circle.h"
#include "geometry/label.h"
#include "geometry/polygon.h"
#include "geometry/rectangle.h"
#include "lmx_test_util.h"
#include "registry_samples.h"
#include "storage/records.h"

namespace lumo {
namespace {

template <class List>
struct GTestTypes;
template <class... Entries>
struct GTestTypes<TypeList<Entries...>> {
    using type = ::testing::Types<typename Entries::Class...>;
};

template <class T>
class RegisteredTypeTest : public ::testing::Test {};
TYPED_TEST_SUITE(RegisteredTypeTest, typename GTestTypes<RegisteredTypes>::type);

template <class T>
void expect_same(const T& back, const T& source) {
    EXPECT_TRUE(back == source) << back.str(true) << " != " << source.str(true);
    ASSERT_EQ(bool(back.properties), bool(source.properties));
    if (source.properties) EXPECT_EQ(*back.properties, *source.properties);
}

TYPED_TEST(RegisteredTypeTest, LmxRecordsRoundTrip) {
    const auto samples = registry_samples<TypeParam>();
    ASSERT_FALSE(samples.empty());
    ErrorHandler error;
    std::vector<uint64_t> offsets;
    const std::string data = write_stream(samples, offsets, error);
    ASSERT_TRUE(error.ok()) << error.message;
    auto reader = open_stream(data, error);
    ASSERT_TRUE(error.ok()) << error.message;
    for (std::size_t i = 0; i < samples.size(); i++) {
        const auto back = reader->template read_object<TypeParam>(offsets[i], true, "object", error);
        ASSERT_TRUE(back) << error.message;
        expect_same(*back, *samples[i]);
    }
}

TYPED_TEST(RegisteredTypeTest, JsonRecordsRoundTrip) {
    const RecordFunctions* functions = find_record_functions(registered_type_id<TypeParam>);
    ASSERT_EQ(functions, &record_functions<TypeParam>());
    for (const auto& sample : registry_samples<TypeParam>()) {
        ErrorHandler error;
        const nlohmann::json json = nlohmann::json::parse(functions->to_json(sample).dump());
        const auto back = std::static_pointer_cast<TypeParam>(functions->from_json(json, error));
        ASSERT_TRUE(back) << error.message;
        expect_same(*back, *sample);
    }
}

TYPED_TEST(RegisteredTypeTest, EveryTruncatedRecordIsAnError) {
    const RecordFunctions& functions = record_functions<TypeParam>();
    for (auto sample : registry_samples<TypeParam>()) {
        sample->properties.reset();
        ErrorHandler error;
        const std::string record = record_bytes(sample, error);
        ASSERT_TRUE(error.ok()) << error.message;
        EXPECT_TRUE(read_record_bytes(record, functions.read_lmx, error)) << error.message;
        for (std::size_t length = 0; length < record.size(); length++) {
            ErrorHandler truncated;
            EXPECT_FALSE(read_record_bytes(record.substr(0, length), functions.read_lmx, truncated)) << length;
            EXPECT_EQ(truncated.level, 2) << length;
        }
    }
}

}  // namespace
}  // namespace lumo
