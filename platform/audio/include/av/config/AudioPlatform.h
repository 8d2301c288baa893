#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "av/AVAudioSession.h"
#include "av/config/CaptureObserver.h"
#include "kest/NSError.h"
#include "pell/Result.h"
#include "pell/ThreadSafety.h"

namespace av {

// How soon captured audio must reach the tap. Interactive: each block as soon as it is captured.
// Relaxed: the device may gather about kRelaxedLatencySeconds before it hands audio over, so a
// sound server wakes the process a few times a second instead of once a block; the tap still gets
// one block a call, the gathered blocks one after another.
enum class CaptureLatency { Interactive, Relaxed };
inline constexpr double kRelaxedLatencySeconds = 0.5;

// What a host app chooses for the platform. Each field can also come from the environment.
struct AudioSettings {
    // PELL_AUDIO_DEVICE: "default", "portaudio:NAME", "file:PATH[?speed=N&loop=1]", "tone:SIGNAL",
    // or "scripted" for the test device.
    std::string device = "default";
    // PELL_MIC_PERMISSION: "granted", "denied" or "ask".
    std::string permission = "granted";
    // PELL_MIC_PERMISSION_FILE: where "ask" remembers the answer; empty for the per-user default.
    std::filesystem::path permissionStateFile;
    // PELL_SERVER_TIMEOUT (seconds): how long a sound server may take to answer each step of a
    // connection or a listing before it counts as not answering, which is an error, never a
    // reason to fall back to another device.
    std::chrono::milliseconds serverTimeout{2000};
    // PELL_NO_TONE_FALLBACK=1 turns this off: "default" on a machine without any capture device
    // is then an error instead of the built-in tone.
    bool toneFallback = true;
    // PELL_AUDIO_RECONNECT, in seconds: how long a device that fails under a running recording
    // may stay away before the recording ends; the platform reopens it meanwhile. Unset: 10 s for
    // a device that follows the server's default (a desktop server restarted on an update or
    // after a crash is back within a few seconds, and a recording left waiting much longer would
    // hide a server that is not coming back), while a named device ends the recording at once,
    // as the user chose that device and no other. A set limit applies to both; 0 turns it off.
    std::optional<std::chrono::milliseconds> reconnectLimit;
    // PELL_CAPTURE_LATENCY: "interactive" or "relaxed"; for a recording nobody listens to live
    // (a file, a transcript), relaxed costs the machine less.
    CaptureLatency latency = CaptureLatency::Interactive;

    // The defaults above, overridden by whichever of the variables are set.
    static AudioSettings fromEnvironment();

    // The file that device names as a file source ("file:PATH?..."), for a host that must not
    // write over it; nothing for any other device.
    std::optional<std::filesystem::path> sourceFile() const;
};

// What the capture path of every engine in the process has lost since the process started. The
// engines are owned by whoever records (the module, for a host), and the module reports no loss,
// so a host learns of it here: read the counts before and after a recording and take the
// difference. The counts only grow.
struct CaptureDiagnostics {
    // Frames the device delivered (at its own rate, all channels counted once) that the capture
    // ring had no room for, because the tap fell more than the ring's two seconds behind. The
    // gap closes: the tap's next block follows the last one the ring kept, with no silence in
    // between, so the frames that do arrive are never later than the ring's length.
    std::uint64_t droppedFrames = 0;
    // Frames of blocks whose tap call threw: the engine took them, the tap's output is missing.
    std::uint64_t failedTapFrames = 0;
};

// What the session asks of the platform underneath it.
class SessionAuthority {
public:
    virtual ~SessionAuthority() = default;
    // Nothing on success, else the platform's error.
    virtual kest::NSErrorRef setCategory(AVAudioSessionCategory category) = 0;
    virtual kest::NSErrorRef setActive(bool active, AVAudioSessionSetActiveOptions options) = 0;
    // Runs on the session's answer thread and may block there until the answer is known.
    virtual bool decideRecordPermission() = 0;
    // Nothing when a permission request can be taken, else why the platform refuses to ask.
    virtual kest::NSErrorRef refusalToAsk() { return nullptr; }
};

// Makes a platform thread running body. Throws std::system_error, as std::thread does, when none
// can be made.
using ThreadStarter = std::function<std::thread(std::function<void()> body)>;
// A thread, or why none could be made.
using ThreadOrError = pell::Result<std::thread, kest::NSErrorRef>;

// The backend interface (av/backend/CaptureDevice.h), for hosts that install a device factory.
class CaptureDevice;
using CaptureDeviceRef = std::unique_ptr<CaptureDevice>;
// A device, or the error that says why none could be had.
using CaptureDeviceOrError = pell::Result<CaptureDeviceRef, kest::NSErrorRef>;
using CaptureDeviceFactory = std::function<CaptureDeviceOrError(const AudioSettings&)>;

// What one recording asks of the platform for itself, beside the settings that every recording
// shares. A host installs it before the start; the engine that start makes takes it when it is
// made and keeps it, so the next request changes nothing of a recording under way.
struct RecordingRequest {
    // Where the recording's device reports go (av/config/CaptureObserver.h); nothing when no host listens.
    std::shared_ptr<CaptureObserver> observer;
    // How long a device that fails under this recording may stay away, over
    // AudioSettings::reconnectLimit (0 turns reconnecting off); nothing keeps the settings' rule.
    std::optional<std::chrono::milliseconds> reconnectLimit;
    // The device string and the latency this recording asked for, over the settings' (which the
    // next recording then still finds as they were); nothing keeps the settings'.
    std::optional<std::string> device;
    std::optional<CaptureLatency> latency;
};

// The platform's settings and the two places where its answers come from. Hosts configure it
// before they start recording; tests replace the authority and the device factory.
class AudioPlatform {
public:
    static AudioPlatform& shared();

    AudioSettings settings() const;
    void setSettings(AudioSettings settings);

    // The installed authority, or the one the settings describe.
    std::shared_ptr<SessionAuthority> sessionAuthority() const;
    // Nothing restores the settings' authority.
    void setSessionAuthority(std::shared_ptr<SessionAuthority> authority);

    // Opens the device that the installed factory, or else the settings, name.
    CaptureDeviceOrError openCaptureDevice() const;
    // The same with the given settings in place of the current ones: an engine reopens its device
    // with the settings it was made with, whatever a host has set since for another call.
    CaptureDeviceOrError openCaptureDevice(const AudioSettings& settings) const;
    // An empty factory restores the settings' choice.
    void setCaptureDeviceFactory(CaptureDeviceFactory factory);
    // The device the settings name, whatever factory is installed: for a host's factory that
    // wraps the settings' choice instead of replacing it.
    static CaptureDeviceOrError openDeviceNamedBy(const AudioSettings& settings);

    // The process's capture losses so far. Any thread; never blocks.
    static CaptureDiagnostics captureDiagnostics();

    // Every thread the platform makes (permission answers, capture) comes from here. Never
    // throws: a thread that cannot be made is an error value, which purpose names.
    ThreadOrError startThread(const std::string& purpose, std::function<void()> body) const;
    // An empty starter restores std::thread.
    void setThreadStarter(ThreadStarter starter);

    // Where device reports go (av/config/CaptureObserver.h); nothing when no host listens. The
    // observer in place when a recording's engine starts gets that recording's reports.
    std::shared_ptr<CaptureObserver> captureObserver() const;
    // Nothing removes the observer. The request's other fields go back to the settings' rules.
    void setCaptureObserver(std::shared_ptr<CaptureObserver> observer);
    // The request in place when a recording's engine is made is that recording's.
    RecordingRequest recordingRequest() const;
    void setRecordingRequest(RecordingRequest request);

private:
    AudioPlatform();

    mutable pell::Mutex mutex_;
    AudioSettings settings_ PELL_GUARDED_BY(mutex_);
    std::shared_ptr<SessionAuthority> authority_ PELL_GUARDED_BY(mutex_);
    mutable std::shared_ptr<SessionAuthority> settingsAuthority_ PELL_GUARDED_BY(mutex_);
    CaptureDeviceFactory factory_ PELL_GUARDED_BY(mutex_);
    ThreadStarter threadStarter_ PELL_GUARDED_BY(mutex_);
    RecordingRequest request_ PELL_GUARDED_BY(mutex_);
};

}  // namespace av
