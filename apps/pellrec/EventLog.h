#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <variant>

#include "ScriptHandles.h"
#include "pell/ThreadSafety.h"

// --events: one JSON object a line for every report the recording's handles receive, for tools.
// Callers on any thread; frame lines come from the writer thread, never from onFrame itself.
namespace pellrec {

class EventLog {
public:
    // path "-" writes to standard output.
    static std::variant<std::unique_ptr<EventLog>, std::string> open(const std::string& path);
    ~EventLog();

    // {"event":"start","recordId":...,"sampleRate":...,"startTime":...}
    void start(const StartReport& report);
    // The device opened was a stand-in for the one asked for (the built-in tone for "default").
    void fallback(const std::string& requested, const std::string& device);
    // {"event":"frame","index":N,"bytes":N,"offset":SAMPLES,"time":SECONDS}: time is when the
    // frame arrived, from the start report; offset counts the samples before it.
    void frame(std::uint64_t index, std::size_t bytes, std::uint64_t offset, double time);
    // {"event":"error","errCode":N,"errMsg":"...","errSubject":"..."}
    void error(const ErrorReport& report);
    // {"event":"drop","where":"capture","frames":N,"total":N,"time":SECONDS}: device frames the
    // platform's capture ring had no room for (or whose tap call failed) since the last such line;
    // {"event":"drop","where":"queue","frames":N,"samples":N,"total":N,"time":SECONDS}: module
    // frames that found the writer's queue full. total counts the run's drops of that kind.
    void captureDrop(std::uint64_t frames, std::uint64_t total, double time);
    void queueDrop(std::uint64_t frames, std::uint64_t samples, std::uint64_t total, double time);
    // {"event":"onStop"} and the like, for handles the module is not known to call.
    void other(const std::string& handle);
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
// A number object as JSON: its standard text, or null when there is none or it is not finite.
std::string jsonNumber(const kest::NumberRef& number);

}  // namespace pellrec
