// Fuzz driver for the records of every registered type, seeded with the registry samples of the tests
// (tests/core/registry_samples.h): record bodies read with the type's reader, whole streams holding the
// samples, and JSON records read through the registry (with structural JSON mutations). A new type joins
// with its registry line and samples. The first byte of an input picks the type and the form.
//
// fuzz-test-iterations: 50000
//
// Readers of outside data never throw: a failure is reported through the error collector. An object
// that is read back is used: written again, printed, and for planar structures measured.

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../core/lmx_test_util.h"
#include "../core/registry_samples.h"
#include "../core/text_medium.h"
#include "base/geometry_context.h"
#include "base/script_hooks.h"
#include "fuzz_driver.h"
#include "geometry/polygon.h"
#include "geometry/structure.h"
#include "storage/lmx_stream.h"
#include "storage/records.h"
#include "storage/store.h"

namespace {

using namespace lumo;

enum Form : uint8_t { BodyForm = 0, StreamForm = 1, JsonForm = 2, FormCount = 3 };
const char* const FORM_NAMES[FormCount] = {"record", "stream", "json"};

struct Registered {
    std::string name;
    ObjectTypeId id;
    RegistrySamples (*samples)();
    const RecordFunctions* functions;
};

const std::vector<Registered>& registered() {
    static const std::vector<Registered> types = [] {
        std::vector<Registered> result;
        for_each_registered([&]<class E>() {
            // Kinds registered without records have nothing to read.
            if (const RecordFunctions* functions = find_record_functions(E::id))
                result.push_back({type_name(E::id), E::id, &registry_samples<typename E::Class>, functions});
        });
        return result;
    }();
    return types;
}

// The JSON record of an object: standing alone, or for types whose records name other stored objects,
// through a store. Null when the type has no JSON form.
nlohmann::json json_of(const Registered& type, const std::shared_ptr<BaseType>& object, ErrorHandler& error) {
    if (type.functions->to_json) return type.functions->to_json(object, error);
    if (!type.functions->to_store_json) return nullptr;
    Store store;
    return type.functions->to_store_json(store, object, error);
}

// Reads a JSON record; a type that needs a store reads from one holding the objects its samples name (so
// that the names in the seeds resolve).
std::shared_ptr<BaseType> from_json(const Registered& type, const nlohmann::json& json, ErrorHandler& error) {
    if (type.functions->from_json) return type.functions->from_json(json, GeometryContext{}, error);
    Store store;
    ErrorHandler ignored;
    for (const auto& sample : type.samples().objects) (void)type.functions->to_store_json(store, sample, ignored);
    return type.functions->from_store_json(store, json, GeometryContext{}, error);
}

// Uses an object that a reader returned.
void use(const Registered& type, const std::shared_ptr<BaseType>& object) {
    if (!object) return;
    ErrorHandler error;
    (void)object->str(true);
    (void)object->str(false);
    std::string buffer;
    LmxStream writer(std::shared_ptr<std::iostream>(), LmxStream::Write, error);
    type.functions->write_lmx(writer, buffer, object, error);
    try {
        (void)json_of(type, object, error).dump();
    } catch (const nlohmann::json::exception&) {
        // Values without a JSON form (NaN and infinities) cannot be written; the writer says so.
    }
    if (is_structure_type(object->type_id)) {
        const GeometryContext context;
        auto& structure = static_cast<Structure&>(*object);
        ErrorHandler measure;
        (void)structure.bounds(context, measure);
        (void)structure.area(context, measure);
        (void)structure.to_polygon(context, measure);
    }
}

void run(const std::string& input) {
    if (input.empty()) return;
    const auto& types = registered();
    const uint8_t selector = uint8_t(input[0]);
    const Registered& type = types[(selector / FormCount) % types.size()];
    const Form form = Form(selector % FormCount);
    lumo::fuzz::count_surface(type.name + " " + FORM_NAMES[form]);
    const std::string body = input.substr(1);
    ErrorHandler error;
    switch (form) {
        case BodyForm: {
            testing::RawReader reader(body);
            use(type, type.functions->read_lmx(reader.stream(), error));
            break;
        }
        case StreamForm: {
            LmxStream stream(std::make_shared<MemorySource>(body), error);
            if (!error.ok()) return;
            std::vector<uint64_t> offsets;
            for (const auto& [offset, slot] : stream.objects) offsets.push_back(offset);
            for (const uint64_t offset : offsets) {
                ErrorHandler read_error;
                use(type, type.functions->read_object(stream, offset, nullptr, read_error));
            }
            break;
        }
        default: {
            const nlohmann::json json = nlohmann::json::parse(body, nullptr, false);
            if (json.is_discarded() || !type.functions->from_store_json) return;
            std::shared_ptr<BaseType> object;
            try {
                object = from_json(type, json, error);
            } catch (const std::exception& failure) {
                std::fprintf(stderr, "%s JSON reader threw: %s\n", type.name.c_str(), failure.what());
                lumo::fuzz::check(false, "JSON record readers report instead of throwing");
            }
            lumo::fuzz::check(object || !error.ok(), "a JSON reader that returns nothing reports an error");
            use(type, object);
            break;
        }
    }
}

std::vector<std::string> seeds() {
    // Records that hold media (solids, for example) read them through the installed hooks.
    ScriptHooks hooks = script_hooks();
    hooks.medium = std::make_shared<testing::TextMedium>();
    install_script_hooks(std::move(hooks));
    std::vector<std::string> result;
    const auto& types = registered();
    for (std::size_t index = 0; index < types.size(); index++) {
        const Registered& type = types[index];
        const RegistrySamples samples = type.samples();
        auto selector = [&](Form form) { return std::string(1, char(index * FormCount + form)); };
        ErrorHandler error;
        auto bytes = std::make_shared<std::stringstream>();
        {
            LmxStream stream(bytes, LmxStream::Write, error);
            for (const auto& object : samples.objects) type.functions->write_object(stream, object, true, error);
            stream.close(error);
        }
        result.push_back(selector(StreamForm) + bytes->str());
        for (const auto& object : samples.objects) {
            std::string record;
            LmxStream writer(std::shared_ptr<std::iostream>(), LmxStream::Write, error);
            type.functions->write_lmx(writer, record, object, error);
            result.push_back(selector(BodyForm) + record);
            try {
                const nlohmann::json json = json_of(type, object, error);
                if (!json.is_null()) result.push_back(selector(JsonForm) + json.dump());
            } catch (const nlohmann::json::exception&) {
            }
        }
    }
    return result;
}

// JSON inputs get structural mutations; the selector byte stays.
std::string mutate_record(const std::string& input, std::mt19937_64& random) {
    if (input.empty() || uint8_t(input[0]) % FormCount != JsonForm) return lumo::fuzz::mutate(input, random);
    return input.substr(0, 1) + lumo::fuzz::mutate_json(input.substr(1), random);
}

}  // namespace

LUMORA_FUZZ_DRIVER("records_fuzz", seeds, run, mutate_record)
