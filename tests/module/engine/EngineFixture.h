#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "av/testing/ScriptedPlatform.h"
#include "engine/AudioRecorder.h"
#include "engine/RecorderState.h"
#include "kest/Collections.h"
#include "kest/Console.h"
#include "records/StartAudioRecordOptions.h"
#include "support/ConsoleCapture.h"
#include "support/PlatformError.h"
#include "support/Signals.h"
#include "support/Waiting.h"

namespace pell::testing {

using pelltest::ConsoleCapture;
using pelltest::eventually;
using pelltest::platformError;
using pelltest::samplesOf;
using pelltest::sine;

// What a recording's callbacks received, and on which threads.
class Reports {
public:
    StartAudioRecordOptionsRef options(bool withFrames = true);

    bool waitFor(const std::function<bool(const Reports&)>& condition,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<AudioStartResRef> starts;
    std::vector<AudioErrorResRef> errors;
    std::vector<std::shared_ptr<kest::ByteArray>> frames;
    std::thread::id startThread, errorThread, frameThread;
    std::function<void()> onEachFrame;  // run on the capture thread after a frame is recorded

    std::size_t startCount() const { std::lock_guard l(mutex); return starts.size(); }
    std::size_t errorCount() const { std::lock_guard l(mutex); return errors.size(); }
    std::size_t frameCount() const { std::lock_guard l(mutex); return frames.size(); }
    long long firstErrorCode() const;
};

// Each test gets the scripted platform, a console capture and a module in its initial state.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts with permission granted and waits until the engine is up; with the options given, or
    // else with options that report to reports.
    void startRecording(Reports& reports, StartAudioRecordOptionsRef options = nullptr);

    std::unique_ptr<av::testing::ScriptedPlatform> platform;
    std::unique_ptr<ConsoleCapture> console;
};

}  // namespace pell::testing
