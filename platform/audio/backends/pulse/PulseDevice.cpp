#include "av/backend/CaptureDevice.h"
#include "pulse/PulseDevice.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <system_error>
#include <utility>

#include "BackendSupport.h"
#include "pell/ThreadSafety.h"
#include "pell/ThreadName.h"
#include "pulse/ServerSocket.h"

namespace av {


namespace {

using namespace std::chrono_literals;

constexpr auto kStreamTimeout = 5s;

// How long a server may take to answer each step (the settings' bound); a server that accepts
// the connection and then says nothing must not hold the caller for ever.
std::chrono::milliseconds answerTimeout() { return AudioPlatform::shared().settings().serverTimeout; }

std::string inSeconds(std::chrono::milliseconds limit) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", static_cast<double>(limit.count()) / 1000);
    return text;
}

kest::NSErrorRef notAnswering(std::chrono::milliseconds limit) {
    return makeAudioError(AudioErrorCode::ServerNotAnswering,
                        "the PulseAudio server at " + pulse::serverAddress() + " does not answer within " + inSeconds(limit));
}
// The fragment when the sink names no block: 50 ms, the engine's own block at most rates.
constexpr double kDefaultFragmentSeconds = 0.05;

std::string pulseText(int error) { return std::string(pa_strerror(error)) + " (PulseAudio " + std::to_string(error) + ")"; }

bool isDefaultName(std::string_view name) { return name.empty() || name == "default" || name == "@DEFAULT_SOURCE@"; }

void signalLoop(pa_context*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }

struct SourceInfo {
    std::string name;
    std::string description;
    pa_sample_spec sampleSpec{};
    pa_channel_map map{};
};

std::string describeSource(const SourceInfo& source, const std::string& serverName, bool followDefault) {
    std::string description = "pulse: " + source.name + " (" + source.description + ", " + serverName + ")";
    if (followDefault) description += ", following the default source";
    return description;
}

}  // namespace

// A threaded main loop and a context connected on it. Every use of the context holds the loop's
// lock; the context's callbacks run on the loop's thread with that lock held.
struct PulseDevice::Connection {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    std::string serverName;
    std::string defaultSource;
    pa_channel_map map{};  // of the device's source, for its stream

    ~Connection() {
        if (!loop) return;
        if (context) {
            pa_threaded_mainloop_lock(loop);
            pa_context_set_state_callback(context, nullptr, nullptr);
            pa_context_set_subscribe_callback(context, nullptr, nullptr);
            pa_context_disconnect(context);
            pa_threaded_mainloop_unlock(loop);
        }
        pa_threaded_mainloop_stop(loop);
        if (context) pa_context_unref(context);
        pa_threaded_mainloop_free(loop);
    }

    struct Lock {
        explicit Lock(pa_threaded_mainloop* l) : loop(pa_threaded_mainloop_in_thread(l) ? nullptr : l) {
            if (loop) pa_threaded_mainloop_lock(loop);
        }
        ~Lock() {
            if (loop) pa_threaded_mainloop_unlock(loop);
        }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        pa_threaded_mainloop* loop;
    };

    // With the lock held: waits on the loop until done() or the limit passes; whether done().
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        struct Timer {
            pa_threaded_mainloop* loop;
            bool expired = false;
        } timer{loop};
        pa_time_event* event = pa_context_rttime_new(
            context, pa_rtclock_now() + static_cast<pa_usec_t>(limit.count()) * PA_USEC_PER_MSEC,
            [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
                auto* t = static_cast<Timer*>(self);
                t->expired = true;
                pa_threaded_mainloop_signal(t->loop, 0);
            },
            &timer);
        while (!done() && !timer.expired) pa_threaded_mainloop_wait(loop);
        if (event) pa_threaded_mainloop_get_api(loop)->time_free(event);
        return done();
    }

    // With the lock held: runs an introspection operation to its end; false if it did not end in time.
    bool complete(pa_operation* operation, std::chrono::milliseconds limit) {
        if (!operation) return false;
        const bool done = waitFor([&] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; }, limit);
        if (!done) pa_operation_cancel(operation);
        pa_operation_unref(operation);
        return done;
    }

    // With the lock held: the server's name and default source; false when it does not answer.
    bool readServerInfo(std::chrono::milliseconds limit) {
        struct Result {
            pa_threaded_mainloop* loop;
            Connection* self;
        } result{loop, this};
        return complete(pa_context_get_server_info(
                            context,
                            [](pa_context*, const pa_server_info* info, void* r) {
                                auto* res = static_cast<Result*>(r);
                                if (info) {
                                    res->self->serverName = info->server_name ? info->server_name : "PulseAudio";
                                    res->self->defaultSource = info->default_source_name ? info->default_source_name : "";
                                }
                                pa_threaded_mainloop_signal(res->loop, 0);
                            },
                            &result),
                        limit);
    }

    // With the lock held: every source, or only the one named.
    std::optional<std::vector<SourceInfo>> readSources(const char* onlyName, std::chrono::milliseconds limit) {
        struct Result {
            pa_threaded_mainloop* loop;
            std::vector<SourceInfo> sources;
        } result{loop, {}};
        auto onSource = [](pa_context*, const pa_source_info* info, int eol, void* r) {
            auto* res = static_cast<Result*>(r);
            if (eol == 0 && info) {
                res->sources.push_back({info->name ? info->name : "", info->description ? info->description : "", info->sample_spec,
                                        info->channel_map});
            }
            if (eol != 0) pa_threaded_mainloop_signal(res->loop, 0);
        };
        pa_operation* op = onlyName ? pa_context_get_source_info_by_name(context, onlyName, onSource, &result)
                                    : pa_context_get_source_info_list(context, onSource, &result);
        if (!complete(op, limit)) return std::nullopt;
        return std::move(result.sources);
    }

    // A connection to the server the environment names (PULSE_SERVER, client.conf, or the user's
    // own), never one autospawned for us.
    static pell::Result<std::unique_ptr<Connection>, kest::NSErrorRef> open(std::chrono::milliseconds limit) {
        auto c = std::make_unique<Connection>();
        c->loop = pa_threaded_mainloop_new();
        if (!c->loop) return makeAudioError(AudioErrorCode::NoServer, "PulseAudio: cannot make a main loop");
        c->context = pa_context_new(pa_threaded_mainloop_get_api(c->loop), "pell-recording");
        if (!c->context) return makeAudioError(AudioErrorCode::NoServer, "PulseAudio: cannot make a context");
        pa_context_set_state_callback(c->context, &signalLoop, c->loop);
        if (pa_threaded_mainloop_start(c->loop) < 0) return makeAudioError(AudioErrorCode::NoServer, "PulseAudio: cannot start the main loop thread");

        Lock lock(c->loop);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        const auto refused = [&](int error) {
            // A socket that is there but too full to take us is a server that does not answer,
            // which libpulse cannot tell from no server at all.
            if (pulse::socketStaysBacklogged(deadline)) return notAnswering(limit);
            return makeAudioError(AudioErrorCode::NoServer, "no PulseAudio server answers: " + pulseText(error));
        };
        if (pa_context_connect(c->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return refused(pa_context_errno(c->context));
        pa_context_state_t state = PA_CONTEXT_CONNECTING;
        c->waitFor([&] { return (state = pa_context_get_state(c->context)) == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state); }, limit);
        if (state != PA_CONTEXT_READY) {
            if (PA_CONTEXT_IS_GOOD(state)) return notAnswering(limit);
            const int error = pa_context_errno(c->context);
            // A server that is there but will not have us is the user's to know about.
            if (error == PA_ERR_ACCESS || error == PA_ERR_AUTHKEY)
                return makeAudioError(AudioErrorCode::DeviceOpenFailed, "the PulseAudio server refused the connection: " + pulseText(error));
            return refused(error);
        }
        if (!c->readServerInfo(limit)) return notAnswering(limit);
        return c;
    }
};

CaptureDeviceOrError PulseDevice::open(std::string_view name) {
    const auto limit = answerTimeout();
    auto connected = Connection::open(limit);
    if (!connected.ok()) return connected.error();
    auto connection = std::move(connected).value();
    const bool followDefault = isDefaultName(name);

    std::optional<SourceInfo> source;
    {
        Connection::Lock lock(connection->loop);
        const std::string wanted = followDefault ? connection->defaultSource : std::string(name);
        if (!wanted.empty()) {
            auto found = connection->readSources(wanted.c_str(), limit);
            if (found && !found->empty()) source = found->front();
        }
        if (!source) {
            auto all = connection->readSources(nullptr, limit);
            if (!all) return notAnswering(limit);
            if (all->empty()) return makeAudioError(AudioErrorCode::NoCaptureDevice, "the PulseAudio server has no source");
            if (followDefault) {
                // The default went away between the two questions: there is none to follow now.
                return makeAudioError(AudioErrorCode::NoCaptureDevice, "the PulseAudio server has no default source");
            }
            std::string known;
            for (const auto& s : *all) known += (known.empty() ? "\"" : ", \"") + s.name + "\"";
            return makeAudioError(AudioErrorCode::DeviceNotFound,
                                "the PulseAudio server has no source named \"" + std::string(name) + "\"; there are: " + known);
        }
    }
    if (!pa_sample_spec_valid(&source->sampleSpec) || source->sampleSpec.channels < 1) {
        return makeAudioError(AudioErrorCode::DeviceOpenFailed, "PulseAudio source \"" + source->name + "\" reports no usable format");
    }
    connection->map = source->map;
    if (!pa_channel_map_valid(&connection->map) || connection->map.channels != source->sampleSpec.channels) {
        pa_channel_map_init_extend(&connection->map, source->sampleSpec.channels, PA_CHANNEL_MAP_DEFAULT);
    }
    const CaptureFormat format{static_cast<double>(source->sampleSpec.rate), source->sampleSpec.channels};
    std::string description = describeSource(*source, connection->serverName, followDefault);
    return std::make_unique<PulseDevice>(std::move(connection), source->name, followDefault, std::move(description), format);
}

PulseDevice::PulseDevice(std::unique_ptr<Connection> connection, std::string sourceName, bool followDefault, std::string description,
                         CaptureFormat format)
    : connection_(std::move(connection)),
      sourceName_(std::move(sourceName)),
      followDefault_(followDefault),
      format_(format),
      currentSource_(sourceName_),
      description_(std::move(description)) {}

std::string PulseDevice::description() const {
    pell::MutexLock lock(descriptionMutex_);
    return description_;
}

PulseDevice::~PulseDevice() { stop(); }

kest::NSErrorRef PulseDevice::start(CaptureSink& sink) {
    if (watcher_.onWatcher()) return makeAudioError(AudioErrorCode::AlreadyStarted, description() + " cannot restart from inside its own end");
    pell::MutexLock control(controlMutex_);
    if (running_.load()) return makeAudioError(AudioErrorCode::AlreadyStarted, description() + " is already running");
    // A watcher left by a stop from inside its own end.
    watcher_.stop();
    const std::uint32_t channels = format_.channelCount;
    const std::size_t frameBytes = sizeof(float) * channels;
    std::uint32_t fragmentFrames = sink.deliveryFrames();
    if (fragmentFrames == 0) fragmentFrames = static_cast<std::uint32_t>(std::max(1.0, format_.sampleRate * kDefaultFragmentSeconds));
    ended_.store(false);

    Connection::Lock lock(connection_->loop);
    pa_context* context = connection_->context;
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) {
        return makeAudioError(AudioErrorCode::DeviceStartFailed, description() + ": the PulseAudio server has gone away: " +
                                                                     pulseText(pa_context_errno(context)));
    }
    // Made here, not in the read callback: a hole longer than this is handed over in pieces.
    silenceFrames_ = std::max<std::size_t>(fragmentFrames, 256);
    silence_.assign(silenceFrames_ * channels, 0.0f);

    const pa_sample_spec sampleSpec{PA_SAMPLE_FLOAT32NE, static_cast<std::uint32_t>(format_.sampleRate), static_cast<std::uint8_t>(channels)};
    pa_stream* stream = pa_stream_new(context, "pell-recording capture", &sampleSpec, &connection_->map);
    if (!stream) return makeAudioError(AudioErrorCode::DeviceStartFailed, description() + ": no record stream: " + pulseText(pa_context_errno(context)));
    pa_stream_set_state_callback(stream, &PulseDevice::onStreamState, this);
    pa_stream_set_read_callback(stream, &PulseDevice::onRead, this);
    pa_stream_set_suspended_callback(stream, &PulseDevice::onSuspended, this);
    pa_stream_set_moved_callback(stream, &PulseDevice::onMoved, this);
    pa_stream_set_latency_update_callback(stream, &PulseDevice::onTimingReport, this);
    timingSettled_ = false;
    readHeld_ = false;

    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    // One fragment a block, and the source's latency set to it: one wake-up a block.
    attr.fragsize = static_cast<std::uint32_t>(fragmentFrames * frameBytes);
    // A named source is the user's choice: if it goes, the recording ends rather than moving on.
    // Timing updates let each read say how long its audio waited since it was captured.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                                      (followDefault_ ? 0 : PA_STREAM_DONT_MOVE));
    sink_.store(&sink);
    stream_ = stream;
    pa_stream_state_t state = PA_STREAM_CREATING;
    if (pa_stream_connect_record(stream, followDefault_ ? nullptr : sourceName_.c_str(), &attr, flags) == 0) {
        connection_->waitFor([&] { return (state = pa_stream_get_state(stream)) == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state); },
                             kStreamTimeout);
    } else {
        state = PA_STREAM_FAILED;
    }
    if (state != PA_STREAM_READY) {
        const int error = PA_STREAM_IS_GOOD(state) ? PA_ERR_TIMEOUT : pa_context_errno(context);
        disconnectStream();
        const std::string what = error == PA_ERR_ACCESS ? " refused by the server: " : " cannot be started: ";
        return makeAudioError(AudioErrorCode::DeviceStartFailed, description() + what + pulseText(error));
    }
    refreshTiming(TimingRefresh::kFirst);
    pa_context_set_state_callback(context, &PulseDevice::onContextState, this);
    if (followDefault_) {
        pa_context_set_subscribe_callback(
            context, [](pa_context*, pa_subscription_event_type_t event, std::uint32_t, void* self) { onServerEvent(event, self); }, this);
        if (pa_operation* op = pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr)) pa_operation_unref(op);
    }
    // Every way a server stream ends on its own is a fault: what was delivered is incomplete.
    auto onEnd = [this, &sink](const std::string& reason) {
        {
            Connection::Lock loopLock(connection_->loop);
            sink_.store(nullptr);
        }
        sink.deviceFailed(reason);
    };
    if (auto noWatcher = watcher_.start("pulse watch", std::move(onEnd), [this, &sink] { reportMove(sink); })) {
        disconnectStream();
        return makeAudioError(AudioErrorCode::DeviceStartFailed, description() + " has no watcher: " + noWatcher->localizedDescription());
    }
    running_.store(true);
    return nullptr;
}

void PulseDevice::refreshTiming(std::chrono::milliseconds interval) {
    if (!stream_) return;
    if (pa_operation* op = pa_stream_update_timing_info(stream_, nullptr, nullptr)) pa_operation_unref(op);
    timingInterval_ = interval;
    const pa_usec_t due = pa_rtclock_now() + static_cast<pa_usec_t>(interval.count()) * PA_USEC_PER_MSEC;
    if (timingEvent_) pa_context_rttime_restart(connection_->context, timingEvent_, due);
    else timingEvent_ = pa_context_rttime_new(connection_->context, due, &PulseDevice::onTimingDue, this);
}

void PulseDevice::onTimingDue(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* user) {
    auto* self = static_cast<PulseDevice*>(user);
    self->refreshTiming(TimingRefresh::after(self->timingInterval_));
}

void PulseDevice::onTimingReport(pa_stream* stream, void* user) {
    auto* self = static_cast<PulseDevice*>(user);
    if (!self->readHeld_ || self->timingSettled_) return;
    // The read looks at the report again: one asked for before the held audio came may still
    // have none of it.
    const std::size_t readable = pa_stream_readable_size(stream);
    if (readable != static_cast<std::size_t>(-1) && readable > 0) onRead(stream, readable, self);
}

bool PulseDevice::timingSettled(pa_stream* stream, std::size_t readable) {
    if (timingSettled_) return true;
    // A record stream's write index is what the server had written to it when it made the report.
    // From a report with none, libpulse's interpolation takes the stream to have run since the
    // report, and times its first audio as captured later than it was (on PipeWire by a graph
    // cycle, 46 ms: the gap before a reopened stream that much too long, and its capture times
    // stepping back once the next report comes). Such a read waits for a report asked for after
    // its audio came (the schedule's next ask, moved to now: no allocation here); a second of
    // audio held (a server that does not answer) ends the wait.
    const pa_timing_info* timing = pa_stream_get_timing_info(stream);
    const double heldSeconds = static_cast<double>(readable) / (sizeof(float) * format_.channelCount * format_.sampleRate);
    timingSettled_ = (timing && timing->write_index > 0) || heldSeconds >= 1.0;
    if (!timingSettled_ && !std::exchange(readHeld_, true) && timingEvent_)
        pa_context_rttime_restart(connection_->context, timingEvent_, pa_rtclock_now());
    return timingSettled_;
}

void PulseDevice::onRead(pa_stream* stream, std::size_t readable, void* user) {
    auto* self = static_cast<PulseDevice*>(user);
    if (!self->timingSettled(stream, readable)) return;
    CaptureSink* sink = self->sink_.load(std::memory_order_acquire);
    const std::uint32_t channels = self->format_.channelCount;
    const std::size_t frameBytes = sizeof(float) * channels;
    const double rate = self->format_.sampleRate;
    // Asked once a wake, before the first peek: the stream's latency is how long the oldest
    // unread audio has waited since the source captured it, and what follows it in this wake was
    // captured right after it. Nothing until the server's first timing update.
    pa_usec_t waited = 0;
    int negative = 0;
    const bool timed = sink && pa_stream_get_latency(stream, &waited, &negative) == 0;
    std::int64_t capturedAtNs = 0;
    if (timed) {
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        capturedAtNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() -
                       (negative ? -1 : 1) * static_cast<std::int64_t>(waited) * 1000;
    }
    std::uint64_t framesBefore = 0;  // of this wake, before the fragment peeked
    const void* data = nullptr;
    std::size_t bytes = 0;
    // libpulse calls this with all that its queue holds, so reading that much empties it, with no
    // peek more to find it empty (every call into libpulse asks the kernel for the process id).
    for (std::size_t left = readable; left > 0 && pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0;) {
        const auto frames = static_cast<std::uint32_t>(bytes / frameBytes);
        // As the server hands them over: the sink's ring is interleaved too.
        const auto deliver = [&](const float* samples, std::uint32_t count, std::uint64_t offset) {
            if (!timed) return sink->deliverInterleaved(samples, channels, count);
            sink->deliverInterleavedCaptured(samples, channels, count,
                                             capturedAtNs + static_cast<std::int64_t>(static_cast<double>(offset) * 1e9 / rate));
        };
        if (sink && data) {
            deliver(static_cast<const float*>(data), frames, framesBefore);
        } else if (sink) {
            // A hole in the stream is the server's silence, as long as the hole.
            for (std::uint32_t done = 0; done < frames;) {
                const auto piece = static_cast<std::uint32_t>(std::min<std::size_t>(frames - done, self->silenceFrames_));
                deliver(self->silence_.data(), piece, framesBefore + done);
                done += piece;
            }
        }
        framesBefore += frames;
        pa_stream_drop(stream);
        left -= std::min(left, bytes);
    }
}

void PulseDevice::onStreamState(pa_stream* stream, void* user) {
    auto* self = static_cast<PulseDevice*>(user);
    pa_threaded_mainloop_signal(self->connection_->loop, 0);
    if (pa_stream_get_state(stream) == PA_STREAM_FAILED) {
        const int error = pa_context_errno(pa_stream_get_context(stream));
        self->endWith(error == PA_ERR_KILLED ? "the source was removed" : "the record stream failed: " + pulseText(error));
    } else if (pa_stream_get_state(stream) == PA_STREAM_TERMINATED) {
        self->endWith("the server ended the record stream");
    }
}

void PulseDevice::onSuspended(pa_stream* stream, void* user) {
    if (pa_stream_is_suspended(stream) == 1) static_cast<PulseDevice*>(user)->endWith("the source was suspended");
}

void PulseDevice::onMoved(pa_stream*, void* user) {
    // On the main loop with its lock held: the watcher asks which source it is and tells the sink.
    auto* self = static_cast<PulseDevice*>(user);
    // The new source has a latency of its own, which the reports so far do not know.
    self->refreshTiming(TimingRefresh::kFirst);
    self->watcher_.notify();
}

void PulseDevice::reportMove(CaptureSink& sink) {
    std::optional<SourceInfo> source;
    std::string serverName;
    {
        Connection::Lock lock(connection_->loop);
        const char* name = stream_ ? pa_stream_get_device_name(stream_) : nullptr;
        if (!name) return;
        auto found = connection_->readSources(name, answerTimeout());
        if (!found || found->empty()) return;
        source = found->front();
        serverName = connection_->serverName;
    }
    {
        pell::MutexLock lock(descriptionMutex_);
        // A move the server made and ours after it (followDefaultSource) are one change.
        if (source->name == currentSource_) return;
        currentSource_ = source->name;
        description_ = describeSource(*source, serverName, followDefault_);
    }
    sink.deviceMoved(source->name, CaptureFormat{static_cast<double>(source->sampleSpec.rate), source->sampleSpec.channels});
}

void PulseDevice::onContextState(pa_context* context, void* user) {
    auto* self = static_cast<PulseDevice*>(user);
    pa_threaded_mainloop_signal(self->connection_->loop, 0);
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context)))
        self->endWith("the PulseAudio server went away: " + pulseText(pa_context_errno(context)));
}

void PulseDevice::onServerEvent(unsigned facility, void* user) {
    if ((facility & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER) static_cast<PulseDevice*>(user)->followDefaultSource();
}

void PulseDevice::followDefaultSource() {
    // Most servers move a stream that was not given a source themselves when the default changes;
    // this covers the ones that do not, and does nothing where the move has happened.
    pa_operation* op = pa_context_get_server_info(
        connection_->context,
        [](pa_context* context, const pa_server_info* info, void* user) {
            auto* self = static_cast<PulseDevice*>(user);
            if (!info || !info->default_source_name || !self->stream_) return;
            const char* current = pa_stream_get_device_name(self->stream_);
            if (current && std::strcmp(current, info->default_source_name) == 0) return;
            if (pa_operation* move = pa_context_move_source_output_by_name(context, pa_stream_get_index(self->stream_), info->default_source_name,
                                                                           nullptr, nullptr))
                pa_operation_unref(move);
        },
        this);
    if (op) pa_operation_unref(op);
}

void PulseDevice::endWith(std::string reason) {
    ended_.store(true);
    watcher_.report(std::move(reason));
}

void PulseDevice::disconnectStream() noexcept {
    Connection::Lock lock(connection_->loop);
    sink_.store(nullptr);
    pa_context* context = connection_->context;
    pa_context_set_state_callback(context, &signalLoop, connection_->loop);
    pa_context_set_subscribe_callback(context, nullptr, nullptr);
    if (pa_time_event* event = std::exchange(timingEvent_, nullptr)) pa_threaded_mainloop_get_api(connection_->loop)->time_free(event);
    if (pa_stream* stream = std::exchange(stream_, nullptr)) {
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_set_suspended_callback(stream, nullptr, nullptr);
        pa_stream_set_moved_callback(stream, nullptr, nullptr);
        pa_stream_set_latency_update_callback(stream, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) pa_stream_disconnect(stream);
        pa_stream_unref(stream);
    }
}

void PulseDevice::stop() noexcept {
    running_.store(false);
    if (watcher_.onWatcher()) {
        // From inside deviceFailed: another stop may be joining this thread while holding
        // controlMutex_, so only the stream is ended here; the next start or the destructor joins.
        watcher_.stop();
        disconnectStream();
        return;
    }
    pell::MutexLock lock(controlMutex_);
    watcher_.stop();
    disconnectStream();
}

CaptureDevicesOrError listPulseSources() {
    std::vector<CaptureDeviceInfo> devices;
    const auto limit = answerTimeout();
    auto connected = PulseDevice::Connection::open(limit);
    if (!connected.ok()) {
        // No server is no source; a server that is there and says nothing is the user's to know.
        if (connected.error()->code() == static_cast<long>(AudioErrorCode::ServerNotAnswering)) return connected.error();
        return devices;
    }
    auto& c = **connected;
    PulseDevice::Connection::Lock lock(c.loop);
    auto sources = c.readSources(nullptr, limit);
    if (!sources) return notAnswering(limit);
    for (const auto& s : *sources) {
        devices.push_back(CaptureDeviceInfo{"pulse:" + s.name, s.description, c.serverName, static_cast<double>(s.sampleSpec.rate), s.sampleSpec.channels,
                                            s.name == c.defaultSource, false});
    }
    return devices;
}

kest::NSErrorRef pulseServerSilence() {
    auto connected = PulseDevice::Connection::open(answerTimeout());
    return !connected.ok() && connected.error()->code() == static_cast<long>(AudioErrorCode::ServerNotAnswering) ? connected.error() : nullptr;
}

}  // namespace av
