// One test over every registered class: stream and JSON records give back equal objects, and every
// truncation of a record is reported as an error.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/properties.h"
#include "lmx_test_util.h"
#include "registry_samples.h"
#include "storage/records.h"

namespace lumo {
namespace {

struct RegisteredCase {
    std::string name;
    RegistrySamples (*samples)();
    const RecordFunctions* functions;
};

std::vector<RegisteredCase> registered_cases() {
    std::vector<RegisteredCase> cases;
    for_each_registered([&]<class E>() {
        cases.push_back({type_name(E::id), &registry_samples<typename E::Class>, find_record_functions(E::id)});
    });
    return cases;
}

class RegisteredTypeTest : public ::testing::TestWithParam<RegisteredCase> {};

INSTANTIATE_TEST_SUITE_P(Registry, RegisteredTypeTest, ::testing::ValuesIn(registered_cases()),
                         [](const auto& info) { return info.param.name; });

void expect_same(const RegistrySamples& samples, const BaseType& back, const BaseType& source) {
    EXPECT_TRUE(samples.equal(back, source)) << back.str(true) << " != " << source.str(true);
    ASSERT_EQ(bool(back.properties), bool(source.properties));
    if (source.properties) EXPECT_EQ(*back.properties, *source.properties);
}

TEST_P(RegisteredTypeTest, LmxRecordsRoundTrip) {
    const RecordFunctions& functions = *GetParam().functions;
    const RegistrySamples samples = GetParam().samples();
    ASSERT_FALSE(samples.objects.empty());
    ErrorHandler error;
    std::vector<uint64_t> offsets;
    auto bytes = std::make_shared<std::stringstream>();
    {
        LmxStream writer(bytes, LmxStream::Write, error);
        for (const auto& object : samples.objects) offsets.push_back(functions.write_object(writer, object, true, error));
        writer.close(error);
    }
    ASSERT_TRUE(error.ok()) << error.message;
    auto reader = testing::open_bytes(bytes->str(), error);
    ASSERT_TRUE(error.ok()) << error.message;
    for (std::size_t i = 0; i < samples.objects.size(); i++) {
        const auto back = functions.read_object(*reader, offsets[i], error);
        ASSERT_TRUE(back) << error.message;
        expect_same(samples, *back, *samples.objects[i]);
    }
}

TEST_P(RegisteredTypeTest, JsonRecordsRoundTrip) {
    GeometryContext context;
    const RecordFunctions& functions = *GetParam().functions;
    const RegistrySamples samples = GetParam().samples();
    for (const auto& sample : samples.objects) {
        ErrorHandler error;
        const nlohmann::json json = nlohmann::json::parse(functions.to_json(sample, error).dump());
        const auto back = functions.from_json(json, context, error);
        ASSERT_TRUE(back) << error.message;
        expect_same(samples, *back, *sample);
    }
}

// The offset where the trailer of a closed stream begins, from its header.
uint64_t trailer_offset(const std::string& data) {
    uint64_t value = 0;
    for (unsigned i = 0; i < 8; i++) value |= uint64_t(uint8_t(data[18 + i])) << (8 * i);
    return value;
}

// Records may refer to records written before them (media, masks): each sample is written last into a whole
// stream, and the stream's input is cut inside the sample's record.
TEST_P(RegisteredTypeTest, EveryTruncatedRecordIsAnError) {
    const RecordFunctions& functions = *GetParam().functions;
    for (const auto& sample : GetParam().samples().objects) {
        sample->properties.reset();
        ErrorHandler error;
        auto bytes = std::make_shared<std::stringstream>();
        uint64_t offset = 0;
        {
            LmxStream writer(bytes, LmxStream::Write, error);
            offset = functions.write_object(writer, sample, true, error);
            writer.close(error);
        }
        ASSERT_TRUE(error.ok()) << error.message;
        const std::string data = bytes->str();
        const uint64_t end = trailer_offset(data);
        ASSERT_LT(offset, end);
        auto whole = testing::open_bytes(data, error);
        EXPECT_TRUE(functions.read_object(*whole, offset, error)) << error.message;
        for (uint64_t length = 0; length < end - offset; length++) {
            ErrorHandler truncated;
            auto reader = testing::open_bytes(data, truncated);
            const std::string input_bytes = data.substr(0, offset + length);
            lumo::ByteCursor input(input_bytes);
            reader->input = &input;
            EXPECT_FALSE(functions.read_object(*reader, offset, truncated)) << length;
            EXPECT_EQ(truncated.level, 2) << length;
            reader->input = nullptr;
        }
    }
}

}  // namespace
}  // namespace lumo
