// A captured frame reaches the host's handle without an allocation of the module's: the bridge
// passes the byte array the tap made as the one argument, built on the caller's stack, whether the
// handle is a script callback handle (the bridge's forwarding) or a Block written to the native
// options. A call that gathered its arguments in a container would allocate once a block.
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "index.h"
#include "kest/Collections.h"
#include "records/RecordFields.h"
#include "support/AllocationCount.h"

namespace pell::moduletest {
namespace {

using kest::Value;

// What the handle saw: the thread's allocation count when it was called, and its arguments.
struct Heard {
    std::size_t allocationsAtCall = 0;
    std::size_t arguments = 0;
    const kest::NSObject* first = nullptr;
    int calls = 0;
};

void hear(Heard& heard, kest::CallArguments args) {
    heard.allocationsAtCall = pelltest::allocationsOnThisThread();
    heard.arguments = args.size();
    heard.first = args.empty() ? nullptr : args[0].object().get();
    ++heard.calls;
}

struct FramePath {
    const char* name;
    // The native onFrame callback whose calls reach heard.
    std::function<std::shared_ptr<OnFrameCallback>(Heard& heard)> make;
};

class FrameForwarding : public ::testing::TestWithParam<FramePath> {};

TEST_P(FrameForwarding, ReachesTheHandleWithTheFrameAndNoAllocation) {
    Heard heard;
    const auto onFrame = GetParam().make(heard);
    ASSERT_TRUE(onFrame);
    auto frame = std::make_shared<kest::ByteArray>(std::vector<std::uint8_t>{0x34, 0x12});
    for (int block = 0; block < 3; ++block) {
        const std::size_t before = pelltest::allocationsOnThisThread();
        (*onFrame)(Value(frame));
        const std::size_t after = pelltest::allocationsOnThisThread();
        ASSERT_EQ(heard.calls, block + 1);
        EXPECT_EQ(heard.arguments, 1u);
        EXPECT_EQ(heard.first, frame.get()) << "the handle got another object than the frame";
        EXPECT_EQ(heard.allocationsAtCall - before, 0u) << "allocated on the way to the handle, block " << block;
        EXPECT_EQ(after - heard.allocationsAtCall, 0u) << "allocated on the way back, block " << block;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Handles, FrameForwarding,
    ::testing::Values(FramePath{"ScriptHandleThroughTheBridge",
                                [](Heard& heard) {
                                    auto script = std::make_shared<StartAudioRecordOptionsJSONObject>();
                                    script->setOnFrame(kest::KestCallback::fromFunction([&heard](kest::CallArguments args) { hear(heard, args); }));
                                    // The bridge's options hold the script options, which hold the handle.
                                    return nativeOptionsFor(script)->onFrame();
                                }},
                      FramePath{"BlockWrittenToTheNativeOptions",
                                [](Heard& heard) {
                                    auto block = std::make_shared<kest::Block>([&heard](kest::CallArguments args) { hear(heard, args); });
                                    auto made = keyed::fromBlock<OnFrameCallback>(Value(block), "onFrame");
                                    return made ? *made : nullptr;
                                }}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace pell::moduletest
