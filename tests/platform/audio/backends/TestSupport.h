#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "av/config/AudioPlatform.h"
#include "av/backend/CaptureDevice.h"
#include "av/config/CaptureDeviceList.h"
#include "kest/Foundation.h"
#include "paced/PacingClock.h"
#include "support/LogCapture.h"
#include "support/Signals.h"
#include "support/TempDir.h"

namespace pelltest {

using namespace std::chrono_literals;

// Generous bound on waiting for another thread to act; a test that hits it has found a hang.
inline constexpr auto kPatience = 10s;

// A clock that moves only when the test advances it, and shows where the pacing thread waits.
class ManualClock final : public av::PacingClock {
public:
    Duration now() override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    bool waitUntil(Duration deadline, const std::atomic<bool>& cancel) override {
        std::unique_lock lock(mutex_);
        waitingFor_ = deadline;
        changed_.notify_all();
        changed_.wait(lock, [&] { return cancel.load() || now_ >= deadline; });
        waitingFor_.reset();
        changed_.notify_all();
        return !cancel.load();
    }
    void wake() override {
        std::lock_guard lock(mutex_);
        changed_.notify_all();
    }
    void advance(Duration by) {
        std::lock_guard lock(mutex_);
        now_ += by;
        changed_.notify_all();
    }
    // Whether a pacing thread comes to wait for exactly this deadline: once it does, every block
    // due before it has been delivered and the next one has not.
    bool waitsFor(Duration deadline) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return waitingFor_ == deadline; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    Duration now_{0};
    std::optional<Duration> waitingFor_;
};

// Records what a device delivers. Its drain can be gated to stand for a slow engine.
class RecordingSink final : public av::CaptureSink {
public:
    explicit RecordingSink(std::uint32_t channels) : samples_(channels) {}

    void deliver(const float* const* channels, std::uint32_t frames) noexcept override {
        std::lock_guard lock(mutex_);
        for (std::size_t c = 0; c < samples_.size(); ++c) samples_[c].insert(samples_[c].end(), channels[c], channels[c] + frames);
        blocks_.push_back(frames);
        deliveringThreads_.insert(std::this_thread::get_id());
        changed_.notify_all();
    }
    void deviceEnded(const std::string& reason) noexcept override {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            endReasons_.push_back(reason);
            hook = onEnded;
            changed_.notify_all();
        }
        if (hook) hook();
    }
    void deviceFailed(const std::string& reason) noexcept override {
        {
            std::lock_guard lock(mutex_);
            failures_.push_back(reason);
        }
        deviceEnded(reason);
    }
    bool waitUntilDrained(std::chrono::milliseconds timeout) noexcept override {
        std::unique_lock lock(mutex_);
        ++drainCalls_;
        changed_.notify_all();
        if (!gatedDrain_) return true;
        if (!changed_.wait_for(lock, timeout, [&] { return drainTokens_ > 0; })) return false;
        --drainTokens_;
        return true;
    }

    bool hasRoomFor(std::uint32_t) const noexcept override { return !full_.load(); }
    bool takesUntilFull() const noexcept override { return untilFull_; }
    bool pullsOnRequest() const noexcept override { return pulls_; }
    // Before start: the sink stands for an engine that lets an unpaced device fill its ring.
    void takeUntilFull() { untilFull_ = true; }
    // Before start: the sink stands for an engine that pulls an unpaced device's audio itself.
    void pullOnRequest() { pulls_ = true; }
    // A full sink stands for an engine whose tap has fallen behind.
    void setFull(bool full) {
        full_.store(full);
        std::lock_guard lock(mutex_);
        changed_.notify_all();
    }

    void gateDrain() { std::lock_guard lock(mutex_); gatedDrain_ = true; }
    void releaseDrain() { std::lock_guard lock(mutex_); ++drainTokens_; changed_.notify_all(); }

    bool waitForFrames(std::size_t frames) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return samples_[0].size() >= frames; });
    }
    bool waitForBlocks(std::size_t blocks) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return blocks_.size() >= blocks; });
    }
    bool waitForEnd() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return !endReasons_.empty(); });
    }
    bool waitForDrainCalls(int calls) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return drainCalls_ >= calls; });
    }

    std::vector<std::uint32_t> blocks() const { std::lock_guard lock(mutex_); return blocks_; }
    int drainCalls() const { std::lock_guard lock(mutex_); return drainCalls_; }
    std::vector<float> channel(std::size_t c) const { std::lock_guard lock(mutex_); return samples_[c]; }
    std::vector<std::string> endReasons() const { std::lock_guard lock(mutex_); return endReasons_; }
    // The ends that were faults, also among endReasons.
    std::vector<std::string> failures() const { std::lock_guard lock(mutex_); return failures_; }
    // The threads that delivered.
    std::set<std::thread::id> deliveringThreads() const { std::lock_guard lock(mutex_); return deliveringThreads_; }

    // Runs on the device's thread inside deviceEnded, as an engine reacting to the end would.
    std::function<void()> onEnded;

private:
    std::atomic<bool> full_{false};
    bool untilFull_ = false;
    bool pulls_ = false;
    mutable std::mutex mutex_;
    std::set<std::thread::id> deliveringThreads_;
    std::condition_variable changed_;
    std::vector<std::vector<float>> samples_;
    std::vector<std::uint32_t> blocks_;
    std::vector<std::string> endReasons_;
    std::vector<std::string> failures_;
    int drainCalls_ = 0;
    bool gatedDrain_ = false;
    int drainTokens_ = 0;
};

inline av::CaptureDeviceRef deviceOf(av::CaptureDeviceOrError result) {
    if (!result.ok()) {
        ADD_FAILURE() << "device failed to open: " << result.error()->localizedDescription();
        return nullptr;
    }
    return std::move(result).value();
}

inline kest::NSErrorRef errorOf(const av::CaptureDeviceOrError& result) {
    return result.ok() ? nullptr : result.error();
}

inline double peakDbfs(const std::vector<float>& x) {
    float peak = 0;
    for (float v : x) peak = std::max(peak, std::fabs(v));
    return 20 * std::log10(peak);
}

}  // namespace pelltest
