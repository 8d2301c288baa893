#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "pell/Result.h"

namespace av {

// Feeds a FIFO, a device node or a socket to libsndfile through a socket pair of our own, so
// that reading it can always be ended: libsndfile blocks in its read of our end, and cancel()
// makes that read return an end of file at once, where a read of a FIFO whose writer went quiet
// would wait for ever. A source that gives nothing within the open wait ends the same way, so
// that opening cannot hang either.
class StreamRelay {
public:
    static constexpr auto kOpenWait = std::chrono::seconds(10);

    // Opens path without waiting for a writer; the error is the system's (errno) that stopped it.
    static pell::Result<std::unique_ptr<StreamRelay>> open(const std::filesystem::path& path);
    ~StreamRelay();
    StreamRelay(const StreamRelay&) = delete;
    StreamRelay& operator=(const StreamRelay&) = delete;

    // The end to read; the caller owns it (libsndfile closes it).
    int takeReadEnd();
    // Ends the relay: the reader sees an end of file. Any thread, any number of times.
    void cancel() noexcept;
    // Whether the source gave nothing within the open wait.
    bool timedOut() const { return timedOut_.load(); }

private:
    StreamRelay(int source, int readEnd, int writeEnd, int wake);
    void run() noexcept;
    bool forward(const char* bytes, std::size_t size) noexcept;

    int source_, readEnd_, writeEnd_, wake_;
    std::atomic<bool> timedOut_{false};
    std::thread thread_;
};

}  // namespace av
