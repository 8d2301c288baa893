/*
 * Checks two options objects that hold a recording's stop duration and its six callbacks: a native
 * one with typed fields and a script-side one whose callback properties hold handles. The native
 * object is filled from JSON, by keyed set or by typed setter, then read back through the typed
 * getters and the keyed read, which must agree. The later fixtures reach the same objects by class
 * name through the object runtime, where blocks stand in for native callbacks and null for an
 * absent field. What counts as an acceptable value differs between the keyed, property and
 * subscript routes, and much of the checking is about those differences.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "kest/Callback.h"
#include "kest/Collections.h"
#include "kest/KestJSONObject.h"
#include "kest/ObjectRuntime.h"
#include "records/StartAudioRecordOptions.h"
#include "records/StartAudioRecordOptionsJSONObject.h"

namespace pell {
namespace {

using kest::NSNumber;
using kest::Null;
using kest::Value;

// The order matters, because the iterator test compares against this list as it stands. A name
// added here also needs its own branch in FullOptions::of, which answers onFile for a name it does
// not match.
const std::vector<std::string> kFields = {"autoStopDuration", "onFrame", "onVolume", "onStart",
                                          "onError",          "onStop",  "onFile"};

// An empty list still gives a JSON object that wraps a dictionary, which is a different input from
// one that wraps an absent Value.
kest::KestJSONObject jsonOf(std::initializer_list<kest::Dictionary::Entry> entries) {
    return kest::KestJSONObject(Value(std::make_shared<kest::Dictionary>(entries)));
}

// One present value for each field, of exactly the field's type.
struct FullOptions {
    // The values are kept as members so that repeated calls of of() hand out the same objects, and
    // a test can compare a field with exactly what was put into it.
    kest::NumberRef duration = NSNumber::numberWithLongLong(60);
    std::shared_ptr<OnFrameCallback> onFrame = OnFrameCallback::make([](kest::Value) {});
    std::shared_ptr<OnVolumeCallback> onVolume = OnVolumeCallback::make([](kest::NumberRef) {});
    std::shared_ptr<OnStartCallback> onStart = OnStartCallback::make([](AudioStartResRef) {});
    std::shared_ptr<OnErrorCallback> onError = OnErrorCallback::make([](AudioErrorResRef) {});
    std::shared_ptr<OnStopCallback> onStop = OnStopCallback::make([] {});
    std::shared_ptr<OnFileCallback> onFile = OnFileCallback::make([](AudioFileResRef) {});

    // The last return is reached by elimination and not by a check, so a misspelt name yields the
    // onFile callback instead of failing.
    Value of(const std::string& field) const {
        if (field == "autoStopDuration") return Value(duration);
        if (field == "onFrame") return Value(onFrame);
        if (field == "onVolume") return Value(onVolume);
        if (field == "onStart") return Value(onStart);
        if (field == "onError") return Value(onError);
        if (field == "onStop") return Value(onStop);
        return Value(onFile);
    }
    // Goes through the keyed set and not the typed setters, so a test that starts from filled
    // options already relies on kestSet accepting each field's own type.
    void fill(StartAudioRecordOptions& options) const {
        for (const auto& field : kFields) options.kestSet(field, of(field));
    }
};

// Looks at the fields both ways, since the typed getters and the keyed read could disagree. The
// keyed read must give an absent Value here, not a null one; only the script-visible reads turn
// absent into null.
void expectAllAbsent(const StartAudioRecordOptions& options) {
    EXPECT_FALSE(options.autoStopDuration());
    EXPECT_FALSE(options.onFrame());
    EXPECT_FALSE(options.onVolume());
    EXPECT_FALSE(options.onStart());
    EXPECT_FALSE(options.onError());
    EXPECT_FALSE(options.onStop());
    EXPECT_FALSE(options.onFile());
    for (const auto& field : kFields) EXPECT_TRUE(options.kestGet(field).isAbsent()) << field;
}

// Covers three ways to have nothing: no JSON at all, a dictionary without entries, and a JSON
// object around an absent Value, which must be accepted without a dictionary to look in.
TEST(StartAudioRecordOptions, NewAndEmptyJsonOptionsHaveAllSevenFieldsAbsent) {
    expectAllAbsent(StartAudioRecordOptions());
    expectAllAbsent(StartAudioRecordOptions(jsonOf({})));
    expectAllAbsent(StartAudioRecordOptions(kest::KestJSONObject(Value())));
}

TEST(StartAudioRecordOptions, IteratesTheSevenNamesInOrder) {
    StartAudioRecordOptions options;
    std::vector<std::string> names;
    // next() gives an empty result after the last name, which ends the loop. Comparing whole
    // vectors catches a missing, repeated or extra name as well as a wrong order.
    auto it = options.makeIterator();
    while (auto name = it.next()) names.push_back(*name);
    EXPECT_EQ(names, kFields);
}

// onError is the one callback that has no script-visible property on this class, yet JSON can
// still set it.
TEST(StartAudioRecordOptions, JsonWithOnlyOnErrorSetsOnlyOnError) {
    auto onError = OnErrorCallback::make([](AudioErrorResRef) {});
    const StartAudioRecordOptions options(jsonOf({{"onError", onError}}));
    EXPECT_EQ(options.onError(), onError);
    for (const auto& field : kFields)
        if (field != "onError") {
            EXPECT_TRUE(options.kestGet(field).isAbsent()) << field;
        }
}

TEST(StartAudioRecordOptions, JsonTakesEveryFieldOfItsOwnTypeUnchanged) {
    const FullOptions full;
    auto dictionary = std::make_shared<kest::Dictionary>();
    for (const auto& field : kFields) dictionary->set(field, full.of(field));
    // Keys match by exact case. This entry and the unrelated one below belong to no field, and the
    // constructor must pass over them without disturbing the seven real ones.
    dictionary->set("OnFrame", Value(full.onFrame));
    dictionary->set("unrelated", Value(1));
    const StartAudioRecordOptions options{kest::KestJSONObject(Value(dictionary))};
    for (const auto& field : kFields) EXPECT_TRUE(options.kestGet(field).same(full.of(field))) << field;
}

// A bare 2.5 is not a number object, so the constructor has to wrap it, and doubleValue() gives
// 2.5 back. An entry that is present but holds an absent Value counts the same as a missing entry.
TEST(StartAudioRecordOptions, JsonWrapsAPlainDurationAndSkipsAnEntryHoldingNothing) {
    const StartAudioRecordOptions plain(jsonOf({{"autoStopDuration", 2.5}}));
    ASSERT_TRUE(plain.autoStopDuration());
    EXPECT_EQ(plain.autoStopDuration()->doubleValue(), 2.5);
    const StartAudioRecordOptions nothing(jsonOf({{"autoStopDuration", Value()}}));
    EXPECT_FALSE(nothing.autoStopDuration());
}

// Each entry has a valid key and a value of the wrong kind. The constructor drops such a value
// quietly, so the result equals options built from nothing; the text "60" is not parsed into a
// number.
TEST(StartAudioRecordOptions, JsonLeavesAbsentACallbackOfAnotherSignatureOrAScriptHandle) {
    auto handle = kest::KestCallback::fromFunction([](kest::CallArguments) {});
    const StartAudioRecordOptions options(jsonOf({{"onFrame", OnStopCallback::make([] {})},
                                                  {"onStop", handle},
                                                  {"onStart", "not a callback"},
                                                  {"autoStopDuration", "60"}}));
    expectAllAbsent(options);
}

// One keyed set on options whose seven fields are all set.
struct OptionsSet {
    // Becomes the last part of the test's name through the lambda that ends the instantiation, so
    // it must be unique among the rows and hold only characters GoogleTest allows there.
    const char* name;
    const char* key;
    // Receives the full set so that a row can offer one field's own callback under another field's
    // key, such as onStop's under onFrame.
    std::function<Value(const FullOptions&)> value;
    // The field that changes, and whether it ends absent (else it holds the value).
    const char* changedField;
};

class StartAudioRecordOptionsKeyedSet : public ::testing::TestWithParam<OptionsSet> {};

// Starts from full options so that a wrongly cleared field shows up as well as a wrongly written
// one. Comparing all seven fields also catches a value that landed under the wrong name.
TEST_P(StartAudioRecordOptionsKeyedSet, ChangesOnlyWhatTheCheckAccepts) {
    const auto& row = GetParam();
    const FullOptions full;
    StartAudioRecordOptions options;
    full.fill(options);
    // Built once and kept, because several rows create a new object per call, and a second call
    // would give the comparison below a different one.
    const Value value = row.value(full);

    options.kestSet(row.key, value);

    for (const auto& field : kFields) {
        // The pointer test has to come first: rows that change nothing carry nullptr, and
        // comparing a std::string with a null char pointer is undefined.
        if (row.changedField && field == row.changedField) {
            EXPECT_TRUE(options.kestGet(field).same(value)) << field;
        } else {
            EXPECT_TRUE(options.kestGet(field).same(full.of(field))) << field;
        }
    }
}

// An absent Value is accepted and clears the field, whereas Null is refused and leaves it alone.
// The rows with a wrong key pass an absent Value on purpose: if "onframe" were matched loosely,
// onFrame would be cleared and the row would fail.
INSTANTIATE_TEST_SUITE_P(
    Rows, StartAudioRecordOptionsKeyedSet,
    ::testing::Values(
        OptionsSet{"AbsentClearsOnStop", "onStop", [](const FullOptions&) { return Value(); }, "onStop"},
        OptionsSet{"AbsentClearsDuration", "autoStopDuration", [](const FullOptions&) { return Value(); },
                   "autoStopDuration"},
        OptionsSet{"NumberReplacesDuration", "autoStopDuration",
                   [](const FullOptions&) { return Value(NSNumber::numberWithDouble(1.5)); }, "autoStopDuration"},
        OptionsSet{"OwnTypeReplacesOnFrame", "onFrame",
                   [](const FullOptions&) { return Value(OnFrameCallback::make([](kest::Value) {})); }, "onFrame"},
        OptionsSet{"NullIsRejected", "onStop", [](const FullOptions&) { return Value(Null{}); }, nullptr},
        OptionsSet{"StringDurationIsRejected", "autoStopDuration", [](const FullOptions&) { return Value("60"); },
                   nullptr},
        OptionsSet{"OtherSignatureIsRejected", "onFrame", [](const FullOptions& f) { return Value(f.onStop); }, nullptr},
        OptionsSet{"ErrorCallbackUnderStartIsRejected", "onStart",
                   [](const FullOptions& f) { return Value(f.onError); }, nullptr},
        OptionsSet{"ScriptHandleIsRejected", "onError",
                   [](const FullOptions&) {
                       return Value(kest::KestCallback::fromFunction([](kest::CallArguments) {}));
                   },
                   nullptr},
        OptionsSet{"BlockIsRejected", "onFile",
                   [](const FullOptions&) { return Value(std::make_shared<kest::Block>(nullptr)); }, nullptr},
        OptionsSet{"LowerCaseKeyNamesNoField", "onframe", [](const FullOptions&) { return Value(); }, nullptr},
        OptionsSet{"CapitalisedKeyNamesNoField", "OnStop", [](const FullOptions&) { return Value(); }, nullptr},
        OptionsSet{"UnknownKeyNamesNoField", "onPause", [](const FullOptions&) { return Value(); }, nullptr}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(StartAudioRecordOptions, KeyedSetOfADurationReadsBackTheSameNumberObject) {
    StartAudioRecordOptions options;
    auto duration = NSNumber::numberWithLongLong(30);
    options.kestSet("autoStopDuration", Value(duration));
    EXPECT_EQ(options.kestGet("autoStopDuration").number(), duration);
}

// Copying the field copies a reference to the callback and not the callable. The call made through
// the second options therefore raises the counter captured for the first from 0 to 1.
TEST(StartAudioRecordOptions, CopiedCallbackFieldSharesTheCallable) {
    int calls = 0;
    StartAudioRecordOptions first, second;
    first.setOnStop(OnStopCallback::make([&] { ++calls; }));
    second.setOnStop(first.onStop());
    (*second.onStop())();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(first.onStop(), second.onStop());
}

// kestModify hands the closure the current value and then stores the result under the same rules
// as kestSet. 10 times 3 is accepted and reads 30; the Null written next is refused, so the field
// still reads 30 and is not cleared.
TEST(StartAudioRecordOptions, KeyedModifyWritesBackThroughTheCheck) {
    StartAudioRecordOptions options;
    options.setAutoStopDuration(NSNumber::numberWithLongLong(10));
    options.kestModify("autoStopDuration", [](Value& v) { v = Value(v.number() * NSNumber::numberWithLongLong(3)); });
    EXPECT_EQ(options.autoStopDuration()->longLongValue(), 30);
    options.kestModify("autoStopDuration", [](Value& v) { v = Value(Null{}); });
    EXPECT_EQ(options.autoStopDuration()->longLongValue(), 30);
}

// ---- The script-visible class ----

class StartOptionsClass : public ::testing::Test {
protected:
    kest::ObjectRuntime& runtime = kest::ObjectRuntime::shared();
    const std::string className = "KestSDKModulesPellRecordingStartAudioRecordOptions";

    // A failed init is reported by EXPECT, which does not stop the test, and gives a null pointer.
    // Callers must therefore assert on the result before they use it.
    std::shared_ptr<StartAudioRecordOptions> make() {
        auto made = runtime.send(className, "init");
        EXPECT_TRUE(made.ok());
        return made.ok() ? made->as<StartAudioRecordOptions>() : nullptr;
    }
};

// Follows the script-to-native direction: the property setter wraps the block in a native
// callback, and calling that callback must reach the block.
TEST_F(StartOptionsClass, BlockWrittenToOnFrameReceivesTheNativeArgumentUnchanged) {
    auto options = make();
    ASSERT_TRUE(options);
    std::vector<std::vector<Value>> received;
    // The arguments are copied into a vector so they can be examined after the call has returned.
    auto block = std::make_shared<kest::Block>([&](kest::CallArguments args) { received.emplace_back(args.begin(), args.end()); });
    ASSERT_TRUE(runtime.setProperty(options, "onFrame", Value(block)).ok());
    ASSERT_TRUE(options->onFrame());

    auto bytes = std::make_shared<kest::ByteArray>(std::vector<std::uint8_t>{0x34, 0x12});
    (*options->onFrame())(Value(bytes));
    ASSERT_EQ(received.size(), 1u);
    ASSERT_EQ(received[0].size(), 1u);
    // Compares the pointers, so a byte array that had been copied on the way would fail even with
    // equal contents.
    EXPECT_EQ(received[0][0].as<kest::ByteArray>(), bytes);
}

// Follows the opposite direction: a native callback is stored, and both the property read and the
// subscript read must present it as a block.
TEST_F(StartOptionsClass, OnFrameReadAsABlockCallsTheNativeCallback) {
    auto options = make();
    ASSERT_TRUE(options);
    std::vector<Value> received;
    options->setOnFrame(OnFrameCallback::make([&](Value v) { received.push_back(v); }));

    auto read = runtime.getProperty(options, "onFrame");
    ASSERT_TRUE(read.ok());
    auto block = read->as<kest::Block>();
    ASSERT_TRUE(block);
    auto bytes = std::make_shared<kest::ByteArray>();
    block->invoke({Value(bytes)});
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].as<kest::ByteArray>(), bytes);

    // The block read by subscript calls the same native callback.
    auto keyed = runtime.send(options, "objectForKeyedSubscript:", {Value("onFrame")});
    ASSERT_TRUE(keyed.ok() && keyed->as<kest::Block>());
    // A string gets through here because onFrame's callback takes a plain Value and so does not
    // restrict the argument's type.
    keyed->as<kest::Block>()->invoke({Value("x")});
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(*received[1].string(), "x");
}

// Records the name and the argument count of each call, so a block wired to the wrong field or
// given a wrong number of arguments shows. onFrame has its own tests, and onError has no property
// to write.
TEST_F(StartOptionsClass, BlockRoundTripOfEachCallbackProperty) {
    auto options = make();
    ASSERT_TRUE(options);
    std::vector<std::string> heard;
    auto blockNamed = [&](std::string name) {
        // The name is captured by value because it is a parameter that is gone once blockNamed
        // returns; heard outlives the calls and is captured by reference.
        return Value(std::make_shared<kest::Block>([&heard, name](kest::CallArguments args) {
            heard.push_back(name + ":" + std::to_string(args.size()));
        }));
    };
    for (const char* field : {"onVolume", "onStart", "onStop", "onFile"})
        ASSERT_TRUE(runtime.setProperty(options, field, blockNamed(field)).ok()) << field;

    (*options->onVolume())(NSNumber::numberWithDouble(0.5));
    (*options->onStart())(std::make_shared<AudioStartRes>());
    (*options->onStop())();
    (*options->onFile())(std::make_shared<AudioFileRes>());
    EXPECT_EQ(heard, (std::vector<std::string>{"onVolume:1", "onStart:1", "onStop:0", "onFile:1"}));
}

TEST_F(StartOptionsClass, NullPropertyClearsAndAbsentReadsNull) {
    auto options = make();
    ASSERT_TRUE(options);
    for (const auto& field : kFields) {
        // Reading onError as a property fails instead of giving null, so it cannot take part in
        // this loop.
        if (field == "onError") continue;
        auto read = runtime.getProperty(options, field);
        ASSERT_TRUE(read.ok()) << field;
        EXPECT_TRUE(read->isNull()) << field;
    }
    options->setOnStop(OnStopCallback::make([] {}));
    options->setAutoStopDuration(NSNumber::numberWithLongLong(5));
    // Null clears a field when written as a property, although the same Null passed straight to
    // kestSet is refused.
    ASSERT_TRUE(runtime.setProperty(options, "onStop", Value(Null{})).ok());
    ASSERT_TRUE(runtime.setProperty(options, "autoStopDuration", Value(Null{})).ok());
    EXPECT_FALSE(options->onStop());
    EXPECT_FALSE(options->autoStopDuration());
}

TEST_F(StartOptionsClass, WrongValueForAPropertyIsRefusedAndChangesNothing) {
    auto options = make();
    ASSERT_TRUE(options);
    auto onStop = OnStopCallback::make([] {});
    options->setOnStop(onStop);
    EXPECT_FALSE(runtime.setProperty(options, "onStop", Value("block")).ok());
    // A property takes a block or null. A native callback of the very type the field stores is
    // still refused here, while the subscript route accepts it.
    EXPECT_FALSE(runtime.setProperty(options, "onStop", Value(OnStopCallback::make([] {}))).ok());
    // A boolean does not pass for a number, so the duration stays absent.
    EXPECT_FALSE(runtime.setProperty(options, "autoStopDuration", Value(true)).ok());
    EXPECT_EQ(options->onStop(), onStop);
    EXPECT_FALSE(options->autoStopDuration());
}

TEST_F(StartOptionsClass, OnErrorHasNoScriptVisibleProperty) {
    auto options = make();
    ASSERT_TRUE(options);
    EXPECT_FALSE(runtime.getProperty(options, "onError").ok());
    // Even null, which clears the other callback properties, is refused, so the failure comes from
    // the name and not from the value.
    EXPECT_FALSE(runtime.setProperty(options, "onError", Value(Null{})).ok());
}

TEST_F(StartOptionsClass, SubscriptReadsNullForAbsentAndWritesThroughTheKeyedSet) {
    auto options = make();
    ASSERT_TRUE(options);
    for (const auto& field : kFields) EXPECT_TRUE(runtime.send(options, "objectForKeyedSubscript:", {Value(field)})->isNull());
    // A null key is not an error on reading; it gives null, like an absent field.
    EXPECT_TRUE(runtime.send(options, "objectForKeyedSubscript:", {Value(Null{})})->isNull());

    auto duration = NSNumber::numberWithLongLong(9);
    ASSERT_TRUE(runtime.send(options, "setObject:forKeyedSubscript:", {Value(duration), Value("autoStopDuration")}).ok());
    EXPECT_EQ(options->autoStopDuration(), duration);
    EXPECT_EQ(runtime.send(options, "objectForKeyedSubscript:", {Value("autoStopDuration")})->number(), duration);

    auto onStop = OnStopCallback::make([] {});
    ASSERT_TRUE(runtime.send(options, "setObject:forKeyedSubscript:", {Value(onStop), Value("onStop")}).ok());
    EXPECT_EQ(options->onStop(), onStop);
    // Null is the script's way to clear a field, so the subscript setter must turn it into
    // something kestSet accepts, since kestSet refuses Null itself.
    ASSERT_TRUE(runtime.send(options, "setObject:forKeyedSubscript:", {Value(Null{}), Value("onStop")}).ok());
    EXPECT_FALSE(options->onStop());
    // A write under a null key reports success and leaves the duration as it was.
    ASSERT_TRUE(runtime.send(options, "setObject:forKeyedSubscript:", {Value(duration), Value(Null{})}).ok());
    EXPECT_EQ(options->autoStopDuration(), duration);
}

// Each callback read by subscript, onError too though it has no property, is a Block that hands
// its argument to the native callback in the callback's own type.
TEST_F(StartOptionsClass, SubscriptReadsEveryCallbackAsABlockThatCallsIt) {
    auto options = make();
    ASSERT_TRUE(options);
    std::vector<std::pair<std::string, Value>> heard;
    // Works only for callbacks with one argument: the pack expands to the second half of the pair,
    // and without an argument there would be no pair to build. That is why onStop below records an
    // absent Value itself.
    auto hear = [&](const char* field) { return [&heard, field](auto... args) { heard.emplace_back(field, Value(args)...); }; };
    options->setOnVolume(OnVolumeCallback::make(hear("onVolume")));
    options->setOnStart(OnStartCallback::make(hear("onStart")));
    // The callback receives the error as AudioErrorResRef, so it is cast back to the class it was
    // made as before being compared with the row's argument.
    options->setOnError(OnErrorCallback::make([&](AudioErrorResRef e) {
        heard.emplace_back("onError", Value(std::dynamic_pointer_cast<StartAudioRecordFailImpl>(e)));
    }));
    options->setOnStop(OnStopCallback::make([&] { heard.emplace_back("onStop", Value()); }));
    options->setOnFile(OnFileCallback::make(hear("onFile")));

    const std::vector<std::pair<std::string, Value>> rows = {
        {"onVolume", Value(NSNumber::numberWithDouble(0.25))},
        {"onStart", Value(std::make_shared<AudioStartRes>())},
        {"onError", Value(StartAudioRecordFailImpl::make(9010023))},
        {"onStop", Value()},
        {"onFile", Value(std::make_shared<AudioFileRes>())}};
    for (const auto& [field, argument] : rows) {
        auto read = runtime.send(options, "objectForKeyedSubscript:", {Value(field)});
        ASSERT_TRUE(read.ok() && read->as<kest::Block>()) << field;
        // onStop is also invoked with one argument, an absent Value, though its callback takes
        // none; the call must still go through.
        read->as<kest::Block>()->invoke({argument});
        ASSERT_FALSE(heard.empty()) << field;
        EXPECT_EQ(heard.back().first, field);
        EXPECT_TRUE(heard.back().second.same(argument)) << field;
    }
    // Looking only at the last entry would miss a callback that ran twice, so the total must equal
    // the five rows.
    EXPECT_EQ(heard.size(), rows.size());
}

TEST_F(StartOptionsClass, InitFromJsonBuildsTheOptions) {
    auto onError = OnErrorCallback::make([](AudioErrorResRef) {});
    auto json = std::make_shared<kest::KestJSONObject>(
        Value(std::make_shared<kest::Dictionary>(std::initializer_list<kest::Dictionary::Entry>{{"onError", onError}})));
    auto made = runtime.send(className, "init:", {json});
    ASSERT_TRUE(made.ok());
    EXPECT_EQ(made->as<StartAudioRecordOptions>()->onError(), onError);
    // A number is not a JSON object, and init: must fail on it instead of returning empty options.
    EXPECT_FALSE(runtime.send(className, "init:", {Value(3)}).ok());
}

// ---- The script-side options ----

static_assert(!std::is_base_of_v<kest::ZqKestSequence, StartAudioRecordOptionsJSONObject>,
              "the script-side options are not a keyed record");
// Holds at compile time what the last test of this section checks through the runtime: these
// options cannot be built from JSON.
static_assert(!std::is_constructible_v<StartAudioRecordOptionsJSONObject, const kest::KestJSONObject&>);

class ScriptOptionsClass : public ::testing::Test {
protected:
    kest::ObjectRuntime& runtime = kest::ObjectRuntime::shared();
    std::shared_ptr<StartAudioRecordOptionsJSONObject> make() {
        auto made = runtime.send("KestSDKModulesPellRecordingStartAudioRecordOptionsJSONObject", "init");
        EXPECT_TRUE(made.ok());
        return made.ok() ? made->as<StartAudioRecordOptionsJSONObject>() : nullptr;
    }
};

// Includes onError, which is a readable property on this class but not on the native one.
TEST_F(ScriptOptionsClass, NewObjectReadsNullForAllSevenProperties) {
    auto options = make();
    ASSERT_TRUE(options);
    for (const auto& field : kFields) {
        auto read = runtime.getProperty(options, field);
        ASSERT_TRUE(read.ok()) << field;
        EXPECT_TRUE(read->isNull()) << field;
    }
}

TEST_F(ScriptOptionsClass, EveryHandlePropertyOnErrorIncludedHoldsTheHandleItself) {
    auto options = make();
    ASSERT_TRUE(options);
    for (const auto& field : kFields) {
        if (field == "autoStopDuration") continue;
        // A new handle for each field, so that a setter storing into a neighbouring field cannot
        // pass by finding an equal one there.
        auto handle = kest::KestCallback::fromFunction([](kest::CallArguments) {});
        ASSERT_TRUE(runtime.setProperty(options, field, Value(handle)).ok()) << field;
        EXPECT_EQ(runtime.getProperty(options, field)->as<kest::KestCallback>(), handle) << field;
        EXPECT_FALSE(runtime.setProperty(options, field, Value("handle")).ok()) << field;
        // Not even onStop takes the native onStop callback here; these properties hold script
        // handles or null. The read that follows shows that both refused writes left the handle in
        // place.
        EXPECT_FALSE(runtime.setProperty(options, field, Value(OnStopCallback::make([] {}))).ok()) << field;
        EXPECT_EQ(runtime.getProperty(options, field)->as<kest::KestCallback>(), handle) << field;
        ASSERT_TRUE(runtime.setProperty(options, field, Value(Null{})).ok()) << field;
        EXPECT_TRUE(runtime.getProperty(options, field)->isNull()) << field;
    }
    EXPECT_TRUE(options->onError() == nullptr && options->onFrame() == nullptr);
}

TEST_F(ScriptOptionsClass, DurationPropertyHoldsTheNumberObject) {
    auto options = make();
    ASSERT_TRUE(options);
    auto duration = NSNumber::numberWithDouble(12.5);
    ASSERT_TRUE(runtime.setProperty(options, "autoStopDuration", Value(duration)).ok());
    EXPECT_EQ(options->autoStopDuration(), duration);
    // Text that looks like a number is refused and not parsed, and the earlier number object
    // stays.
    EXPECT_FALSE(runtime.setProperty(options, "autoStopDuration", Value("12.5")).ok());
    EXPECT_EQ(options->autoStopDuration(), duration);
}

// Sends the messages that the native class answers, with a real field name as the key, and expects
// a failure for all three.
TEST_F(ScriptOptionsClass, HasNoKeyedSubscriptOrJsonConstructor) {
    auto options = make();
    ASSERT_TRUE(options);
    EXPECT_FALSE(runtime.send(options, "objectForKeyedSubscript:", {Value("onFrame")}).ok());
    EXPECT_FALSE(runtime.send(options, "setObject:forKeyedSubscript:", {Value(Null{}), Value("onFrame")}).ok());
    EXPECT_FALSE(runtime.send("KestSDKModulesPellRecordingStartAudioRecordOptionsJSONObject", "init:", {Value()}).ok());
}

}  // namespace
}  // namespace pell
