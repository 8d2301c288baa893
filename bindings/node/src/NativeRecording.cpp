#include "NativeRecording.h"

#include <algorithm>
#include <chrono>

namespace pellnode {

namespace {

double monotonicNs() {
    // steady_clock is CLOCK_MONOTONIC here, the clock of process.hrtime(): script code can
    // compare a frame's capture time with its own readings.
    return double(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

struct LiveRecordings {
    pell::Mutex mutex;
    std::vector<std::weak_ptr<NativeRecording>> recordings PELL_GUARDED_BY(mutex);
};

LiveRecordings& live() {
    static LiveRecordings* registry = new LiveRecordings;  // never destroyed: native threads may outlive exit
    return *registry;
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

std::vector<std::shared_ptr<NativeRecording>> NativeRecording::takeLive() {
    auto& registry = live();
    pell::MutexLock lock(registry.mutex);
    std::vector<std::shared_ptr<NativeRecording>> taken;
    for (auto& r : registry.recordings)
        if (auto held = r.lock()) taken.push_back(std::move(held));
    registry.recordings.clear();
    return taken;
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

NativeRecording::~NativeRecording() = default;

void NativeRecording::started(const pellrec::StartReport& report) { post(report); }

void NativeRecording::failed(const pellrec::ErrorReport& report) { post(report); }

void NativeRecording::endedElsewhere() { post(Ended{}); }

void NativeRecording::frame(std::shared_ptr<const kest::ByteArray> pcm) noexcept {
    if (!pcm || closed_.load(std::memory_order_acquire)) return;
    if (!frames_.tryPush({std::move(pcm), monotonicNs()})) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;  // the drain that filled the queue's reader is still due; it reports the drop
    }
    signal();
}

void NativeRecording::post(Event event) {
    if (closed_.load(std::memory_order_acquire)) return;
    {
        pell::MutexLock lock(eventsMutex_);
        events_.push_back(std::move(event));
    }
    signal();
}

void NativeRecording::signal() {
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
    if (!(*context)->closed_.exchange(true, std::memory_order_acq_rel)) (*context)->engineAtEnd_ = av::AudioPlatform::captureDiagnostics();
    // Finalisation runs on the owner's thread, also when the environment is torn down.
    if (env) (*context)->releaseHandlers();
    delete context;
}

void NativeRecording::drain(Napi::Env env) {
    jsThread_.assertCurrent();
    // Cleared first: a report posted from here on signals a drain of its own.
    signalled_.store(false, std::memory_order_release);
    if (closed()) return;
    Napi::HandleScope scope(env);
    // Frames counted before the events are taken: the start report of any frame counted here was
    // posted before it, so it is among the events and reaches onStart first.
    const std::size_t ready = frames_.size();
    std::deque<Event> events;
    {
        pell::MutexLock lock(eventsMutex_);
        events.swap(events_);
    }
    for (const Event& event : events) {
        if (closed() || !deliver(env, event)) return;
    }
    for (std::size_t i = 0; i < ready && !paused_ && !closed(); ++i) {
        auto frame = frames_.tryPop();
        if (!frame || !deliverFrame(env, *frame)) return;
    }
    if (!closed()) reportDrops(env);
}

namespace {

// Report objects are made through the C API, whose failures are statuses: node-addon-api turns a
// failed call into an Error, and making that Error aborts the process while the environment is
// being torn down (a worker terminated in the middle of a delivery).
bool setProperty(napi_env env, napi_value object, const char* name, napi_value value) {
    return napi_set_named_property(env, object, name, value) == napi_ok;
}

}  // namespace

bool NativeRecording::deliver(Napi::Env env, const Event& event) {
    if (const auto* start = std::get_if<pellrec::StartReport>(&event)) {
        Napi::Object report = Napi::Object::New(env);
        const napi_value startTime = start->startTime ? Napi::Number::New(env, start->startTime->doubleValue()) : env.Null();
        if (!setProperty(env, report, "recordId", Napi::String::New(env, start->recordId)) ||
            !setProperty(env, report, "sampleRate", Napi::Number::New(env, start->sampleRate)) ||
            !setProperty(env, report, "startTime", startTime))
            return false;
        return call(env, handlers_.onStart, {report});
    }
    if (const auto* error = std::get_if<pellrec::ErrorReport>(&event)) {
        Napi::Object report = Napi::Object::New(env);
        const bool made = setProperty(env, report, "errSubject", Napi::String::New(env, error->subject)) &&
                          setProperty(env, report, "errCode", Napi::Number::New(env, double(error->code))) &&
                          setProperty(env, report, "errMsg", Napi::String::New(env, error->message));
        // The module reports an error only for a start that delivers no frames: it has ended.
        close();
        const bool ran = made && call(env, handlers_.onError, {report}) && call(env, handlers_.onEnd, {});
        releaseHandlers();
        return ran;
    }
    close();
    const bool ran = call(env, handlers_.onEnd, {});
    releaseHandlers();
    return ran;
}

bool NativeRecording::deliverFrame(Napi::Env env, QueuedFrame& frame) {
    const auto& bytes = frame.pcm->bytes();
    napi_value buffer = nullptr;
    if (napi_create_buffer_copy(env, bytes.size(), bytes.data(), nullptr, &buffer) != napi_ok) return false;
    ++delivered_;
    bytes_ += bytes.size();
    return call(env, handlers_.onFrame, {buffer, Napi::Number::New(env, frame.capturedAtNs)});
}

void NativeRecording::reportDrops(Napi::Env env) {
    const std::uint64_t total = dropped_.load(std::memory_order_relaxed);
    if (total == droppedReported_) return;
    const std::uint64_t fresh = total - droppedReported_;
    droppedReported_ = total;
    call(env, handlers_.onDrop, {Napi::Number::New(env, double(fresh)), Napi::Number::New(env, double(total))});
}

bool NativeRecording::call(Napi::Env env, Napi::FunctionReference& handler, std::initializer_list<napi_value> args) {
    if (handler.IsEmpty()) return true;
    napi_value function = nullptr, receiver = nullptr, result = nullptr;
    if (napi_get_reference_value(env, handler, &function) != napi_ok || !function) return true;
    napi_get_undefined(env, &receiver);
    const napi_status status = napi_call_function(env, receiver, function, args.size(), args.begin(), &result);
    if (status == napi_ok) return true;
    bool thrown = false;
    napi_is_exception_pending(env, &thrown);
    if (!thrown) return false;  // the call never ran: the environment runs no more JavaScript
    napi_value exception = nullptr;
    napi_get_and_clear_last_exception(env, &exception);
    // Refused while the environment is torn down; then nothing more is delivered.
    return napi_fatal_exception(env, exception) == napi_ok;
}

void NativeRecording::finish() {
    close();
    releaseHandlers();
}

void NativeRecording::close() {
    jsThread_.assertCurrent();
    removeLive(this);
    if (closed_.exchange(true, std::memory_order_acq_rel)) return;
    engineAtEnd_ = av::AudioPlatform::captureDiagnostics();
    releaseFunction();
    while (frames_.tryPop()) {
    }
    pell::MutexLock lock(eventsMutex_);
    events_.clear();
}

void NativeRecording::releaseFunction() {
    pell::MutexLock lock(gate_);
    if (tsfn_) napi_release_threadsafe_function(tsfn_, napi_tsfn_release);
    tsfn_ = nullptr;
}

void NativeRecording::releaseHandlers() {
    handlers_.onStart.Reset();
    handlers_.onFrame.Reset();
    handlers_.onError.Reset();
    handlers_.onDrop.Reset();
    handlers_.onEnd.Reset();
}

void NativeRecording::setPaused(bool paused) {
    jsThread_.assertCurrent();
    const bool resumed = paused_ && !paused;
    paused_ = paused;
    if (resumed && !closed()) signal();
}

NativeRecording::Stats NativeRecording::stats() const {
    jsThread_.assertCurrent();
    Stats s;
    s.framesDelivered = delivered_;
    s.bytesDelivered = bytes_;
    s.framesDropped = dropped_.load(std::memory_order_relaxed);
    s.queued = closed() ? 0 : frames_.size();
    s.maxQueued = frames_.mostHeld();
    const av::CaptureDiagnostics engine = closed() ? engineAtEnd_ : av::AudioPlatform::captureDiagnostics();
    s.engineDroppedFrames = engine.droppedFrames - engineAtStart_.droppedFrames;
    s.failedTapFrames = engine.failedTapFrames - engineAtStart_.failedTapFrames;
    return s;
}

}  // namespace pellnode
