/*
 * Writes a recording's events as JSON text, one object a line, to a file or to standard output.
 * Each report method builds its complete line first and hands it to line, which writes it under
 * the mutex, so lines from different threads cannot mix. A failed write is remembered rather than
 * reported at once: later lines are dropped, and close returns the message. After close, further
 * events are ignored.
 */
#include "EventLog.h"

#include <cerrno>
#include <cmath>
#include <cstring>

namespace pellrec {

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (const unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    // The escape takes six characters and the terminating null, seven of the eight
                    // bytes.
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    out += escaped;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

// JSON has no spelling for infinity or NaN, hence null. With 3 decimals, 1.5 becomes 1.500.
std::string jsonNumber(double value, int decimals) {
    if (!std::isfinite(value)) return "null";
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// An existing file at path is emptied. The constructor is private, out of make_unique's reach,
// hence the plain new.
pell::Result<std::unique_ptr<EventLog>, std::string> EventLog::open(const std::string& path) {
    if (path == "-") return std::unique_ptr<EventLog>(new EventLog(stdout, "standard output"));
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (!file) return "cannot write events to " + path + ": " + std::strerror(errno);
    return std::unique_ptr<EventLog>(new EventLog(file, path));
}

// The destructor has nowhere to return an error, so a caller who wants to know of lost events
// calls close first.
EventLog::~EventLog() { close(); }

// The rate and start time go in without quotes or checks, so their text must already be valid JSON
// numbers.
void EventLog::start(const pell::host::StartReport& r) {
    line("{\"event\":\"start\",\"recordId\":" + jsonString(r.recordId) + ",\"sampleRate\":" + r.sampleRateText +
         ",\"startTime\":" + r.startTimeText + "}");
}

void EventLog::fallback(const std::string& requested, const std::string& device) {
    line("{\"event\":\"fallback\",\"requested\":" + jsonString(requested) + ",\"device\":" + jsonString(device) + "}");
}

void EventLog::frame(std::uint64_t index, std::size_t bytes, std::uint64_t offset, std::uint64_t position, double time,
                     std::optional<double> captured) {
    char text[224];
    // The string jsonNumber returns lives until the end of this whole statement, so its c_str
    // stays valid while snprintf reads it.
    std::snprintf(text, sizeof text, "{\"event\":\"frame\",\"index\":%llu,\"bytes\":%zu,\"offset\":%llu,\"position\":%llu,\"time\":%.6f,\"captured\":%s}",
                  static_cast<unsigned long long>(index), bytes, static_cast<unsigned long long>(offset),
                  static_cast<unsigned long long>(position), time, captured ? jsonNumber(*captured, 6).c_str() : "null");
    line(text);
}

void EventLog::captureDrop(std::uint64_t frames, std::uint64_t total, double time) {
    char text[160];
    std::snprintf(text, sizeof text, "{\"event\":\"drop\",\"where\":\"capture\",\"frames\":%llu,\"total\":%llu,\"time\":%.6f}",
                  static_cast<unsigned long long>(frames), static_cast<unsigned long long>(total), time);
    line(text);
}

// Shares the event name "drop" with captureDrop; readers tell the two apart by "where", and only
// this one carries "samples".
void EventLog::queueDrop(std::uint64_t frames, std::uint64_t samples, std::uint64_t total, double time) {
    char text[192];
    std::snprintf(text, sizeof text,
                  "{\"event\":\"drop\",\"where\":\"queue\",\"frames\":%llu,\"samples\":%llu,\"total\":%llu,\"time\":%.6f}",
                  static_cast<unsigned long long>(frames), static_cast<unsigned long long>(samples),
                  static_cast<unsigned long long>(total), time);
    line(text);
}

void EventLog::error(const pell::host::ErrorReport& r) {
    // Either a complete object or the bare word null, so it is joined to the line below without
    // quotes.
    const std::string cause = r.cause.empty() ? "null"
                                              : "{\"domain\":" + jsonString(r.cause.domain) + ",\"code\":" + std::to_string(r.cause.code) +
                                                    ",\"text\":" + jsonString(r.cause.text) + "}";
    line("{\"event\":\"error\",\"errCode\":" + std::to_string(r.code) + ",\"errMsg\":" + jsonString(r.message) +
         ",\"errSubject\":" + jsonString(r.subject) + ",\"cause\":" + cause + "}");
}

void EventLog::gap(const pell::host::GapReport& r, double time) {
    line("{\"event\":\"gap\",\"kind\":" + jsonString(pell::host::gapKindName(r.kind)) + ",\"frames\":" + std::to_string(r.deviceFrames) +
         ",\"deviceRate\":" + jsonNumber(r.deviceRate, 0) + ",\"ms\":" + jsonNumber(r.milliseconds, 3) + ",\"why\":" + jsonString(r.why) +
         ",\"time\":" + jsonNumber(time, 6) + "}");
}

void EventLog::device(const pell::host::DeviceReport& r, double time) {
    line("{\"event\":\"device\",\"requested\":" + jsonString(r.device.requested) + ",\"device\":" + jsonString(r.device.description) +
         ",\"sampleRate\":" + jsonNumber(r.device.sampleRate, 0) + ",\"channels\":" + std::to_string(r.device.channelCount) +
         ",\"why\":" + jsonString(r.why) + ",\"time\":" + jsonNumber(time, 6) + "}");
}

// Once a write has failed nothing more is written, so no later events follow a line that may be
// cut short. Output is buffered, so a full disk may show only when close flushes.
void EventLog::line(const std::string& json) {
    pell::MutexLock lock(mutex_);
    if (!file_ || failed_) return;
    if (std::fputs(json.c_str(), file_) < 0 || std::fputc('\n', file_) == EOF) failed_ = true;
}

// A second call finds file_ null and returns nothing, so the destructor can follow an explicit
// close without closing the file twice. The message covers both an earlier failed line and a
// failure of the last flush.
std::optional<std::string> EventLog::close() {
    pell::MutexLock lock(mutex_);
    if (!file_) return std::nullopt;
    // Standard output stays open for whoever writes to it after us; it only has to be flushed.
    const bool closedWell = file_ == stdout ? std::fflush(file_) == 0 : std::fclose(file_) == 0;
    file_ = nullptr;
    if (failed_ || !closedWell) return "events to " + path_ + " are incomplete: " + std::strerror(errno);
    return std::nullopt;
}

}  // namespace pellrec
