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
        if (closed()) return;
        deliver(env, event);
    }
    for (std::size_t i = 0; i < ready && !paused_ && !closed(); ++i) {
        auto frame = frames_.tryPop();
        if (!frame) break;
        deliverFrame(env, *frame);
    }
    if (!closed()) reportDrops(env);
}

void NativeRecording::deliver(Napi::Env env, const Event& event) {
    if (const auto* start = std::get_if<pellrec::StartReport>(&event)) {
        Napi::Object report = Napi::Object::New(env);
        report.Set("recordId", Napi::String::New(env, start->recordId));
        report.Set("sampleRate", Napi::Number::New(env, start->sampleRate));
        report.Set("startTime", start->startTime ? Napi::Value(Napi::Number::New(env, start->startTime->doubleValue())) : env.Null());
        call(env, handlers_.onStart, {report});
    } else if (const auto* error = std::get_if<pellrec::ErrorReport>(&event)) {
        Napi::Object report = Napi::Object::New(env);
        report.Set("errSubject", Napi::String::New(env, error->subject));
        report.Set("errCode", Napi::Number::New(env, double(error->code)));
        report.Set("errMsg", Napi::String::New(env, error->message));
        // The module reports an error only for a start that delivers no frames: it has ended.
        close();
        call(env, handlers_.onError, {report});
        call(env, handlers_.onEnd, {});
        releaseHandlers();
    } else {
        close();
        call(env, handlers_.onEnd, {});
        releaseHandlers();
    }
}

void NativeRecording::deliverFrame(Napi::Env env, QueuedFrame& frame) {
    const auto& bytes = frame.pcm->bytes();
    auto buffer = Napi::Buffer<std::uint8_t>::Copy(env, bytes.data(), bytes.size());
    ++delivered_;
    bytes_ += bytes.size();
    call(env, handlers_.onFrame, {buffer, Napi::Number::New(env, frame.capturedAtNs)});
}

void NativeRecording::reportDrops(Napi::Env env) {
    const std::uint64_t total = dropped_.load(std::memory_order_relaxed);
    if (total == droppedReported_) return;
    const std::uint64_t fresh = total - droppedReported_;
    droppedReported_ = total;
    call(env, handlers_.onDrop, {Napi::Number::New(env, double(fresh)), Napi::Number::New(env, double(total))});
}

void NativeRecording::call(Napi::Env env, Napi::FunctionReference& handler, std::initializer_list<napi_value> args) {
    if (handler.IsEmpty()) return;
    try {
        handler.Call(args);
    } catch (const Napi::Error& thrown) {
        napi_fatal_exception(env, thrown.Value());
    }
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
