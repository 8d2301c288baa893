/*
 * Lets engine tests run against a scripted platform: recording callbacks store what they receive
 * under a mutex, and the test thread waits for it there. Console entries are gathered in parallel,
 * through a sink swapped in for the test's length. The callbacks and the sink hold bare pointers
 * to their objects, so a Reports has to outlive the recording started with its options.
 */
#include "EngineFixture.h"

#include <cmath>

#include "kest/ZelError.h"

namespace pell::testing {

ConsoleCapture::ConsoleCapture() {
    previous_ = kest::setConsoleSink([this](const kest::LogEntry& entry) {
        std::lock_guard lock(mutex_);
        entries_.push_back(entry);
    });
}

// Puts back the sink found at construction, so captures that overlap have to end in reverse order.
ConsoleCapture::~ConsoleCapture() { kest::setConsoleSink(previous_); }

std::vector<kest::LogEntry> ConsoleCapture::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

std::vector<std::string> ConsoleCapture::labels() const {
    std::vector<std::string> labels;
    for (const auto& e : entries()) labels.push_back(e.values.empty() ? "" : e.values.front().describe());
    return labels;
}

std::optional<kest::LogEntry> ConsoleCapture::find(const std::string& label) const {
    for (const auto& e : entries())
        if (!e.values.empty() && e.values.front().string() && *e.values.front().string() == label) return e;
    return std::nullopt;
}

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
            // Runs with the mutex released, so the hook may call frameCount() and the other
            // locking readers.
            if (onEachFrame) onEachFrame();
        }));
    return options;
}

bool Reports::waitFor(const std::function<bool(const Reports&)>& condition, std::chrono::milliseconds timeout) const {
    std::unique_lock l(mutex);
    return changed.wait_for(l, timeout, [&] {
        // The condition usually calls startCount() or its siblings, which lock this same
        // non-recursive mutex; holding it here would deadlock.
        l.unlock();
        const bool met = condition(*this);
        l.lock();
        return met;
    });
}

long long Reports::firstErrorCode() const {
    std::lock_guard l(mutex);
    // -1 means either no error so far or a first error without a code.
    return errors.empty() || !errors.front()->errCode() ? -1 : errors.front()->errCode()->longLongValue();
}

void EngineTest::SetUp() {
    platform = std::make_unique<av::testing::ScriptedPlatform>();
    stopAudioRecord();
    setTargetSampleRate(16000.0);
    // Installed after the reset calls above, so what they log on this thread stays out of the
    // test's entries.
    console = std::make_unique<ConsoleCapture>();
}

void EngineTest::TearDown() {
    platform->holdPermissionAnswers(false);
    stopAudioRecord();
    setTargetSampleRate(16000.0);
    console.reset();
    platform.reset();
}

void EngineTest::startRecording(Reports& reports) {
    startAudioRecord(reports.options());
    // Expects exactly one start, so reports must be fresh. A failed ASSERT leaves only this
    // helper; the calling test runs on.
    ASSERT_TRUE(reports.waitFor([](const Reports& r) { return r.startCount() == 1; }));
    // The flag goes back up once the engine has started, after onStart.
    ASSERT_TRUE(eventually([&] { return isRecording() && platform->deviceStarted(); }));
}

std::vector<float> EngineTest::sine(double frequency, double rate, std::size_t frames, double amplitude,
                                    std::size_t offset) {
    // offset continues the wave across blocks: a second block with offset equal to the first's
    // length joins without a phase jump.
    std::vector<float> samples(frames);
    for (std::size_t i = 0; i < frames; ++i)
        samples[i] = static_cast<float>(amplitude * std::sin(2.0 * M_PI * frequency * double(i + offset) / rate));
    return samples;
}

std::vector<std::int16_t> EngineTest::samplesOf(const kest::ByteArray& frame) {
    std::vector<std::int16_t> samples;
    const auto& b = frame.bytes();
    // Low byte first: 0x34, 0x12 gives 0x1234. An odd last byte is left out, and i + 1 avoids
    // size() - 1 wrapping on an empty frame.
    for (std::size_t i = 0; i + 1 < b.size(); i += 2)
        samples.push_back(static_cast<std::int16_t>(b[i] | (b[i + 1] << 8)));
    return samples;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        // Checked after the condition, which therefore runs at least once even with a zero
        // timeout.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

kest::NSErrorRef platformError(const std::string& text) { return kest::NSError::make("test.platform", 561017449, text); }

}  // namespace pell::testing
