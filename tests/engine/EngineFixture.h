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

namespace pell::testing {

// Console entries of one test, captured with the thread each came from.
class ConsoleCapture {
public:
    ConsoleCapture();
    ~ConsoleCapture();

    std::vector<kest::LogEntry> entries() const;
    // Labels (first values) of the entries, in order.
    std::vector<std::string> labels() const;
    // The first entry with this label, or nothing.
    std::optional<kest::LogEntry> find(const std::string& label) const;

private:
    mutable std::mutex mutex_;
    std::vector<kest::LogEntry> entries_;
    kest::LogSink previous_;
};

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

    // Starts with permission granted and waits until the engine is up.
    void startRecording(Reports& reports);
    static std::vector<float> sine(double frequency, double rate, std::size_t frames, double amplitude = 0.5,
                                   std::size_t offset = 0);
    static std::vector<std::int16_t> samplesOf(const kest::ByteArray& frame);

    std::unique_ptr<av::testing::ScriptedPlatform> platform;
    std::unique_ptr<ConsoleCapture> console;
};

kest::NSErrorRef platformError(const std::string& text);

// Polls the condition until it holds or the timeout passes.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace pell::testing
