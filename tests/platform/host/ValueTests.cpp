/*
 * Exercises the dynamic value type together with its byte array, array, ordered dictionary, JSON
 * view and keyed objects. One distinction runs through the tests: absent (no value was given) and
 * null (a value that says "nothing") are separate states, and each layer has to pass them on
 * unmixed. The keyed-set checks are table driven: a row holds an input and the outcome expected
 * from each of the two checks, and a helper reduces a check's nested result to that outcome. The
 * last tests use a small object with two fields to run the default keyed get, iteration and
 * modify.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kest/Collections.h"
#include "kest/KestJSONObject.h"
#include "kest/KeyedObject.h"
#include "kest/Value.h"

namespace {

using kest::Null;
using kest::Value;

// isNothing() covers both states, while same() still keeps them apart, so code that must tell them
// apart cannot rely on isNothing().
TEST(Value, AbsentAndNullAreDistinctStates) {
    const Value absent, null{Null{}};
    EXPECT_TRUE(absent.isAbsent());
    EXPECT_FALSE(absent.isNull());
    EXPECT_TRUE(null.isNull());
    EXPECT_FALSE(null.isAbsent());
    EXPECT_TRUE(absent.isNothing());
    EXPECT_TRUE(null.isNothing());
    EXPECT_FALSE(absent.same(null));
    EXPECT_EQ(absent.describe(), "(absent)");
    EXPECT_EQ(null.describe(), "null");
}

// An empty reference of either kind turns into absent. Null arises here only from an explicit
// Null{}, so a missing object is not reported as a deliberate null.
TEST(Value, EmptyReferencesAreAbsentNotNull) {
    EXPECT_TRUE(Value(kest::NumberRef()).isAbsent());
    EXPECT_TRUE(Value(std::shared_ptr<kest::ByteArray>()).isAbsent());
}

// Values that count as false in C++ are still held values; a presence test must ask isNothing(),
// not the truth of the content.
TEST(Value, FalseZeroAndEmptyStringAreValues) {
    for (const Value& v : {Value(false), Value(0), Value(0.0), Value("")}) {
        EXPECT_FALSE(v.isNothing()) << v.describe();
    }
    EXPECT_EQ(Value(false).describe(), "false");
    EXPECT_EQ(Value(true).describe(), "true");
    // This number needs more than 32 bits, so the check fails if an integer is narrowed on its way
    // in or out.
    EXPECT_EQ(Value(1734567890123LL).describe(), "1734567890123");
    EXPECT_EQ(Value("麦克风").describe(), "麦克风");
}

// Two byte arrays with equal (empty) content are not the same, but two handles to one array are.
// Numbers follow the object rule as well: n and Value(7) both read 7 and still differ. Strings and
// nulls compare by content.
TEST(Value, SameIsIdentityForObjectsAndEqualityForPlainKinds) {
    auto bytes = std::make_shared<kest::ByteArray>();
    EXPECT_TRUE(Value(bytes).same(Value(bytes)));
    EXPECT_FALSE(Value(bytes).same(Value(std::make_shared<kest::ByteArray>())));
    auto n = kest::NSNumber::numberWithLongLong(7);
    EXPECT_TRUE(Value(n).same(Value(n)));
    EXPECT_FALSE(Value(n).same(Value(7)));
    EXPECT_TRUE(Value("a").same(Value(std::string("a"))));
    EXPECT_TRUE(Value(Null{}).same(Value(Null{})));
}

// as<T>() answers a wrong class with an empty reference rather than an error, also when the value
// is a string and holds no object at all.
TEST(Value, AsGivesNothingForAnotherClass) {
    const Value v(std::make_shared<kest::ByteArray>());
    EXPECT_TRUE(v.as<kest::ByteArray>());
    EXPECT_FALSE(v.as<kest::Array>());
    EXPECT_FALSE(Value("text").as<kest::ByteArray>());
    EXPECT_FALSE(Value().object());
}

// Bytes are described by their count alone, and strings inside an array are written without
// quotes, so the output is meant for reading and cannot be parsed back.
TEST(Value, DescribesContainersAndBytes) {
    auto bytes = std::make_shared<kest::ByteArray>();
    bytes->push(0x34, 0x12);
    EXPECT_EQ(Value(bytes).describe(), "<2 bytes>");
    auto array = std::make_shared<kest::Array>(std::initializer_list<Value>{1, "a", Value(), Value(Null{})});
    EXPECT_EQ(Value(array).describe(), "[1, a, (absent), null]");
}

TEST(ByteArray, PushAppendsLowBytesInOrder) {
    kest::ByteArray bytes;
    // 0x1234 is split by the caller into 0x34 and 0x12; push takes one byte per argument and keeps
    // the argument order, which gives little-endian data here.
    bytes.push(0x1234 & 0xFF, (0x1234 >> 8) & 0xFF);
    // A negative argument is cut to its low eight bits: -2 is ...FE in two's complement, so 0xFE
    // is stored.
    bytes.push(-2);
    EXPECT_EQ(bytes.bytes(), (std::vector<std::uint8_t>{0x34, 0x12, 0xFE}));
}

// Setting "a" again changes 2 to 20 but leaves it second, between "b" and "c"; only the new key
// "d" goes to the end.
TEST(Dictionary, KeepsInsertionOrderAndAReplacedEntryKeepsItsPlace) {
    kest::Dictionary d{{"b", 1}, {"a", 2}, {"c", 3}};
    d.set("a", 20);
    d.set("d", 4);
    std::vector<std::string> keys;
    for (const auto& [key, value] : d) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "c", "d"}));
    EXPECT_EQ(d.get("a").number()->longLongValue(), 20);
    EXPECT_EQ(d.description(), "{b: 1, a: 20, c: 3, d: 4}");
}

// get() returns absent both for a stored absent value and for a missing key, so contains() is the
// one way to tell them apart. remove() reports whether an entry was there: true the first time,
// false the second, leaving only "nothing".
TEST(Dictionary, AnEntryHoldingNothingIsStillPresent) {
    kest::Dictionary d;
    d.set("autoStopDuration", Value());
    d.set("nothing", Value(Null{}));
    EXPECT_EQ(d.size(), 2u);
    EXPECT_TRUE(d.contains("autoStopDuration"));
    EXPECT_TRUE(d.get("autoStopDuration").isAbsent());
    EXPECT_TRUE(d.get("nothing").isNull());
    EXPECT_FALSE(d.contains("missing"));
    EXPECT_TRUE(d.get("missing").isAbsent());
    EXPECT_TRUE(d.remove("autoStopDuration"));
    EXPECT_FALSE(d.remove("autoStopDuration"));
    EXPECT_EQ(d.size(), 1u);
}

TEST(Dictionary, KeysAreCaseSensitive) {
    kest::Dictionary d{{"onFrame", 1}};
    EXPECT_TRUE(d.get("onframe").isAbsent());
    EXPECT_FALSE(d.contains("OnFrame"));
}

TEST(KestJSONObject, ReadsEntriesAndTreatsAnyOtherValueAsAnEmptyObject) {
    auto entries = std::make_shared<kest::Dictionary>(
        std::initializer_list<kest::Dictionary::Entry>{{"held", "x"}, {"empty", Value()}});
    const kest::KestJSONObject json{Value(entries)};
    EXPECT_EQ(*json.get("held").string(), "x");
    EXPECT_TRUE(json.get("empty").isAbsent());
    EXPECT_TRUE(json.get("missing").isAbsent());
    EXPECT_FALSE(json.position());
    // This compares the shared pointers, so the view must hand out the very dictionary it was
    // given and not a copy.
    EXPECT_EQ(json.dictionary(), entries);

    // The text "{}" counts as any other non-dictionary value: it is not parsed. In all four cases
    // dictionary() must still be non-null, so callers can read from it without a check.
    for (const Value& notAnObject : {Value(), Value(Null{}), Value(3), Value("{}")}) {
        const kest::KestJSONObject other{notAnObject};
        ASSERT_TRUE(other.dictionary());
        EXPECT_EQ(other.dictionary()->size(), 0u);
        EXPECT_TRUE(other.get("held").isAbsent());
    }
}

// The two keyed-set checks differ only in what they make of null.
enum class Outcome { Nothing, TheValue, Rejected };

// One input with the outcome expected from each check. The name becomes part of the test's name,
// so it has to be unique within its table and made of letters, digits or underscores.
struct CheckRow {
    const char* name;
    Value value;
    Outcome checkValue;
    Outcome checkValueIfPresent;
};

// Flattens two layers: a failed result is Rejected, a successful result with an empty optional is
// Nothing, and one with a filled optional is TheValue. A rejection must also carry a text, which
// is checked here for every row of the tables.
template <class T>
Outcome outcomeOf(const pell::Result<std::optional<T>>& checked) {
    if (!checked) {
        EXPECT_FALSE(checked.error().text.empty());
        return Outcome::Rejected;
    }
    return checked->has_value() ? Outcome::TheValue : Outcome::Nothing;
}

class StringChecks : public ::testing::TestWithParam<CheckRow> {};

// Runs both checks on the same input, so a row shows directly where they part.
TEST_P(StringChecks, AcceptOrRejectAsDocumented) {
    const auto& row = GetParam();
    const auto checked = kest::kestSubscriptCheckValue<std::string>(row.value);
    const auto ifPresent = kest::kestSubscriptCheckValueIfPresent<std::string>(row.value);
    EXPECT_EQ(outcomeOf(checked), row.checkValue);
    EXPECT_EQ(outcomeOf(ifPresent), row.checkValueIfPresent);
    if (row.checkValue == Outcome::TheValue) {
        // The first star opens the result and the second the optional. The guard above matters,
        // since a Nothing or Rejected row has no string to read.
        EXPECT_EQ(**checked, *row.value.string());
    }
}

// Only the Null row has two different outcomes: the plain check takes null as nothing given, the
// if-present check refuses it. An empty string is a value for both, and numbers are not turned
// into text.
INSTANTIATE_TEST_SUITE_P(
    Values, StringChecks,
    ::testing::Values(CheckRow{"Absent", Value(), Outcome::Nothing, Outcome::Nothing},
                      CheckRow{"Null", Value(Null{}), Outcome::Nothing, Outcome::Rejected},
                      CheckRow{"String", Value("id"), Outcome::TheValue, Outcome::TheValue},
                      CheckRow{"EmptyString", Value(""), Outcome::TheValue, Outcome::TheValue},
                      CheckRow{"Number", Value(7), Outcome::Rejected, Outcome::Rejected},
                      CheckRow{"Bool", Value(true), Outcome::Rejected, Outcome::Rejected},
                      CheckRow{"Object", Value(std::make_shared<kest::ByteArray>()), Outcome::Rejected,
                               Outcome::Rejected}),
    [](const auto& p) { return std::string(p.param.name); });

class NumberChecks : public ::testing::TestWithParam<CheckRow> {};

// The same two checks with a number as the wanted type; the accepted rows also compare references
// with the input's own number object.
TEST_P(NumberChecks, AcceptOrRejectAsDocumented) {
    const auto& row = GetParam();
    const auto checked = kest::kestSubscriptCheckValue<kest::NumberRef>(row.value);
    const auto ifPresent = kest::kestSubscriptCheckValueIfPresent<kest::NumberRef>(row.value);
    EXPECT_EQ(outcomeOf(checked), row.checkValue);
    EXPECT_EQ(outcomeOf(ifPresent), row.checkValueIfPresent);
    // A number object is held by reference, not copied.
    if (row.checkValue == Outcome::TheValue) {
        EXPECT_EQ(**checked, row.value.number());
    }
    if (row.checkValueIfPresent == Outcome::TheValue) {
        EXPECT_EQ(**ifPresent, row.value.number());
    }
}

// There is no conversion between kinds: the text "48000" is refused although it spells a number,
// and so is a boolean.
INSTANTIATE_TEST_SUITE_P(
    Values, NumberChecks,
    ::testing::Values(CheckRow{"Absent", Value(), Outcome::Nothing, Outcome::Nothing},
                      CheckRow{"Null", Value(Null{}), Outcome::Nothing, Outcome::Rejected},
                      CheckRow{"Integer", Value(9010002), Outcome::TheValue, Outcome::TheValue},
                      CheckRow{"Double", Value(48000.0), Outcome::TheValue, Outcome::TheValue},
                      CheckRow{"String", Value("48000"), Outcome::Rejected, Outcome::Rejected},
                      CheckRow{"Bool", Value(false), Outcome::Rejected, Outcome::Rejected}),
    [](const auto& p) { return std::string(p.param.name); });

class ObjectChecks : public ::testing::TestWithParam<CheckRow> {};

// Here the wanted type is a reference to one class, so an object of another class must be refused
// just like a string.
TEST_P(ObjectChecks, AcceptOnlyTheFieldsClass) {
    const auto& row = GetParam();
    using T = std::shared_ptr<kest::ByteArray>;
    EXPECT_EQ(outcomeOf(kest::kestSubscriptCheckValue<T>(row.value)), row.checkValue);
    EXPECT_EQ(outcomeOf(kest::kestSubscriptCheckValueIfPresent<T>(row.value)), row.checkValueIfPresent);
}

INSTANTIATE_TEST_SUITE_P(
    Values, ObjectChecks,
    ::testing::Values(CheckRow{"Absent", Value(), Outcome::Nothing, Outcome::Nothing},
                      CheckRow{"Null", Value(Null{}), Outcome::Nothing, Outcome::Rejected},
                      CheckRow{"TheClass", Value(std::make_shared<kest::ByteArray>()), Outcome::TheValue,
                               Outcome::TheValue},
                      CheckRow{"AnotherClass", Value(std::make_shared<kest::Array>()), Outcome::Rejected,
                               Outcome::Rejected},
                      CheckRow{"String", Value("bytes"), Outcome::Rejected, Outcome::Rejected}),
    [](const auto& p) { return std::string(p.param.name); });

// A keyed object as the host's defaults see it: two fields in declaration order.
class TwoFields final : public kest::KestObject {
public:
    // Reading is left to the default lookup, which can reach the fields only through kestMirror().
    kest::Value kestGet(std::string_view key) const override { return kest::kestSubscriptGetValue(key, *this); }
    // Writes to any key but "first" are dropped silently. The modify test depends on this to show
    // that changes pass through here.
    void kestSet(std::string_view key, const kest::Value& value) override {
        if (key == "first") first = value;
    }
    // The order of this list is the order in which the iterator yields the names.
    std::vector<kest::KestMirrorChild> kestMirror() const override { return {{"first", first}, {"second", second}}; }
    Value first = Value("one"), second;
};

// "second" is absent because its field holds nothing, while "First", "third" and the empty key are
// absent because no field matches; the result looks the same.
TEST(KeyedObject, DefaultGetFindsFieldsByExactNameOnly) {
    TwoFields object;
    EXPECT_EQ(*object.kestGet("first").string(), "one");
    EXPECT_TRUE(object.kestGet("second").isAbsent());
    EXPECT_TRUE(object.kestGet("First").isAbsent());
    EXPECT_TRUE(object.kestGet("third").isAbsent());
    EXPECT_TRUE(object.kestGet("").isAbsent());
}

// "second" is yielded although it holds nothing, as iteration goes by field names, not values.
// Once at the end, further calls keep returning nullopt.
TEST(KeyedObject, DefaultIteratorYieldsFieldNamesInOrderThenEnds) {
    TwoFields object;
    auto it = object.makeIterator();
    EXPECT_EQ(it.next(), std::optional<std::string>("first"));
    EXPECT_EQ(it.next(), std::optional<std::string>("second"));
    EXPECT_EQ(it.next(), std::nullopt);
    EXPECT_EQ(it.next(), std::nullopt);
}

// Modify works in three steps: read the value by key, let the callback change it, then pass it to
// kestSet(). So "one" becomes "one+" in the field.
TEST(KeyedObject, DefaultModifyReadsChangesAndWritesBackThroughTheKeyedSet) {
    TwoFields object;
    object.kestModify("first", [](Value& v) { v = Value(*v.string() + "+"); });
    EXPECT_EQ(*object.first.string(), "one+");
    // The keyed set of this object ignores "second": the change never lands.
    object.kestModify("second", [](Value& v) { v = Value("x"); });
    EXPECT_TRUE(object.second.isAbsent());
}

}  // namespace
