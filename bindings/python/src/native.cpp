// pell_recording._native: the host library as plain Python values, for the package's Python code
// to dress. No native thread ever calls into Python here: the capture thread and the platform's
// threads only fill the host library's queue and post an eventfd, and every wait for them runs
// with the GIL released, in slices, so that a signal handler (Ctrl-C) runs in time.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "av/AudioPlatformErrors.h"
#include "av/config/AudioPlatform.h"
#include "av/config/CaptureDeviceList.h"
#include "pell/host/Module.h"
#ifdef PELL_PYTHON_VOICE
#include "pell/voice/VoiceProcessor.h"
#endif

namespace py = pybind11;
using namespace pell::host;

namespace {

// How long a wait runs without the GIL before it looks for a pending signal.
constexpr auto kSignalSlice = std::chrono::milliseconds(50);

// _native.HostError(domain, code, text), which the package's Python code turns into its own
// errors (PellRecordingError, ValueError...). Never released: it outlives the interpreter.
PyObject* hostErrorType = nullptr;
// _native.SecondReaderError, a RuntimeError: a recording read on two threads at once.
PyObject* secondReaderType = nullptr;

[[noreturn]] void raise(const HostError& error) {
    PyErr_SetObject(hostErrorType, py::make_tuple(error.domain, error.code, error.text).ptr());
    throw py::error_already_set();
}

// Runs wait without the GIL. Not through py::gil_scoped_release: a daemon thread that takes the
// GIL back while the interpreter finalises is ended by Python from inside that call, and an
// unwinding that starts in the guard's destructor terminates the process.
template <class Wait>
auto withoutGil(Wait&& wait) {
    PyThreadState* state = PyEval_SaveThread();
    std::optional<decltype(wait())> result;
    std::exception_ptr failure;
    try {
        result.emplace(wait());
    } catch (...) {
        failure = std::current_exception();
    }
    PyEval_RestoreThread(state);
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

void raiseIfSignalled() {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

bool logWanted() {
    const char* v = std::getenv("PELL_LOG");
    return v && *v && std::string(v) != "0";
}

const Module& module() {
    static std::optional<Module> loaded;
    if (!loaded) {
        // A Python program's stderr is its user's: the module's log lines only when PELL_LOG asks.
        const bool show = logWanted();
        Module::setLogSink([show](std::string_view line) {
            if (show) std::fprintf(stderr, "pell-recording: %.*s\n", static_cast<int>(line.size()), line.data());
        });
        auto made = Module::load();
        if (!made) raise(made.error());
        loaded.emplace(std::move(made).value());
    }
    return *loaded;
}

// The platform's settings for one call: the environment's, read now, with the caller's device.
void applySettings(const std::optional<std::string>& device) {
    av::AudioSettings settings = av::AudioSettings::fromEnvironment();
    if (device) settings.device = *device;
    av::AudioPlatform::shared().setSettings(std::move(settings));
}

py::tuple deviceTuple(const RecordingDevice& d) {
    return py::make_tuple(d.requested, d.description, d.sampleRate, d.channelCount, d.fallback);
}

py::tuple reportTuple(const Report& report) {
    struct Convert {
        py::tuple operator()(const StartReport& s) const {
            py::object device = s.device ? py::object(deviceTuple(*s.device)) : py::object(py::none());
            // The module writes no start time where it has none.
            py::object start = s.startTimeText == "null" ? py::object(py::none()) : py::object(py::float_(s.startTime));
            return py::make_tuple("start", s.recordId, s.sampleRate, start, s.targetSampleRate, device);
        }
        py::tuple operator()(const Frame& f) const {
            return py::make_tuple("frame", py::bytes(reinterpret_cast<const char*>(f.data), f.bytes), f.position, f.capturedAtNs,
                                  f.arrivedAtNs, f.index, f.sampleRate);
        }
        py::tuple operator()(const ErrorReport& e) const {
            return py::make_tuple("error", e.code, e.message, e.subject, py::make_tuple(e.cause.domain, e.cause.code, e.cause.text));
        }
        py::tuple operator()(const DropReport& d) const {
            return py::make_tuple("drop", d.queueFrames, d.queueSamples, d.deviceFrames, d.totalQueueFrames, d.totalQueueSamples,
                                  d.totalDeviceFrames);
        }
        py::tuple operator()(const GapReport& g) const {
            return py::make_tuple("gap", g.deviceFrames, g.deviceRate, g.milliseconds, g.why);
        }
        py::tuple operator()(const DeviceReport& d) const { return py::make_tuple("device", deviceTuple(d.device), d.why); }
        py::tuple operator()(const EndReport& e) const { return py::make_tuple("end", endReasonName(e.reason), e.why); }
    };
    return std::visit(Convert{}, report);
}

#ifdef PELL_PYTHON_VOICE
// Speech events, raised on the capture thread while a frame is processed, wait here with that
// frame's index, so that the consumer hands each one out just before the frame that raised it.
class SpeechLog {
public:
    struct Entry {
        pell::voice::SpeechEvent event;
        std::uint64_t frameIndex;
    };
    void add(const pell::voice::SpeechEvent& event, std::uint64_t frameIndex) {
        std::lock_guard lock(mutex_);
        entries_.push_back({event, frameIndex});
    }
    // The oldest event raised at or before the frame upTo (any, when nothing is given).
    std::optional<Entry> take(std::optional<std::uint64_t> upTo, bool remove = true) {
        std::lock_guard lock(mutex_);
        if (entries_.empty() || (upTo && entries_.front().frameIndex > *upTo)) return std::nullopt;
        Entry e = entries_.front();
        if (remove) entries_.pop_front();
        return e;
    }

private:
    std::mutex mutex_;
    std::deque<Entry> entries_;
};

// The voice stage as the recording's processor, noting which frame each speech event came with.
class VoiceWithFrameIndex final : public FrameProcessor {
public:
    static pell::Result<std::shared_ptr<VoiceWithFrameIndex>> create(double rate, const pell::voice::VoiceOptions& options) {
        auto self = std::shared_ptr<VoiceWithFrameIndex>(new VoiceWithFrameIndex);
        auto log = self->speech;
        auto* index = &self->frameIndex_;
        auto made = pell::voice::VoiceProcessor::create(rate, options, [log, index](const pell::voice::SpeechEvent& e) { log->add(e, *index); });
        if (!made) return made.error();
        self->voice = std::move(made).value();
        return self;
    }
    void begin(double rate) override { voice->begin(rate); }
    void process(Frame& frame) override {
        frameIndex_ = frame.index;
        voice->process(frame);
    }

    const std::shared_ptr<SpeechLog> speech = std::make_shared<SpeechLog>();
    std::shared_ptr<pell::voice::VoiceProcessor> voice;
    bool echoCancellation = false;

private:
    VoiceWithFrameIndex() = default;
    std::uint64_t frameIndex_ = 0;  // capture thread
};

[[noreturn]] void raiseValueError(const std::string& message) {
    PyErr_SetString(PyExc_ValueError, message.c_str());
    throw py::error_already_set();
}

// The package's checked voice options (see _voice.py) as the stage's.
pell::voice::VoiceOptions voiceOptions(const py::dict& d) {
    pell::voice::VoiceOptions o;
    const auto level = d["noise_suppression"].cast<std::string>();
    auto named = pell::voice::noiseSuppressionNamed(level);
    if (!named) raiseValueError("voice noise_suppression must be off, low, moderate, high or very-high, not " + level);
    o.noiseSuppression = *named;
    o.autoGain = d["auto_gain"].cast<bool>();
    o.highPass = d["high_pass"].cast<bool>();
    o.echoCancellation = d["echo_cancellation"].cast<bool>();
    if (!d["echo_cancellation_delay_ms"].is_none()) o.echoDelayMs = d["echo_cancellation_delay_ms"].cast<int>();
    o.activity = d["activity"].cast<bool>();
    o.activityHangoverMs = d["activity_hangover_ms"].cast<int>();
    o.activityMinSpeechMs = d["activity_min_speech_ms"].cast<int>();
    return o;
}

py::tuple speechTuple(bool start, std::uint64_t position) { return py::make_tuple("speech", start ? "start" : "end", position); }
#else
struct VoiceWithFrameIndex {};  // the voice stage is not built: no recording has one
#endif

// An eventfd that the recording posts whenever a report is ready, from any thread, for an asyncio
// loop to watch. Shared with the wake-up so that a late post never writes to a closed descriptor.
class ReadyFd {
public:
    ReadyFd() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~ReadyFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    ReadyFd(const ReadyFd&) = delete;
    ReadyFd& operator=(const ReadyFd&) = delete;
    int fd() const { return fd_; }
    void post() const noexcept {
        const std::uint64_t one = 1;
        if (fd_ >= 0) [[maybe_unused]] auto written = ::write(fd_, &one, sizeof one);
    }
    void clear() const noexcept {
        std::uint64_t count = 0;
        if (fd_ >= 0) [[maybe_unused]] auto read = ::read(fd_, &count, sizeof count);
    }

private:
    int fd_;
};

// One recording. Its reports are taken by one Python thread at a time (the host library's
// contract); stop and stats may come from any thread.
class NativeRecording {
public:
    NativeRecording(Recording recording, std::shared_ptr<ReadyFd> ready, std::shared_ptr<VoiceWithFrameIndex> voice)
        : recording_(std::move(recording)), ready_(std::move(ready)), voice_(std::move(voice)) {}

    // The next report within timeout seconds (None: wait until one comes), or None when none came
    // in time or the end has been taken.
    py::object next(std::optional<double> timeout) {
        ConsumerTurn turn(*this);
        const auto deadline = timeout ? std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                                               std::chrono::duration<double>(std::max(0.0, *timeout)))
                                      : std::chrono::steady_clock::time_point::max();
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            const auto left = deadline == std::chrono::steady_clock::time_point::max()
                                  ? kSignalSlice
                                  : std::min<std::chrono::milliseconds>(
                                        kSignalSlice, std::chrono::ceil<std::chrono::milliseconds>(std::max(deadline - now, now - now)));
            if (auto speech = heldBack()) return *speech;
            std::optional<Report> report = withoutGil([&] { return recording_.next(left); });
            if (report) return taken(std::move(*report));
            if (endTaken_) return py::none();
            raiseIfSignalled();
            if (std::chrono::steady_clock::now() >= deadline) return py::none();
        }
    }

    // The next report if one is ready now; frames false takes only the others.
    py::object tryNext(bool frames) {
        ConsumerTurn turn(*this);
        ready_->clear();
        if (auto speech = heldBack()) return *speech;
        auto report = recording_.tryNext(frames);
        if (!report) return py::none();
        return taken(std::move(*report));
    }

    void stop() {
        py::gil_scoped_release unlocked;
        recording_.stop();
    }

    void discardFrames() {
        ConsumerTurn turn(*this);
        recording_.discardFrames();
    }

    bool ended() const { return recording_.ended(); }
    bool endTaken() const { return endTaken_; }
    int fileno() const { return ready_->fd(); }

    py::dict stats() const {
        const RecordingStats s = recording_.stats();
        py::dict d;
        d["frames_delivered"] = s.framesDelivered;
        d["samples_delivered"] = s.samplesDelivered;
        d["bytes_delivered"] = s.bytesDelivered;
        d["frames_dropped"] = s.framesDropped;
        d["samples_dropped"] = s.samplesDropped;
        d["device_frames_lost"] = s.deviceFramesLost;
        d["queued"] = s.queued;
        d["most_queued"] = s.mostQueued;
        d["queue_capacity"] = s.queueCapacity;
        return d;
    }

    py::object startReport() const {
        auto start = recording_.startReport();
        return start ? py::object(reportTuple(*start)) : py::object(py::none());
    }

    // The playback reference, 16-bit interleaved; false when the recording cancels no echo. The
    // GIL stays held: the stage takes the reference from one thread at a time.
    bool feedPlayback([[maybe_unused]] const py::bytes& samples, [[maybe_unused]] int rate, [[maybe_unused]] int channels) {
#ifdef PELL_PYTHON_VOICE
        if (!voice_ || !voice_->echoCancellation) return false;
        const std::string_view data = samples;
        playback_.resize(data.size() / 2);
        std::memcpy(playback_.data(), data.data(), playback_.size() * 2);
        const auto error = voice_->voice->feedPlayback(playback_, rate, channels);
        if (error != pell::voice::VoiceError::None) raiseValueError(pell::voice::errorText(error));
        return true;
#else
        return false;
#endif
    }

private:
    // Two Python threads reading one recording would each get some of its frames, and the host
    // library takes reports on one thread at a time: a second reader is an error, not a wait.
    class ConsumerTurn {
    public:
        explicit ConsumerTurn(NativeRecording& r) : lock_(r.consumer_, std::try_to_lock) {
            if (!lock_.owns_lock()) {
                PyErr_SetString(secondReaderType, "this recording is being read on another thread; read it in one place");
                throw py::error_already_set();
            }
        }

    private:
        std::unique_lock<std::mutex> lock_;
    };

    // A speech event goes out before the frame that raised it, and every one before the end: that
    // report waits in held_ meanwhile.
    py::tuple taken(Report report) {
        if (speechBefore(report)) {
            held_ = std::move(report);
            return *heldBack();
        }
        if (std::holds_alternative<EndReport>(report)) endTaken_ = true;
        return reportTuple(report);
    }

    // The next speech event due before the held report, else the held report; nothing when none is held.
    std::optional<py::tuple> heldBack() {
        if (!held_) return std::nullopt;
#ifdef PELL_PYTHON_VOICE
        if (auto e = speech()->take(reportIndex(*held_)))
            return speechTuple(e->event.kind == pell::voice::SpeechEvent::Kind::Start, e->event.position);
#endif
        Report report = std::move(*held_);
        held_.reset();
        if (std::holds_alternative<EndReport>(report)) endTaken_ = true;
        return reportTuple(report);
    }

    bool speechBefore([[maybe_unused]] const Report& report) const {
#ifdef PELL_PYTHON_VOICE
        if (!voice_ || !(std::holds_alternative<Frame>(report) || std::holds_alternative<EndReport>(report))) return false;
        return voice_->speech->take(reportIndex(report), /*remove=*/false).has_value();
#else
        return false;
#endif
    }

#ifdef PELL_PYTHON_VOICE
    // Frames up to this one may follow their speech events; the end follows all of them.
    static std::optional<std::uint64_t> reportIndex(const Report& report) {
        if (const auto* f = std::get_if<Frame>(&report)) return f->index;
        return std::nullopt;
    }
    std::shared_ptr<SpeechLog> speech() const { return voice_->speech; }
#endif

    Recording recording_;
    std::shared_ptr<ReadyFd> ready_;
    std::shared_ptr<VoiceWithFrameIndex> voice_;  // the voice stage on the recording, when asked for
    std::optional<Report> held_;   // consumer
    std::vector<std::int16_t> playback_;  // feedPlayback's copy, under the GIL
    std::mutex consumer_;
    bool endTaken_ = false;  // written by the consumer, under consumer_ and the GIL
};

std::shared_ptr<VoiceWithFrameIndex> voiceStage([[maybe_unused]] const std::optional<py::dict>& voice, [[maybe_unused]] double rate) {
    if (!voice) return nullptr;
#ifdef PELL_PYTHON_VOICE
    const pell::voice::VoiceOptions options = voiceOptions(*voice);
    auto made = VoiceWithFrameIndex::create(rate, options);
    if (!made) raiseValueError(made.error().text);
    auto stage = std::move(made).value();
    stage->echoCancellation = options.echoCancellation;
    return stage;
#else
    throw std::logic_error("the voice stage is not built");  // the package checks HAS_VOICE first
#endif
}

std::unique_ptr<NativeRecording> record(std::optional<std::string> device, double rate, std::size_t queueFrames,
                                        std::optional<py::dict> voiceArgument, std::optional<double> reconnectSeconds,
                                        std::optional<std::string> latency) {
    const Module& m = module();
    std::shared_ptr<VoiceWithFrameIndex> voice = voiceStage(voiceArgument, rate);
    auto ready = std::make_shared<ReadyFd>();
    if (ready->fd() < 0) throw std::runtime_error("cannot make the recording's eventfd");
    RecordingOptions options;
    options.device = std::move(device);
    options.targetSampleRate = rate;
    options.queueFrames = queueFrames;
    // Checked by the package; the host library refuses what is out of its range.
    if (reconnectSeconds) options.reconnect = std::chrono::milliseconds(std::llround(*reconnectSeconds * 1000));
    if (latency) options.latency = *latency == "relaxed" ? Latency::Relaxed : Latency::Interactive;  // checked by the package
    options.wake = [ready] { ready->post(); };
#ifdef PELL_PYTHON_VOICE
    options.processor = voice;
#endif
    std::optional<Result<Recording>> made;
    {
        py::gil_scoped_release unlocked;
        applySettings(std::nullopt);
        made.emplace(m.record(std::move(options)));
    }
    if (!*made) raise(made->error());
    return std::make_unique<NativeRecording>(std::move(*made).value(), std::move(ready), std::move(voice));
}

// The answer comes on the module's permission-answer thread, which only stores it.
struct PermissionAnswer {
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<bool> granted;
};

bool requestPermission(std::optional<std::string> device) {
    const Module& m = module();
    auto answer = std::make_shared<PermissionAnswer>();
    {
        py::gil_scoped_release unlocked;
        applySettings(device);
    }
    auto sent = m.requestPermission([answer](bool granted) {
        std::lock_guard lock(answer->mutex);
        answer->granted = granted;
        answer->answered.notify_all();
    });
    if (!sent) raise(sent.error());
    for (;;) {
        const bool answered = withoutGil([&] {
            std::unique_lock lock(answer->mutex);
            return answer->answered.wait_for(lock, kSignalSlice, [&] { return answer->granted.has_value(); });
        });
        if (answered) return *answer->granted;
        raiseIfSignalled();
    }
}

py::list devices() {
    const av::CaptureDevicesOrError listed = [] {
        py::gil_scoped_release unlocked;
        applySettings(std::nullopt);
        return av::listCaptureDevices();
    }();
    if (!listed.ok()) raise(HostError{listed.error()->domain(), listed.error()->code(), listed.error()->localizedDescription()});
    py::list out;
    for (const auto& d : listed.value())
        out.append(py::make_tuple(d.device, d.name, d.hostApi, d.defaultSampleRate, d.channels, d.isDefault, d.builtIn, d.placeholder));
    return out;
}

}  // namespace

PYBIND11_MODULE(_native, m) {
    m.doc() = "The host library of pell-recording, as plain values; use the pell_recording package.";
    hostErrorType = PyErr_NewException("pell_recording._native.HostError", nullptr, nullptr);
    if (!hostErrorType) throw py::error_already_set();
    m.attr("HostError") = py::reinterpret_borrow<py::object>(hostErrorType);
    secondReaderType = PyErr_NewException("pell_recording._native.SecondReaderError", PyExc_RuntimeError, nullptr);
    if (!secondReaderType) throw py::error_already_set();
    m.attr("SecondReaderError") = py::reinterpret_borrow<py::object>(secondReaderType);
    m.def("load", [] { return module().path().string(); });
    m.def("request_permission", &requestPermission, py::arg("device") = py::none());
    m.def("record", &record, py::arg("device"), py::arg("rate"), py::arg("queue"), py::arg("voice") = py::none(),
          py::arg("reconnect") = py::none(), py::arg("latency") = py::none());
#ifdef PELL_PYTHON_VOICE
    m.attr("HAS_VOICE") = true;
#else
    m.attr("HAS_VOICE") = false;
#endif
    m.def("devices", &devices);
    m.def("stop_module", [] {
        const Module& loaded = module();
        py::gil_scoped_release unlocked;
        loaded.stop();
    });
    m.attr("ALREADY_RECORDING") = static_cast<long>(HostErrorCode::AlreadyRecording);
    m.attr("INVALID_OPTION") = static_cast<long>(HostErrorCode::InvalidOption);
    m.attr("HOST_DOMAIN") = kHostErrorDomain;

    py::class_<NativeRecording>(m, "Recording")
        .def("next", &NativeRecording::next, py::arg("timeout") = py::none())
        .def("try_next", &NativeRecording::tryNext, py::arg("frames") = true)
        .def("stop", &NativeRecording::stop)
        .def("discard_frames", &NativeRecording::discardFrames)
        .def("ended", &NativeRecording::ended)
        .def("end_taken", &NativeRecording::endTaken)
        .def("fileno", &NativeRecording::fileno)
        .def("stats", &NativeRecording::stats)
        .def("start_report", &NativeRecording::startReport)
        .def("feed_playback", &NativeRecording::feedPlayback, py::arg("samples"), py::arg("rate"), py::arg("channels"));
}
