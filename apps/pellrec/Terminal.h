#pragma once

#include <mutex>
#include <string>

// Standard error as the user sees it: whole lines from any thread, and on a terminal one status
// line that updates in place beneath them.
namespace pellrec {

class Terminal {
public:
    // live: show the status line (stderr is a terminal and the user did not ask for quiet).
    explicit Terminal(bool live) : live_(live) {}

    static bool stderrIsTerminal();
    bool live() const { return live_; }

    // A whole line; a status line on show is cleared first and redrawn by the next status.
    void line(const std::string& text);
    // Replaces the status line; nothing when not live.
    void status(const std::string& text);
    // Ends the status line, leaving its last text on screen.
    void endStatus();

private:
    std::mutex mutex_;  // one writer at a time, so lines never interleave
    const bool live_;
    bool statusShown_ = false;
};

}  // namespace pellrec
