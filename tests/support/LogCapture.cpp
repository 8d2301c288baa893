#include "support/LogCapture.h"

namespace pelltest {

LogCapture::LogCapture(Annotate annotate) : annotate_(std::move(annotate)) {
    previous_ = kest::setPlatformLogSink([this](const std::string& line) {
        // Under the lock, so a line and what annotate_ sees of the moment it was written stay in order.
        std::lock_guard lock(mutex_);
        lines_.push_back(annotate_ ? annotate_(line) : line);
    });
}

LogCapture::~LogCapture() { kest::setPlatformLogSink(previous_); }

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

}  // namespace pelltest
