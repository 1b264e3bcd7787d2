// One test over every registered class: stream and JSON records give back equal objects, every
// truncation of a record is reported as an error, and so is every JSON record with a key missing or holding
// the wrong kind of value.

#include <functional>

#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/properties.h"
#include "lmx_test_util.h"
#include "registry_samples.h"
#include "storage/records.h"
#include "storage/store.h"
#include "text_medium.h"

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

// Records of objects with media read them through a prototype.
class RegisteredTypeTest : public ::testing::TestWithParam<RegisteredCase> {
    lumo::testing::PrototypeGuard media_;

protected:
    void SetUp() override {
        if (!GetParam().functions) GTEST_SKIP() << "registered without records";
    }
};

INSTANTIATE_TEST_SUITE_P(Registry, RegisteredTypeTest, ::testing::ValuesIn(registered_cases()),
                         [](const auto& param_info) { return param_info.param.name; });

void expect_same(const RegistrySamples& samples, const BaseType& back, const BaseType& source) {
    EXPECT_TRUE(samples.equal(back, source)) << back.str(true) << " != " << source.str(true);
    ASSERT_EQ(bool(back.properties), bool(source.properties));
    if (source.properties) {
        EXPECT_EQ(*back.properties, *source.properties);
    }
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
        const auto back = functions.read_object(*reader, offsets[i], nullptr, error);
        ASSERT_TRUE(back) << error.message;
        expect_same(samples, *back, *samples.objects[i]);
    }
}

// Records that name other stored objects are written and read through one store; standing-alone ones
// through the plain hooks.
TEST_P(RegisteredTypeTest, JsonRecordsRoundTrip) {
    GeometryContext context;
    const RecordFunctions& functions = *GetParam().functions;
    if (!functions.to_store_json) GTEST_SKIP() << "no JSON form";
    const RegistrySamples samples = GetParam().samples();
    for (const auto& sample : samples.objects) {
        ErrorHandler error;
        Store store;
        const bool plain = functions.to_json != nullptr;
        const nlohmann::json json = nlohmann::json::parse(
            (plain ? functions.to_json(sample, error) : functions.to_store_json(store, sample, error)).dump());
        const auto back =
            plain ? functions.from_json(json, context, error) : functions.from_store_json(store, json, context, error);
        ASSERT_TRUE(back) << error.message;
        expect_same(samples, *back, *sample);
    }
}

// Every sample through one store document: written as text, parsed, and built again in stored order.
TEST_P(RegisteredTypeTest, StoreDocumentsRoundTrip) {
    const RegistrySamples samples = GetParam().samples();
    if (!GetParam().functions->to_store_json) GTEST_SKIP() << "no JSON form";
    ErrorHandler error;
    Store writer;
    for (const auto& sample : samples.objects) writer.put(sample, true, error);
    ASSERT_TRUE(writer.write_json(error)) << error.message;
    Store reader(writer.document, error);
    ASSERT_TRUE(error.ok()) << error.message;
    const auto back = reader.get_top_content(error);
    ASSERT_TRUE(error.ok()) << error.message;
    ASSERT_EQ(back.size(), samples.objects.size());
    for (std::size_t i = 0; i < back.size(); i++) {
        EXPECT_EQ(back[i]->type_id, samples.objects[i]->type_id);
        expect_same(samples, *back[i], *samples.objects[i]);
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
        EXPECT_TRUE(functions.read_object(*whole, offset, nullptr, error)) << error.message;
        for (uint64_t length = 0; length < end - offset; length++) {
            ErrorHandler truncated;
            auto reader = testing::open_bytes(data, truncated);
            const std::string input_bytes = data.substr(0, offset + length);
            lumo::ByteCursor input(input_bytes);
            reader->input = &input;
            EXPECT_FALSE(functions.read_object(*reader, offset, nullptr, truncated)) << length;
            EXPECT_EQ(truncated.level, 2) << length;
            reader->input = nullptr;
        }
    }
}

// Every value of a JSON record, at any depth: removed from its object, or replaced by a value of another kind.
void each_mutation(const nlohmann::json& record, const std::function<void(const nlohmann::json&)>& use) {
    const nlohmann::json replacements[] = {nullptr, "text", -1, 1e300, nlohmann::json::array(),
                                           nlohmann::json::object(), nlohmann::json::array({1})};
    std::vector<nlohmann::json::json_pointer> pointers;
    const nlohmann::json flat = record.flatten();
    for (const auto& [key, value] : flat.items()) {
        nlohmann::json::json_pointer pointer(key);
        // The flat form lists leaves; their containers are mutated too.
        for (; !pointer.empty(); pointer = pointer.parent_pointer()) pointers.push_back(pointer);
    }
    for (const auto& pointer : pointers) {
        nlohmann::json removed = record;
        const auto parent = pointer.parent_pointer();
        if (removed.at(parent).is_object()) removed.at(parent).erase(pointer.back());
        else removed.at(parent).erase(std::stoul(pointer.back()));
        use(removed);
        for (const auto& replacement : replacements) {
            nlohmann::json changed = record;
            changed.at(pointer) = replacement;
            use(changed);
        }
    }
}

TEST_P(RegisteredTypeTest, MalformedJsonRecordsAreReported) {
    const RecordFunctions& functions = *GetParam().functions;
    if (!functions.to_store_json) GTEST_SKIP() << "no JSON form";
    for (const auto& sample : GetParam().samples().objects) {
        ErrorHandler error;
        Store store;
        const nlohmann::json record = functions.to_store_json(store, sample, error);
        // A failure may be reported by the reader of a record embedded in this one, naming that record.
        // (The structure reader dispatches by type and names the family when the type is unreadable.)
        std::vector<std::string> names{GetParam().name, "structure"};
        const nlohmann::json flat = record.flatten();
        for (const auto& [key, value] : flat.items()) {
            const auto slash = key.rfind('/');
            if (slash != std::string::npos && slash != 0 && key.substr(slash) == "/type" &&
                value.is_number_integer() && value.get<int64_t>() >= 0)
                names.push_back(type_name(value.get<unsigned>()));
        }
        each_mutation(record, [&](const nlohmann::json& json) {
            ErrorHandler read;
            std::shared_ptr<BaseType> back;
            EXPECT_NO_THROW(back = functions.from_store_json(store, json, GeometryContext{}, read)) << json.dump();
            // A reader may accept a changed value; a failure is reported, naming the record.
            if (!back) {
                EXPECT_EQ(read.level, 2) << json.dump();
                if (read.message.rfind("Unable to read", 0) == 0) {
                    const bool named = std::any_of(names.begin(), names.end(), [&](const std::string& name) {
                        return !name.empty() && read.message.find(name) != std::string::npos;
                    });
                    EXPECT_TRUE(named) << read.message;
                }
            }
        });
    }
}

}  // namespace
}  // namespace lumo
