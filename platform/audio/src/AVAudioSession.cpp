#include "av/AVAudioSession.h"

#include <deque>
#include <thread>

#include "av/config/AudioPlatform.h"
#include "kest/Foundation.h"
#include "pell/ThreadSafety.h"

namespace av {

// The session's answer thread serves permission requests one at a time, in order. It is started
// by a request that finds none and ends once no request is pending.
struct AVAudioSession::State {
    mutable pell::Mutex mutex;
    AVAudioSessionCategory category PELL_GUARDED_BY(mutex) = AVAudioSessionCategory::SoloAmbient;
    bool active PELL_GUARDED_BY(mutex) = false;

    mutable pell::Mutex queueMutex;
    std::deque<std::function<void(bool)>> pending PELL_GUARDED_BY(queueMutex);
    bool answering PELL_GUARDED_BY(queueMutex) = false;
    // Held by the answer thread while it runs; bound and unbound under queueMutex, so that the
    // next answer thread, started only once this one has said it is done, binds after it.
    pell::contracts::ThreadRole answerThread{"the permission-answer thread"};

    void answerLoop() {
        {
            pell::MutexLock lock(queueMutex);
            answerThread.bindToCurrentThread();
        }
        for (;;) {
            std::function<void(bool)> response;
            {
                pell::MutexLock lock(queueMutex);
                if (pending.empty()) {
                    answerThread.unbind();
                    answering = false;
                    return;
                }
                response = std::move(pending.front());
                pending.pop_front();
            }
            // The response is the caller's code; a throw from it must not end the answer thread.
            try {
                const bool granted = AudioPlatform::shared().sessionAuthority()->decideRecordPermission();
                // Answers arrive on the session's own thread, never on the caller's.
                answerThread.assertCurrent();
                response(granted);
            } catch (const std::exception& e) {
                kest::NSLog("permission answer handler failed: %@", {std::string(e.what())});
            } catch (...) {
                kest::NSLog("permission answer handler failed");
            }
        }
    }
};

AVAudioSession::AVAudioSession() : state_(std::make_unique<State>()) {}
AVAudioSession::~AVAudioSession() = default;

std::shared_ptr<AVAudioSession> AVAudioSession::sharedInstance() {
    // Never destroyed: the answer thread may still be waiting on it when the process exits.
    static auto* session = new std::shared_ptr<AVAudioSession>(new AVAudioSession());
    return *session;
}

bool AVAudioSession::setCategory(AVAudioSessionCategory category, kest::NSErrorRef* error) {
    if (auto failure = AudioPlatform::shared().sessionAuthority()->setCategory(category)) {
        if (error) *error = std::move(failure);
        return false;
    }
    pell::MutexLock lock(state_->mutex);
    state_->category = category;
    return true;
}

bool AVAudioSession::setActive(bool active, AVAudioSessionSetActiveOptions options, kest::NSErrorRef* error) {
    if (auto failure = AudioPlatform::shared().sessionAuthority()->setActive(active, options)) {
        if (error) *error = std::move(failure);
        return false;
    }
    pell::MutexLock lock(state_->mutex);
    state_->active = active;
    return true;
}

bool AVAudioSession::requestRecordPermission(std::function<void(bool granted)> response, kest::NSErrorRef* error) {
    auto& platform = AudioPlatform::shared();
    if (auto refusal = platform.sessionAuthority()->refusalToAsk()) {
        if (error) *error = std::move(refusal);
        return false;
    }
    pell::MutexLock lock(state_->queueMutex);
    state_->pending.push_back(std::move(response));
    if (state_->answering) return true;
    auto thread = platform.startThread("permission answer", [state = state_.get()] { state->answerLoop(); });
    if (!thread.ok()) {
        state_->pending.pop_back();
        if (error) *error = thread.error();
        return false;
    }
    state_->answering = true;
    thread->detach();
    return true;
}

AVAudioSessionCategory AVAudioSession::category() const {
    pell::MutexLock lock(state_->mutex);
    return state_->category;
}

bool AVAudioSession::isAnswering() const {
    pell::MutexLock lock(state_->queueMutex);
    return state_->answering;
}

bool AVAudioSession::isActive() const {
    pell::MutexLock lock(state_->mutex);
    return state_->active;
}

}  // namespace av
