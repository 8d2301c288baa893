#pragma once

#include <node_api.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <variant>
#include <vector>

#include "FrameQueue.h"
#include "av/config/AudioPlatform.h"
#include "ScriptHandles.h"
#include "napi.h"
#include "pell/ThreadSafety.h"

// One recording as JavaScript sees it. The module's handles call it on the capture thread
// (frames) and on the permission-answer or caller's thread (start and error reports); it moves
// every report to the JavaScript thread of the environment that started it through one
// thread-safe function, and that thread alone calls the script's handlers.
//
// What it promises:
// - A capture thread never waits for JavaScript: a frame goes into a bounded queue of
//   kQueueFrames frames without blocking or allocating, and a full queue drops the frame and
//   counts it. The thread-safe function is signalled at most once per drain, so its own queue
//   never grows with the frames.
// - A report that arrives after close() (a permission answer after a stop) is dropped, and no
//   handler runs after close() has returned, also for frames already queued.
// - The thread-safe function is used under gate_ only, and never once it has been released or
//   finalised, so a report from a native thread after the environment has gone touches nothing of it.
namespace pellnode {

class NativeRecording final : public pellrec::RecordingListener, public std::enable_shared_from_this<NativeRecording> {
public:
    // About 10 s of frames at 40 ms each (640 frames at 48 kHz), 12.8 s at 50 ms (44.1 kHz).
    static constexpr std::size_t kQueueFrames = 256;

    struct Handlers {
        Napi::FunctionReference onStart, onFrame, onError, onDrop, onEnd;
    };
    struct Stats {
        std::uint64_t framesDelivered = 0;
        std::uint64_t bytesDelivered = 0;
        std::uint64_t framesDropped = 0;
        std::size_t queued = 0;
        std::size_t maxQueued = 0;
        // The engine's own losses during this recording: frames its ring had no room for, and
        // frames of tap calls that failed. The platform counts them process-wide, and the module
        // runs one recording at a time, so the growth since the start is this recording's.
        std::uint64_t engineDroppedFrames = 0;
        std::uint64_t failedTapFrames = 0;
    };

    // JavaScript thread. A recording that has not been handed to the module yet.
    static std::shared_ptr<NativeRecording> create(Napi::Env env, Handlers handlers);
    ~NativeRecording() override;

    // The module's handles; any thread.
    void started(const pellrec::StartReport& report) override;
    void frame(std::shared_ptr<const kest::ByteArray> pcm) noexcept override;
    void failed(const pellrec::ErrorReport& report) override;
    void other(const std::string&) override {}
    // The module's recording was stopped from another environment: the owner's thread ends this
    // one, dropping the frames still queued. Any thread.
    void endedElsewhere();

    // JavaScript thread of the owner from here on.
    // No handler of this recording runs once it returns; queued frames are dropped. Idempotent.
    void close();
    // close(), and the script's handlers are let go.
    void finish();
    bool closed() const { return closed_.load(std::memory_order_acquire); }
    // Paused, frames stay in the bounded queue (and beyond it are dropped); start, error and
    // end reports still reach their handlers.
    void setPaused(bool paused);
    Stats stats() const;
    napi_env owner() const { return env_; }

    // The recordings handed to the module and not yet ended, of every environment of the
    // process: a stop of the module's one recording ends whichever of them it belongs to.
    // Any thread.
    static void addLive(const std::shared_ptr<NativeRecording>& recording);
    static void removeLive(const NativeRecording* recording);
    static std::vector<std::shared_ptr<NativeRecording>> takeLive();
    static std::vector<std::shared_ptr<NativeRecording>> takeLiveOf(napi_env env);

private:
    struct Ended {};
    using Event = std::variant<pellrec::StartReport, pellrec::ErrorReport, Ended>;
    struct QueuedFrame {
        std::shared_ptr<const kest::ByteArray> pcm;
        double capturedAtNs = 0;
    };

    explicit NativeRecording(napi_env env);
    void post(Event event);
    void signal();
    void drain(Napi::Env env);
    // These return false once the environment runs no more JavaScript (it is being torn down):
    // the drain then stops, and finalisation drops what is left.
    bool deliver(Napi::Env env, const Event& event);
    bool deliverFrame(Napi::Env env, QueuedFrame& frame);
    void reportDrops(Napi::Env env);
    // Calls a handler; a handler that throws is the process's uncaught exception, as for any
    // event callback, and the delivery goes on.
    bool call(Napi::Env env, Napi::FunctionReference& handler, std::initializer_list<napi_value> args);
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
    std::atomic<bool> signalled_{false};  // a drain is on its way
    std::atomic<bool> closed_{false};
    bool paused_ = false;                 // JavaScript thread only

    pellrec::FrameQueue<QueuedFrame> frames_{kQueueFrames};
    pell::Mutex eventsMutex_;
    std::deque<Event> events_ PELL_GUARDED_BY(eventsMutex_);

    std::atomic<std::uint64_t> dropped_{0};
    std::uint64_t droppedReported_ = 0;   // JavaScript thread only
    std::uint64_t delivered_ = 0;
    std::uint64_t bytes_ = 0;
    const av::CaptureDiagnostics engineAtStart_ = av::AudioPlatform::captureDiagnostics();
    av::CaptureDiagnostics engineAtEnd_;  // JavaScript thread only, once closed
};

}  // namespace pellnode
