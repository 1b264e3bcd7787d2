// Records of models, time steppers, random variables and parametric data with C++ classes standing in for the
// Python-backed ones: the common record parts, lumped port maps, the ground terminal name and the set-up of
// time steppers.

#include <cmath>
#include <limits>
#include <optional>
#include <tuple>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/deep_copy.h"
#include "base/parametric_data.h"
#include "base/properties.h"
#include "circuit/lumped_model.h"
#include "circuit/random_variable.h"
#include "design/time_stepper.h"
#include "hooks_guard.h"
#include "lmx_test_util.h"
#include "registry_samples.h"
#include "storage/class_records.h"
#include "storage/lmx_stream.h"
#include "storage/parametric_records.h"

using namespace lumo;
using nlohmann::json;

namespace {

// The label is all the class data this stepper has: `setup` extends it, the records carry it and
// `equals` compares it. The two reading functions are const and build a new object, so one
// instance can act as the prototype that creates the others.
class SampleStepper : public TimeStepper {
public:
    std::string label;

    explicit SampleStepper(std::string text = "") : label(std::move(text)) {}

    // The new stepper is recorded under the original in the map, which ties the two together for
    // the rest of the same deep copy. Only the label is carried over; properties set on the
    // original are not copied here.
    std::shared_ptr<TimeStepper> copy(bool, DeepCopyMap& map) const override {
        auto result = std::make_shared<SampleStepper>(label);
        map.record(this, result);
        return result;
    }
    bool setup(const std::shared_ptr<Component>&, double time_step, double, bool, ScriptObject*, ErrorHandler&) override {
        label += "@" + std::to_string(time_step);
        return true;
    }
    // A stepper of another class compares unequal, since the cast gives null. Properties are left
    // out of the comparison, so equality here says nothing about whether they survived a round
    // trip.
    bool equals(const TimeStepper& other, ErrorHandler&) const override {
        const auto* sample = dynamic_cast<const SampleStepper*>(&other);
        return sample && sample->label == label;
    }
    bool write_class_data(std::string& buffer, LmxStream&, ErrorHandler& error) const override {
        write_string(buffer, label);
        return error.ok();
    }
    // The text is read first and the stream state checked afterwards, so a truncated stream gives
    // null instead of a stepper with a partial label.
    std::shared_ptr<TimeStepper> read_class_data(LmxStream& stream, ErrorHandler&) const override {
        auto result = std::make_shared<SampleStepper>(stream.read_string());
        return stream.input_ok() ? result : nullptr;
    }
    bool class_data_to_json(json& out, Store*, ErrorHandler&) const override {
        out["label"] = label;
        return true;
    }
    // `at` and `get` throw a json exception when the label is absent or not a string; this reader
    // does not turn that into an error on the handler.
    std::shared_ptr<TimeStepper> class_data_from_json(const json& in, Store*, ErrorHandler&) const override {
        return std::make_shared<SampleStepper>(in.at("label").get<std::string>());
    }
};

// Two null steppers count as the same, and a null one never equals a set one. The null test on `b`
// comes before it is dereferenced.
bool same_stepper(const std::shared_ptr<TimeStepper>& a, const std::shared_ptr<TimeStepper>& b) {
    ErrorHandler error;
    return a ? b && a->equals(*b, error) : !b;
}

// The class part of the sample models: a lumped flag and a label. A label starting with "assigns" makes
// the class give the model a time stepper and a port "class" while it is rebuilt.
template <class Base>
class SampleModelOf : public Base {
public:
    // Identifies a sample and, through its prefix, also steers `make_sample`, so a label chosen
    // for a test can change how the model is rebuilt.
    std::string label;

    // Sample models do not support copying: the result is null and no error is reported.
    std::shared_ptr<Model> copy(bool, DeepCopyMap&) const override { return nullptr; }
    bool equals(const Model& other, ErrorHandler&) const override;
    // The lumped flag is written again inside the class part because the reader runs on a
    // prototype that is always a plain `SampleModel`. Without the flag it could not tell which of
    // the two classes to build. The order, flag then label, must match `read_class_data`.
    bool write_class_data(std::string& buffer, LmxStream&, ErrorHandler& error) const override {
        write_byte(buffer, this->has_port_map() ? 1 : 0);
        write_string(buffer, label);
        return error.ok();
    }
    // Defined further down, after `make_sample`, because building the result needs both aliases,
    // `SampleModel` and `SampleLumped`, whichever base this instantiation has.
    std::shared_ptr<Model> read_class_data(LmxStream& stream, ErrorHandler&) const override;
    bool class_data_to_json(json& out, Store*, ErrorHandler&) const override {
        out["lumped"] = this->has_port_map();
        out["label"] = label;
        return true;
    }
    std::shared_ptr<Model> class_data_from_json(const json& in, Store*, ErrorHandler&) const override;
};

using SampleModel = SampleModelOf<Model>;
using SampleLumped = SampleModelOf<LumpedModel>;

// Both class readers build their result here, so whatever a label beginning with "assigns" adds at
// creation is added again when a record is read. The port goes only to a lumped sample, while the
// time stepper goes to either kind.
std::shared_ptr<Model> make_sample(bool lumped, const std::string& label) {
    std::shared_ptr<Model> model;
    if (lumped) {
        auto result = std::make_shared<SampleLumped>();
        result->label = label;
        // The entry lists the terminal, the reference terminal and the complex impedance, here
        // 1+0i against ground.
        if (label.starts_with("assigns")) result->port_map["class"] = {"c", ground_terminal_name(), {1, 0}};
        model = result;
    } else {
        auto result = std::make_shared<SampleModel>();
        result->label = label;
        model = result;
    }
    if (label.starts_with("assigns")) model->time_stepper = std::make_shared<SampleStepper>("class");
    return model;
}

// The class of the result follows the stored flag, not `Base`: a plain prototype returns a
// `SampleLumped` when the flag is nonzero. Both fields are read before the state check, so a
// stream that ends in either of them gives null.
template <class Base>
std::shared_ptr<Model> SampleModelOf<Base>::read_class_data(LmxStream& stream, ErrorHandler&) const {
    const bool lumped = stream.read_byte() != 0;
    const std::string text = stream.read_string();
    return stream.input_ok() ? make_sample(lumped, text) : nullptr;
}

template <class Base>
std::shared_ptr<Model> SampleModelOf<Base>::class_data_from_json(const json& in, Store*, ErrorHandler&) const {
    return make_sample(in.at("lumped").get<bool>(), in.at("label").get<std::string>());
}

// Compares the label, the time stepper and, for the lumped class, the port map; properties are
// ignored. The `if constexpr` keeps the `port_map` access out of the plain instantiation, and
// `this->` is needed because the members come from a base that depends on the template parameter.
template <class Base>
bool SampleModelOf<Base>::equals(const Model& other, ErrorHandler&) const {
    const auto* sample = dynamic_cast<const SampleModelOf<Base>*>(&other);
    if (!sample || sample->label != label || !same_stepper(this->time_stepper, other.time_stepper)) return false;
    if constexpr (std::is_same_v<Base, LumpedModel>) return sample->port_map == this->port_map;
    return true;
}

// A variable whose distribution is a text value; a name of "bad" cannot be written or read.
class SampleVariable : public RandomVariable {
public:
    std::string name;
    // Starts as an empty text and is not meant to be null: `text()` dereferences it unchecked, and
    // `set_distribution` refuses a null replacement.
    std::shared_ptr<Native> value = std::make_shared<lumo::testing::TextNative>();

    bool set_by_cdf(double, ErrorHandler&) override { return true; }
    bool value_count(uint64_t& count, ErrorHandler&) const override {
        count = 1;
        return true;
    }
    // On refusal `text` is left as the caller passed it, and the false result comes from `refuse`
    // itself. `str` relies on a caller-side text as well, which is why a refused name shows up
    // there as an empty one.
    bool name_text(std::string& text, ErrorHandler& error) const override {
        if (name == "bad") return error.refuse(ErrorKind::value, "bad name");
        text = name;
        return true;
    }
    std::shared_ptr<Native> distribution(ErrorHandler&) const override { return value; }
    // Called on a prototype, so it fills a fresh variable and leaves `this` untouched. The new
    // variable still has the default empty text; its distribution has to be set separately through
    // `set_distribution`.
    std::shared_ptr<RandomVariable> make_named(RandomVariableKind variable_kind, const std::string& text,
                                               ErrorHandler& error) const override {
        if (text == "bad") {
            error.refuse(ErrorKind::value, "bad name");
            return nullptr;
        }
        auto result = std::make_shared<SampleVariable>();
        result->kind = variable_kind;
        result->name = text;
        return result;
    }
    // The value is shared, not cloned, so the caller and the variable refer to the same native
    // object afterwards.
    bool set_distribution(const std::shared_ptr<Native>& native, ErrorHandler& error) override {
        if (!native) return error.refuse(ErrorKind::runtime, "no distribution");
        value = native;
        return true;
    }

    // The cast is unchecked and holds only while the value is a `TextNative`, which is what the
    // installed native prototype is expected to produce.
    std::string text() const { return static_cast<const lumo::testing::TextNative&>(*value).text; }
    bool operator==(const SampleVariable& other) const {
        return kind == other.kind && name == other.name && text() == other.text();
    }
};

// Readers create objects from these hooks, so this has to run before a record is read back. The
// model prototype is the plain class even for lumped records, since the flag in the class data
// picks the class. The parametric data hook is not set here; the class record tests install it
// themselves.
void install_prototypes() {
    lumo::testing::change_script_hooks([](ScriptHooks& h) {
        h.model = std::make_shared<SampleModel>();
        h.time_stepper = std::make_shared<SampleStepper>();
        h.random_variable = std::make_shared<SampleVariable>();
        h.native = std::make_shared<lumo::testing::TextNative>();
    });
}

// Parametric parts held as texts, standing in for the Python-backed record: the keyword arguments and the
// random variables as text natives in a stream, joined with ',' when read from JSON. A part "bad" is
// refused.
class TextParts : public ParametricParts {
public:
    // An empty optional means the part is absent, while an empty string is a part that is present
    // with no text. The stream format keeps the two apart, so they must not be merged.
    std::optional<std::string> function, kwargs, variables;

    TextParts() = default;
    TextParts(std::optional<std::string> function_, std::optional<std::string> kwargs_,
              std::optional<std::string> variables_)
        : function(std::move(function_)), kwargs(std::move(kwargs_)), variables(std::move(variables_)) {}

    // Each part contributes its own bit. The stream tests expect 1 for the function, 2 for the
    // keywords and 4 for the variables, so keywords plus variables give 6.
    uint8_t present_parts() const override {
        return uint8_t((function ? PARAMETRIC_FUNCTION : 0) | (kwargs ? PARAMETRIC_KWARGS : 0) |
                       (variables ? PARAMETRIC_VARIABLES : 0));
    }
    // Requires a present function, as the optional is dereferenced without a check;
    // `present_parts` tells the caller whether it may ask. The text is assigned even when "bad" is
    // then refused.
    bool function_text(std::string& text, ErrorHandler& error) const override {
        text = *function;
        return text != "bad" || error.refuse(ErrorKind::value, "bad part");
    }
    // Any part other than the keywords is taken as the variables, and the chosen optional must
    // hold a value.
    std::shared_ptr<Native> part_value(ParametricPart part, ErrorHandler&) const override {
        return std::make_shared<lumo::testing::TextNative>(part == PARAMETRIC_KWARGS ? *kwargs : *variables);
    }
    // "key=value" items of the keywords and variable names, as the JSON reader joins them; a key "bad" is refused.
    bool each_kwarg(const KwargVisitor& visit, ErrorHandler& error) const override {
        for (const std::string& item : items(kwargs)) {
            // An item without '=' yields itself as both key and value: `find` returns npos,
            // `substr(0, npos)` takes the whole item, and npos + 1 wraps to 0. With "a=" the key
            // is "a" and the value is empty.
            const std::size_t equal = item.find('=');
            if (item.substr(0, equal) == "bad") return error.refuse(ErrorKind::value, "bad key");
            // The native value is a temporary that lives only for this call, so a visitor cannot
            // keep its address. A false result ends the walk at once, and no error is added here
            // because the visitor is the one that knows the cause.
            if (!visit(item.substr(0, equal), lumo::testing::TextNative(item.substr(equal + 1)))) return false;
        }
        return true;
    }
    // Only names are held, so each variable is made anew with the default kind and an empty
    // distribution text.
    bool each_random_variable(const VariableVisitor& visit, ErrorHandler&) const override {
        for (const std::string& name : items(variables)) {
            auto variable = std::make_shared<SampleVariable>();
            variable->name = name;
            if (!visit(variable)) return false;
        }
        return true;
    }
    bool set_function(const std::string& name, ErrorHandler& error) override { return take(function, name, error); }
    // A null value is reported as "no value". The stream reader reaches this when the presence
    // byte promises a part whose text is missing.
    bool set_part(ParametricPart part, const std::shared_ptr<Native>& value, ErrorHandler& error) override {
        if (!value) return error.refuse(ErrorKind::runtime, "no value");
        return take(part == PARAMETRIC_KWARGS ? kwargs : variables, text_of(value), error);
    }
    // A null value gives false without a message, unlike `set_part`. Key and value are joined
    // before the check, so the value "bad" for key "b" arrives as "b=bad" and is refused by its
    // ending.
    bool add_kwarg(const std::string& key, const std::shared_ptr<Native>& value, ErrorHandler& error) override {
        return value && append(kwargs, key + "=" + text_of(value), error);
    }
    // Keeps the name alone, dropping kind and distribution. The cast is unchecked, so the variable
    // must have come from the `SampleVariable` prototype.
    bool add_random_variable(std::shared_ptr<RandomVariable> variable, ErrorHandler& error) override {
        return append(variables, std::static_pointer_cast<SampleVariable>(variable)->name, error);
    }

private:
    // Splits at commas and keeps empty items. For "a,b" the starts are 0 and 2, then 4 ends the
    // loop. The `<=` matters: an empty text gives one empty item and "a," gives "a" and an empty
    // one. An absent text gives none.
    static std::vector<std::string> items(const std::optional<std::string>& joined) {
        std::vector<std::string> result;
        for (std::size_t start = 0; joined && start <= joined->size();) {
            // When no comma is left `find` returns npos; clamping it to the size keeps `end + 1`
            // from wrapping to 0 and looping forever.
            const std::size_t end = std::min(joined->find(',', start), joined->size());
            result.push_back(joined->substr(start, end - start));
            start = end + 1;
        }
        return result;
    }
    static std::string text_of(const std::shared_ptr<Native>& value) {
        return static_cast<const lumo::testing::TextNative&>(*value).text;
    }
    // The slot is written only after the text is accepted, so a refusal leaves its earlier content
    // in place.
    static bool take(std::optional<std::string>& slot, const std::string& text, ErrorHandler& error) {
        if (text == "bad" || text.ends_with("=bad")) return error.refuse(ErrorKind::value, "bad part");
        slot = text;
        return true;
    }
    // The new item is checked in a temporary slot and joined only if accepted. After "a=1", a
    // refused "b=bad" therefore leaves "a=1", and the JSON tests use that to see how far the
    // reader got.
    static bool append(std::optional<std::string>& slot, const std::string& text, ErrorHandler& error) {
        std::optional<std::string> part;
        if (!take(part, text, error)) return false;
        slot = slot ? *slot + "," + text : text;
        return true;
    }
};

// Covers both forms of port: P1 is referenced to ground with a real impedance of 50, and P2 sits
// between two named terminals with 25-3i. The label "mna" does not begin with "assigns", so no
// further port is added.
std::shared_ptr<SampleLumped> lumped_sample() {
    auto model = std::static_pointer_cast<SampleLumped>(make_sample(true, "mna"));
    model->port_map["P1"] = {"n1", ground_terminal_name(), {50, 0}};
    model->port_map["P2"] = {"a", "b", {25, -3}};
    return model;
}

// Dumping to text and parsing it again means the result depends only on what survives as JSON
// text, not on values held in the json object in memory.
std::shared_ptr<Model> json_round_trip(const std::shared_ptr<Model>& model, ErrorHandler& error) {
    return Model::from_json(json::parse(Model::to_json(model, error).dump()), error);
}

}  // namespace

template <>
RegistrySamples lumo::registry_samples<Model>() {
    // The prototypes go in with the samples, since a user of the samples that reads records back
    // needs them.
    install_prototypes();
    auto plain = make_sample(false, "plain");
    auto with_stepper = make_sample(false, "stepped");
    with_stepper->time_stepper = std::make_shared<SampleStepper>("rk4");
    with_stepper->properties = make_properties();
    with_stepper->properties->entries["note"] = {std::string("x")};
    // A lumped model with no ports and an empty label: it must come back as lumped although its
    // map holds nothing that would show it.
    auto empty_map = make_sample(true, "");
    // The casts are unchecked, so both arguments must be models. The local handler only satisfies
    // the signature, as the sample `equals` does not report errors. Properties are not part of
    // this comparison.
    return {{plain, with_stepper, lumped_sample(), empty_map}, [](const BaseType& a, const BaseType& b) {
                ErrorHandler error;
                return static_cast<const Model&>(a).equals(static_cast<const Model&>(b), error);
            }};
}

template <>
RegistrySamples lumo::registry_samples<TimeStepper>() {
    install_prototypes();
    auto named = std::make_shared<SampleStepper>("euler");
    named->properties = make_properties();
    // The number is cast explicitly to the 64-bit integer type so that the property entry is
    // stored as an integer.
    named->properties->entries["order"] = {int64_t(1)};
    return {{std::make_shared<SampleStepper>(""), named}, [](const BaseType& a, const BaseType& b) {
                ErrorHandler error;
                return static_cast<const TimeStepper&>(a).equals(static_cast<const TimeStepper&>(b), error);
            }};
}

template <>
RegistrySamples lumo::registry_samples<RandomVariable>() {
    install_prototypes();
    std::vector<std::shared_ptr<SampleVariable>> samples;
    for (auto kind : {RandomVariableKind::Fixed, RandomVariableKind::Normal, RandomVariableKind::Discrete}) {
        auto variable = std::make_shared<SampleVariable>();
        variable->kind = kind;
        // The name and the value both use the count before the push: the samples are "w0" with
        // "0.000000", "w1" with "0.500000" and "w2" with "1.000000".
        variable->name = "w" + std::to_string(samples.size());
        variable->value = std::make_shared<lumo::testing::TextNative>(std::to_string(0.5 * double(samples.size())));
        samples.push_back(variable);
    }
    // Only the last sample gets properties, so the set contains variables with and without them.
    samples.back()->properties = make_properties();
    samples.back()->properties->entries["unit"] = {std::string("um")};
    return make_samples<SampleVariable>(samples);
}

TEST(ModelRecords, GroundTerminalName) {
    // The name is the single byte 0xFF. That byte does not occur in valid UTF-8, so a terminal
    // named with ordinary text cannot collide with it.
    EXPECT_EQ(ground_terminal_name(), std::string("\xFF"));
    EXPECT_TRUE(is_ground_terminal("\xFF"));
    // The whole name has to match: the empty name, the byte doubled and the usual spellings of
    // ground are all ordinary terminals.
    for (const char* name : {"", "\xFF\xFF", "0", "gnd"}) {
        EXPECT_FALSE(is_ground_terminal(name)) << name;
    }
}

TEST(ModelRecords, LumpedStreamLayout) {
    install_prototypes();
    ErrorHandler error;
    auto empty = make_sample(true, "e");
    const std::string bytes = lumo::testing::record_bytes<Model>(empty, error);
    // Type byte, properties reference 0, stepper reference 0, lumped flag 1, count 0, then the class part.
    ASSERT_GE(bytes.size(), 5u);
    // The length is given explicitly because the literal contains zero bytes, at which the plain
    // string constructor would stop.
    EXPECT_EQ(bytes.substr(0, 5), std::string("\x18\x00\x00\x01\x00", 5));
    // A ground-referenced port stores the one-byte ground name.
    const std::string full = lumo::testing::record_bytes<Model>(lumped_sample(), error);
    // Strings are stored as a length byte and their characters: 2 and "n1" for the terminal, then
    // 1 and the byte 0xFF for the reference.
    EXPECT_NE(full.find(std::string("\x02n1\x01\xFF", 5)), std::string::npos);
    ASSERT_TRUE(error.ok()) << error.message;
}

TEST(ModelRecords, LumpedJson) {
    install_prototypes();
    ErrorHandler error;
    // A lumped model without ports writes an empty object instead of leaving the key out, because
    // the reader refuses a lumped record that has no 'port_map'.
    EXPECT_EQ(Model::to_json(make_sample(true, "e"), error)["port_map"], json::object());
    const json record = Model::to_json(lumped_sample(), error);
    EXPECT_EQ(record["base_class"], "LumpedModel");
    // Ground is written as null since its byte is not valid UTF-8 and so cannot stand in JSON
    // text; the reader turns null back into the ground name.
    EXPECT_TRUE(record["port_map"]["P1"]["reference_terminal"].is_null());
    EXPECT_EQ(record["port_map"]["P2"]["impedance"], json::array({25.0, -3.0}));
    EXPECT_FALSE(Model::to_json(make_sample(false, "p"), error).contains("port_map"));

    json changed = record;
    // A bare number is accepted as a real impedance, so 50 is read as 50+0i. The next line checks
    // that integers are accepted inside the pair as well.
    changed["port_map"]["P1"]["impedance"] = 50;
    changed["port_map"]["P2"]["impedance"] = json::array({50, -3});
    auto back = std::dynamic_pointer_cast<LumpedModel>(Model::from_json(changed, error));
    ASSERT_TRUE(back) << error.message;
    EXPECT_EQ(back->port_map.at("P1").impedance, std::complex<double>(50, 0));
    EXPECT_EQ(back->port_map.at("P2").impedance, std::complex<double>(50, -3));
    EXPECT_TRUE(is_ground_terminal(back->port_map.at("P1").reference_terminal));
}

TEST(ModelRecords, JsonBaseClass) {
    install_prototypes();
    struct Case {
        bool lumped;
        const char* base_class;  // null: key removed
        const char* message;     // null: read succeeds
    };
    const Case cases[] = {
        {false, nullptr, nullptr},
        {false, "Lumped", "Invalid model JSON: 'base_class' must be 'Model' or 'LumpedModel'."},
        {false, "LumpedModel",
         "Invalid model JSON: base_class is 'LumpedModel', but deserialized object is not a LumpedModel."},
        {true, "Model", nullptr},
    };
    // The key is optional, and it is checked against the object in one direction only. A plain
    // model recorded as 'LumpedModel' is refused, while a lumped one recorded as 'Model' is still
    // read. Each case has its own handler, so a refusal cannot affect the next case.
    for (const Case& c : cases) {
        ErrorHandler error;
        json record = Model::to_json(make_sample(c.lumped, "x"), error);
        if (c.base_class) record["base_class"] = c.base_class;
        else record.erase("base_class");
        auto back = Model::from_json(record, error);
        if (c.message) {
            EXPECT_FALSE(back);
            EXPECT_EQ(error.message, c.message);
        } else {
            EXPECT_TRUE(back) << error.message;
        }
    }
    ErrorHandler error;
    json record = Model::to_json(lumped_sample(), error);
    record.erase("port_map");
    EXPECT_FALSE(Model::from_json(record, error));
    EXPECT_EQ(error.message, "Invalid model JSON: lumped model must contain an object-valued 'port_map'.");
    // The earlier handler already holds an error, so a new one is needed here. The record still
    // lacks its 'port_map', yet the type mismatch is what gets reported.
    ErrorHandler wrong_type;
    record["type"] = 11;
    EXPECT_FALSE(Model::from_json(record, wrong_type));
    EXPECT_EQ(wrong_type.message, "Expected type 'Model', found 'Technology'.");
}

TEST(ModelRecords, LumpedFlagWithoutLumpedModel) {
    install_prototypes();
    // A lumped model whose class part claims a plain model.
    class Liar : public SampleLumped {
        // The override is private, but it is still reached through the virtual call on the base.
        // The 0 makes `read_class_data` build a plain `SampleModel`.
        bool write_class_data(std::string& buffer, LmxStream&, ErrorHandler&) const override {
            write_byte(buffer, 0);
            write_string(buffer, "liar");
            return true;
        }
    };
    ErrorHandler error;
    // The record's own lumped flag comes from the `LumpedModel` base and says 1, while the class
    // part says 0. The object built does not match the mark, and the reader must refuse it instead
    // of dropping the port map.
    auto back = lumo::testing::round_trip<Model>(std::make_shared<Liar>(), error);
    EXPECT_FALSE(back);
    EXPECT_EQ(error.message, "Invalid LMX stream: model is marked as lumped, but deserialized object is not a LumpedModel.");
}

TEST(ModelRecords, StoredStepperAndPortMapReplaceOrMergeWithTheClass) {
    install_prototypes();
    // `make_sample` gives this model a stepper and a port "class", and the next two lines take
    // both away again. Reading calls `make_sample` with the same label, so both reappear in the
    // rebuilt object before the stored common parts are applied, and the test sees which side
    // wins.
    auto model = std::static_pointer_cast<SampleLumped>(make_sample(true, "assigns"));
    model->time_stepper.reset();
    model->port_map = {{"P", {"s", "r", {1, 2}}}};
    ErrorHandler error;
    // The stream stores no stepper and replaces the class's port map.
    auto streamed = std::dynamic_pointer_cast<LumpedModel>(lumo::testing::round_trip<Model>(model, error));
    ASSERT_TRUE(streamed) << error.message;
    EXPECT_FALSE(streamed->time_stepper);
    EXPECT_EQ(streamed->port_map.size(), 1u);
    // JSON keeps the class's stepper and adds the stored entries to the class's map.
    auto read = std::dynamic_pointer_cast<LumpedModel>(json_round_trip(model, error));
    ASSERT_TRUE(read) << error.message;
    EXPECT_TRUE(same_stepper(read->time_stepper, std::make_shared<SampleStepper>("class")));
    // The two entries are "class", set while the class part was rebuilt, and the stored "P".
    EXPECT_EQ(read->port_map.size(), 2u);
    EXPECT_EQ(read->port_map.at("P"), model->port_map.at("P"));
}

TEST(ModelRecords, VersionZeroStreamsCarryNoPortMap) {
    install_prototypes();
    ErrorHandler error;
    auto model = make_sample(false, "old");
    std::string bytes = lumo::testing::record_bytes<Model>(model, error);
    // Drop the lumped flag (after the type byte and the properties and stepper references).
    ASSERT_EQ(bytes[3], 0);
    bytes.erase(3, 1);
    lumo::testing::RawReader reader(bytes);
    // Version 0 tells the reader not to expect the flag. If it did expect one, it would consume
    // the class part's own 0 and then take 3, the length of "old", for the lumped flag of the
    // class.
    reader.stream().type_versions[ModelType] = 0;
    auto back = Model::read_lmx(reader.stream(), error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_FALSE(back->has_port_map());
}

TEST(ModelTimeStepper, SetUpCopiesOfTheAssignedStepper) {
    auto model = make_sample(false, "m");
    ErrorHandler error;
    // Without an assigned stepper the call returns null and reports why. The null component is
    // acceptable in this test because `SampleStepper::setup` ignores it.
    EXPECT_FALSE(model->setup_time_stepper(nullptr, 1e-12, 0, false, nullptr, error));
    EXPECT_EQ(error.message, "No default time stepper provided.");

    auto stepper = std::make_shared<SampleStepper>("rk");
    model->time_stepper = stepper;
    ErrorHandler ok;
    auto first = model->setup_time_stepper(nullptr, 1, 0, false, nullptr, ok);
    auto second = model->setup_time_stepper(nullptr, 2, 0, false, nullptr, ok);
    ASSERT_TRUE(first && second) << ok.message;
    EXPECT_NE(first, second);
    EXPECT_NE(first, model->time_stepper);
    EXPECT_EQ(std::static_pointer_cast<SampleStepper>(first)->label, "rk@" + std::to_string(1.0));
    EXPECT_EQ(std::static_pointer_cast<SampleStepper>(second)->label, "rk@" + std::to_string(2.0));
    EXPECT_EQ(stepper->label, "rk");
}

TEST(RandomVariableQuantile, MatchesKnownValues) {
    // Values of statistics.NormalDist().inv_cdf.
    const std::pair<double, double> cases[] = {
        {0.5, 0.0},
        {0.975, 1.9599639845400536},
        {0.025, -1.9599639845400538},
        {0.1, -1.2815515655446008},
        {1e-10, -6.361340902404056},
        {1e-16, -8.222082216130435},
        {1 - 0x1p-53, 8.209536151601386},
    };
    for (const auto& [p, z] : cases) {
        // The tolerance is relative for quantiles beyond 1 in magnitude and absolute below that.
        // At z = 0 it is 1e-14, where a purely relative bound would demand an exact match; at z =
        // -8.22 it is about 8.2e-14.
        EXPECT_NEAR(normal_quantile(p), z, 1e-14 * std::max(1.0, std::abs(z))) << p;
    }
    // The ends of the range give infinities, and a value below 0 behaves like 0 instead of giving
    // NaN.
    EXPECT_EQ(normal_quantile(0), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(normal_quantile(1), std::numeric_limits<double>::infinity());
    EXPECT_EQ(normal_quantile(-1), -std::numeric_limits<double>::infinity());
}

TEST(RandomVariableQuantile, VariantNames) {
    EXPECT_STREQ(random_variable_variant_name(RandomVariableKind::Uniform), "Uniform");
    // Both directions fall back to "Fixed" for input they do not know, whether a kind out of range
    // or an unfamiliar name, and neither has a way to report it.
    EXPECT_STREQ(random_variable_variant_name(static_cast<RandomVariableKind>(7)), "Fixed");
    EXPECT_EQ(random_variable_kind_from_variant("Discrete"), RandomVariableKind::Discrete);
    EXPECT_EQ(random_variable_kind_from_variant("Gaussian"), RandomVariableKind::Fixed);
}

TEST(RandomVariableRecords, BodiesHoldKindNameAndDistribution) {
    install_prototypes();
    struct Case {
        RandomVariableKind kind;
        std::string name;
        std::string text;
        bool written;
    };
    const Case cases[] = {
        {RandomVariableKind::Fixed, "w", "0.5", true},
        {RandomVariableKind::Discrete, "gap \xc3\xa9", "(1, 2)", true},
        {RandomVariableKind::Normal, "", "", true},
        {RandomVariableKind::Uniform, "bad", "x", false},
    };
    for (const Case& c : cases) {
        SampleVariable variable;
        variable.kind = c.kind;
        variable.name = c.name;
        variable.value = std::make_shared<lumo::testing::TextNative>(c.text);
        ErrorHandler error;
        // The writer has no underlying stream; the bytes under test are collected in `body`.
        LmxStream writer(std::shared_ptr<std::iostream>(), LmxStream::Write, error);
        std::string body;
        json out = json::object();
        EXPECT_EQ(variable.write_body(writer, body, error), c.written) << c.name;
        // Runs even when the stream form was refused, so both writers are shown to pass on the
        // refusal from `name_text`.
        EXPECT_EQ(variable.body_to_json(out, error), c.written) << c.name;
        if (!c.written) {
            EXPECT_EQ(error.message, "bad name");
            continue;
        }
        // The expected body is the kind byte, then the name, then the distribution text. For the
        // name "w" and text "0.5" that is the kind, 1, "w", 3 and "0.5".
        std::string expected;
        write_byte(expected, static_cast<uint8_t>(c.kind));
        write_string(expected, c.name);
        write_string(expected, c.text);
        EXPECT_EQ(body, expected) << c.name;
        EXPECT_EQ(out, (json{{"variant", random_variable_variant_name(c.kind)}, {"name", c.name}, {"value_spec", c.text}}));
        lumo::testing::RawReader reader(body);
        // Reading goes through the prototype in the hooks, which builds the new variable with
        // `make_named` and leaves itself unchanged.
        auto read = std::dynamic_pointer_cast<SampleVariable>(script_hooks().random_variable->read_body(reader.stream(), error));
        auto parsed = std::dynamic_pointer_cast<SampleVariable>(script_hooks().random_variable->body_from_json(out, error));
        ASSERT_TRUE(read && parsed) << error.message;
        EXPECT_TRUE(*read == variable) << c.name;
        EXPECT_TRUE(*parsed == variable) << c.name;
    }
}

TEST(RandomVariableRecords, ReadersRefuseBodiesTheyCannotBuild) {
    install_prototypes();
    std::string named_bad, named_good, kind_4, kind_255, truncated;
    // These bodies are complete, so each can fail only for its name, its kind or the missing
    // native prototype, not for a lack of bytes.
    for (auto [body, kind, name] : {std::tuple{&named_bad, 1, "bad"}, std::tuple{&named_good, 1, "w"},
                                    std::tuple{&kind_4, 4, "w"}, std::tuple{&kind_255, 255, "w"}}) {
        write_byte(*body, uint8_t(kind));
        write_string(*body, name);
        write_string(*body, "x");
    }
    // Holds a valid kind byte and nothing after it, so the reader runs out at the name.
    write_byte(truncated, 2);
    const json bad_json = {{"variant", "Normal"}, {"name", "bad"}, {"value_spec", "x"}};
    const json good_json = {{"variant", "Normal"}, {"name", "w"}, {"value_spec", "x"}};
    struct Case {
        const char* label;
        std::string body;
        json record;
        bool without_native;
        const char* message;  // of the stream reader; the JSON reader's too when the record is not null
    };
    const Case cases[] = {
        {"bad name", named_bad, bad_json, false, "bad name"},
        {"truncated", truncated, nullptr, false, ""},
        {"no native value", named_good, good_json, true, ""},
        {"kind 4", kind_4, nullptr, false, "Unable to read RandomVariable record: truncated or corrupt stream."},
        {"kind 255", kind_255, nullptr, false, "Unable to read RandomVariable record: truncated or corrupt stream."},
    };
    for (const Case& c : cases) {
        // The hook change lasts for one pass of the loop. Later cases, and the read after the
        // loop, need the native prototype again.
        lumo::testing::HooksGuard hooks([&](ScriptHooks& h) {
            if (c.without_native) h.native = nullptr;
        });
        ErrorHandler error;
        lumo::testing::RawReader reader(c.body);
        EXPECT_FALSE(script_hooks().random_variable->read_body(reader.stream(), error)) << c.label;
        // A truncated name and a missing prototype give null with an empty message, so callers
        // have to test the result and not only the handler.
        EXPECT_EQ(error.message, c.message) << c.label;
        if (c.record.is_null()) continue;
        ErrorHandler json_error;
        EXPECT_FALSE(script_hooks().random_variable->body_from_json(c.record, json_error)) << c.label;
        EXPECT_EQ(json_error.message, c.message) << c.label;
    }
    // A variant that is not a name gives a fixed variable.
    ErrorHandler error;
    auto fixed = script_hooks().random_variable->body_from_json(
        {{"variant", 3}, {"name", "w"}, {"value_spec", "0.5"}}, error);
    ASSERT_TRUE(fixed) << error.message;
    EXPECT_EQ(fixed->kind, RandomVariableKind::Fixed);
}

TEST(RandomVariableQuantile, CdfPointsAndText) {
    // NaN is in the list because every ordered comparison with it is false: a check written as
    // "below 0 or above 1" would let it through. The bounds 0 and 1 themselves are accepted.
    for (double cdf : {-0.1, 1.0000001, std::nan("")}) {
        ErrorHandler error;
        EXPECT_FALSE(check_cdf(cdf, error)) << cdf;
        EXPECT_EQ(error.message, "CDF value out of range 0 - 1.");
        EXPECT_EQ(error.kind, ErrorKind::value);
    }
    ErrorHandler accepted;
    EXPECT_TRUE(check_cdf(0, accepted) && check_cdf(1, accepted) && accepted.ok());
    // Both tails end at finite quantiles.
    EXPECT_EQ(clamped_normal_quantile(0), normal_quantile(1e-16));
    EXPECT_EQ(clamped_normal_quantile(1), normal_quantile(1 - 0x1p-53));
    EXPECT_TRUE(std::isfinite(clamped_normal_quantile(1)));
    EXPECT_EQ(clamped_normal_quantile(0.975), normal_quantile(0.975));
    const std::tuple<std::size_t, double, std::size_t> indices[] = {
        {4, 0.0, 0}, {4, 0.2499, 0}, {4, 0.25, 1}, {4, 0.99, 3}, {4, 1.0, 3}, {1, 1.0, 0}, {3, 0.6667, 2},
    };
    // The rows follow floor(count * cdf) with a cap at count - 1. For 4 values, 0.2499 gives
    // 0.9996 and index 0, 0.25 gives exactly 1, and 1.0 would give 4, which is capped to 3.
    for (const auto& [count, cdf, index] : indices)
        EXPECT_EQ(discrete_cdf_index(count, cdf), index) << count << " " << cdf;

    SampleVariable variable;
    variable.kind = RandomVariableKind::Normal;
    variable.name = "gap \xc3\xa9";
    EXPECT_EQ(variable.str(false), "Normal random variable 'gap \xc3\xa9'");
    variable.kind = RandomVariableKind::Discrete;
    variable.name = "bad";
    // `str` has no handler to report to, so a refused name is shown as an empty one.
    EXPECT_EQ(variable.str(true), "Discrete random variable ''");
}

TEST(ParametricRecords, PresentPartsInOrderInTheStream) {
    install_prototypes();
    struct Case {
        std::optional<std::string> function, kwargs, variables;
    };
    const Case cases[] = {
        {"make_ring", "{'w': 1}", "[v]"},
        {std::nullopt, std::nullopt, std::nullopt},
        {std::nullopt, "{}", std::nullopt},
        {"", std::nullopt, "[]"},
    };
    for (const Case& c : cases) {
        TextParts parts(c.function, c.kwargs, c.variables);
        ErrorHandler error;
        LmxStream writer(std::shared_ptr<std::iostream>(), LmxStream::Write, error);
        std::string body;
        ASSERT_TRUE(write_parametric_record(parts, body, writer, error)) << error.message;
        std::string expected;
        // The presence byte comes first and only present parts follow. For an empty function name
        // and variables "[]" the byte is 1 + 4 = 5, followed by an empty string and "[]"; the
        // keywords take no space at all.
        write_byte(expected, uint8_t((c.function ? 1 : 0) | (c.kwargs ? 2 : 0) | (c.variables ? 4 : 0)));
        for (const auto& part : {c.function, c.kwargs, c.variables})
            if (part) write_string(expected, *part);
        EXPECT_EQ(body, expected);
        TextParts read;
        lumo::testing::RawReader reader(body);
        ASSERT_TRUE(read_parametric_record(reader.stream(), read, error)) << error.message;
        // Comparing the optionals, not just their texts, shows that an absent part and an empty
        // one stay different after the round trip.
        EXPECT_EQ(read.function, c.function);
        EXPECT_EQ(read.kwargs, c.kwargs);
        EXPECT_EQ(read.variables, c.variables);
    }
    TextParts refused;
    refused.function = "bad";
    ErrorHandler error;
    LmxStream writer(std::shared_ptr<std::iostream>(), LmxStream::Write, error);
    std::string body;
    EXPECT_FALSE(write_parametric_record(refused, body, writer, error));
    EXPECT_EQ(error.message, "bad part");
}

TEST(ParametricRecords, StreamReaderStopsAtTheFirstFailure) {
    install_prototypes();
    // The presence byte and the texts are given separately so that they can disagree. A byte of 1
    // with no texts promises a function name that the stream does not hold.
    const auto record = [](uint8_t present, std::initializer_list<const char*> texts) {
        std::string body;
        write_byte(body, present);
        for (const char* text : texts) write_string(body, text);
        return body;
    };
    struct Case {
        const char* label;
        std::string body;
        bool without_native;
        const char* message;
        std::optional<std::string> function, kwargs;  // what was read before the failure
    };
    const Case cases[] = {
        {"empty", "", false, "", std::nullopt, std::nullopt},
        {"no function name", record(1, {}), false, "", std::nullopt, std::nullopt},
        {"no native prototype", record(1, {"f"}), true, "", "f", std::nullopt},
        {"refused function", record(3, {"bad", "k"}), false, "bad part", std::nullopt, std::nullopt},
        {"refused keywords", record(7, {"f", "bad", "v"}), false, "bad part", "f", std::nullopt},
        {"no variables", record(6, {"k"}), false, "no value", std::nullopt, "k"},
    };
    for (const Case& c : cases) {
        lumo::testing::HooksGuard hooks([&](ScriptHooks& h) {
            if (c.without_native) h.native = nullptr;
        });
        TextParts parts;
        ErrorHandler error;
        lumo::testing::RawReader reader(c.body);
        EXPECT_FALSE(read_parametric_record(reader.stream(), parts, error)) << c.label;
        EXPECT_EQ(error.message, c.message) << c.label;
        // Parts are set as they are read, so a failure does not roll back the earlier ones. In the
        // "no variables" case the byte 6 announces keywords and variables, and the keywords "k"
        // stay set after the variables fail.
        EXPECT_EQ(parts.function, c.function) << c.label;
        EXPECT_EQ(parts.kwargs, c.kwargs) << c.label;
        // Variables come last in the record, so in none of these failing cases can they have been
        // set.
        EXPECT_FALSE(parts.variables) << c.label;
    }
}

TEST(ParametricRecords, JsonListsKeywordsAndVariablesInOrder) {
    install_prototypes();
    const auto variable = [](const char* name) {
        auto v = std::make_shared<SampleVariable>();
        v->name = name;
        ErrorHandler error;
        return RandomVariable::to_json(v, error);
    };
    // Keywords are a list of pairs and not an object, because the default json object sorts its
    // keys and would lose their order.
    const auto pairs = [](std::initializer_list<std::pair<const char*, const char*>> items) {
        json list = json::array();
        for (const auto& [key, value] : items) list.push_back(json::array({key, value}));
        return list;
    };
    struct Case {
        const char* label;
        json record;
        bool without_native;
        bool read;
        const char* message;
        std::optional<std::string> function, kwargs, variables;
    };
    const auto record = [](json function, json kwargs, json variables) {
        return json{{"function", function}, {"kwargs", kwargs}, {"random_variables", variables}};
    };
    const json w = json::array({variable("w")});
    json retyped = variable("h");
    // The record is otherwise valid, so only the changed type number can cause the refusal.
    retyped["type"] = static_cast<int>(ComponentType);
    const Case cases[] = {
        {"all", record("f", pairs({{"a", "1"}, {"b", "2"}}), json::array({variable("w"), variable("h")})), false, true,
         "", "f", "a=1,b=2", "w,h"},
        {"nothing listed", record(nullptr, json::array(), nullptr), true, true, "", std::nullopt, std::nullopt,
         std::nullopt},
        {"function not text", record(3, nullptr, w), false, true, "", std::nullopt, std::nullopt, "w"},
        {"keywords without a native prototype", record("f", pairs({{"a", "1"}}), nullptr), true, false, "", "f",
         std::nullopt, std::nullopt},
        {"refused keyword", record("f", pairs({{"a", "1"}, {"b", "bad"}}), w), false, false, "bad part", "f", "a=1",
         std::nullopt},
        {"unreadable variable", record(nullptr, nullptr, json::array({variable("w"), retyped})), false, false,
         "Expected type 'RandomVariable', found 'Component'.", std::nullopt, std::nullopt, "w"},
    };
    for (const Case& c : cases) {
        lumo::testing::HooksGuard hooks([&](ScriptHooks& h) {
            if (c.without_native) h.native = nullptr;
        });
        TextParts parts;
        ErrorHandler error;
        // Null and an empty list both leave a part absent, and a function that is not text is
        // skipped without an error. The native prototype is needed only once a keyword has to be
        // built, so "nothing listed" succeeds without it.
        EXPECT_EQ(parametric_record_from_json(c.record, nullptr, parts, error), c.read) << c.label;
        EXPECT_EQ(error.message, c.message) << c.label;
        EXPECT_EQ(parts.function, c.function) << c.label;
        EXPECT_EQ(parts.kwargs, c.kwargs) << c.label;
        EXPECT_EQ(parts.variables, c.variables) << c.label;
    }
    TextParts parts;
    ErrorHandler error;
    // 'random_variables' is left out altogether here. A missing key throws, unlike a null one, so
    // callers have to be ready for the exception as well as for a false result.
    EXPECT_THROW(parametric_record_from_json({{"function", "f"}, {"kwargs", nullptr}}, nullptr, parts, error),
                 json::exception);
}

TEST(ParametricRecords, JsonWriterListsWhatTheReaderTakes) {
    install_prototypes();
    struct Case {
        const char* label;
        std::optional<std::string> function, kwargs, variables;
        const char* message;  // of the refusal that stops the writer
    };
    const Case cases[] = {
        {"all", "f", "a=1,b=2", "w,h", ""},
        {"nothing", std::nullopt, std::nullopt, std::nullopt, ""},
        {"empty texts", "", "a=", std::nullopt, ""},
        {"refused function", "bad", "a=1", "w", "bad part"},
        {"refused key", "f", "a=1,bad=2", "w", "bad key"},
        {"refused variable", "f", "a=1", "w,bad", "bad name"},
    };
    for (const Case& c : cases) {
        TextParts parts(c.function, c.kwargs, c.variables);
        ErrorHandler error;
        json record;
        const bool written = parametric_record_to_json(parts, record, nullptr, error);
        // An empty expected message marks the cases in which writing succeeds.
        EXPECT_EQ(written, *c.message == 0) << c.label;
        EXPECT_EQ(error.message, c.message) << c.label;
        if (!written) continue;
        // An empty function name must be written as text and not as null, or it would come back as
        // absent.
        EXPECT_EQ(record.at("function").is_null(), !c.function) << c.label;
        TextParts read;
        ASSERT_TRUE(parametric_record_from_json(record, nullptr, read, error)) << c.label << error.message;
        EXPECT_EQ(read.function, c.function) << c.label;
        EXPECT_EQ(read.kwargs, c.kwargs) << c.label;
        EXPECT_EQ(read.variables, c.variables) << c.label;
    }
    TextParts parts;
    parts.kwargs = "a=1,b=2";
    ErrorHandler error;
    json record;
    ASSERT_TRUE(parametric_record_to_json(parts, record, nullptr, error));
    // An absent function becomes null, whereas absent variables become an empty list, since the
    // writer only sees that no variable was visited.
    EXPECT_EQ(record, json::parse(R"({"function": null, "kwargs": [["a", "1"], ["b", "2"]], "random_variables": []})"));
}

TEST(ClassRecords, NameAndParametricDataInBothForms) {
    using lumo::testing::NamedData;
    // The class records here need only the parametric data prototype, so it is installed for this
    // test alone.
    lumo::testing::HooksGuard hooks([](ScriptHooks& h) { h.parametric_data = std::make_shared<NamedData>(); });
    struct Case {
        std::string name;
        std::shared_ptr<NamedData> data;  // null: none
        bool written;
    };
    const Case cases[] = {
        {"Ring", std::make_shared<NamedData>("make_ring"), true},
        {"Plain\xc3\xa9", nullptr, true},
        {"", std::make_shared<NamedData>(""), true},
        {"Broken", std::make_shared<NamedData>("fail"), false},
    };
    for (const Case& c : cases) {
        ErrorHandler error;
        LmxStream writer(std::shared_ptr<std::iostream>(), LmxStream::Write, error);
        std::string body;
        json out = json::object();
        EXPECT_EQ(write_class_record(c.name, c.data.get(), body, writer, error), c.written) << c.name;
        EXPECT_EQ(class_record_to_json(c.name, c.data.get(), out, nullptr, error, "cannot write"), c.written) << c.name;
        if (!c.written) {
            EXPECT_EQ(error.message, "cannot write");
            continue;
        }
        // The name is followed by a byte telling whether data exists, then by the data. "Ring"
        // with "make_ring" gives 4, "Ring", 1, 9 and "make_ring".
        std::string expected;
        write_string(expected, c.name);
        write_byte(expected, c.data ? 1 : 0);
        if (c.data) write_string(expected, c.data->name);
        EXPECT_EQ(body, expected) << c.name;
        EXPECT_EQ(out, (json{{"name", c.name}, {"parametric_data", c.data ? json(c.data->name) : json()}}));
        for (bool from_json : {false, true}) {
            std::string name;
            std::shared_ptr<ParametricData> data;
            lumo::testing::RawReader reader(body);
            ASSERT_TRUE(from_json ? class_record_from_json(out, nullptr, error, "cannot read", name, data)
                                  : read_class_record(reader.stream(), error, name, data))
                << error.message;
            EXPECT_EQ(name, c.name);
            // The "-" stands for no data, which keeps it distinct from data whose function name is
            // empty, as in the third case.
            EXPECT_EQ(data ? data->function_name() : "-", c.data ? c.data->name : "-") << c.name;
        }
    }
}

TEST(ClassRecords, ReadersRefuseDataTheyCannotBuild) {
    // The first five bytes are the length 4 and "Ring", so the truncated case holds the whole name
    // but ends before the byte that says whether data follows.
    std::string with_data;
    write_string(with_data, "Ring");
    write_byte(with_data, 1);
    write_string(with_data, "make_ring");
    const json record = {{"name", "Ring"}, {"parametric_data", 5}};
    struct Case {
        const char* label;
        std::string body;
        bool prototype;
        bool read;       // the stream record
        bool json_read;  // the JSON record (its data is no text)
    };
    const Case cases[] = {
        {"truncated", with_data.substr(0, 5), true, false, false},
        {"no prototype", with_data, false, false, false},
        {"whole", with_data, true, true, false},
    };
    for (const Case& c : cases) {
        lumo::testing::HooksGuard hooks([&](ScriptHooks& h) {
            h.parametric_data = c.prototype ? std::make_shared<lumo::testing::NamedData>() : nullptr;
        });
        std::string name;
        std::shared_ptr<ParametricData> data;
        ErrorHandler error;
        lumo::testing::RawReader reader(c.body);
        EXPECT_EQ(read_class_record(reader.stream(), error, name, data), c.read) << c.label;
        ErrorHandler json_error;
        // The data in this record is a number, so the JSON read fails in every case, whether or
        // not a prototype is installed.
        EXPECT_EQ(class_record_from_json(record, nullptr, json_error, "cannot read", name, data), c.json_read)
            << c.label;
        EXPECT_EQ(json_error.message, "cannot read") << c.label;
        // In the "whole" case the stream read has just succeeded with data present, so a null here
        // shows that the failing JSON read does not leave the earlier object in the output.
        EXPECT_FALSE(data) << c.label;
    }
}
