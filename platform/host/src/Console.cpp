/*
 * Turns console calls into log entries and hands each to one process-wide sink, or to standard
 * error when none is set. The sink sits behind a shared pointer, so a writer can copy it under the
 * lock and call it after release.
 */
#include "kest/Console.h"

#include <cstdio>
#include <memory>
#include <utility>

#include "pell/ThreadSafety.h"

namespace kest {

namespace {
pell::Mutex sinkMutex;
std::shared_ptr<const LogSink> currentSink PELL_GUARDED_BY(sinkMutex);  // null means the default sink

void writeToStderr(const LogEntry& entry) {
    static pell::Mutex stderrMutex;
    const std::string line = formatLogEntry(entry) + "\n";
    pell::MutexLock lock(stderrMutex);
    std::fputs(line.c_str(), stderr);
}
}  // namespace

const char* toString(LogLevel level) {
    switch (level) {
        case LogLevel::Log: return "log";
        case LogLevel::Warn: return "warn";
        case LogLevel::Error: return "error";
    }
    return "log";
}

std::string formatLogEntry(const LogEntry& entry) {
    std::string line = std::string("[") + toString(entry.level) + "]";
    for (const Value& v : entry.values) line += " " + v.describe();
    return line;
}

// An empty sink restores the default. The previous sink comes back, empty if the default was in
// use, so passing it in again restores the earlier state.
LogSink setConsoleSink(LogSink sink) {
    auto replacement = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
    pell::MutexLock lock(sinkMutex);
    auto previous = std::exchange(currentSink, std::move(replacement));
    return previous ? *previous : LogSink{};
}

void Console::write(LogLevel level, std::vector<Value> values) const {
    std::shared_ptr<const LogSink> sink;
    {
        pell::MutexLock lock(sinkMutex);
        // The copy keeps the sink alive if another thread replaces it during the call, and a sink
        // that logs again does not block on this mutex.
        sink = currentSink;
    }
    const LogEntry entry{level, std::move(values)};
    if (sink) (*sink)(entry);
    else writeToStderr(entry);
}

}  // namespace kest
