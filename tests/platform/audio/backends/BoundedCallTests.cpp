#include <gtest/gtest.h>

#include <future>
#include <system_error>
#include <thread>

#include "TestSupport.h"
#include "av/config/AudioPlatform.h"
#include "kit/BoundedCall.h"

namespace av::backend {
namespace {

using namespace pelltest;

// A library call that never returns in time is abandoned at the limit, and what it makes when it
// does return is undone on its own thread; one that returns in time is the caller's, never undone.
TEST(BoundedCall, AStuckCallIsAbandonedAndUndoneOnItsOwnThreadWhenItReturns) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto bodyThread = std::make_shared<std::promise<std::thread::id>>();
    auto undoThread = std::make_shared<std::promise<std::thread::id>>();
    auto bodyRan = bodyThread->get_future();
    auto undone = undoThread->get_future();
    auto calling = std::async(std::launch::async, [&] {
        return callWithin(
            "stuck call", 50ms,
            [released, bodyThread] {
                bodyThread->set_value(std::this_thread::get_id());
                released.wait();
            },
            [undoThread] { undoThread->set_value(std::this_thread::get_id()); });
    });
    if (calling.wait_for(kPatience) != std::future_status::ready) {
        release.set_value();
        FAIL() << "the caller waited for the stuck call";
    }
    EXPECT_EQ(calling.get(), CallEnd::TimedOut);
    ASSERT_EQ(bodyRan.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(undone.wait_for(100ms), std::future_status::timeout) << "undone before the call returned";
    release.set_value();
    ASSERT_EQ(undone.wait_for(kPatience), std::future_status::ready) << "the late call was never undone";
    const std::thread::id on = bodyRan.get();
    EXPECT_EQ(undone.get(), on);
    EXPECT_NE(on, std::this_thread::get_id());

    // What a call that returned in time wrote is the caller's to read.
    auto made = std::make_shared<int>(0);
    EXPECT_EQ(callWithin("quick call", kPatience, [made] { *made = 42; }), CallEnd::Returned);
    EXPECT_EQ(*made, 42);
}

// At the limit, whichever of the caller and the call comes second decides: the result is either
// the caller's (Returned) or undone (TimedOut), never both and never neither.
TEST(BoundedCall, ACallThatReturnsAtTheLimitIsEitherTakenOrUndone) {
    for (int i = 0; i < 100; ++i) {
        auto undone = std::make_shared<std::promise<void>>();
        auto wasUndone = undone->get_future();
        const CallEnd end = callWithin("racing call", std::chrono::milliseconds(i % 2), [] {}, [undone] { undone->set_value(); });
        ASSERT_NE(end, CallEnd::NoThread);
        const bool undid = wasUndone.wait_for(end == CallEnd::TimedOut ? kPatience : 5ms) == std::future_status::ready;
        ASSERT_EQ(undid, end == CallEnd::TimedOut) << "try " << i;
    }
}

TEST(BoundedCall, NoThreadIsAnEndOfItsOwnAndTheBodyNeverRuns) {
    auto& platform = AudioPlatform::shared();
    platform.setThreadStarter([](std::function<void()>) -> std::thread {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    });
    bool ran = false;
    EXPECT_EQ(callWithin("refused call", kPatience, [&ran] { ran = true; }), CallEnd::NoThread);
    platform.setThreadStarter({});
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace av::backend
