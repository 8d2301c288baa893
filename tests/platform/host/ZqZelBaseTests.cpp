/*
 * Tests the string conversion of the bridge layer and its two process-wide registries, one for
 * components and one for hook classes. Registrations go in through static calls and are read back
 * as text through the shared support helpers, so order and content can be compared in one step.
 * Because the registries outlive a test, the fixture clears both around each one.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "RegistrationSupport.h"
#include "kest/Collections.h"
#include "kest/NSNumber.h"
#include "kest/ZqZelBase.h"

namespace pell::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A value without a string form gives nullopt, which differs from the empty string that "" gives.
// A boolean depends on how it is held: a plain true becomes "true", but a number object made from
// true becomes "1". A whole double loses its fraction, so 2.0 becomes "2".
TEST(JxConvert, GivesTheStringFormOfStringsNumbersAndBooleansOnly) {
    struct Case {
        kest::Value value;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"pell-a", "pell-a"}, {"", ""}, {"\xE2\x82\xAC", "\xE2\x82\xAC"},
        {12, "12"}, {-3, "-3"}, {1.5, "1.5"}, {2.0, "2"}, {kest::NSNumber::numberWithBool(true), "1"},
        {true, "true"}, {false, "false"},
        {kest::Value(), std::nullopt}, {kest::Null{}, std::nullopt},
        {std::make_shared<kest::Dictionary>(), std::nullopt}, {std::make_shared<kest::Array>(), std::nullopt},
        {std::make_shared<kest::ByteArray>(), std::nullopt},
    };
    // The rendered input is added to the message, since the row's position is otherwise not shown
    // on a failure.
    for (const auto& c : cases) EXPECT_EQ(kest::JxConvert::NSString(c.value), c.expected) << render(c.value);
}

class HostRegistries : public ::testing::Test {
protected:
    // Clearing before as well as after keeps entries registered elsewhere in the process out of
    // the expected lists.
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset() {
        kest::JxSDKEngine::resetRegistrations();
        kest::ZqZelBridge::resetRegistrations();
    }
};

TEST_F(HostRegistries, KeepRegistrationOrderUntilReset) {
    kest::JxSDKEngine::registerComponent("b", kest::Class{"B"});
    kest::JxSDKEngine::registerComponent("a", kest::Class{"A"});
    kest::JxSDKEngine::registerComponent("b", kest::Class{"A"});  // a repeated name is a new entry
    EXPECT_THAT(registeredComponents(), ElementsAre("b -> B", "a -> A", "b -> A"));

    auto hook = std::make_shared<kest::Dictionary>();
    kest::ZqZelBridge::registerHookClass("Hooks");
    kest::ZqZelBridge::registerHookClass(kest::Null{});
    kest::ZqZelBridge::registerHookClass(hook);
    EXPECT_THAT(registeredHooks(), ElementsAre("\"Hooks\"", "null", "{}"));
    // same() compares objects by identity, so the registry has to hold the dictionary that was
    // passed and not a copy of it.
    EXPECT_TRUE(kest::ZqZelBridge::registeredHookClasses()[2].same(hook));

    kest::JxSDKEngine::resetRegistrations();
    EXPECT_THAT(registeredComponents(), IsEmpty());
    // The registries are reset separately: emptying the components leaves the three hooks in
    // place.
    EXPECT_EQ(registeredHooks().size(), 3u);
    kest::ZqZelBridge::resetRegistrations();
    EXPECT_THAT(registeredHooks(), IsEmpty());
}

// Entries of different threads may interleave freely, but none may be lost and each thread's own
// entries must stay in the order it made them.
TEST_F(HostRegistries, ConcurrentRegistrationsKeepEachThreadsOrder) {
    constexpr int kThreads = 4, kEach = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) {
                // The class name carries the thread and the component name the running index, so
                // the check below can sort out who registered what.
                kest::JxSDKEngine::registerComponent(std::to_string(i), kest::Class{std::to_string(t)});
                kest::ZqZelBridge::registerHookClass(t);
                // Reads now and then while others write, so that copying the list out overlaps
                // with registration.
                if (i % 50 == 0) (void)kest::JxSDKEngine::registeredComponents();
            }
        });
    for (auto& thread : threads) thread.join();

    const auto components = kest::JxSDKEngine::registeredComponents();
    ASSERT_EQ(components.size(), static_cast<std::size_t>(kThreads * kEach));
    // next[t] is the index expected from thread t. If the list starts with thread 2's "0" and then
    // thread 0's "0", both match, and each thread's next entry must be "1".
    std::vector<int> next(kThreads, 0);
    for (const auto& [name, componentClass] : components) {
        const int t = std::stoi(componentClass.name);
        EXPECT_EQ(name, std::to_string(next[t]++));
    }
    EXPECT_EQ(kest::ZqZelBridge::registeredHookClasses().size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace pell::test
