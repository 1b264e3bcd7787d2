/*
 * Tests the holder of update keyword dicts, which keeps five optional Python dicts in a fixed slot
 * order, together with the helpers that check such dicts and parse a deepcopy memo. The cases
 * build a holder from Python text, then copy it, compare it, filter it down to one array element,
 * or send it through a binary or JSON record and compare the result with the source. An absent
 * dict is a null slot and differs from an empty dict in memory, though not after a round trip
 * through the binary record. Several cases also check what happens to the Python error state,
 * since comparing and filtering must neither leave an error behind nor drop one.
 */
#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "base/deep_copy.h"
#include "bindings/circuit/parametric_data.h"
#include "bindings/circuit/update_kwargs.h"
#include "design/component.h"
#include "design/reference.h"
#include "../lmx_test_util.h"
#include "python_helpers.h"
#include "storage/lmx_stream.h"
#include "technology/technology.h"

namespace {

std::shared_ptr<PyUpdateKwargs> kwargs_of(const char* technology, const char* component) {
    PyRef a(technology ? eval(technology) : nullptr), b(component ? eval(component) : nullptr);
    // The slots are technology, component, model, s_matrix and time_stepper, in that order. The
    // holder is used after a and b have gone out of scope, so it has to keep its own references.
    return std::make_shared<PyUpdateKwargs>(std::array<PyObject*, 5>{a.get(), b.get(), nullptr, nullptr, nullptr});
}

}  // namespace

TEST(UpdateKwargs, CopiesShareOrCopyTheDicts) {
    auto source = kwargs_of("{'t': [1, 2]}", "{'c': 3}");
    lumo::DeepCopyMap map;
    auto shallow = std::static_pointer_cast<PyUpdateKwargs>(source->copy(false, map));
    // A shallow copy points at the very same dict object, so a change made through one holder
    // shows in the other.
    EXPECT_EQ(shallow->dicts[0], source->dicts[0]);
    auto deep = std::static_pointer_cast<PyUpdateKwargs>(source->copy(true, map));
    ASSERT_TRUE(deep);
    // A deep copy has a new dict with equal contents, while slots that were null stay null.
    EXPECT_NE(deep->dicts[0], source->dicts[0]);
    EXPECT_TRUE(python_equal(deep->dicts[0], source->dicts[0]));
    EXPECT_FALSE(deep->dicts[2]);
    EXPECT_TRUE(source->equals(deep));
    EXPECT_TRUE(deep->equals(source));
}

TEST(UpdateKwargs, Equality) {
    auto a = kwargs_of("{'t': 1}", nullptr);
    EXPECT_TRUE(a->equals(kwargs_of("{'t': 1}", nullptr)));
    EXPECT_FALSE(a->equals(kwargs_of("{'t': 2}", nullptr)));
    // A slot filled on one side and absent on the other makes the holders unequal, even when the
    // remaining slots match.
    EXPECT_FALSE(a->equals(kwargs_of("{'t': 1}", "{'c': 1}")));
    EXPECT_FALSE(a->equals(nullptr));
    // A comparison that raises counts as unequal and leaves no error behind.
    auto raising = kwargs_of("{'t': type('Bad', (), {'__eq__': lambda s, o: 1 / 0})()}", nullptr);
    // The __eq__ of the stored value divides by zero, so the dict comparison itself raises.
    EXPECT_FALSE(raising->equals(kwargs_of("{'t': 1}", nullptr)));
    EXPECT_FALSE(PyErr_Occurred());
}

TEST(UpdateKwargs, EntriesOfOneElement) {
    auto source = kwargs_of("{'w': 1, ('w', 2): 5, ('x', 0): 7, ('y', -1): 9}", "{('only', 3): 1}");
    // A plain key applies to any element, while a (name, index) key applies only to that index,
    // loses its index, and overrides the plain key of the same name. For element 2, 'w': 1 gives
    // way to ('w', 2): 5, and the entries for 0 and -1 drop out.
    auto element = std::static_pointer_cast<PyUpdateKwargs>(source->for_instance(2));
    PyRef expected(eval("{'w': 5}"));
    EXPECT_TRUE(python_equal(element->dicts[0], expected.get()));
    // Keys of other elements only: an empty dict, not an absent one.
    ASSERT_TRUE(element->dicts[1]);
    EXPECT_EQ(PyDict_Size(element->dicts[1]), 0);
    EXPECT_FALSE(element->dicts[2]);
    auto first = std::static_pointer_cast<PyUpdateKwargs>(source->for_instance(0));
    // Element 0 keeps the plain 'w': 1, because the override belongs to index 2, and gains 'x': 7
    // from ('x', 0).
    PyRef expected_first(eval("{'w': 1, 'x': 7}"));
    EXPECT_TRUE(python_equal(first->dicts[0], expected_first.get()));
    EXPECT_FALSE(PyErr_Occurred());

    // Array elements of a reference take their own entries.
    auto component = std::make_shared<lumo::Component>("c", nullptr);
    lumo::Reference reference(component, {0, 0}, lumo::Repetition{4, 1, {10, 0}});
    reference.update_kwargs = source;
    // The repetition expands into four separate references, and the position in the list is the
    // index used for filtering, so elements[3] gets the entry ('only', 3).
    const auto elements = reference.get_repetition();
    ASSERT_EQ(elements.size(), 4u);
    auto third = std::static_pointer_cast<PyUpdateKwargs>(elements[3].update_kwargs);
    PyRef expected_third(eval("{'only': 1}"));
    EXPECT_TRUE(python_equal(third->dicts[1], expected_third.get()));
}

TEST(UpdateKwargs, FilteringKeepsAPendingError) {
    // The key 3 is neither a name nor a (name, index) pair, so it is dropped without an error and
    // the filtered dict is empty.
    auto source = kwargs_of("{3: 1}", nullptr);
    PyErr_SetString(PyExc_ValueError, "pending");
    auto element = std::static_pointer_cast<PyUpdateKwargs>(source->for_instance(0));
    EXPECT_EQ(error_text(), "ValueError: pending");
    ASSERT_TRUE(element->dicts[0]);
    EXPECT_EQ(PyDict_Size(element->dicts[0]), 0);
}

TEST(UpdateKwargs, Records) {
    auto source = kwargs_of("{'t': [1, 'a'], ('w', 1): 0.5}", nullptr);
    lumo::ErrorHandler error;
    std::string buffer;
    // No byte stream is needed here, since the record goes into the string buffer.
    lumo::LmxStream writer(nullptr, lumo::LmxStream::Write, error);
    ASSERT_TRUE(source->write_lmx(buffer, writer, error)) << error.message;
    // The first byte holds one presence bit per slot, the lowest for slot 0; only the technology
    // dict is set, so it is 0x01.
    EXPECT_EQ(buffer[0], 0x01);
    lumo::testing::RawReader reader(buffer);
    auto back = PyUpdateKwargs().read_lmx(reader.stream(), error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_TRUE(back->equals(source));

    nlohmann::json json;
    ASSERT_TRUE(source->to_json(json, nullptr, error)) << error.message;
    // An absent dict still gets its key, with the value null.
    for (const char* key : {"technology", "component", "model", "s_matrix", "time_stepper"}) {
        EXPECT_TRUE(json.contains(key)) << key;
    }
    EXPECT_TRUE(json["component"].is_null());
    auto from_json = PyUpdateKwargs().from_json(json, nullptr, error);
    ASSERT_TRUE(from_json) << error.message;
    EXPECT_TRUE(from_json->equals(source));
    // Records written before time-stepper arguments existed lack the key; the other keys are required.
    json.erase("time_stepper");
    EXPECT_TRUE(PyUpdateKwargs().from_json(json, nullptr, error));
    json.erase("model");
    // A malformed JSON shape is reported by an nlohmann exception and not through the
    // ErrorHandler, so callers have to be ready for both.
    EXPECT_THROW(PyUpdateKwargs().from_json(json, nullptr, error), nlohmann::json::exception);
    EXPECT_THROW(PyUpdateKwargs().from_json(nlohmann::json::array(), nullptr, error), nlohmann::json::exception);
}

TEST(UpdateKwargs, RecordOfSMatrixArgumentsAlone) {
    PyRef s_matrix(eval("{'mode': 1}"));
    PyUpdateKwargs only({nullptr, nullptr, nullptr, s_matrix.get(), nullptr});
    lumo::ErrorHandler error;
    std::string buffer;
    lumo::LmxStream writer(nullptr, lumo::LmxStream::Write, error);
    ASSERT_TRUE(only.write_lmx(buffer, writer, error));
    // s_matrix is slot 3, so its presence bit is 1 << 3 = 0x08.
    EXPECT_EQ(buffer[0], 0x08);
    // An empty dict reads back absent; a value other than a dict fails the read.
    for (const char* text : {"{}", "[1]"}) {
        PyRef value(eval(text));
        PyUpdateKwargs written({nullptr, nullptr, nullptr, value.get(), nullptr});
        std::string bytes;
        // Writing does not check the kind of value, so even the list [1] is written; the check
        // comes with the read.
        ASSERT_TRUE(written.write_lmx(bytes, writer, error));
        lumo::testing::RawReader reader(bytes);
        auto back = std::static_pointer_cast<PyUpdateKwargs>(PyUpdateKwargs().read_lmx(reader.stream(), error));
        if (text[0] == '{') {
            ASSERT_TRUE(back);
            EXPECT_FALSE(back->dicts[3]);
        } else {
            EXPECT_FALSE(back);
            EXPECT_EQ(error_text(error), "TypeError: Value assigned to 's_matrix_kwargs' must be a dictionary.");
        }
    }
}

TEST(UpdateKwargs, CheckUpdateDict) {
    PyRef full(eval("{'a': 1}"));
    PyRef checked(check_update_dict(full.get(), "component_updates"));
    // A dict with entries comes back as the same object, not as a copy.
    EXPECT_EQ(checked.get(), full.get());
    PyRef empty(eval("{}"));
    // Null has two meanings: for an empty dict there is nothing to update and no error is set,
    // while for a value that is no dict a TypeError is pending. Callers must ask PyErr_Occurred()
    // to tell them apart.
    EXPECT_FALSE(check_update_dict(empty.get(), "component_updates"));
    EXPECT_FALSE(PyErr_Occurred());
    PyRef list(eval("[1]"));
    EXPECT_FALSE(check_update_dict(list.get(), "model_updates"));
    EXPECT_EQ(error_text(), "TypeError: Value assigned to 'model_updates' must be a dictionary.");
}

TEST(UpdateKwargs, DeepcopyMemo) {
    PyRef none_args(PyTuple_New(0));
    // Without a memo argument the result is a new dict, so the caller has a dict to work with in
    // either case.
    PyRef memo(parse_deepcopy_memo(none_args.get(), nullptr));
    ASSERT_TRUE(memo && PyDict_Check(memo.get()));
    PyRef bad(eval("([],)"));
    EXPECT_FALSE(parse_deepcopy_memo(bad.get(), nullptr));
    EXPECT_EQ(error_text(), "TypeError: Deepcopy memo must be a dictionary.");
}
