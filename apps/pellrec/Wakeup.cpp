#include "Wakeup.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace pellrec {

Wakeup::Wakeup() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Wakeup::~Wakeup() {
    if (fd_ >= 0) ::close(fd_);
}

void Wakeup::post() noexcept {
    if (fd_ < 0) return;
    const std::uint64_t one = 1;
    // Fails only when the counter is near 2^64: a post is pending then anyway.
    [[maybe_unused]] const ssize_t written = ::write(fd_, &one, sizeof one);
}

void Wakeup::clear() noexcept {
    if (fd_ < 0) return;
    std::uint64_t pending = 0;
    [[maybe_unused]] const ssize_t read = ::read(fd_, &pending, sizeof pending);
}

}  // namespace pellrec
