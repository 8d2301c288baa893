/*
 * Installs a console sink that copies entries into a list, and answers queries about that list.
 * The lookups work on the copy entries() makes under the lock, while waitForLabel reads the list
 * itself.
 */
#include "support/ConsoleCapture.h"

namespace pelltest {
namespace {

bool labelled(const kest::LogEntry& entry, const std::string& label) {
    return !entry.values.empty() && entry.values.front().string() && *entry.values.front().string() == label;
}

}  // namespace

ConsoleCapture::ConsoleCapture() {
    previous_ = kest::setConsoleSink([this](const kest::LogEntry& entry) {
        std::lock_guard lock(mutex_);
        entries_.push_back(entry);
        changed_.notify_all();
    });
}

// Captures that overlap must end in reverse order, since each puts back the sink it found.
ConsoleCapture::~ConsoleCapture() { kest::setConsoleSink(previous_); }

std::vector<kest::LogEntry> ConsoleCapture::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

std::vector<std::string> ConsoleCapture::labels() const {
    std::vector<std::string> labels;
    // A first value that isn't a string is described here too, though find and withLabel never
    // match it.
    for (const auto& e : entries()) labels.push_back(e.values.empty() ? "" : e.values.front().describe());
    return labels;
}

std::optional<kest::LogEntry> ConsoleCapture::find(const std::string& label) const {
    for (const auto& e : entries())
        if (labelled(e, label)) return e;
    return std::nullopt;
}

std::vector<kest::LogEntry> ConsoleCapture::withLabel(const std::string& label) const {
    std::vector<kest::LogEntry> found;
    for (const auto& e : entries())
        if (labelled(e, label)) found.push_back(e);
    return found;
}

bool ConsoleCapture::waitForLabel(const std::string& label, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The condition is tested before sleeping, so an entry already captured returns at once. It
    // reads entries_ directly because entries() would lock mutex_ a second time.
    return changed_.wait_for(lock, timeout, [&] {
        for (const auto& e : entries_)
            if (labelled(e, label)) return true;
        return false;
    });
}

}  // namespace pelltest
