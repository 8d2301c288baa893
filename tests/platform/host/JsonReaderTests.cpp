/*
 * Feeds JSON text to the reader and checks either that it gives nothing or that the value it
 * returns is the expected one. Tables of labelled rows drive three parameterised fixtures:
 * rejected texts, accepted documents and single numbers. Accepted documents are compared through
 * render(), which turns the value tree back into a compact text, while numbers are compared by
 * kind and by exact value. The remaining tests cover scalars at the top level and the container
 * types behind a parsed object.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cstdint>
#include <limits>
#include <string>

#include "RegistrationSupport.h"
#include "kest/Collections.h"
#include "kest/Foundation.h"

namespace pell::test {
namespace {

using kest::NSJSONSerialization;

// Puts inner between depth opening and depth closing brackets, so nested(2, "7") gives [[7]]. The
// result is always balanced, which leaves the depth as the thing under test.
std::string nested(int depth, std::string_view inner = "") {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// The text is a std::string because some rows hold NUL bytes or are built at run time.
struct Case {
    const char* label;
    std::string text;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a parameter would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.label; }

class Invalid : public ::testing::TestWithParam<Case> {};

// Each text is read twice, and the option for fragments must not rescue it. A bare scalar such as
// 1 therefore cannot be a row here: it is accepted once fragments are allowed.
TEST_P(Invalid, GivesNothing) {
    EXPECT_FALSE(NSJSONSerialization::JSONObjectWithData(GetParam().text)) << GetParam().label;
    EXPECT_FALSE(NSJSONSerialization::JSONObjectWithData(GetParam().text, NSJSONSerialization::FragmentsAllowed)) << GetParam().label;
}

// The trailing NUL row passes its length of 3 explicitly. Built from the plain literal, the string
// would stop at the NUL and become {}, which is a valid document. One byte order mark is accepted,
// as a row of Documents shows, so the row here has two.
INSTANTIATE_TEST_SUITE_P(Structure, Invalid, ::testing::Values(
    Case{"empty", ""}, Case{"only whitespace", " \n\t\r "},
    Case{"unterminated array", "[1, 2"}, Case{"unterminated object", "{\"a\": 1"},
    Case{"open brace", "{"}, Case{"missing value", "{\"a\":}"}, Case{"missing colon", "{\"a\" 1}"},
    Case{"key not a string", "{1: 2}"}, Case{"single quotes", "{'a': 1}"},
    Case{"missing comma", "[1 2]"}, Case{"trailing comma in array", "[1,]"},
    Case{"trailing comma in object", "{\"a\": 1,}"}, Case{"leading comma", "[,1]"}, Case{"empty member", "{,}"},
    Case{"closed by the other bracket", "[1}"}, Case{"extra closing bracket", "[1]]"},
    Case{"trailing garbage", "{}x"}, Case{"two documents", "[] []"}, Case{"trailing NUL", std::string("{}\0", 3)},
    Case{"comment", "[1 /* one */]"}, Case{"line comment", "// c\n[]"},
    Case{"form feed is no whitespace", "\f[]"}, Case{"vertical tab is no whitespace", "[\v1]"},
    Case{"no-break space is no whitespace", "\xC2\xA0[]"}, Case{"two byte order marks", "\xEF\xBB\xBF\xEF\xBB\xBF[]"},
    Case{"misspelt literal", "[tru]"}, Case{"capitalised literal", "[True]"}, Case{"truncated null", "[nul"},
    Case{"NaN", "[NaN]"}, Case{"Infinity", "[Infinity]"}, Case{"minus Infinity", "[-Infinity]"}
));

// The limit is 64 levels, counted over arrays and objects together: the mixed row is one object
// around 64 arrays, which makes 65. The accepted side of the boundary is the row with 64 arrays in
// Documents.
INSTANTIATE_TEST_SUITE_P(Depth, Invalid, ::testing::Values(
    Case{"65 arrays", nested(65)},
    Case{"65 objects", [] {
        // Closes all that it opens and puts a value in the middle, so that the text is well formed
        // and only its depth can be the reason for rejecting it.
        std::string s;
        for (int i = 0; i < 65; ++i) s += "{\"a\":";
        return s + "1" + std::string(65, '}');
    }()},
    Case{"65 mixed", "{\"a\":" + nested(64) + "}"},
    // Far beyond the limit and never closed: rejected at the limit, not by running out of stack.
    Case{"a million open brackets", std::string(1'000'000, '[')},
    Case{"a million open objects", [] {
        std::string s;
        for (int i = 0; i < 1'000'000; ++i) s += "{\"\":";
        return s;
    }()}
));

// A number too large for a double is rejected and does not become infinity. The largest double is
// about 1.7976931348623157e308, and the row ending in 59 lies more than half a step above it, so
// it would round to infinity. The 400 nines show that the same holds for a number written without
// an exponent.
INSTANTIATE_TEST_SUITE_P(Numbers, Invalid, ::testing::Values(
    Case{"leading zero", "[01]"}, Case{"negative leading zero", "[-01]"}, Case{"double zero", "[00]"},
    Case{"plus sign", "[+1]"}, Case{"lone minus", "[-]"}, Case{"minus then space", "[- 1]"},
    Case{"no fraction digits", "[1.]"}, Case{"no integer digits", "[.5]"}, Case{"no exponent digits", "[1e]"},
    Case{"exponent sign only", "[1e+]"}, Case{"hexadecimal", "[0x10]"}, Case{"two points", "[1.2.3]"},
    Case{"beyond the double range", "[1.5e400]"}, Case{"below the negative double range", "[-1e400]"},
    Case{"just above the largest double", "[1.7976931348623159e308]"},
    Case{"huge exponent", "[1e99999999999999999999]"}, Case{"400 digits", "[" + std::string(400, '9') + "]"}
));

// A doubled backslash in these literals reaches the reader as one, so the reader sees the escape
// itself. In the row with an escaped quote, that quote belongs to the string, which then runs to
// the end of the data. A high surrogate escape is valid only when a low surrogate escape follows
// directly.
INSTANTIATE_TEST_SUITE_P(Strings, Invalid, ::testing::Values(
    Case{"unterminated", "[\"abc"}, Case{"unterminated after an escaped quote", "[\"abc\\\"]"},
    Case{"ends in a backslash", "[\"\\"}, Case{"raw newline", "[\"a\nb\"]"}, Case{"raw tab", "[\"a\tb\"]"},
    Case{"raw NUL", std::string("[\"a\0b\"]", 7)}, Case{"unknown escape", "[\"\\x41\"]"},
    Case{"capital U escape", "[\"\\U0041\"]"}, Case{"short unicode escape", "[\"\\u041\"]"},
    Case{"non-hex unicode escape", "[\"\\u12G4\"]"}, Case{"unicode escape at the end", "[\"\\u00"},
    Case{"lone high surrogate", "[\"\\uD800\"]"}, Case{"lone low surrogate", "[\"\\uDC00\"]"},
    Case{"high surrogate then a letter", "[\"\\uD800x\"]"}, Case{"high surrogate then a BMP escape", "[\"\\uD800\\u0041\"]"},
    Case{"two high surrogates", "[\"\\uDBFF\\uDBFF\"]"}, Case{"reversed pair", "[\"\\uDC00\\uD800\"]"},
    Case{"single-quoted string", "['a']"}
));

// The overlong rows encode values that fit a shorter form: E0 9F BF would decode to U+07FF, which
// needs two bytes. F4 90 80 80 would be U+110000, one past the last code point. The letters after
// E2 are written as \x41 because a C++ hex escape would swallow a plain A as a further digit.
INSTANTIATE_TEST_SUITE_P(Utf8, Invalid, ::testing::Values(
    Case{"overlong NUL", "[\"\xC0\x80\"]"}, Case{"overlong two-byte", "[\"\xC1\xBF\"]"},
    Case{"overlong three-byte", "[\"\xE0\x9F\xBF\"]"}, Case{"overlong four-byte", "[\"\xF0\x8F\xBF\xBF\"]"},
    Case{"encoded high surrogate", "[\"\xED\xA0\x80\"]"}, Case{"encoded low surrogate", "[\"\xED\xBF\xBF\"]"},
    Case{"above U+10FFFF", "[\"\xF4\x90\x80\x80\"]"}, Case{"lead byte F5", "[\"\xF5\x80\x80\x80\"]"},
    Case{"byte FF", "[\"\xFF\"]"}, Case{"byte FE", "[\"\xFE\"]"}, Case{"lone continuation byte", "[\"\x80\"]"},
    Case{"two-byte cut short", "[\"\xC3\"]"}, Case{"three-byte cut short", "[\"\xE2\x82\"]"},
    Case{"four-byte cut short", "[\"\xF0\x9F\x98\"]"}, Case{"cut short at the end of the data", "[\"\xF0\x9F"},
    Case{"ASCII where a continuation belongs", "[\"\xE2\x41\x41\"]"},
    Case{"valid UTF-8 outside a string", "[\xC3\xA9]"}
));

// The texts serve as both input and expected output, so each has to be spelled exactly as render()
// writes it.
TEST(JsonReader, TopLevelScalarsNeedTheFragmentsOption) {
    for (const char* text : {"1", "-2.5", "\"a\"", "true", "false", "null"}) {
        EXPECT_FALSE(NSJSONSerialization::JSONObjectWithData(text)) << text;
        auto fragment = NSJSONSerialization::JSONObjectWithData(text, NSJSONSerialization::FragmentsAllowed);
        ASSERT_TRUE(fragment) << text;
        EXPECT_EQ(render(*fragment), text);
    }
}

// The expected text is not JSON: render() leaves keys unquoted and does not escape the content of
// strings.
struct Valid {
    const char* label;
    std::string text;
    std::string expected;  // as render() writes it
};

void PrintTo(const Valid& c, std::ostream* out) { *out << c.label; }

class Parses : public ::testing::TestWithParam<Valid> {};

// Reads without the fragments option, so each row needs an array or object at the top.
TEST_P(Parses, ToTheExpectedValue) {
    auto value = NSJSONSerialization::JSONObjectWithData(GetParam().text);
    ASSERT_TRUE(value) << GetParam().label;
    EXPECT_EQ(render(*value), GetParam().expected) << GetParam().label;
}

// Raw literals hand the escapes to the reader untouched, while the row of UTF-8 boundaries holds
// the encoded bytes themselves. For the pair D83D DE00 the result is 0x10000 + (0x3D << 10) +
// 0x200 = U+1F600, encoded as F0 9F 98 80.
INSTANTIATE_TEST_SUITE_P(Documents, Parses, ::testing::Values(
    Valid{"empty array", "[]", "[]"}, Valid{"empty object", "{}", "{}"},
    Valid{"whitespace around and inside", " \t\r\n[ 1 ,\n2 ] \n", "[1,2]"},
    Valid{"literals", "[true,false,null]", "[true,false,null]"},
    Valid{"nested", R"({"a": [1, {"b": null}], "c": {}})", "{a:[1,{b:null}],c:{}}"},
    Valid{"members keep file order", R"({"z": 1, "a": 2, "m": 3})", "{z:1,a:2,m:3}"},
    Valid{"repeated key: last value, first place", R"({"a": 1, "b": 2, "a": 3})", "{a:3,b:2}"},
    Valid{"empty key", R"({"": 1})", "{:1}"},
    Valid{"byte order mark", "\xEF\xBB\xBF{}", "{}"},
    Valid{"64 arrays", nested(64, "7"), nested(64, "7")},
    Valid{"escapes", R"(["\"\\\/\b\f\n\r\t"])", "[\"\"\\/\b\f\n\r\t\"]"},
    Valid{"unicode escapes", R"(["\u00e9\u20AC\uD83D\uDE00"])", "[\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"]"},
    Valid{"escaped NUL", R"(["a\u0000b"])", std::string("[\"a\0b\"]", 7)},
    Valid{"highest surrogate pair", R"(["\uDBFF\uDFFF"])", "[\"\xF4\x8F\xBF\xBF\"]"},
    Valid{"UTF-8 boundaries",
          "[\"\xC2\x80 \xDF\xBF \xE0\xA0\x80 \xED\x9F\xBF \xEE\x80\x80 \xEF\xBF\xBF \xF0\x90\x80\x80 \xF4\x8F\xBF\xBF\"]",
          "[\"\xC2\x80 \xDF\xBF \xE0\xA0\x80 \xED\x9F\xBF \xEE\x80\x80 \xEF\xBF\xBF \xF0\x90\x80\x80 \xF4\x8F\xBF\xBF\"]"}
));

// The flag decides which of the two values is compared; the other is a filler and is not looked
// at.
struct NumberCase {
    const char* text;
    bool integer;
    std::int64_t integerValue;
    double doubleValue;
};

void PrintTo(const NumberCase& c, std::ostream* out) { *out << c.text; }

class Numbers : public ::testing::TestWithParam<NumberCase> {};

TEST_P(Numbers, KeepIntegersThatFitAndOtherwiseBecomeDoubles) {
    const NumberCase& c = GetParam();
    // The brackets make the number a document of its own, so no option is needed.
    auto value = NSJSONSerialization::JSONObjectWithData(std::string("[") + c.text + "]");
    ASSERT_TRUE(value);
    auto array = value->as<kest::Array>();
    ASSERT_TRUE(array && array->size() == 1u);
    auto number = (*array)[0].number();
    ASSERT_TRUE(number);
    EXPECT_EQ(number->isInteger(), c.integer);
    if (c.integer) EXPECT_EQ(number->longLongValue(), c.integerValue);
    // Bit for bit, so that a negative zero is told from zero.
    else EXPECT_EQ(std::bit_cast<std::uint64_t>(number->doubleValue()), std::bit_cast<std::uint64_t>(c.doubleValue));
}

constexpr auto kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr auto kInt64Min = std::numeric_limits<std::int64_t>::min();

// A point or an exponent makes a double even of a whole value, as 1e2 shows. Without them the
// number stays an integer up to the 64-bit limits, and one step beyond it becomes a double. This
// is why -0 loses its sign as an integer but -1e-400 keeps it. Both 0.0000001e-320 and 1000e-330
// equal 1e-327, less than half the smallest double, so they round to zero.
INSTANTIATE_TEST_SUITE_P(Table, Numbers, ::testing::Values(
    NumberCase{"0", true, 0, 0}, NumberCase{"-0", true, 0, 0}, NumberCase{"1234567", true, 1234567, 0},
    NumberCase{"9223372036854775807", true, kInt64Max, 0}, NumberCase{"-9223372036854775808", true, kInt64Min, 0},
    NumberCase{"9223372036854775808", false, 0, 9223372036854775808.0},
    NumberCase{"-9223372036854775809", false, 0, -9223372036854775808.0},
    NumberCase{"123456789012345678901234567890", false, 0, 1.2345678901234568e29},
    NumberCase{"1.0", false, 0, 1.0}, NumberCase{"1e2", false, 0, 100.0}, NumberCase{"1E+2", false, 0, 100.0},
    NumberCase{"-2.5e-3", false, 0, -0.0025}, NumberCase{"0.1", false, 0, 0.1},
    NumberCase{"1.7976931348623157e308", false, 0, DBL_MAX},
    NumberCase{"4.9406564584124654e-324", false, 0, std::numeric_limits<double>::denorm_min()},
    // Finer than a double can hold is still in range: it rounds to a zero of its sign.
    NumberCase{"1e-400", false, 0, 0.0}, NumberCase{"-1e-400", false, 0, -0.0},
    NumberCase{"0.0000001e-320", false, 0, 0.0}, NumberCase{"1000e-330", false, 0, 0.0},
    NumberCase{"1e-99999999999999999999", false, 0, 0.0}
));

// The kinds are checked for nested values too, since callers take them out with as<>() just like
// the top one.
TEST(JsonReader, ContainersAreTheHostTypes) {
    auto value = NSJSONSerialization::JSONObjectWithData(R"({"list": [1, "two"], "map": {"k": true}})");
    ASSERT_TRUE(value);
    auto top = value->as<kest::Dictionary>();
    ASSERT_TRUE(top);
    EXPECT_TRUE(top->get("list").as<kest::Array>());
    EXPECT_TRUE(top->get("map").as<kest::Dictionary>());
    EXPECT_TRUE(top->contains("map"));
    EXPECT_FALSE(top->contains("absent"));
}

}  // namespace
}  // namespace pell::test
