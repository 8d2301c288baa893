/*
 * Puts the audio platform under a test's control: the constructor installs a session authority, a
 * device factory and a thread starter in the shared AudioPlatform, and the destructor takes them
 * out again. These hooks and the test's methods meet in one State under its mutex, where setters
 * leave the answers and the hooks read them and record what was asked. Calls that a test holds
 * wait on the state's condition variable. Frames go the other way: a started device leaves its
 * sink in State, and deliver, endDevice and failDevice call that sink on the test's own thread.
 */
#include "av/testing/ScriptedPlatform.h"

#include <condition_variable>
#include <future>
#include <mutex>
#include <system_error>

#include "av/config/AudioPlatform.h"
#include "av/backend/CaptureDevice.h"
#include "pell/ThreadSafety.h"

namespace av::testing {

// The points at which platform calls wait until the test lets them go.
enum class HoldPoint { DeviceStarts, Activations, Deactivations, Count };

// Whether calls wait at a point, and how many have come to it.
struct Hold {
    bool on = false;
    int held = 0;
};

// Shared through shared_ptr by the platform, the authority, the devices and the installed
// callbacks, so a device that outlives the ScriptedPlatform still has a valid mutex and settings.
// One condition variable serves holds, permission answers and deliveries alike, hence notify_all:
// waking a single waiter could pick one whose condition has not changed.
struct ScriptedPlatform::State {
    mutable pell::Mutex mutex;
    std::condition_variable changed;

    // A call that reaches the point counts itself and waits while the hold is on.
    void waitWhileHeld(pell::MutexLock& lock, HoldPoint point) PELL_REQUIRES(mutex) {
        if (!holds[index(point)].on) return;
        ++holds[index(point)].held;
        changed.notify_all();
        // The wait gives up the mutex, so the test can change settings meanwhile; callers read
        // their answers after it returns.
        lock.wait(changed, [&] {
            mutex.assertHeld();
            return !holds[index(point)].on;
        });
    }
    void setHold(HoldPoint point, bool on) {
        {
            pell::MutexLock lock(mutex);
            holds[index(point)].on = on;
        }
        changed.notify_all();
    }
    bool waitForHeld(HoldPoint point, std::chrono::milliseconds timeout) {
        pell::MutexLock lock(mutex);
        return lock.waitFor(changed, timeout, [&] {
            mutex.assertHeld();
            return holds[index(point)].held > 0;
        });
    }
    static std::size_t index(HoldPoint point) { return static_cast<std::size_t>(point); }

    kest::NSErrorRef categoryFailure PELL_GUARDED_BY(mutex);
    kest::NSErrorRef activationFailure PELL_GUARDED_BY(mutex);
    kest::NSErrorRef deactivationFailure PELL_GUARDED_BY(mutex);
    std::vector<SessionCall> calls PELL_GUARDED_BY(mutex);

    bool permissionAnswer PELL_GUARDED_BY(mutex) = true;
    bool holdAnswers PELL_GUARDED_BY(mutex) = false;
    int heldRequests PELL_GUARDED_BY(mutex) = 0;
    // Answers in the order the test released them. A waiting request takes the front one, so
    // releasing true and then false answers two held requests in that order.
    std::vector<bool> releasedAnswers PELL_GUARDED_BY(mutex);
    int permissionRequests PELL_GUARDED_BY(mutex) = 0;
    std::thread::id answerThread PELL_GUARDED_BY(mutex);
    kest::NSErrorRef requestFailure PELL_GUARDED_BY(mutex);
    bool threadsFail PELL_GUARDED_BY(mutex) = false;
    std::function<void()> deviceStopObserver PELL_GUARDED_BY(mutex);

    // Read by a device as it is made, so a change reaches the next device opened and leaves an
    // open one as it is.
    double sampleRate PELL_GUARDED_BY(mutex) = 48000.0;
    std::uint32_t channels PELL_GUARDED_BY(mutex) = 1;
    std::optional<std::uint32_t> blockFrames PELL_GUARDED_BY(mutex);
    kest::NSErrorRef openFailure PELL_GUARDED_BY(mutex);
    kest::NSErrorRef startFailure PELL_GUARDED_BY(mutex);
    bool notRunning PELL_GUARDED_BY(mutex) = false;
    Hold holds[static_cast<std::size_t>(HoldPoint::Count)] PELL_GUARDED_BY(mutex);
    int opened PELL_GUARDED_BY(mutex) = 0;
    AudioSettings openSettings PELL_GUARDED_BY(mutex);

    CaptureSink* sink PELL_GUARDED_BY(mutex) = nullptr;  // the started device's sink
    // Taken from the started device's own format, so deliveries are checked against that and not
    // against a later setHardwareFormat.
    std::uint32_t sinkChannels PELL_GUARDED_BY(mutex) = 0;
    int delivering PELL_GUARDED_BY(mutex) = 0;           // deliver calls between taking the sink and their wait's end
};

namespace {

class ScriptedAuthority final : public SessionAuthority {
public:
    explicit ScriptedAuthority(std::shared_ptr<ScriptedPlatform::State> state) : state_(std::move(state)) {}

    kest::NSErrorRef setCategory(AVAudioSessionCategory category) override {
        pell::MutexLock lock(state_->mutex);
        state_->calls.push_back({SessionCall::SetCategory, category, false, 0, state_->categoryFailure != nullptr});
        return state_->categoryFailure;
    }

    kest::NSErrorRef setActive(bool active, AVAudioSessionSetActiveOptions options) override {
        pell::MutexLock lock(state_->mutex);
        state_->waitWhileHeld(lock, active ? HoldPoint::Activations : HoldPoint::Deactivations);
        // Chosen after the hold, so a failure set while the call waits still applies. Calls are
        // likewise recorded in the order they get through, not the order they arrive.
        auto failure = active ? state_->activationFailure : state_->deactivationFailure;
        state_->calls.push_back({SessionCall::SetActive, AVAudioSessionCategory::SoloAmbient, active, options,
                                 failure != nullptr});
        return failure;
    }

    // Counts the request and notes its thread before waiting, so a test can see both while the
    // answer is held. The default answer is copied at that moment as well: a setPermissionAnswer
    // during the hold does not change this request.
    bool decideRecordPermission() override {
        pell::MutexLock lock(state_->mutex);
        ++state_->permissionRequests;
        state_->answerThread = std::this_thread::get_id();
        bool answer = state_->permissionAnswer;
        if (state_->holdAnswers) {
            ++state_->heldRequests;
            state_->changed.notify_all();
            // There are two ways out: a released answer, which replaces the default, or the end of
            // the hold, after which the copied default stands if the queue is empty.
            lock.wait(state_->changed, [&] { state_->mutex.assertHeld(); return !state_->releasedAnswers.empty() || !state_->holdAnswers; });
            if (!state_->releasedAnswers.empty()) {
                answer = state_->releasedAnswers.front();
                state_->releasedAnswers.erase(state_->releasedAnswers.begin());
            }
        }
        return answer;
    }

    kest::NSErrorRef refusalToAsk() override {
        pell::MutexLock lock(state_->mutex);
        return state_->requestFailure;
    }

private:
    std::shared_ptr<ScriptedPlatform::State> state_;
};

class ScriptedDevice final : public CaptureDevice {
public:
    explicit ScriptedDevice(std::shared_ptr<ScriptedPlatform::State> state) : state_(std::move(state)) {
        pell::MutexLock lock(state_->mutex);
        format_ = {state_->sampleRate, state_->channels};
        blockFrames_ = state_->blockFrames;
    }
    // Lets go of the sink and waits out deliveries if the owner did not stop the device; after an
    // earlier stop it does nothing.
    ~ScriptedDevice() override { stop(); }

    std::string description() const override { return "scripted test device"; }
    CaptureFormat format() const override { return format_; }
    std::optional<std::uint32_t> blockFrames() const override { return blockFrames_; }
    bool isRunning() const override {
        pell::MutexLock lock(state_->mutex);
        // notRunning changes only this report: the sink stays installed and deliveries still reach
        // it.
        return started_ && !state_->notRunning;
    }

    // Hands the sink to State, where the test's deliver calls find it. State has room for one
    // sink, so the latest start is the one that receives frames. The sink is not owned and must
    // live until stop returns. A failed start installs nothing.
    kest::NSErrorRef start(CaptureSink& sink) override {
        pell::MutexLock lock(state_->mutex);
        state_->waitWhileHeld(lock, HoldPoint::DeviceStarts);
        if (state_->startFailure) return state_->startFailure;
        state_->sink = &sink;
        state_->sinkChannels = format_.channelCount;
        started_ = true;
        return nullptr;
    }

    // Clears the sink first, so new deliveries find none and return false, then runs the observer,
    // then waits for deliveries already counted. The sink must stay alive until that wait is over.
    void stop() noexcept override {
        pell::MutexLock lock(state_->mutex);
        if (!started_) return;
        started_ = false;
        state_->sink = nullptr;
        // After the sink is let go, so an observer that sees this stop never sees the stopped
        // device as started.
        if (auto observer = state_->deviceStopObserver) {
            // The observer is a copy and runs without the lock, so it may call ScriptedPlatform
            // methods, which take the same mutex.
            lock.unlock();
            observer();
            lock.lock();
        }
        // Once no delivery is in progress, no sink call can follow.
        lock.wait(state_->changed, [&] { state_->mutex.assertHeld(); return state_->delivering == 0; });
    }

private:
    std::shared_ptr<ScriptedPlatform::State> state_;
    CaptureFormat format_;
    std::optional<std::uint32_t> blockFrames_;
    bool started_ = false;
};

}  // namespace

ScriptedPlatform::ScriptedPlatform() : state_(std::make_shared<State>()) {
    auto& platform = AudioPlatform::shared();
    platform.setSessionAuthority(std::make_shared<ScriptedAuthority>(state_));
    platform.setCaptureDeviceFactory([state = state_](const AudioSettings& settings) -> CaptureDeviceOrError {
        {
            // The lock ends with this block, because the ScriptedDevice constructor below takes
            // the same mutex.
            pell::MutexLock lock(state->mutex);
            // Counted before the failure check, so devicesOpened includes opens that failed.
            ++state->opened;
            state->openSettings = settings;
            if (state->openFailure) return state->openFailure;
        }
        return CaptureDeviceRef(std::make_unique<ScriptedDevice>(state));
    });
    platform.setThreadStarter([state = state_](std::function<void()> body) {
        {
            pell::MutexLock lock(state->mutex);
            // Thrown on the requesting thread before a thread exists, so body does not run at all.
            if (state->threadsFail) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        return std::thread(std::move(body));
    });
}

// Ends the holds before taking out the hooks, so calls still waiting can finish instead of waiting
// on a test that is gone. The state itself lives on as long as a device or callback refers to it.
ScriptedPlatform::~ScriptedPlatform() {
    {
        pell::MutexLock lock(state_->mutex);
        state_->holdAnswers = false;
        for (auto& hold : state_->holds) hold.on = false;
    }
    state_->changed.notify_all();
    auto& platform = AudioPlatform::shared();
    platform.setSessionAuthority(nullptr);
    platform.setCaptureDeviceFactory(nullptr);
    platform.setThreadStarter(nullptr);
}

void ScriptedPlatform::failSetCategory(kest::NSErrorRef error) {
    pell::MutexLock lock(state_->mutex);
    state_->categoryFailure = std::move(error);
}
void ScriptedPlatform::failActivation(kest::NSErrorRef error) {
    pell::MutexLock lock(state_->mutex);
    state_->activationFailure = std::move(error);
}
void ScriptedPlatform::failDeactivation(kest::NSErrorRef error) {
    pell::MutexLock lock(state_->mutex);
    state_->deactivationFailure = std::move(error);
}
std::vector<SessionCall> ScriptedPlatform::sessionCalls() const {
    pell::MutexLock lock(state_->mutex);
    return state_->calls;
}

void ScriptedPlatform::setPermissionAnswer(bool granted) {
    pell::MutexLock lock(state_->mutex);
    state_->permissionAnswer = granted;
}
void ScriptedPlatform::holdPermissionAnswers(bool hold) {
    {
        pell::MutexLock lock(state_->mutex);
        state_->holdAnswers = hold;
    }
    state_->changed.notify_all();
}
// Lowers heldRequests itself rather than leaving that to the woken request, so two calls cannot
// count the same request: with one request held, the first call returns true and the second waits
// for another.
bool ScriptedPlatform::releasePermissionAnswer(bool granted, std::chrono::milliseconds timeout) {
    pell::MutexLock lock(state_->mutex);
    if (!lock.waitFor(state_->changed, timeout, [&] { state_->mutex.assertHeld(); return state_->heldRequests > 0; })) return false;
    --state_->heldRequests;
    state_->releasedAnswers.push_back(granted);
    state_->changed.notify_all();
    return true;
}
int ScriptedPlatform::permissionRequestCount() const {
    pell::MutexLock lock(state_->mutex);
    return state_->permissionRequests;
}
std::thread::id ScriptedPlatform::answerThread() const {
    pell::MutexLock lock(state_->mutex);
    return state_->answerThread;
}

// Sends a request of its own as a marker behind the earlier ones. One deadline covers both waits:
// with a 10 s timeout and an answer after 4 s, 6 s remain for the thread to end.
bool ScriptedPlatform::drainPermissionAnswers(std::chrono::milliseconds timeout) {
    // Shared with the callback, because on a timeout this function returns while the callback may
    // still run later and set the promise.
    auto answered = std::make_shared<std::promise<void>>();
    auto done = answered->get_future();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto session = AVAudioSession::sharedInstance();
    if (!session->requestRecordPermission([answered](bool) { answered->set_value(); })) return false;
    if (done.wait_until(deadline) != std::future_status::ready) return false;
    // The answer thread ends once it finds nothing more to answer; the next request makes a new one.
    while (session->isAnswering()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void ScriptedPlatform::failPermissionRequests(kest::NSErrorRef error) {
    pell::MutexLock lock(state_->mutex);
    state_->requestFailure = std::move(error);
}
void ScriptedPlatform::failThreadCreation(bool fail) {
    pell::MutexLock lock(state_->mutex);
    state_->threadsFail = fail;
}

void ScriptedPlatform::setHardwareFormat(double sampleRate, std::uint32_t channels) {
    pell::MutexLock lock(state_->mutex);
    state_->sampleRate = sampleRate;
    state_->channels = channels;
}
void ScriptedPlatform::setBlockFrames(std::optional<std::uint32_t> frames) {
    pell::MutexLock lock(state_->mutex);
    state_->blockFrames = frames;
}
void ScriptedPlatform::failDeviceOpen(kest::NSErrorRef error) {
    pell::MutexLock lock(state_->mutex);
    state_->openFailure = std::move(error);
}
void ScriptedPlatform::failDeviceStart(kest::NSErrorRef error) {
    pell::MutexLock lock(state_->mutex);
    state_->startFailure = std::move(error);
}
void ScriptedPlatform::holdActivations(bool hold) { state_->setHold(HoldPoint::Activations, hold); }
bool ScriptedPlatform::waitForHeldActivation(std::chrono::milliseconds timeout) {
    return state_->waitForHeld(HoldPoint::Activations, timeout);
}
void ScriptedPlatform::holdDeactivations(bool hold) { state_->setHold(HoldPoint::Deactivations, hold); }
bool ScriptedPlatform::waitForHeldDeactivation(std::chrono::milliseconds timeout) {
    return state_->waitForHeld(HoldPoint::Deactivations, timeout);
}
void ScriptedPlatform::holdDeviceStarts(bool hold) { state_->setHold(HoldPoint::DeviceStarts, hold); }
bool ScriptedPlatform::waitForHeldDeviceStart(std::chrono::milliseconds timeout) {
    return state_->waitForHeld(HoldPoint::DeviceStarts, timeout);
}
void ScriptedPlatform::reportNotRunning(bool notRunning) {
    pell::MutexLock lock(state_->mutex);
    state_->notRunning = notRunning;
}
int ScriptedPlatform::devicesOpened() const {
    pell::MutexLock lock(state_->mutex);
    return state_->opened;
}
AudioSettings ScriptedPlatform::lastOpenSettings() const {
    pell::MutexLock lock(state_->mutex);
    return state_->openSettings;
}
bool ScriptedPlatform::deviceStarted() const {
    pell::MutexLock lock(state_->mutex);
    return state_->sink != nullptr;
}
void ScriptedPlatform::observeDeviceStops(std::function<void()> observer) {
    pell::MutexLock lock(state_->mutex);
    state_->deviceStopObserver = std::move(observer);
}

namespace {
// A delivery taken with the sink (++delivering) is over: a stop waiting for deliveries may go on.
void endDelivery(ScriptedPlatform::State& state) {
    {
        pell::MutexLock lock(state.mutex);
        --state.delivering;
    }
    state.changed.notify_all();
}

// Checks the frames against the started device, passes them on under the lock and then, if wait is
// set, waits for the sink to drain with the lock free. A refused delivery returns before it is
// counted, so there is nothing to end. With a two-channel device, vectors of 480 and 480 samples
// pass, while 480 and 479, or a single vector, give false.
bool deliverFrames(ScriptedPlatform::State& state, const std::vector<std::vector<float>>& channels,
                   std::optional<std::chrono::milliseconds> wait) {
    CaptureSink* sink;
    {
        pell::MutexLock lock(state.mutex);
        sink = state.sink;
        if (!sink || channels.size() != state.sinkChannels) return false;
        for (const auto& c : channels)
            if (c.size() != channels.front().size()) return false;
        // Counted under the same lock that reads the sink, so a stop either clears the sink before
        // this or sees the count and waits.
        ++state.delivering;
        std::vector<const float*> planar;
        for (const auto& c : channels) planar.push_back(c.data());
        sink->deliver(planar.data(), static_cast<std::uint32_t>(channels.front().size()));
    }
    // The device's stop waits for this wait to end, and the engine's stop ends it first.
    const bool drained = wait ? sink->waitUntilDrained(*wait) : true;
    endDelivery(state);
    return drained;
}

// Runs call on the installed sink, outside the lock and counted as a delivery, so that the
// device's stop waits for it: false when no sink is installed, else what call returns.
template <class Call>
bool callSink(ScriptedPlatform::State& state, Call&& call) {
    CaptureSink* sink;
    {
        pell::MutexLock lock(state.mutex);
        sink = state.sink;
        if (!sink) return false;
        ++state.delivering;
    }
    // The lock is free here, so code reached from the sink may use ScriptedPlatform methods. It
    // must not stop the device on this thread, though: stop would wait for the very delivery that
    // is still counted here.
    const bool result = call(*sink);
    endDelivery(state);
    return result;
}
}  // namespace

bool ScriptedPlatform::endDevice(const std::string& reason, std::chrono::milliseconds timeout) {
    return callSink(*state_, [&](CaptureSink& sink) {
        sink.deviceEnded(reason);
        return sink.waitUntilDrained(timeout);
    });
}

// True means that the sink was told, not that the engine has dealt with the failure; nothing is
// waited for.
bool ScriptedPlatform::failDevice(const std::string& reason) {
    return callSink(*state_, [&](CaptureSink& sink) {
        sink.deviceFailed(reason);
        return true;
    });
}

bool ScriptedPlatform::deliver(const std::vector<std::vector<float>>& channels, std::chrono::milliseconds timeout) {
    return deliverFrames(*state_, channels, timeout);
}

// With no wait, true says only that a device was started and the frames had the right shape.
bool ScriptedPlatform::deliverWithoutWaiting(const std::vector<std::vector<float>>& channels) {
    return deliverFrames(*state_, channels, std::nullopt);
}

}  // namespace av::testing
