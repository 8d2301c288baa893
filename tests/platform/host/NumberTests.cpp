/*
 * Checks how numbers behave when some are held as 64-bit integers and others as doubles. The
 * tables build operands in both representations and look at text form, equality, hash, products
 * and rounding down, and single tests cover ordering, dictionary keys and random values. Equality
 * and ordering go by exact numeric value, and the dictionary tests depend on this when they look
 * up an integer key by an equal double. Products and floor results are also checked for the
 * representation they come back in.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <regex>
#include <string>

#include "kest/Collections.h"
#include "kest/Math.h"
#include "kest/NSNumber.h"

namespace {

using kest::NSNumber;
using kest::NumberRef;

// These two pick the representation on purpose: integer(7) and real(7.0) are equal in value, but
// isInteger() tells them apart.
NumberRef integer(std::int64_t v) { return NSNumber::numberWithLongLong(v); }
NumberRef real(double v) { return NSNumber::numberWithDouble(v); }

// The name becomes part of the test name, so it must be unique within its table and hold only
// letters, digits and underscores.
struct TextRow {
    const char* name;
    NumberRef number;
    const char* text;
};

class NumberText : public ::testing::TestWithParam<TextRow> {};

TEST_P(NumberText, HasTheStandardTextForm) { EXPECT_EQ(GetParam().number->description(), GetParam().text); }

// A whole double is written without a point or an exponent, so the same milliseconds give the same
// text from either representation.
INSTANTIATE_TEST_SUITE_P(
    Forms, NumberText,
    ::testing::Values(TextRow{"MillisecondsFromInteger", integer(1734567890123), "1734567890123"},
                      TextRow{"MillisecondsFromDouble", real(1734567890123.0), "1734567890123"},
                      TextRow{"Half", real(0.5), "0.5"},
                      TextRow{"ShortestRoundTrip", real(0.1), "0.1"},
                      TextRow{"NegativeInteger", integer(-42), "-42"},
                      TextRow{"NegativeWholeDouble", real(-7.0), "-7"},
                      TextRow{"NegativeFraction", real(-2.25), "-2.25"},
                      TextRow{"ZeroDouble", real(0.0), "0"},
                      TextRow{"SmallestInteger", integer(std::numeric_limits<std::int64_t>::min()),
                              "-9223372036854775808"},
                      TextRow{"HardwareRate", real(48000.0), "48000"},
                      TextRow{"NaN", real(std::nan("")), "nan"}),
    [](const auto& p) { return std::string(p.param.name); });

// Milliseconds since 1970 have 13 digits from 2001 until 2286. The whole text has to match, so a
// sign, a point or an exponent fails.
TEST(NumberText, DateTimeIsPlainDigits) {
    const std::string text = kest::Date().getTime()->description();
    EXPECT_TRUE(std::regex_match(text, std::regex("[0-9]{13}"))) << text;
}

struct EqualityRow {
    const char* name;
    NumberRef a, b;
    bool equal;
};

class NumberEquality : public ::testing::TestWithParam<EqualityRow> {};

// Both orders are compared, because the left operand may be an integer in one and a double in the
// other. Equal numbers must also hash alike, or a hashed lookup would miss them. Unequal ones may
// collide, so their hashes are not compared.
TEST_P(NumberEquality, ComparesByNumericValueAcrossRepresentations) {
    const auto& row = GetParam();
    EXPECT_EQ(*row.a == *row.b, row.equal);
    EXPECT_EQ(*row.b == *row.a, row.equal);
    if (row.equal) {
        EXPECT_EQ(row.a->hash(), row.b->hash());
    }
}

// Negative zero differs from zero in its bits yet equals it, so a hash taken from the bits of the
// double would fail here.
INSTANTIATE_TEST_SUITE_P(
    Pairs, NumberEquality,
    ::testing::Values(EqualityRow{"IntegerAndWholeDouble", integer(9010002), real(9010002.0), true},
                      EqualityRow{"IntegerAndFraction", integer(9010002), real(9010002.5), false},
                      EqualityRow{"NeighbouringCodes", integer(9010002), integer(9010003), false},
                      // 2^53 + 1 has no double: an exact comparison must not round the integer.
                      EqualityRow{"BeyondDoublePrecision", integer((std::int64_t{1} << 53) + 1),
                                  real(9007199254740992.0), false},
                      EqualityRow{"NegativeZero", integer(0), real(-0.0), true},
                      EqualityRow{"BoolAndOne", NSNumber::numberWithBool(true), integer(1), true},
                      EqualityRow{"NaNIsNotItself", real(std::nan("")), real(std::nan("")), false},
                      EqualityRow{"NaNAndZero", real(std::nan("")), integer(0), false}),
    [](const auto& p) { return std::string(p.param.name); });

// Truncating -0.5 to an integer would make it equal to 0, and rounding the largest integer, 2^63 -
// 1, to a double would make it equal to 2^63. Both shortcuts fail these checks. NaN is ordered
// below even the smallest integer.
TEST(NumberOrder, IntegerAgainstDoubleIsExact) {
    EXPECT_LT(integer(-1)->compare(*real(-0.5)), 0);
    EXPECT_GT(integer(0)->compare(*real(-0.5)), 0);
    EXPECT_LT(integer(std::numeric_limits<std::int64_t>::max())->compare(*real(9223372036854775808.0)), 0);
    EXPECT_LT(real(std::nan(""))->compare(*integer(std::numeric_limits<std::int64_t>::min())), 0);
}

TEST(NumberDictionary, FindsAnIntegerKeyByAnEqualDouble) {
    auto d = kest::NumberDictionary<std::string>::fromEntries({{9010001, "one"}, {9010002, "two"}});
    ASSERT_EQ(d.get(*real(9010002.0)), std::optional<std::string>("two"));
    EXPECT_EQ(d.get(*real(9010002.5)), std::nullopt);

    // An equal key replaces the entry instead of adding one, so the size stays at 2.
    d.set(real(9010001.0), "replaced");
    EXPECT_EQ(d.size(), 2u);
    EXPECT_EQ(d.get(*integer(9010001)), std::optional<std::string>("replaced"));
    // The result tells whether an entry was there, so removing the same key again gives false.
    EXPECT_TRUE(d.remove(*real(9010002.0)));
    EXPECT_EQ(d.get(*integer(9010002)), std::nullopt);
    EXPECT_FALSE(d.remove(*integer(9010002)));
}

// The entry with the key "2" is dropped for its key and the one with the value 4 for its value.
// 1.0 equals 1, so "last" replaces "first", and the keys 1 and 5 remain.
TEST(NumberDictionary, FromEntriesSkipsMistypedEntriesAndKeepsTheLastOfARepeatedKey) {
    auto d = kest::NumberDictionary<std::string>::fromEntries(
        {{1, "first"}, {"2", "key not a number"}, {3, 4}, {1.0, "last"}, {5, "five"}});
    EXPECT_EQ(d.size(), 2u);
    EXPECT_EQ(d.get(*integer(1)), std::optional<std::string>("last"));
    EXPECT_EQ(d.get(*integer(3)), std::nullopt);
    // A replaced key keeps its place.
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d.begin()->first->longLongValue(), 1);
}

struct ProductRow {
    const char* name;
    NumberRef a, b;
    bool integerResult;
    double value;
};

class NumberProduct : public ::testing::TestWithParam<ProductRow> {};

// A missing operand still gives a number object, one that holds NaN. NaN is unequal to itself, so
// such rows need a branch of their own.
TEST_P(NumberProduct, MultipliesAsTheHostDoes) {
    const auto& row = GetParam();
    const NumberRef p = row.a * row.b;
    ASSERT_TRUE(p);
    EXPECT_EQ(p->isInteger(), row.integerResult);
    if (std::isnan(row.value)) {
        EXPECT_TRUE(std::isnan(p->doubleValue()));
    } else {
        EXPECT_DOUBLE_EQ(p->doubleValue(), row.value);
    }
}

// 2^62 times 4 is 2^64, which does not fit 64 bits and comes back as a double. One double operand
// is enough for a double result: 10000 times 0.25 is the whole number 2500 and is still not an
// integer.
INSTANTIATE_TEST_SUITE_P(
    Pairs, NumberProduct,
    ::testing::Values(ProductRow{"IntegersStayInteger", integer(-3), integer(7), true, -21.0},
                      ProductRow{"OverflowBecomesDouble", integer(std::int64_t{1} << 62), integer(4), false, 0x1p64},
                      ProductRow{"IntegerTimesDouble", integer(10000), real(0.25), false, 2500.0},
                      ProductRow{"MissingOperandIsNaN", nullptr, integer(2), false, std::nan("")}),
    [](const auto& p) { return std::string(p.param.name); });

// The square lies just below 2^63 - 1 and is odd. Doubles of that size are 1024 apart, so a
// product computed in floating point could not give this value.
TEST(NumberProduct, LargeIntegerProductIsExact) {
    const NumberRef p = integer(3037000499) * integer(3037000499);
    ASSERT_TRUE(p->isInteger());
    EXPECT_EQ(p->longLongValue(), std::int64_t{9223372030926249001});
}

struct FloorRow {
    const char* name;
    NumberRef in;
    bool integerResult;
    double value;
};

class MathFloor : public ::testing::TestWithParam<FloorRow> {};

// Rounds towards negative infinity, so -2.5 gives -3 and not -2. The result is an integer if it
// fits 64 bits; 1e300 and NaN stay doubles, and a missing input counts as NaN.
TEST_P(MathFloor, RoundsDown) {
    const auto& row = GetParam();
    const NumberRef f = kest::Math.floor(row.in);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->isInteger(), row.integerResult);
    if (std::isnan(row.value)) {
        EXPECT_TRUE(std::isnan(f->doubleValue()));
    } else {
        EXPECT_EQ(f->doubleValue(), row.value);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Values, MathFloor,
    ::testing::Values(FloorRow{"Positive", real(2.7), true, 2.0}, FloorRow{"Negative", real(-2.5), true, -3.0},
                      FloorRow{"AlmostOne", real(0.9999), true, 0.0}, FloorRow{"Integer", integer(41), true, 41.0},
                      FloorRow{"TooLargeForInteger", real(1e300), false, 1e300},
                      FloorRow{"NaN", real(std::nan("")), false, std::nan("")},
                      FloorRow{"Missing", nullptr, false, std::nan("")}),
    [](const auto& p) { return std::string(p.param.name); });

// Since a draw stays below 1, the floor of its product with 10000 is at most 9999: 0.99995 gives
// 9999.5 and then 9999. The two extremes start at the opposite ends so that the first draw
// replaces them.
TEST(MathRandom, StaysInTheUnitIntervalAndFloorsToARecordIdSuffix) {
    double lowest = 1.0, highest = 0.0;
    for (int i = 0; i < 20000; ++i) {
        const NumberRef r = kest::Math.random();
        ASSERT_FALSE(r->isInteger());
        const double v = r->doubleValue();
        ASSERT_GE(v, 0.0);
        ASSERT_LT(v, 1.0);
        lowest = std::min(lowest, v);
        highest = std::max(highest, v);

        const NumberRef suffix = kest::Math.floor(r * integer(10000));
        ASSERT_TRUE(suffix->isInteger());
        ASSERT_GE(suffix->longLongValue(), 0);
        ASSERT_LE(suffix->longLongValue(), 9999);
    }
    // 20000 draws of a working generator spread over most of the interval.
    EXPECT_LT(lowest, 0.01);
    // A uniform source misses one hundredth of the interval in 20000 draws with a chance of
    // 0.99^20000, about e^-201, so these bounds do not make the test flaky.
    EXPECT_GT(highest, 0.99);
}

}  // namespace
