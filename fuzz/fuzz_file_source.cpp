// Any bytes as a sound file that the file source plays, unpaced, through the engine and the
// module's capture tap. Whatever the bytes, a start is answered once (onStart or onError), every
// frame is a whole number of 16-bit samples and frames differ in length by at most one sample,
// and a source that opened ends within a bound: no hang, no crash, no undefined behaviour.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "av/config/AudioPlatform.h"
#include "av/backend/CaptureDevice.h"
#include "engine/AudioRecorder.h"
#include "kest/Console.h"
#include "kest/Foundation.h"
#include "records/StartAudioRecordOptions.h"

namespace {

using namespace std::chrono_literals;

// An input of the fuzzer's size limit plays in well under a second; far more than that is a hang.
constexpr auto kEndBound = 20s;

void check(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "fuzz_file_source: %s\n", what);
    std::abort();
}

// What one input's recording reported.
struct Outcome {
    std::mutex mutex;
    std::condition_variable changed;
    int starts = 0;
    int errors = 0;
    bool ended = false;
    std::size_t shortestFrame = SIZE_MAX, longestFrame = 0;
    std::optional<std::size_t> lastFrame;  // bytes of the latest frame, not yet measured
    bool oddFrame = false;
    bool frameBeforeStart = false;

    template <class F>
    void update(F change) {
        std::lock_guard lock(mutex);
        change();
        changed.notify_all();
    }
};

std::shared_ptr<Outcome> current;

// Tells the outcome when the device ends; every other call passes through.
class EndWatch final : public av::CaptureSink {
public:
    void target(av::CaptureSink* sink) { sink_ = sink; }
    void deliver(const float* const* channels, std::uint32_t frames) noexcept override { sink_->deliver(channels, frames); }
    void deviceEnded(const std::string& reason) noexcept override {
        sink_->deviceEnded(reason);
        // The engine may still hold whole blocks: they reach the tap before the end counts.
        sink_->waitUntilDrained(std::chrono::milliseconds(5000));
        if (auto outcome = current) outcome->update([&] { outcome->ended = true; });
    }
    bool waitUntilDrained(std::chrono::milliseconds timeout) noexcept override { return sink_->waitUntilDrained(timeout); }

private:
    av::CaptureSink* sink_ = nullptr;
};

class WatchedDevice final : public av::CaptureDevice {
public:
    explicit WatchedDevice(av::CaptureDeviceRef device) : device_(std::move(device)) {}
    std::string description() const override { return device_->description(); }
    av::CaptureFormat format() const override { return device_->format(); }
    bool isRunning() const override { return device_->isRunning(); }
    kest::NSErrorRef start(av::CaptureSink& sink) override {
        watch_.target(&sink);
        return device_->start(watch_);
    }
    void stop() noexcept override { device_->stop(); }

private:
    av::CaptureDeviceRef device_;
    EndWatch watch_;
};

std::filesystem::path inputPath;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string dir = (std::filesystem::temp_directory_path() / "pell-fuzz-file-XXXXXX").string();
    check(::mkdtemp(dir.data()) != nullptr, "no temporary directory");
    inputPath = std::filesystem::path(dir) / "input";
    std::atexit([] { std::filesystem::remove_all(inputPath.parent_path()); });

    kest::setConsoleSink([](const kest::LogEntry&) {});
    kest::setPlatformLogSink([](const std::string&) {});
    av::AudioSettings settings;
    settings.device = "file:" + inputPath.string() + "?speed=0";
    settings.permission = "granted";
    av::AudioPlatform::shared().setSettings(settings);
    av::AudioPlatform::shared().setCaptureDeviceFactory([](const av::AudioSettings& s) -> av::CaptureDeviceOrError {
        auto opened = av::AudioPlatform::openDeviceNamedBy(s);
        if (opened.ok()) return av::CaptureDeviceRef(std::make_unique<WatchedDevice>(std::move(opened).value()));
        return opened;
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (std::FILE* f = std::fopen(inputPath.c_str(), "wb")) {
        check(std::fwrite(data, 1, size, f) == size, "cannot write the input");
        std::fclose(f);
    }
    auto outcome = std::make_shared<Outcome>();
    current = outcome;

    auto options = std::make_shared<pell::StartAudioRecordOptions>();
    options->setOnStart(pell::OnStartCallback::make([outcome](pell::AudioStartResRef) { outcome->update([&] { ++outcome->starts; }); }));
    options->setOnError(pell::OnErrorCallback::make([outcome](pell::AudioErrorResRef) { outcome->update([&] { ++outcome->errors; }); }));
    options->setOnFrame(pell::OnFrameCallback::make([outcome](kest::Value v) {
        const auto pcm = v.as<kest::ByteArray>();
        const std::size_t bytes = pcm ? pcm->bytes().size() : 0;
        outcome->update([&] {
            outcome->frameBeforeStart = outcome->frameBeforeStart || outcome->starts == 0;
            outcome->oddFrame = outcome->oddFrame || bytes % 2 != 0;
            // Every frame but the last is a whole block; the last, of what the file left, may be
            // shorter or even empty. So a frame is measured once the next one has come.
            if (outcome->lastFrame) {
                outcome->oddFrame = outcome->oddFrame || *outcome->lastFrame == 0;
                outcome->shortestFrame = std::min(outcome->shortestFrame, *outcome->lastFrame);
                outcome->longestFrame = std::max(outcome->longestFrame, *outcome->lastFrame);
            }
            outcome->lastFrame = bytes;
        });
    }));
    pell::startAudioRecord(options);

    {
        std::unique_lock lock(outcome->mutex);
        const bool settled = outcome->changed.wait_for(lock, kEndBound, [&] { return outcome->errors > 0 || outcome->ended; });
        check(settled, "the recording neither failed nor ended within the bound");
    }
    pell::stopAudioRecord();
    current.reset();

    std::lock_guard lock(outcome->mutex);
    // A file that cannot be played is one error; a file that plays is one start, maybe followed
    // by an error from the engine's own start.
    check(outcome->starts <= 1 && outcome->errors <= 1 && outcome->starts + outcome->errors >= 1, "not one answer to the start");
    check(!outcome->frameBeforeStart, "a frame before the start report");
    check(!outcome->oddFrame, "a frame that is not whole 16-bit samples");
    // Whole blocks differ by one output frame at most: the fraction the block before carried.
    check(outcome->longestFrame == 0 || outcome->longestFrame - outcome->shortestFrame <= 2, "frames of different lengths");
    check(!outcome->lastFrame || outcome->longestFrame == 0 || *outcome->lastFrame <= outcome->longestFrame + 2,
          "a last frame longer than a whole block");
    return 0;
}
