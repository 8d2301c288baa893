#include "NativeRecording.h"

#include <algorithm>

namespace pellnode {

namespace {

struct LiveRecordings {
    pell::Mutex mutex;
    std::vector<std::weak_ptr<NativeRecording>> recordings PELL_GUARDED_BY(mutex);
};

LiveRecordings& live() {
    static LiveRecordings* registry = new LiveRecordings;  // never destroyed: native threads may outlive exit
    return *registry;
}

// Report objects are made through the C API, whose failures are statuses: node-addon-api turns a
// failed call into an Error, and making that Error aborts the process while the environment is
// being torn down (a worker terminated in the middle of a delivery).
bool setProperty(napi_env env, napi_value object, const char* name, napi_value value) {
    return napi_set_named_property(env, object, name, value) == napi_ok;
}

// Beside the module's record, not among its enumerable fields: the record stays as the module made it.
bool hiddenProperty(napi_env env, napi_value object, const char* name, napi_value value) {
    const napi_property_descriptor descriptor{name, nullptr, nullptr, nullptr, nullptr, value, napi_default, nullptr};
    return napi_define_properties(env, object, 1, &descriptor) == napi_ok;
}

napi_value number(napi_env env, double value) {
    napi_value v = nullptr;
    napi_create_double(env, value, &v);
    return v;
}

napi_value string(napi_env env, const std::string& text) {
    napi_value v = nullptr;
    napi_create_string_utf8(env, text.data(), text.size(), &v);
    return v;
}

napi_value boolean(napi_env env, bool value) {
    napi_value v = nullptr;
    napi_get_boolean(env, value, &v);
    return v;
}

napi_value object(napi_env env) {
    napi_value v = nullptr;
    napi_create_object(env, &v);
    return v;
}

napi_value deviceObject(napi_env env, const pell::host::RecordingDevice& d) {
    napi_value o = object(env);
    if (!o || !setProperty(env, o, "requested", string(env, d.requested)) || !setProperty(env, o, "description", string(env, d.description)) ||
        !setProperty(env, o, "sampleRate", number(env, d.sampleRate)) || !setProperty(env, o, "channels", number(env, d.channelCount)) ||
        !setProperty(env, o, "fallback", boolean(env, d.fallback)))
        return nullptr;
    return o;
}

}  // namespace

void NativeRecording::addLive(const std::shared_ptr<NativeRecording>& recording) {
    auto& registry = live();
    pell::MutexLock lock(registry.mutex);
    registry.recordings.push_back(recording);
}

void NativeRecording::removeLive(const NativeRecording* recording) {
    auto& registry = live();
    pell::MutexLock lock(registry.mutex);
    std::erase_if(registry.recordings, [recording](const std::weak_ptr<NativeRecording>& r) {
        auto held = r.lock();
        return !held || held.get() == recording;
    });
}

std::vector<std::shared_ptr<NativeRecording>> NativeRecording::takeLiveOf(napi_env env) {
    auto& registry = live();
    pell::MutexLock lock(registry.mutex);
    std::vector<std::shared_ptr<NativeRecording>> taken;
    std::erase_if(registry.recordings, [&](const std::weak_ptr<NativeRecording>& r) {
        auto held = r.lock();
        if (!held) return true;
        if (held->owner() != env) return false;
        taken.push_back(std::move(held));
        return true;
    });
    return taken;
}

std::shared_ptr<NativeRecording> NativeRecording::create(Napi::Env env, Handlers handlers) {
    std::shared_ptr<NativeRecording> recording(new NativeRecording(env));
    recording->jsThread_.bindToCurrentThread();
    recording->handlers_ = std::move(handlers);
    auto* context = new std::shared_ptr<NativeRecording>(recording);
    napi_value name = Napi::String::New(env, "pell-recording");
    napi_status status;
    {
        // Nobody else knows the recording yet; the lock is for the analysis, which cannot tell.
        pell::MutexLock lock(recording->gate_);
        status = napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, context, &NativeRecording::finalize, context,
                                                 &NativeRecording::callJs, &recording->tsfn_);
    }
    if (status != napi_ok) {
        delete context;
        throw Napi::Error::New(env, "cannot create the recording's thread-safe function");
    }
    return recording;
}

NativeRecording::NativeRecording(napi_env env) : env_(env) {}

pell::host::Result<void> NativeRecording::start(const pell::host::Module& module, pell::host::RecordingOptions options) {
    jsThread_.assertCurrent();
    options.queueFrames = kQueueFrames;
    options.wake = [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->signal();
    };
    // Live before the module hears of it, so an environment torn down meanwhile still ends it.
    addLive(shared_from_this());
    auto made = module.record(std::move(options));
    if (!made) {
        removeLive(this);
        return made.error();
    }
    recording_.emplace(std::move(made).value());
    // Made once: a delivery runs at every wake-up, and its handlers are the same each time.
    delivery_ = handlersFor(Napi::Env(env_));
    framesWanted_ = [this] { return !paused_ && delivering_ && !closed(); };
    // Reports made before the recording was kept here are delivered now.
    signal();
    return {};
}

void NativeRecording::signal() noexcept {
    if (signalled_.exchange(true, std::memory_order_acq_rel)) return;
    pell::MutexLock lock(gate_);
    if (tsfn_) napi_call_threadsafe_function(tsfn_, nullptr, napi_tsfn_nonblocking);
}

void NativeRecording::callJs(napi_env env, napi_value, void* context, void*) {
    if (!env || !context) return;  // the environment is going away
    auto& recording = *static_cast<std::shared_ptr<NativeRecording>*>(context);
    recording->drain(Napi::Env(env));
}

void NativeRecording::finalize(napi_env env, void* data, void*) {
    auto* context = static_cast<std::shared_ptr<NativeRecording>*>(data);
    {
        auto& recording = **context;
        pell::MutexLock lock(recording.gate_);
        recording.tsfn_ = nullptr;
    }
    // Finalisation runs on the owner's thread, also when the environment is torn down.
    if (env) (*context)->close();
    if (env) (*context)->releaseHandlers();
    delete context;
}

pell::host::ReportHandlers NativeRecording::handlersFor(Napi::Env env) {
    pell::host::ReportHandlers h;
    h.onStart = [this, env](const pell::host::StartReport& start) {
        if (!flushFrames(env) || closed()) return;
        napi_value report = object(env);
        napi_value device = start.device ? deviceObject(env, *start.device) : nullptr;
        napi_value null = nullptr;
        napi_get_null(env, &null);
        // The module writes no start time where it has none.
        const napi_value startTime = start.startTimeText == "null" ? null : number(env, start.startTime);
        delivering_ = report && setProperty(env, report, "recordId", string(env, start.recordId)) &&
                      setProperty(env, report, "sampleRate", number(env, start.sampleRate)) && setProperty(env, report, "startTime", startTime) &&
                      setProperty(env, report, "device", device ? device : null) && call(env, handlers_.onStart, {report});
    };
    h.onFrame = [this, env](const pell::host::Frame& frame) {
        if (!delivering_ || closed()) return;
        batchFrame(env, frame);
    };
    h.onError = [this, env](const pell::host::ErrorReport& error) {
        if (!flushFrames(env) || closed()) return;
        napi_value report = object(env), cause = object(env);
        delivering_ = report && cause && setProperty(env, report, "errSubject", string(env, error.subject)) &&
                      setProperty(env, report, "errCode", number(env, double(error.code))) &&
                      setProperty(env, report, "errMsg", string(env, error.message)) &&
                      setProperty(env, cause, "domain", string(env, error.cause.domain)) &&
                      setProperty(env, cause, "code", number(env, double(error.cause.code))) &&
                      setProperty(env, cause, "text", string(env, error.cause.text)) && hiddenProperty(env, report, "cause", cause) &&
                      call(env, handlers_.onError, {report});
    };
    h.onDrop = [this, env](const pell::host::DropReport& drop) {
        if (!flushFrames(env) || closed()) return;
        napi_value device = object(env);
        delivering_ = device && setProperty(env, device, "deviceFrames", number(env, double(drop.deviceFrames))) &&
                      setProperty(env, device, "totalDeviceFrames", number(env, double(drop.totalDeviceFrames))) &&
                      call(env, handlers_.onDrop,
                           {number(env, double(drop.queueFrames)), number(env, double(drop.totalQueueFrames)), device});
    };
    h.onGap = [this, env](const pell::host::GapReport& gap) {
        if (!flushFrames(env) || closed()) return;
        napi_value report = object(env);
        delivering_ = report && setProperty(env, report, "deviceFrames", number(env, double(gap.deviceFrames))) &&
                      setProperty(env, report, "deviceRate", number(env, gap.deviceRate)) &&
                      setProperty(env, report, "milliseconds", number(env, gap.milliseconds)) &&
                      setProperty(env, report, "why", string(env, gap.why)) && call(env, handlers_.onGap, {report});
    };
    h.onDevice = [this, env](const pell::host::DeviceReport& change) {
        if (!flushFrames(env) || closed()) return;
        napi_value report = object(env);
        napi_value device = deviceObject(env, change.device);
        delivering_ = report && device && setProperty(env, report, "device", device) && setProperty(env, report, "why", string(env, change.why)) &&
                      call(env, handlers_.onDevice, {report});
    };
    h.onEnd = [this, env](const pell::host::EndReport& end) {
        if (!flushFrames(env) || closed()) return;
        napi_value info = object(env);
        const bool made = info && setProperty(env, info, "reason", string(env, pell::host::endReasonName(end.reason))) &&
                          setProperty(env, info, "why", string(env, end.why));
        // The speech of the recording's last frames comes before its end.
        const bool spoke = deliverSpeech(env);
        close();
        delivering_ = made && spoke && call(env, handlers_.onEnd, {info});
        releaseHandlers();
    };
    return h;
}

void NativeRecording::drain(Napi::Env env) {
    jsThread_.assertCurrent();
    // Cleared first: a report made from here on signals a delivery of its own.
    signalled_.store(false, std::memory_order_release);
    if (closed() || !recording_) return;
    Napi::HandleScope scope(env);
    delivering_ = true;
    // Speech reports first, also while paused: they are few, and the frames they name may wait.
    delivering_ = deliverSpeech(env);
    // One batch: what was ready when the delivery began, with at most one drop report.
    recording_->deliverReady(delivery_, framesWanted_);
    flushFrames(env);
    // A batch cut short by a pause goes on after the resume with the frames it had; those that
    // came meanwhile were signalled to deliveries that were paused. Without another delivery
    // they would wait for a wake that, once the source has ended, never comes.
    if (!paused_ && delivering_ && !closed() && recording_->stats().queued > 0) signal();
}

void NativeRecording::queueSpeech(SpeechReport report) noexcept {
    {
        pell::MutexLock lock(speechGate_);
        if (speechQueued_ == speech_.size()) {
            speechDropped_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        speech_[speechQueued_++] = report;
    }
    signal();
}

bool NativeRecording::deliverSpeech(Napi::Env env) {
    std::array<SpeechReport, kQueueSpeechReports> taken;
    std::size_t count = 0;
    {
        pell::MutexLock lock(speechGate_);
        count = speechQueued_;
        std::copy_n(speech_.begin(), count, taken.begin());
        speechQueued_ = 0;
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (!delivering_ || closed()) return delivering_;
        napi_value kind = string(env, taken[i].start ? "speech-start" : "speech-end");
        if (!call(env, handlers_.onSpeech, {kind, number(env, double(taken[i].position))})) return false;
    }
    return true;
}

bool NativeRecording::call(Napi::Env env, Napi::FunctionReference& handler, std::initializer_list<napi_value> args) {
    return callFor(env, handler, args.size(), args.begin(), nullptr) != Outcome::Refused;
}

NativeRecording::Outcome NativeRecording::callFor(Napi::Env env, Napi::FunctionReference& handler, std::size_t argc, const napi_value* args,
                                                  napi_value* result) {
    if (handler.IsEmpty()) return Outcome::Returned;
    napi_value function = nullptr, receiver = nullptr, ignored = nullptr;
    if (napi_get_reference_value(env, handler, &function) != napi_ok || !function) return Outcome::Returned;
    napi_get_undefined(env, &receiver);
    const napi_status status = napi_call_function(env, receiver, function, argc, args, result ? result : &ignored);
    if (status == napi_ok) return Outcome::Returned;
    bool thrown = false;
    napi_is_exception_pending(env, &thrown);
    if (!thrown) return Outcome::Refused;  // the call never ran: the environment runs no more JavaScript
    napi_value exception = nullptr;
    napi_get_and_clear_last_exception(env, &exception);
    // Refused while the environment is torn down; then nothing more is delivered.
    return napi_fatal_exception(env, exception) == napi_ok ? Outcome::Threw : Outcome::Refused;
}

void NativeRecording::batchFrame(Napi::Env env, const pell::host::Frame& frame) {
    if (batch_.add(env, frame) || (flushFrames(env) && !closed() && batch_.add(env, frame))) {
        if (--room_ == 0) flushFrames(env);
        return;
    }
    // The environment has no memory for it: nothing more is delivered, as when it refuses a call.
    if (delivering_ && !closed()) delivering_ = false;
}

bool NativeRecording::flushFrames(Napi::Env env) {
    if (batch_.empty() || flushing_ || !delivering_) return delivering_;
    flushing_ = true;
    const std::size_t count = batch_.size();
    napi_value args[4];
    napi_value answer = nullptr;
    // A handler that threw is the process's uncaught exception, and the frames after its go on.
    for (std::size_t first = 0; first < count && delivering_ && !closed();) {
        answer = nullptr;
        if (!batch_.arguments(env, first, args)) {
            delivering_ = false;
            break;
        }
        const Outcome outcome = callFor(env, handlers_.onFrames, 4, args, &answer);
        if (outcome == Outcome::Refused) delivering_ = false;
        if (outcome != Outcome::Threw) break;
        answer = nullptr;
        first = batch_.cursor() + 1;
    }
    batch_.clear();
    flushing_ = false;
    room_ = roomOf(env, answer);
    return delivering_;
}

// A consumer without flow control answers nothing: it takes whatever is ready. One whose last
// call threw gets one frame at a time until it answers again.
std::size_t NativeRecording::roomOf(napi_env env, napi_value answer) {
    napi_valuetype type = napi_undefined;
    if (!answer || napi_typeof(env, answer, &type) != napi_ok) return 1;
    double room = 0;
    if (type != napi_number || napi_get_value_double(env, answer, &room) != napi_ok || !(room < double(kQueueFrames))) return SIZE_MAX;
    return room < 1 ? 1 : std::size_t(room);
}

void NativeRecording::stop(Napi::Env env) {
    jsThread_.assertCurrent();
    if (!closed() && recording_) {
        recording_->stop();
        recording_->discardFrames();
        Napi::HandleScope scope(env);
        delivering_ = true;
        // Of a stopped recording no start, frame or error is handed out: only what it lost and its end.
        pell::host::ReportHandlers last;
        last.onDrop = delivery_.onDrop;
        last.onEnd = delivery_.onEnd;
        recording_->deliverReady(last, false);
    }
    finish();
}

void NativeRecording::finish() {
    close();
    releaseHandlers();
}

void NativeRecording::close() {
    jsThread_.assertCurrent();
    removeLive(this);
    if (closed_.exchange(true, std::memory_order_acq_rel)) return;
    // A close from a frame handler: the batch being handed out stops at that frame.
    if (flushing_) batch_.markClosed();
    batch_.clear();
    releaseFunction();
    if (recording_) {
        recording_->stop();
        recording_->discardFrames();
    }
    final_ = stats();
}

void NativeRecording::releaseFunction() {
    pell::MutexLock lock(gate_);
    if (tsfn_) napi_release_threadsafe_function(tsfn_, napi_tsfn_release);
    tsfn_ = nullptr;
}

void NativeRecording::releaseHandlers() {
    handlers_.onStart.Reset();
    handlers_.onFrames.Reset();
    if (env_) batch_.reset(env_);
    handlers_.onError.Reset();
    handlers_.onDrop.Reset();
    handlers_.onGap.Reset();
    handlers_.onDevice.Reset();
    handlers_.onEnd.Reset();
    handlers_.onSpeech.Reset();
}

void NativeRecording::setPaused(bool paused) {
    jsThread_.assertCurrent();
    const bool resumed = paused_ && !paused;
    paused_ = paused;
    // What the consumer has room for now is told by the next batch's answer.
    if (resumed) room_ = std::max<std::size_t>(room_, 1);
    if (resumed && !closed()) signal();
}

NativeRecording::Stats NativeRecording::stats() const {
    jsThread_.assertCurrent();
    if (final_) return *final_;
    Stats s;
    if (recording_) s.recording = recording_->stats();
    s.recording.queueCapacity = kQueueFrames;
    s.failedTapFrames = av::AudioPlatform::captureDiagnostics().failedTapFrames - failedTapFramesAtStart_;
    s.speechReportsDropped = speechDropped_.load(std::memory_order_relaxed);
    return s;
}

}  // namespace pellnode
