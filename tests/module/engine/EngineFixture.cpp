/*
 * Supplies the callbacks that record what a recording reports, and brings the module to a known
 * state around a test. The callbacks write under a mutex and signal a condition variable, on which
 * waitFor lets the test thread sleep. startRecording waits first for the start callback and then
 * for a console label.
 */
#include "EngineFixture.h"

#include "kest/ZelError.h"

namespace pell::testing {

StartAudioRecordOptionsRef Reports::options(bool withFrames) {
    auto options = std::make_shared<StartAudioRecordOptions>();
    options->setOnStart(OnStartCallback::make([this](AudioStartResRef r) {
        std::lock_guard l(mutex);
        starts.push_back(std::move(r));
        startThread = std::this_thread::get_id();
        changed.notify_all();
    }));
    options->setOnError(OnErrorCallback::make([this](AudioErrorResRef r) {
        std::lock_guard l(mutex);
        errors.push_back(std::move(r));
        errorThread = std::this_thread::get_id();
        changed.notify_all();
    }));
    if (withFrames)
        options->setOnFrame(OnFrameCallback::make([this](kest::Value v) {
            {
                std::lock_guard l(mutex);
                frames.push_back(v.as<kest::ByteArray>());
                frameThread = std::this_thread::get_id();
                changed.notify_all();
            }
            // The lock is released by now, so the hook may query this object, stop the recording
            // or throw.
            if (onEachFrame) onEachFrame();
        }));
    return options;
}

bool Reports::waitFor(const std::function<bool(const Reports&)>& condition, std::chrono::milliseconds timeout) const {
    std::unique_lock l(mutex);
    return changed.wait_for(l, timeout, [&] {
        // Conditions call accessors such as startCount, which lock this same non-recursive mutex,
        // so holding it here would deadlock.
        l.unlock();
        const bool met = condition(*this);
        l.lock();
        return met;
    });
}

// -1 stands for no error as well as for an error without a code.
long long Reports::firstErrorCode() const {
    std::lock_guard l(mutex);
    return errors.empty() || !errors.front()->errCode() ? -1 : errors.front()->errCode()->longLongValue();
}

void EngineTest::SetUp() {
    platform = std::make_unique<av::testing::ScriptedPlatform>();
    stopAudioRecord();
    setTargetSampleRate(16000.0);
    console = std::make_unique<ConsoleCapture>();
}

void EngineTest::TearDown() {
    platform->holdPermissionAnswers(false);
    stopAudioRecord();
    // A late answer must not reach the next test.
    EXPECT_TRUE(av::testing::ScriptedPlatform::drainPermissionAnswers());
    setTargetSampleRate(16000.0);
    console.reset();
    platform.reset();
}

void EngineTest::startRecording(Reports& reports, StartAudioRecordOptionsRef options) {
    // The start is complete once its running check has been logged, after the engine started.
    auto startsLogged = [this] {
        std::size_t n = 0;
        for (const auto& label : console->labels()) n += label == "引擎确实处于运行状态" || label == "调用 start() 但引擎未运行";
        return n;
    };
    // Counting from here lets one test start several recordings, each with a fresh Reports.
    const std::size_t before = startsLogged();
    startAudioRecord(options ? std::move(options) : reports.options());
    ASSERT_TRUE(reports.waitFor([](const Reports& r) { return r.startCount() == 1; }));
    ASSERT_TRUE(eventually([&] { return startsLogged() == before + 1; }));
    // Either label ends the wait above, even the one for an engine that is not running, so the
    // state is checked separately.
    ASSERT_TRUE(isRecording() && platform->deviceStarted());
}

}  // namespace pell::testing
