#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kest/Console.h"

namespace pelltest {

// Console entries written while it lives, from any thread; the previous sink is put back when
// it goes. An entry's label is its first value, when that is a string.
class ConsoleCapture {
public:
    ConsoleCapture();
    ~ConsoleCapture();
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    std::vector<kest::LogEntry> entries() const;
    // The first value of each entry, described, in order; "" for an entry with no values.
    std::vector<std::string> labels() const;
    // The first entry with this label, or nothing.
    std::optional<kest::LogEntry> find(const std::string& label) const;
    // The entries with this label, in order.
    std::vector<kest::LogEntry> withLabel(const std::string& label) const;
    bool waitForLabel(const std::string& label, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<kest::LogEntry> entries_;  // guarded by mutex_
    kest::LogSink previous_;
};

}  // namespace pelltest
