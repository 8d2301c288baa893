#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "av/AVAudioEngine.h"
#include "av/AVAudioInputNode.h"

// Which thread may run what, and when, across the recorder's start, its permission answer, its
// capture tap and stop. The rule:
//
// - Start and stop come from any thread, also from inside onStart, onFrame and onError. The
//   answer handler runs on the session's answer thread, the tap on the engine's capture thread.
// - One mutex guards the bookkeeping below and is held for that alone: no platform call, no log
//   line and no callback runs under it.
// - A start waits for nothing but a session deactivation in progress for a start that a stop
//   ended (a platform call), so that it comes before this start's activation. Its guard and its
//   claim on the recording are one locked step, so two starts never both proceed; a start is
//   refused while another is under way or a stop runs.
// - A stop waits only for platform work of a start in progress (its session setup, a session
//   deactivation, its engine's launch) and for another stop, never for onStart, onError or a
//   permission callback. Its tap removal waits for an onFrame call already running, as the
//   platform's removal does. From inside onFrame it does not wait for a launch or another stop,
//   which may be waiting for that very call: that work ends the capture instead.
// - Each start holds a ticket, and a stop ends every ticket given out before it. Before it acts
//   or calls onStart, onFrame or onError, a start checks that its ticket is still live. So once a
//   stop has returned, nothing of a start it ended begins: no onStart, no frame, no onError
//   (a refused permission answer alone is still reported, as a refusal always is).
namespace pell::sequencing {

using Ticket = std::uint64_t;

// Platform work of a start in progress. While one exists a stop waits, and a start is refused
// (or, for a session release, waits).
class PlatformWork {
public:
    enum class Kind { Other, Launch, SessionRelease };
    PlatformWork(PlatformWork&& other) noexcept
        : active_(std::exchange(other.active_, false)), kind_(other.kind_) {}
    PlatformWork& operator=(PlatformWork&&) = delete;
    ~PlatformWork() { end(); }
    void end();

private:
    friend struct Access;
    explicit PlatformWork(Kind kind) : active_(true), kind_(kind) {}
    bool active_;
    Kind kind_;
};

struct Admission {
    Ticket ticket;
    PlatformWork setup;  // held until the permission request has been handed on
};

// The duplicate guard: a ticket when no start is under way, recording or stopping. The ticket is
// live from here, so a stop that comes once the setup is done ends it.
std::optional<Admission> admitStart();

// Whether admitStart would refuse now: a start is under way, recording or stopping.
bool startWouldBeRefused();

// Whether no stop has ended the start. Lock-free: the tap asks once per block.
bool isLive(Ticket ticket);

// The admitted start's session is ready: isRecording is set.
void beginRecording(Ticket ticket);

// The start records no more (its permission could not be asked, or was refused). Whether it was
// still live; only then is isRecording cleared.
bool endRecording(Ticket ticket);

// Work on a live start's behalf: nothing when a stop has ended it.
std::optional<PlatformWork> workWhileLive(Ticket ticket);

// The same for the launch of its engine (tap installation and engine start). A launch that finds
// its start ended once it is done releases the engine itself before the work ends.
std::optional<PlatformWork> launchWhileLive(Ticket ticket);

// Work on the session of a start that a stop has ended: nothing when a newer start has been
// admitted since, for the session is then that start's. A start admitted meanwhile waits for it.
std::optional<PlatformWork> workOnEndedStartsSession(Ticket ticket);

// Stores a granted start's engine and node in the recorder state; false, storing nothing, when a
// stop has ended the start. An engine left there by an earlier start is released after the lock.
bool publishEngine(Ticket ticket, std::shared_ptr<av::AVAudioEngine> engine, std::shared_ptr<av::AVAudioInputNode> node);

// The launch has ended, before its work is released: whether the start is still live; when it
// is, isRecording takes whether the engine started.
bool finishLaunch(Ticket ticket, bool started);

// A stop's turn. Its end clears isRecording and lets the next start or stop in.
class StopTurn {
public:
    StopTurn(StopTurn&& other) noexcept : active_(std::exchange(other.active_, false)) {}
    StopTurn& operator=(StopTurn&&) = delete;
    ~StopTurn();

private:
    friend struct Access;
    StopTurn() : active_(true) {}
    bool active_;
};

// Ends every live start and waits as the rule says. Nothing when called from inside onFrame while
// a launch or another stop is under way: isRecording is cleared and that work ends the capture.
std::optional<StopTurn> beginStop();

// Marks the calling thread as inside the capture tap for the scope's life.
class TapScope {
public:
    TapScope();
    ~TapScope();
    TapScope(const TapScope&) = delete;
    TapScope& operator=(const TapScope&) = delete;
};

}  // namespace pell::sequencing
