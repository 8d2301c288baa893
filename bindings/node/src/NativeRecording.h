#pragma once

#include <node_api.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "FrameBatch.h"
#include "av/config/AudioPlatform.h"
#include "napi.h"
#include "pell/ThreadSafety.h"
#include "pell/host/Module.h"

// One recording as JavaScript sees it, on the host library's recording. The library's threads
// only wake it; the reports wait in the library until the JavaScript thread of the environment
// that started it takes them, and that thread alone calls the script's handlers.
//
// What it promises:
// - A capture thread never waits for JavaScript: frames wait in the library's bounded queue of
//   kQueueFrames frames, and a full queue drops the frame and counts it; the drop is reported at
//   the next delivery, also while paused. The thread-safe function is signalled at most once per
//   delivery, so its own queue never grows with the frames.
// - The frames of a delivery reach JavaScript in batches (see FrameBatch): onFrames is called once
//   for the frames ready together, up to the room its last call returned, before any other report
//   that follows them. A batch never holds frames from before and after another report.
// - No handler runs after close() has returned, also for frames already queued.
// - The thread-safe function is used under gate_ only, and never once it has been released or
//   finalised, so a wake-up from a native thread after the environment has gone touches nothing of it.
namespace pellnode {

class NativeRecording final : public std::enable_shared_from_this<NativeRecording> {
public:
    // About 10 s of frames at 40 ms each (640 frames at 48 kHz), 12.8 s at 50 ms (44.1 kHz).
    static constexpr std::size_t kQueueFrames = 256;

    struct Handlers {
        // onFrames(slab, first, count, table) hands out frames first..count-1 of a FrameBatch;
        // it may return how many more frames its consumer takes before it pauses.
        Napi::FunctionReference onStart, onFrames, onError, onDrop, onGap, onDevice, onEnd, onSpeech;
    };
    // A speech start or end of the recording's voice stage, in samples of its output.
    struct SpeechReport {
        bool start;
        std::uint64_t position;
    };
    // Speech reports waiting for the JavaScript thread; beyond it they are dropped and counted.
    static constexpr std::size_t kQueueSpeechReports = 64;
    struct Stats {
        pell::host::RecordingStats recording;
        // Frames of tap calls that failed during this recording: the platform counts them
        // process-wide, and the module runs one recording at a time.
        std::uint64_t failedTapFrames = 0;
        std::uint64_t speechReportsDropped = 0;
    };

    // JavaScript thread. A recording that has not been started yet.
    static std::shared_ptr<NativeRecording> create(Napi::Env env, Handlers handlers);

    // JavaScript thread: starts it through the library. AlreadyRecording when a recording of
    // the module is under way (the script API then ignores the start).
    pell::host::Result<void> start(const pell::host::Module& module, pell::host::RecordingOptions options);

    // JavaScript thread of the owner from here on.
    // Stops the recording at the script's request: the frames still queued are dropped, the last
    // drop report and the end reach their handlers before it returns, and then nothing more.
    void stop(Napi::Env env);
    // Stops the recording; no handler of it runs once it returns; queued frames are dropped. Idempotent.
    void close();
    // close(), and the script's handlers are let go.
    void finish();
    bool closed() const { return closed_.load(std::memory_order_acquire); }
    // Paused, frames stay in the bounded queue (and beyond it are dropped); start, error, drop
    // and end reports still reach their handlers.
    void setPaused(bool paused);
    // From the capture thread (the voice stage's handler): queues the report without waiting
    // for JavaScript and wakes the delivery; a full queue drops it and counts it.
    void queueSpeech(SpeechReport report) noexcept;
    Stats stats() const;
    napi_env owner() const { return env_; }

    // The recordings started and not yet ended, of every environment of the process, for an
    // environment that is torn down. Any thread.
    static void addLive(const std::shared_ptr<NativeRecording>& recording);
    static void removeLive(const NativeRecording* recording);
    static std::vector<std::shared_ptr<NativeRecording>> takeLiveOf(napi_env env);

private:
    explicit NativeRecording(napi_env env);
    // Any thread.
    void signal() noexcept;
    void drain(Napi::Env env);
    // Hands the queued speech reports to onSpeech; false once the environment refused a call.
    bool deliverSpeech(Napi::Env env);
    // Calls a handler; a handler that throws is the process's uncaught exception, as for any
    // event callback, and the delivery goes on. False once the environment runs no more
    // JavaScript (it is being torn down): the delivery then stops.
    bool call(Napi::Env env, Napi::FunctionReference& handler, std::initializer_list<napi_value> args);
    enum class Outcome { Returned, Threw, Refused };
    Outcome callFor(Napi::Env env, Napi::FunctionReference& handler, std::size_t argc, const napi_value* args, napi_value* result);
    // Puts a frame in the batch, handing the batch out first when it has no room for it.
    void batchFrame(Napi::Env env, const pell::host::Frame& frame);
    // Hands the batch to onFrames; false once the environment refused a call. Every report
    // other than a frame hands out the frames before it first.
    bool flushFrames(Napi::Env env);
    static std::size_t roomOf(napi_env env, napi_value answer);
    pell::host::ReportHandlers handlersFor(Napi::Env env);
    void releaseFunction();
    void releaseHandlers();

    static void callJs(napi_env env, napi_value, void* context, void*);
    static void finalize(napi_env env, void* data, void* hint);

    napi_env env_;
    // The thread of the environment that created the recording.
    pell::contracts::ThreadRole jsThread_{"the recording's JavaScript thread"};
    Handlers handlers_;

    // Serialises every use of tsfn_ against its release and finalisation.
    pell::Mutex gate_;
    napi_threadsafe_function tsfn_ PELL_GUARDED_BY(gate_) = nullptr;
    std::atomic<bool> signalled_{false};  // a delivery is on its way
    std::atomic<bool> closed_{false};

    // Filled by the capture thread, emptied by the JavaScript thread; fixed, so queueing allocates nothing.
    pell::Mutex speechGate_;
    std::array<SpeechReport, kQueueSpeechReports> speech_ PELL_GUARDED_BY(speechGate_){};
    std::size_t speechQueued_ PELL_GUARDED_BY(speechGate_) = 0;
    std::atomic<std::uint64_t> speechDropped_{0};

    // JavaScript thread only.
    std::optional<pell::host::Recording> recording_;
    pell::host::ReportHandlers delivery_;  // handlersFor(env_), once started
    std::function<bool()> framesWanted_;
    bool paused_ = false;
    bool delivering_ = true;  // false once the environment refused a call
    FrameBatch batch_;
    bool flushing_ = false;  // onFrames is running
    // Frames onFrames takes before its consumer pauses, as its last call said; at least one, so a
    // consumer that said none and did not pause still gets its frames.
    std::size_t room_ = SIZE_MAX;
    std::optional<Stats> final_;
    const std::uint64_t failedTapFramesAtStart_ = av::AudioPlatform::captureDiagnostics().failedTapFrames;
};

}  // namespace pellnode
