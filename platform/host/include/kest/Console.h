#pragma once

#include <functional>
#include <vector>

#include "kest/Value.h"

namespace kest {

enum class LogLevel { Log, Warn, Error };

const char* toString(LogLevel level);

// One console call: its level and the values it was given, in order (any may be absent).
struct LogEntry {
    LogLevel level;
    std::vector<Value> values;
};

// Where console entries go. The default sink writes one readable line per entry to stderr.
// A sink is called on the thread that logs, with no lock of the console held.
using LogSink = std::function<void(const LogEntry&)>;

// Replaces the sink; an empty function restores the default. Returns the sink it replaced.
LogSink setConsoleSink(LogSink sink);

// The host console. Each call is one entry at its level, whatever the number of values.
class Console {
public:
    template <class... Values>
    void log(Values&&... values) const { write(LogLevel::Log, {Value(std::forward<Values>(values))...}); }
    template <class... Values>
    void warn(Values&&... values) const { write(LogLevel::Warn, {Value(std::forward<Values>(values))...}); }
    template <class... Values>
    void error(Values&&... values) const { write(LogLevel::Error, {Value(std::forward<Values>(values))...}); }

    void write(LogLevel level, std::vector<Value> values) const;
};

inline constexpr Console console{};

// The readable line the default sink writes: the level, then each value's text, space separated.
std::string formatLogEntry(const LogEntry& entry);

}  // namespace kest
