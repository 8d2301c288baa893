#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "av/config/AudioPlatform.h"
#include "av/backend/CaptureDevice.h"
#include "av/config/CaptureDeviceList.h"
#include "kit/EndWatcher.h"
#include "pell/ThreadSafety.h"

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;
struct pa_time_event;
struct pa_mainloop_api;
struct timeval;

namespace av {

// When a record stream asks the server for its timing: at its start, then after each interval,
// doubled from kFirst up to kLongest. The report at the start can come before the server's first
// write to the stream (PipeWire's comes a graph cycle before it): the first read then asks for
// one at once and waits for it. The first reports come while the stream's latency settles; once
// it has, the interpolation between reports drifts only by the source's clock against ours (a few
// parts in 10^5: well under a millisecond over kLongest).
struct TimingRefresh {
    static constexpr std::chrono::milliseconds kFirst{100};
    static constexpr std::chrono::milliseconds kLongest{10000};
    static constexpr std::chrono::milliseconds after(std::chrono::milliseconds interval) {
        return interval * 2 < kLongest ? interval * 2 : kLongest;
    }
};

// A source of a PulseAudio server (or PipeWire's PulseAudio server), reached natively through
// libpulse's asynchronous API. Its format is the source's own rate and channel count in float32,
// so the server converts nothing it need not.
//
// The default source (an empty name, "default" or "@DEFAULT_SOURCE@") is followed: when the
// server's default source changes, the stream moves to the new one, the device's description
// names it and the watcher tells the sink (CaptureSink::deviceMoved). A named source is pinned:
// when it goes away the device ends.
//
// Threads: the device owns a libpulse threaded main loop. Its read callback only hands the
// stream's audio, interleaved as the server gives it, to CaptureSink::deliverInterleaved; it never
// allocates, logs or takes a lock the capture thread can hold. The record stream asks the server
// for fragments of what the sink wants at a time (CaptureSink::deliveryFrames: a block, or the
// blocks of a relaxed latency), so the server wakes the process once a fragment; each wake asks
// the stream's latency once, for the capture time of all it reads. That latency is interpolated
// from the server's timing reports, which the device asks for itself, at start, after a move and
// then at growing intervals (TimingRefresh), rather than libpulse's every 1.5 s: each report is
// two more wakes of the loop, and between them libpulse counts the stream's own frames. A
// watcher thread of the device, asleep until the main loop tells it of an end (the server went
// away, the source was removed or suspended, the stream failed), calls deviceFailed with the
// reason. start and stop come from any thread but the main loop's.
class PulseDevice final : public CaptureDevice {
public:
    struct Connection;

    // The source named name, or the server's default source. NoServer when there is no server,
    // ServerNotAnswering when one is there but does not answer within the settings' bound,
    // DeviceOpenFailed when one answers but refuses us, NoCaptureDevice when the server has no
    // source at all, DeviceNotFound when name names none of them.
    static CaptureDeviceOrError open(std::string_view name);
    ~PulseDevice() override;

    std::string description() const override;
    CaptureFormat format() const override { return format_; }
    bool deliversInRealTime() const override { return true; }
    bool followsDefault() const override { return followDefault_; }
    // False once the stream has ended on its own, or after stop.
    bool isRunning() const override { return running_.load() && !ended_.load(); }

    kest::NSErrorRef start(CaptureSink& sink) override;
    // Gates the read callback shut and disconnects the stream under the main loop's lock (so no
    // callback is running once it returns), and joins the watcher. Called from inside deviceFailed
    // (on the watcher) it does the same but leaves the watcher to the next start or the destructor.
    void stop() noexcept override;

    PulseDevice(std::unique_ptr<Connection> connection, std::string sourceName, bool followDefault, std::string description,
                CaptureFormat format);

private:
    static void onStreamState(pa_stream* stream, void* self);
    static void onRead(pa_stream* stream, std::size_t bytes, void* self);
    static void onSuspended(pa_stream* stream, void* self);
    static void onMoved(pa_stream* stream, void* self);
    static void onContextState(pa_context* context, void* self);
    static void onServerEvent(unsigned facility, void* self);
    static void onTimingDue(pa_mainloop_api* api, pa_time_event* event, const struct timeval* when, void* self);
    static void onTimingReport(pa_stream* stream, void* self);
    // From the read callback: whether the stream's timing report has seen the server write to it;
    // if not, the read is held until the next report, which is asked for at once.
    bool timingSettled(pa_stream* stream, std::size_t readable);
    // Under the main loop's lock: asks for the stream's timing now and schedules the next ask
    // after interval.
    void refreshTiming(std::chrono::milliseconds interval);
    void followDefaultSource();
    // From main loop callbacks: tells the watcher that the stream ended, and why.
    void endWith(std::string reason);
    // On the watcher, after the server moved the stream: names the new source and tells the sink.
    void reportMove(CaptureSink& sink);
    void disconnectStream() noexcept;

    const std::unique_ptr<Connection> connection_;
    const std::string sourceName_;  // the server's name of the source; for the default, the one it was at open
    const bool followDefault_;
    const CaptureFormat format_;
    mutable pell::Mutex descriptionMutex_;  // a leaf
    std::string currentSource_ PELL_GUARDED_BY(descriptionMutex_);  // the source the stream reads
    std::string description_ PELL_GUARDED_BY(descriptionMutex_);

    pell::Mutex controlMutex_;      // start and stop from outside the watcher
    backend::EndWatcher watcher_;

    // Under the main loop's lock.
    pa_stream* stream_ = nullptr;
    pa_time_event* timingEvent_ = nullptr;  // the next ask for the stream's timing
    std::chrono::milliseconds timingInterval_{TimingRefresh::kFirst};
    bool timingSettled_ = false;  // a report of the stream after the server's first write came
    bool readHeld_ = false;       // a read waits for that report
    std::vector<float> silence_;         // what the read callback hands over for a hole, made at start
    std::size_t silenceFrames_ = 0;

    // Read by the read callback: lock-free words only.
    std::atomic<CaptureSink*> sink_{nullptr};
    std::atomic<bool> running_{false};
    std::atomic<bool> ended_{false};
};

// The sources the server has, the default one marked; an empty list when there is no server,
// ServerNotAnswering when one is there but says nothing within the settings' bound.
CaptureDevicesOrError listPulseSources();
// ServerNotAnswering when the environment's server is there but does not answer within the
// settings' bound; nothing when it answers or when there is none.
kest::NSErrorRef pulseServerSilence();

}  // namespace av
