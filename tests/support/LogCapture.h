#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kest/Foundation.h"

namespace pelltest {

// Collects platform log lines while it lives, from whichever thread writes them, and puts the
// previous sink back when it goes.
class LogCapture {
public:
    // Turns a line into what is kept; it runs on the writing thread, under the capture's lock.
    using Annotate = std::function<std::string(const std::string& line)>;

    explicit LogCapture(Annotate annotate = {});
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;

private:
    Annotate annotate_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;  // guarded by mutex_
    kest::PlatformLogSink previous_;
};

}  // namespace pelltest
