/*
 * Records calls made to script handles and brackets each test with a scripted platform and a
 * stopped recorder. Handles append under a mutex on whichever thread calls them, while tests read
 * copies or wait for a count.
 */
#include "ModuleSupport.h"

#include "engine/AudioRecorder.h"

namespace pell::moduletest {

HandleCalls::HandleCalls() : state_(std::make_shared<State>()) {}

std::shared_ptr<kest::KestCallback> HandleCalls::handle() const {
    return kest::KestCallback::fromFunction([state = state_](kest::CallArguments arguments) {
        {
            std::lock_guard lock(state->mutex);
            // Copies the arguments, since the caller's array may live on its stack only for this
            // call.
            state->calls.push_back({{arguments.begin(), arguments.end()}, std::this_thread::get_id()});
        }
        state->changed.notify_all();
    });
}

std::vector<HandleCalls::Call> HandleCalls::calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls;
}

std::size_t HandleCalls::count() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls.size();
}

bool HandleCalls::waitForCount(std::size_t n, std::chrono::milliseconds timeout) const {
    // Calls already recorded count too; false means fewer than n had arrived at the timeout.
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->calls.size() >= n; });
}

bool drainPermissionAnswers() { return av::testing::ScriptedPlatform::drainPermissionAnswers(); }

void ModuleTest::SetUp() {
    platform = std::make_unique<av::testing::ScriptedPlatform>();
    stopAudioRecord();
    console = std::make_unique<ConsoleCapture>();
}

void ModuleTest::TearDown() {
    // Held answers must be released first, or the drain below could wait on them.
    platform->holdPermissionAnswers(false);
    stopAudioRecord();
    drainPermissionAnswers();
    console.reset();
    platform.reset();
}

// At 48 kHz a period is 480 frames; 2048 / 480 is about 4.27, so four periods give 1920.
std::vector<std::vector<float>> oneTapBlock(float value) {
    // 10 ms periods nearest to the 2048 frames asked for, at the scripted device's 48 kHz.
    return {std::vector<float>(1920, value)};
}

}  // namespace pell::moduletest
