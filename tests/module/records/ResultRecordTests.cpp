/*
 * Checks the two result records, one for a started recording and one for a finished file, along
 * each way their fields can be written: typed accessors, keyed set and modify, JSON construction,
 * and messages sent through the object runtime. Keyed and JSON writes pass a type check per field,
 * and a value that fails it leaves the field as it was. A field is either absent or holds a value,
 * and script callers see absent as null. Number fields keep the very number object they were
 * given, so many checks compare references, not values.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "kest/Collections.h"
#include "kest/KestJSONObject.h"
#include "kest/ObjectRuntime.h"
#include "records/AudioFileRes.h"
#include "records/AudioStartRes.h"

namespace pell {
namespace {

using kest::NSNumber;
using kest::Null;
using kest::Value;

// Wraps the entries in a dictionary and that in the JSON object the record constructors take. An
// empty list gives an empty dictionary, which is still a valid input.
kest::KestJSONObject jsonOf(std::initializer_list<kest::Dictionary::Entry> entries) {
    return kest::KestJSONObject(Value(std::make_shared<kest::Dictionary>(entries)));
}

// Collects names until the iterator returns an empty result, so the order of the vector is the
// iteration order of the record.
std::vector<std::string> namesOf(const kest::ZqKestSequence& record) {
    std::vector<std::string> names;
    auto it = record.makeIterator();
    while (auto name = it.next()) names.push_back(*name);
    return names;
}

// ---- AudioStartRes ----

TEST(AudioStartRes, NewRecordHasEveryFieldAbsent) {
    const AudioStartRes record;
    EXPECT_FALSE(record.recordId());
    EXPECT_FALSE(record.sampleRate());
    EXPECT_FALSE(record.startTime());
    // Absence has to show through the keyed read as well as through the typed accessors.
    for (const char* key : {"recordId", "sampleRate", "startTime"}) EXPECT_TRUE(record.kestGet(key).isAbsent()) << key;
}

TEST(AudioStartRes, KeyedSetOfAStringReadsBackByKey) {
    AudioStartRes record;
    record.kestSet("recordId", Value("1734567890123_42"));
    ASSERT_TRUE(record.recordId());
    EXPECT_EQ(*record.recordId(), "1734567890123_42");
    EXPECT_EQ(*record.kestGet("recordId").string(), "1734567890123_42");
}

TEST(AudioStartRes, KeyedSetHoldsNumberObjectsByReference) {
    AudioStartRes record;
    auto rate = NSNumber::numberWithDouble(48000.0);
    record.kestSet("sampleRate", Value(rate));
    // Compares the references: an equal number in a new object would not do, neither through the
    // accessor nor through the key.
    EXPECT_EQ(record.sampleRate(), rate);
    EXPECT_EQ(record.kestGet("sampleRate").number(), rate);
}

// One keyed set on a record whose three fields are all set: which fields change.
struct StartResSet {
    const char* name;
    const char* key;
    Value value;
    // Expected outcome per field: true means it still holds what was set before the keyed write,
    // false means it was cleared.
    bool recordIdKept, sampleRateKept, startTimeKept;
};

class AudioStartResKeyedSet : public ::testing::TestWithParam<StartResSet> {};

TEST_P(AudioStartResKeyedSet, ChangesOnlyWhatTheFieldsCheckAccepts) {
    const auto& row = GetParam();
    AudioStartRes record;
    // All three fields are filled first, so that a wrongly cleared neighbour shows up as well as
    // the targeted field.
    auto rate = NSNumber::numberWithDouble(44100.0);
    auto time = NSNumber::numberWithLongLong(1734567890123);
    record.setRecordId("id");
    record.setSampleRate(rate);
    record.setStartTime(time);

    // For the row NullClearsRecordId this clears the id and keeps the other two, giving false,
    // true, true. For NullRejectedForSampleRate the check refuses the value and all three stay.
    record.kestSet(row.key, row.value);

    EXPECT_EQ(record.recordId() == std::optional<std::string>("id"), row.recordIdKept);
    EXPECT_EQ(record.sampleRate() == rate, row.sampleRateKept);
    EXPECT_EQ(record.startTime() == time, row.startTimeKept);
}

// Rows with three true flags expect no change, either because the type is refused or because the
// key names no field. Several of the latter pass an absent value, which would clear a field if the
// key were matched loosely, for example without regard to case.
INSTANTIATE_TEST_SUITE_P(
    Rows, AudioStartResKeyedSet,
    ::testing::Values(
        StartResSet{"AbsentClearsRecordId", "recordId", Value(), false, true, true},
        StartResSet{"AbsentClearsSampleRate", "sampleRate", Value(), true, false, true},
        StartResSet{"AbsentClearsStartTime", "startTime", Value(), true, true, false},
        // recordId and startTime are checked with null allowed; sampleRate is not.
        StartResSet{"NullClearsRecordId", "recordId", Value(Null{}), false, true, true},
        StartResSet{"NullClearsStartTime", "startTime", Value(Null{}), true, true, false},
        StartResSet{"NullRejectedForSampleRate", "sampleRate", Value(Null{}), true, true, true},
        StartResSet{"StringRejectedForStartTime", "startTime", Value("1734567890123"), true, true, true},
        StartResSet{"StringRejectedForSampleRate", "sampleRate", Value("48000"), true, true, true},
        StartResSet{"NumberRejectedForRecordId", "recordId", Value(42), true, true, true},
        StartResSet{"ObjectRejectedForStartTime", "startTime", Value(std::make_shared<kest::ByteArray>()), true, true, true},
        StartResSet{"CapitalisedKeyNamesNoField", "RecordId", Value("other"), true, true, true},
        StartResSet{"LowerCaseKeyNamesNoField", "samplerate", Value(), true, true, true},
        StartResSet{"UnknownKeyNamesNoField", "duration", Value(), true, true, true},
        StartResSet{"EmptyKeyNamesNoField", "", Value(), true, true, true}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(AudioStartRes, KeyedSetGoesThroughTheFieldsSetAccessor) {
    // A subclass that overrides a field's set sees keyed sets too.
    struct Tracking final : AudioStartRes {
        // Records what arrives before handing it to the base class. The value is read first
        // because the move on the next line gives it away.
        void setRecordId(std::optional<std::string> value) override {
            seen.push_back(value.value_or("(absent)"));
            AudioStartRes::setRecordId(std::move(value));
        }
        std::vector<std::string> seen;
    } record;
    record.kestSet("recordId", Value("a"));
    record.kestSet("recordId", Value());
    record.kestSet("recordId", Value(3));  // rejected before any store
    // Three keyed sets but two entries: the number never reached the accessor, which shows that
    // the type check comes before the virtual call.
    EXPECT_EQ(record.seen, (std::vector<std::string>{"a", "(absent)"}));
}

TEST(AudioStartRes, KeyedModifyWritesBackThroughTheCheck) {
    AudioStartRes record;
    auto first = NSNumber::numberWithLongLong(1000);
    record.setStartTime(first);
    // The closure gets the current value and its result is stored afterwards: 1000 times 2 reads
    // back as 2000.
    record.kestModify("startTime", [](Value& v) { v = Value(v.number() * NSNumber::numberWithLongLong(2)); });
    ASSERT_TRUE(record.startTime());
    EXPECT_EQ(record.startTime()->longLongValue(), 2000);

    const auto kept = record.startTime();
    // The write back goes through the same check as a keyed set, so a string result is dropped and
    // the old number object stays.
    record.kestModify("startTime", [](Value& v) { v = Value("not a number"); });
    EXPECT_EQ(record.startTime(), kept);

    // An absent field can be modified too. The closure then sees an absent value and may supply
    // the first one.
    record.kestModify("recordId", [](Value& v) {
        EXPECT_TRUE(v.isAbsent());
        v = Value("made");
    });
    EXPECT_EQ(record.recordId(), std::optional<std::string>("made"));
}

TEST(AudioStartRes, IteratesItsFieldNamesInDeclarationOrder) {
    AudioStartRes record;
    EXPECT_EQ(namesOf(record), (std::vector<std::string>{"recordId", "sampleRate", "startTime"}));
    // Repeated after a set, because the names describe the type and must not depend on which
    // fields hold a value.
    record.setRecordId("set");
    EXPECT_EQ(namesOf(record), (std::vector<std::string>{"recordId", "sampleRate", "startTime"}));
}

TEST(AudioStartRes, FromJsonWrapsAPlainDoubleRateAndHoldsTheStartTime) {
    auto time = NSNumber::numberWithLongLong(1734567890123);
    // The rate is given as a plain double and has to come back as a number object, while the start
    // time is already one and must be kept by reference.
    const AudioStartRes record(jsonOf({{"recordId", "1734567890123_7"}, {"sampleRate", 48000.0}, {"startTime", time}}));
    EXPECT_EQ(record.recordId(), std::optional<std::string>("1734567890123_7"));
    ASSERT_TRUE(record.sampleRate());
    EXPECT_EQ(record.sampleRate()->doubleValue(), 48000.0);
    EXPECT_EQ(record.startTime(), time);
}

TEST(AudioStartRes, FromJsonWithoutRateLeavesOnlyTheRateAbsent) {
    auto time = NSNumber::numberWithLongLong(5);
    const AudioStartRes record(jsonOf({{"recordId", "r"}, {"startTime", time}}));
    EXPECT_EQ(record.recordId(), std::optional<std::string>("r"));
    // A missing entry affects its own field alone and does not make the construction fail.
    EXPECT_FALSE(record.sampleRate());
    EXPECT_EQ(record.startTime(), time);
}

TEST(AudioStartRes, FromJsonIgnoresKeysThatNameNoField) {
    auto time = NSNumber::numberWithLongLong(5);
    const AudioStartRes plain(jsonOf({{"recordId", "r"}, {"sampleRate", 8000}, {"startTime", time}}));
    // RecordId is listed ahead of recordId, so a lookup that ignored case could pick up "other"
    // instead of "r".
    const AudioStartRes extra(jsonOf({{"RecordId", "other"}, {"recordId", "r"}, {"channels", 2},
                                      {"sampleRate", 8000}, {"startTime", time}, {"endTime", 9}}));
    EXPECT_EQ(extra.recordId(), plain.recordId());
    // Compared by value, since each record wraps its own plain 8000 in a number object. The start
    // time below is one shared object, so there the references must match.
    EXPECT_EQ(*extra.sampleRate(), *plain.sampleRate());
    EXPECT_EQ(extra.startTime(), plain.startTime());
}

TEST(AudioStartRes, FromJsonWithMissingOrMistypedEntriesLeavesThoseFieldsAbsent) {
    const AudioStartRes empty(jsonOf({}));
    EXPECT_FALSE(empty.recordId());
    EXPECT_FALSE(empty.sampleRate());
    EXPECT_FALSE(empty.startTime());

    // One wrong entry for each field: a number for the string, a string for the rate, and null for
    // the time. All three end up absent, with no exception or conversion.
    const AudioStartRes mistyped(
        jsonOf({{"recordId", 12}, {"sampleRate", "48000"}, {"startTime", Value(Null{})}}));
    EXPECT_FALSE(mistyped.recordId());
    EXPECT_FALSE(mistyped.sampleRate());
    EXPECT_FALSE(mistyped.startTime());

    // The JSON object here wraps a string rather than a dictionary. There are no entries to read,
    // even though the text equals a field name.
    const AudioStartRes notAnObject{kest::KestJSONObject(Value("recordId"))};
    EXPECT_FALSE(notAnObject.recordId());
}

// ---- AudioFileRes ----

TEST(AudioFileRes, FromJsonWithAllFiveKeysSetsAllFive) {
    auto size = NSNumber::numberWithLongLong(32044);
    auto duration = NSNumber::numberWithDouble(1.5);
    auto end = NSNumber::numberWithLongLong(1734567891623);
    const AudioFileRes record(jsonOf({{"filePath", "recordings/a.wav"}, {"fileSize", size}, {"duration", duration},
                                      {"format", "wav"}, {"endTime", end}}));
    EXPECT_EQ(record.filePath(), std::optional<std::string>("recordings/a.wav"));
    EXPECT_EQ(record.fileSize(), size);
    EXPECT_EQ(record.duration(), duration);
    EXPECT_EQ(record.format(), std::optional<std::string>("wav"));
    EXPECT_EQ(record.endTime(), end);
    // The names come in the order the fields are declared, which happens to be the order of the
    // JSON entries above.
    EXPECT_EQ(namesOf(record), (std::vector<std::string>{"filePath", "fileSize", "duration", "format", "endTime"}));
}

TEST(AudioFileRes, NewAndEmptyJsonRecordsHaveEveryFieldAbsent) {
    const AudioFileRes fresh;
    // The key differs from filePath in one letter's case, so this record must look just like a
    // fresh one.
    const AudioFileRes fromJson(jsonOf({{"filepath", "x"}}));
    for (const AudioFileRes* record : {&fresh, &fromJson})
        for (const char* key : {"filePath", "fileSize", "duration", "format", "endTime"})
            EXPECT_TRUE(record->kestGet(key).isAbsent()) << key;
}

struct FileResSet {
    const char* key;
    // Each row gives one value of the field's own type and one of another type.
    Value accepted;
    Value rejected;
};

class AudioFileResKeyedSet : public ::testing::TestWithParam<FileResSet> {};

TEST_P(AudioFileResKeyedSet, AcceptsItsTypeAndNullAndRejectsAnotherType) {
    const auto& row = GetParam();
    AudioFileRes record;
    record.kestSet(row.key, row.accepted);
    // Fatal, because the next step proves nothing unless the field already holds the accepted
    // value.
    ASSERT_TRUE(record.kestGet(row.key).same(row.accepted));

    // Written over a filled field, so a rejected value that cleared it would be noticed as well as
    // one that was stored.
    record.kestSet(row.key, row.rejected);
    EXPECT_TRUE(record.kestGet(row.key).same(row.accepted));

    // Null clears all five fields of this record, in contrast to sampleRate in AudioStartRes,
    // where a keyed null is refused.
    record.kestSet(row.key, Value(Null{}));
    EXPECT_TRUE(record.kestGet(row.key).isAbsent());
}

// The duration row shows that a boolean does not pass as a number, and the endTime row that text
// does not either.
INSTANTIATE_TEST_SUITE_P(
    Fields, AudioFileResKeyedSet,
    ::testing::Values(FileResSet{"filePath", Value("a.pcm"), Value(1)},
                      FileResSet{"fileSize", Value(NSNumber::numberWithLongLong(10)), Value("10")},
                      FileResSet{"duration", Value(NSNumber::numberWithDouble(0.5)), Value(true)},
                      FileResSet{"format", Value("pcm"), Value(NSNumber::numberWithLongLong(16))},
                      FileResSet{"endTime", Value(NSNumber::numberWithLongLong(1)), Value("later")}),
    [](const auto& p) { return std::string(p.param.key); });

// ---- The script-visible classes ----

struct ScriptClass {
    const char* className;
    std::vector<std::string> stringFields;
    std::vector<std::string> numberFields;
};

class ResultRecordClasses : public ::testing::TestWithParam<ScriptClass> {
protected:
    kest::ObjectRuntime& runtime = kest::ObjectRuntime::shared();
    // Returns null after recording the failure, so each caller must assert on the result before
    // using it. ASSERT_TRUE cannot be used here, because it returns without a value.
    kest::ObjectRef make() {
        auto made = runtime.send(GetParam().className, "init");
        EXPECT_TRUE(made.ok());
        return made.ok() ? made->object() : nullptr;
    }
};

TEST_P(ResultRecordClasses, NewInstanceReadsNullEverywhere) {
    auto record = make();
    ASSERT_TRUE(record);
    EXPECT_EQ(runtime.classOf(*record), kest::Class{GetParam().className});
    for (const auto& fields : {GetParam().stringFields, GetParam().numberFields})
        for (const auto& field : fields) {
            // Both routes are read for each field: the named property and the keyed subscript
            // message. Each call must succeed and give null, so an unset field is not an error.
            auto property = runtime.getProperty(record, field);
            ASSERT_TRUE(property.ok()) << field;
            EXPECT_TRUE(property->isNull()) << field;
            auto keyed = runtime.send(record, "objectForKeyedSubscript:", {field});
            ASSERT_TRUE(keyed.ok()) << field;
            EXPECT_TRUE(keyed->isNull()) << field;
        }
}

TEST_P(ResultRecordClasses, PropertiesWriteAndNullClears) {
    auto record = make();
    ASSERT_TRUE(record);
    for (const auto& field : GetParam().stringFields) {
        std::string text = "value of " + field;
        ASSERT_TRUE(runtime.setProperty(record, field, Value(text)).ok());
        // Changing the local text afterwards must not show in the record, whichever route it is
        // read by.
        text = "changed afterwards";  // the record took a copy
        EXPECT_EQ(*runtime.getProperty(record, field)->string(), "value of " + field);
        EXPECT_EQ(*runtime.send(record, "objectForKeyedSubscript:", {field})->string(), "value of " + field);
        // A property write of the wrong type fails visibly and keeps the old value. The keyed
        // subscript message, tested further down, accepts the call and ignores the value.
        EXPECT_FALSE(runtime.setProperty(record, field, Value(1)).ok());
        EXPECT_EQ(*runtime.getProperty(record, field)->string(), "value of " + field);
        ASSERT_TRUE(runtime.setProperty(record, field, Value(Null{})).ok());
        EXPECT_TRUE(runtime.getProperty(record, field)->isNull());
    }
    for (const auto& field : GetParam().numberFields) {
        // Unlike the strings above, numbers are not copied: both reads have to return this same
        // object.
        auto n = NSNumber::numberWithDouble(2.5);
        ASSERT_TRUE(runtime.setProperty(record, field, Value(n)).ok());
        EXPECT_EQ(runtime.getProperty(record, field)->number(), n);
        EXPECT_EQ(runtime.send(record, "objectForKeyedSubscript:", {field})->number(), n);
        EXPECT_FALSE(runtime.setProperty(record, field, Value("2.5")).ok());
        EXPECT_EQ(runtime.getProperty(record, field)->number(), n);
        ASSERT_TRUE(runtime.setProperty(record, field, Value(Null{})).ok());
        EXPECT_TRUE(runtime.getProperty(record, field)->isNull());
    }
}

TEST_P(ResultRecordClasses, KeyedSubscriptMessagesReadAndWriteThroughTheKeyedSet) {
    auto record = make();
    ASSERT_TRUE(record);
    const std::string field = GetParam().stringFields.front();
    // The message takes the value first and the key second, the reverse of kestSet.
    ASSERT_TRUE(runtime.send(record, "setObject:forKeyedSubscript:", {Value("written"), Value(field)}).ok());
    EXPECT_EQ(*runtime.getProperty(record, field)->string(), "written");

    // A null key is the empty string, which names no field: nothing changes and it reads null.
    ASSERT_TRUE(runtime.send(record, "setObject:forKeyedSubscript:", {Value("other"), Value(Null{})}).ok());
    EXPECT_EQ(*runtime.getProperty(record, field)->string(), "written");
    auto nullKey = runtime.send(record, "objectForKeyedSubscript:", {Value(Null{})});
    ASSERT_TRUE(nullKey.ok());
    EXPECT_TRUE(nullKey->isNull());

    // A key in another letter case names no field either.
    std::string shouted = field;
    // Turns recordId into RecordId and filePath into FilePath, a key that differs from a real one
    // in its first letter alone.
    shouted[0] = static_cast<char>(std::toupper(shouted[0]));
    ASSERT_TRUE(runtime.send(record, "setObject:forKeyedSubscript:", {Value("other"), Value(shouted)}).ok());
    EXPECT_EQ(*runtime.getProperty(record, field)->string(), "written");
    EXPECT_TRUE(runtime.send(record, "objectForKeyedSubscript:", {Value(shouted)})->isNull());

    // A rejected value changes nothing; a null value is handed on as absent and clears.
    ASSERT_TRUE(runtime.send(record, "setObject:forKeyedSubscript:", {Value(7), Value(field)}).ok());
    EXPECT_EQ(*runtime.getProperty(record, field)->string(), "written");
    ASSERT_TRUE(runtime.send(record, "setObject:forKeyedSubscript:", {Value(Null{}), Value(field)}).ok());
    EXPECT_TRUE(runtime.getProperty(record, field)->isNull());

    // Every number field, sampleRate included, clears when null is written by subscript.
    for (const auto& number : GetParam().numberFields) {
        auto n = NSNumber::numberWithLongLong(3);
        ASSERT_TRUE(runtime.send(record, "setObject:forKeyedSubscript:", {Value(n), Value(number)}).ok());
        EXPECT_EQ(runtime.getProperty(record, number)->number(), n) << number;
        // The native keyed set refuses null for sampleRate, but this message passes null on as
        // absent, and absent clears that field as it does the others.
        ASSERT_TRUE(runtime.send(record, "setObject:forKeyedSubscript:", {Value(Null{}), Value(number)}).ok());
        EXPECT_TRUE(runtime.getProperty(record, number)->isNull()) << number;
    }
}

TEST_P(ResultRecordClasses, InitFromJsonTakesTheFieldsAndRefusesAnythingElse) {
    auto dictionary = std::make_shared<kest::Dictionary>();
    for (const auto& field : GetParam().stringFields) dictionary->set(field, Value("s:" + field));
    // A plain integer, so the checks below also show that it was wrapped in a number object on the
    // way in.
    for (const auto& field : GetParam().numberFields) dictionary->set(field, Value(11));
    auto made = runtime.send(GetParam().className, "init:", {std::make_shared<kest::KestJSONObject>(Value(dictionary))});
    ASSERT_TRUE(made.ok());
    for (const auto& field : GetParam().stringFields)
        EXPECT_EQ(*runtime.getProperty(made->object(), field)->string(), "s:" + field);
    for (const auto& field : GetParam().numberFields)
        EXPECT_EQ(runtime.getProperty(made->object(), field)->number()->longLongValue(), 11);

    // The same dictionary that worked above is refused without its JSON wrapper, as are JSON text
    // and a missing argument. The initializer does no conversion of its own.
    EXPECT_FALSE(runtime.send(GetParam().className, "init:", {Value(dictionary)}).ok());
    EXPECT_FALSE(runtime.send(GetParam().className, "init:", {Value("{}")}).ok());
    EXPECT_FALSE(runtime.send(GetParam().className, "init:").ok());
}

// The test name drops the first 27 characters, the length of the prefix
// KestSDKModulesPellRecording, which leaves AudioStartRes and AudioFileRes. A class with a
// different prefix would need another offset.
INSTANTIATE_TEST_SUITE_P(
    Classes, ResultRecordClasses,
    ::testing::Values(ScriptClass{"KestSDKModulesPellRecordingAudioStartRes", {"recordId"}, {"sampleRate", "startTime"}},
                      ScriptClass{"KestSDKModulesPellRecordingAudioFileRes",
                                  {"filePath", "format"},
                                  {"fileSize", "duration", "endTime"}}),
    [](const auto& p) { return std::string(p.param.className).substr(27); });

TEST(ResultRecordClasses, StartReportBuiltNativelyReadsThroughTheRuntime) {
    auto& runtime = kest::ObjectRuntime::shared();
    auto time = NSNumber::numberWithLongLong(1734567890123);
    // Built with make_shared and not by the runtime, yet the runtime must read its fields by
    // property and by message alike.
    auto record = std::make_shared<AudioStartRes>(jsonOf({{"recordId", "x_1"}, {"sampleRate", 44100.0}, {"startTime", time}}));
    EXPECT_EQ(*runtime.getProperty(record, "recordId")->string(), "x_1");
    EXPECT_EQ(runtime.getProperty(record, "sampleRate")->number()->doubleValue(), 44100.0);
    EXPECT_EQ(runtime.send(record, "objectForKeyedSubscript:", {Value("startTime")})->number(), time);
    // Reading an unknown property fails, whereas the subscript message with an unknown key
    // succeeds and gives null.
    EXPECT_FALSE(runtime.getProperty(record, "RecordId").ok());
}

}  // namespace
}  // namespace pell
