/*
 * Copies bytes on a thread of its own from a descriptor opened without blocking into one end of a
 * socket pair, whose other end the caller reads. open() acquires all four descriptors before the
 * thread starts; from then on run() owns the source and the write end and closes both when it
 * leaves its loop, which is what the reader sees as the end. An eventfd joins every poll, so
 * cancel() can interrupt a wait for input as well as a wait for room.
 */
#include "file/StreamRelay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "pell/ThreadName.h"

namespace av {

namespace {

pell::Error systemError(int error) { return {pell::kErrnoDomain, error, std::strerror(error)}; }

}  // namespace

pell::Result<std::unique_ptr<StreamRelay>> StreamRelay::open(const std::filesystem::path& path) {
    // Non-blocking: opening a FIFO would otherwise wait for its writer.
    const int source = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (source < 0) return systemError(errno);
    int pair[2];
    // A socket pair rather than a pipe: a send to a closed reader fails without a SIGPIPE, and
    // libsndfile reads a socket as it reads a pipe.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        // Saved first, since close() may itself change errno.
        const int error = errno;
        ::close(source);
        return systemError(error);
    }
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        const int error = errno;
        ::close(source), ::close(pair[0]), ::close(pair[1]);
        return systemError(error);
    }
    std::unique_ptr<StreamRelay> relay(new StreamRelay(source, pair[0], pair[1], wake));
    try {
        relay->thread_ = std::thread(&StreamRelay::run, relay.get());
    } catch (const std::system_error& e) {
        // Returning destroys the relay with no thread to join, so the destructor closes the source
        // and the write end itself.
        return pell::Error{pell::kErrnoDomain, e.code().value(), std::string("no relay thread: ") + e.what()};
    }
    return relay;
}

StreamRelay::StreamRelay(int source, int readEnd, int writeEnd, int wake)
    : source_(source), readEnd_(readEnd), writeEnd_(writeEnd), wake_(wake) {}

StreamRelay::~StreamRelay() {
    cancel();
    // The join comes before wake_ is closed, because the thread polls it until it leaves.
    if (thread_.joinable()) thread_.join();
    else ::close(source_), ::close(writeEnd_);
    if (readEnd_ >= 0) ::close(readEnd_);
    ::close(wake_);
}

int StreamRelay::takeReadEnd() {
    const int fd = readEnd_;
    // -1 marks the end as handed over, so that the destructor does not close it a second time.
    readEnd_ = -1;
    return fd;
}

void StreamRelay::cancel() noexcept {
    // Nothing reads the eventfd back, so it stays readable: a cancel that comes before the thread
    // first polls, or between two polls, still counts.
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
}

void StreamRelay::run() noexcept {
    pell::nameThisThread("pell relay");
    char buffer[65536];
    bool gotAny = false;
    const auto openDeadline = std::chrono::steady_clock::now() + kOpenWait;
    for (;;) {
        pollfd fds[2] = {{source_, POLLIN, 0}, {wake_, POLLIN, 0}};
        int timeout = -1;
        if (!gotAny) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(openDeadline - std::chrono::steady_clock::now());
            // Clamped at 0 because a negative timeout would make poll wait without limit. With 3 s
            // gone, 7000 ms remain; after the first bytes the wait is unlimited.
            timeout = static_cast<int>(std::max<long long>(0, left.count()));
        }
        const int ready = ::poll(fds, 2, timeout);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            // Stored before the write end closes, so a reader that meets the end already finds
            // timedOut() true.
            timedOut_.store(true);
            break;
        }
        if (ready < 0 || fds[1].revents) break;
        const ssize_t n = ::read(source_, buffer, sizeof buffer);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) break;  // the writer closed its end, or the source failed: an end of file
        gotAny = true;
        if (!forward(buffer, static_cast<std::size_t>(n))) break;
    }
    ::close(writeEnd_);
    ::close(source_);
}

// Sends everything, waiting while the reader is behind, unless cancelled or the reader is gone.
bool StreamRelay::forward(const char* bytes, std::size_t size) noexcept {
    while (size > 0) {
        // Never blocks here: a full socket gives EAGAIN, and the poll below waits for room or a
        // cancel.
        const ssize_t n = ::send(writeEnd_, bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            bytes += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        pollfd fds[2] = {{writeEnd_, POLLOUT, 0}, {wake_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return false;
        if (fds[1].revents) return false;
    }
    return true;
}

}  // namespace av
