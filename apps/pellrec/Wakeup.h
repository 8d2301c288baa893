#pragma once

// A wake-up call for the main loop: the threads that learn something the loop must act on (a
// failed write, the duration reached, a device that ended, a loss to report) post it, and the
// loop sleeps until then instead of checking on a timer. Posting never blocks and takes no lock,
// so the capture thread and the device's threads may post.
namespace pellrec {

class Wakeup {
public:
    Wakeup();
    ~Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    // Any thread.
    void post() noexcept;
    // The descriptor that is readable while a post is pending; -1 when none could be made, and
    // then the loop must check on a timer of its own.
    int fd() const { return fd_; }
    // Main loop only: takes every pending post.
    void clear() noexcept;

private:
    int fd_ = -1;
};

}  // namespace pellrec
