#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "kest/NSError.h"
#include "pell/Result.h"

// Result with an error type of its own, as the audio platform's calls use it with NSError.
namespace {

struct Shape {
    virtual ~Shape() = default;
    virtual int sides() const = 0;
};
struct Square final : Shape {
    int sides() const override { return 4; }
};

using ShapeOrError = pell::Result<std::unique_ptr<Shape>, kest::NSErrorRef>;

ShapeOrError square() { return std::make_unique<Square>(); }
ShapeOrError failure(kest::NSErrorRef error) { return error; }

}  // namespace

TEST(ResultWithItsOwnError, EachSideHoldsWhatWentInAndNullDoesNotChangeTheSide) {
    ShapeOrError made = square();
    ASSERT_TRUE(made.ok());
    EXPECT_EQ(made.value()->sides(), 4);
    const std::unique_ptr<Shape> taken = std::move(made).value();
    EXPECT_EQ(taken->sides(), 4);

    const ShapeOrError failed = failure(kest::NSError::make("test", 7, "no shape"));
    ASSERT_FALSE(failed.ok());
    EXPECT_FALSE(failed);
    EXPECT_EQ(failed.error()->code(), 7);

    // Callers tell an empty error or an empty value apart from the other side: what went in
    // decides the side, not whether it is null.
    EXPECT_FALSE(failure(nullptr).ok());
    EXPECT_TRUE(ShapeOrError(std::unique_ptr<Shape>()).ok());
}

TEST(ResultWithItsOwnError, ATextGoesToTheSideThatTakesIt) {
    const pell::Result<std::string, kest::NSErrorRef> named = "a name";
    ASSERT_TRUE(named.ok());
    EXPECT_EQ(*named, "a name");

    const pell::Result<int, std::string> refused = "no number";
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "no number");
}

TEST(ResultWithItsOwnError, VoidIsOkUntilGivenAnError) {
    EXPECT_TRUE((pell::Result<void, kest::NSErrorRef>().ok()));
    const auto error = kest::NSError::make("test", 3, "refused");
    const pell::Result<void, kest::NSErrorRef> failed = error;
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), error);
}
