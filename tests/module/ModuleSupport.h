#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "av/testing/ScriptedPlatform.h"
#include "kest/Callback.h"
#include "kest/Console.h"
#include "kest/NSError.h"
#include "kest/ObjectRuntime.h"
#include "support/ConsoleCapture.h"
#include "support/PlatformError.h"
#include "support/Waiting.h"

namespace pell::moduletest {

using pelltest::ConsoleCapture;
using pelltest::eventually;
using pelltest::platformError;

// The calls that script callback handles received. The handles share its state, so a handle the
// engine still holds after the recorder is gone stays safe to call.
class HandleCalls {
public:
    struct Call {
        std::vector<kest::Value> arguments;
        std::thread::id thread;
    };

    HandleCalls();
    // A new handle whose calls are recorded here.
    std::shared_ptr<kest::KestCallback> handle() const;

    std::vector<Call> calls() const;
    std::size_t count() const;
    bool waitForCount(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<Call> calls;
    };
    std::shared_ptr<State> state_;
};

// Returns once every permission request made before the call has been answered and handled:
// the session answers one request at a time, in the order asked.
bool drainPermissionAnswers();

// Each test gets the scripted platform and a module with no recording; whatever a test starts is
// stopped before the platform goes away.
class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::unique_ptr<av::testing::ScriptedPlatform> platform;
    std::unique_ptr<ConsoleCapture> console;
};

// A block of frames of one channel at the scripted device's default rate: one tap block.
std::vector<std::vector<float>> oneTapBlock(float value = 0.25f);

}  // namespace pell::moduletest
