#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "pell/Result.h"
#include "pell/ThreadSafety.h"
#include "pell/host/Reports.h"

// --events: one JSON object a line for every report of the recording, for tools. Callers on any
// thread; frame lines come from the writer thread, the others from the run's main loop. Times are
// seconds from the start report, on the frames' clock.
namespace pellrec {

class EventLog {
public:
    // path "-" writes to standard output.
    static pell::Result<std::unique_ptr<EventLog>, std::string> open(const std::string& path);
    ~EventLog();

    // {"event":"start","recordId":...,"sampleRate":...,"startTime":...}: the module's numbers as
    // it wrote them.
    void start(const pell::host::StartReport& report);
    // The device opened was a stand-in for the one asked for (the built-in tone for "default").
    void fallback(const std::string& requested, const std::string& device);
    // {"event":"frame","index":N,"bytes":N,"offset":SAMPLES,"position":SAMPLES,"time":SECONDS,
    // "captured":SECONDS}: index counts the frames the writer got; offset the samples written
    // before it; position the samples the recording made before it, lost ones included; time is
    // when it arrived, captured when its first sample was captured (null when the platform gave
    // no timing).
    void frame(std::uint64_t index, std::size_t bytes, std::uint64_t offset, std::uint64_t position, double time,
               std::optional<double> captured);
    // {"event":"error","errCode":N,"errMsg":"...","errSubject":"...","cause":{"domain":"...",
    // "code":N,"text":"..."}}: the module's record as it came, and the platform's reason below it
    // (cause null when nothing below the module said why).
    void error(const pell::host::ErrorReport& report);
    // {"event":"drop","where":"capture","frames":N,"total":N,"time":SECONDS}: device frames the
    // platform's capture ring had no room for since the last such line;
    // {"event":"drop","where":"queue","frames":N,"samples":N,"total":N,"time":SECONDS}: module
    // frames that found the recording's queue full. total counts the run's drops of that kind.
    void captureDrop(std::uint64_t frames, std::uint64_t total, double time);
    void queueDrop(std::uint64_t frames, std::uint64_t samples, std::uint64_t total, double time);
    // {"event":"gap","kind":"overflow|no-device|shortfall|tap-failed","frames":N,"deviceRate":HZ,"ms":MS,
    // "why":"...","time":SECONDS}: device time that was not captured.
    void gap(const pell::host::GapReport& report, double time);
    // {"event":"device","requested":"...","device":"...","sampleRate":HZ,"channels":N,"why":"...",
    // "time":SECONDS}: the device under the recording was replaced.
    void device(const pell::host::DeviceReport& report, double time);
    // Flushes and closes; an error says what was lost.
    std::optional<std::string> close();

private:
    EventLog(std::FILE* file, std::string path) : file_(file), path_(std::move(path)) {}
    void line(const std::string& json);

    pell::Mutex mutex_;
    std::FILE* file_ PELL_GUARDED_BY(mutex_);
    std::string path_;
    bool failed_ PELL_GUARDED_BY(mutex_) = false;
};

// A JSON string literal for text (UTF-8 passes through; quotes, backslashes and controls escaped).
std::string jsonString(const std::string& text);
// A number as JSON: "%.*f" with the given decimals, or null when it is not finite.
std::string jsonNumber(double value, int decimals);

}  // namespace pellrec
