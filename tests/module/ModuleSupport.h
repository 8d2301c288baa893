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

namespace pell::moduletest {

// Console entries written while it lives.
class ConsoleCapture {
public:
    ConsoleCapture();
    ~ConsoleCapture();
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    std::vector<kest::LogEntry> entries() const;
    // The entries whose first value is this label, in order.
    std::vector<kest::LogEntry> withLabel(const std::string& label) const;
    bool waitForLabel(const std::string& label, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<kest::LogEntry> entries_;
    kest::LogSink previous_;
};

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

// Polls the condition until it holds or the timeout passes.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10));

kest::NSErrorRef platformError(const std::string& text);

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
