#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "av/AVAudioSession.h"
#include "av/config/AudioPlatform.h"
#include "kest/NSError.h"

namespace av::testing {

// One call the session made of the platform.
struct SessionCall {
    enum Kind { SetCategory, SetActive } kind;
    AVAudioSessionCategory category = AVAudioSessionCategory::SoloAmbient;
    bool active = false;
    unsigned options = 0;
    bool failed = false;
};

// The test device and the test session: while one exists it is the platform's session authority
// and capture device factory, and a test sets every answer the platform gives. Destroying it
// restores the settings' choices. Its methods may be called from any thread.
class ScriptedPlatform {
public:
    ScriptedPlatform();
    ~ScriptedPlatform();
    ScriptedPlatform(const ScriptedPlatform&) = delete;
    ScriptedPlatform& operator=(const ScriptedPlatform&) = delete;

    // Session answers. A failure stays set until replaced by nothing.
    void failSetCategory(kest::NSErrorRef error);
    void failActivation(kest::NSErrorRef error);
    void failDeactivation(kest::NSErrorRef error);
    std::vector<SessionCall> sessionCalls() const;
    // Activations (the session set-up of a start) wait, before they are recorded, until released
    // by holdActivations(false); waitForHeldActivation waits until one is held, false if none
    // came within the timeout. Deactivations the same.
    void holdActivations(bool hold);
    bool waitForHeldActivation(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    void holdDeactivations(bool hold);
    bool waitForHeldDeactivation(std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // Permission: answered at once with the set answer, or held until the test releases it.
    void setPermissionAnswer(bool granted);
    void holdPermissionAnswers(bool hold);
    // Waits until a request is held, then answers it; false if none came within the timeout.
    bool releasePermissionAnswer(bool granted, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    int permissionRequestCount() const;
    // The thread that gave the latest answer (the session's answer thread).
    std::thread::id answerThread() const;
    // Returns once every permission request made before the call has been answered and handled
    // (answers come one at a time, in the order asked) and the answer thread has ended; false on
    // timeout. Answers must not be held.
    static bool drainPermissionAnswers(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The platform refuses to take permission requests, with this error, until given nothing.
    void failPermissionRequests(kest::NSErrorRef error);

    // Every platform thread that is to be made fails to start, as std::thread does when the
    // system has none left, until set back to false.
    void failThreadCreation(bool fail);

    // The device: its hardware format, a block size it dictates, and how it opens and starts.
    void setHardwareFormat(double sampleRate, std::uint32_t channels);
    void setBlockFrames(std::optional<std::uint32_t> frames);
    void failDeviceOpen(kest::NSErrorRef error);
    void failDeviceStart(kest::NSErrorRef error);
    // Device starts wait, inside the start, until released by holdDeviceStarts(false).
    void holdDeviceStarts(bool hold);
    // Waits until a device start is held; false if none came within the timeout.
    bool waitForHeldDeviceStart(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // A device that starts but reports that it is not running.
    void reportNotRunning(bool notRunning);
    int devicesOpened() const;
    // The settings the last device was opened with (the defaults before any was).
    AudioSettings lastOpenSettings() const;
    bool deviceStarted() const;
    // Runs observer inside each stop of a started device, on the stopping thread, once the device
    // no longer counts as started and before it waits out a delivery under way; nothing removes it.
    void observeDeviceStops(std::function<void()> observer);

    // Delivers frames (one vector per channel, all of one length) as the device would, on the
    // calling thread, then waits until the engine has handed every whole block to the tap and the
    // tap has returned. False when no device is started or the wait timed out.
    bool deliver(const std::vector<std::vector<float>>& channels,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // The same, without waiting: for tests that let blocks flow while they do something else.
    bool deliverWithoutWaiting(const std::vector<std::vector<float>>& channels);
    // The device ends on its own, as a file played once does, then waits until the engine has
    // handed everything it delivered to the tap. False when no device is started or on timeout.
    bool endDevice(const std::string& reason, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // The device fails, as one whose server went away does; the engine may reopen it (with the
    // format set by then). False when no device is started.
    bool failDevice(const std::string& reason);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace av::testing
