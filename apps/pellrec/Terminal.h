#pragma once

#include <string>

#include "pell/ThreadSafety.h"

// Standard error as the user sees it: whole lines from any thread, and on a terminal one status
// line that updates in place beneath them.
namespace pellrec {

class Terminal {
public:
    // live: show the status line (stderr is a terminal and the user did not ask for quiet).
    // quiet: drop the lines told with info().
    explicit Terminal(bool live, bool quiet = false) : live_(live), quiet_(quiet) {}

    static bool stderrIsTerminal();
    bool live() const { return live_; }

    // A whole line; a status line on show is cleared first and redrawn by the next status.
    void line(const std::string& text);
    // A line that only tells how things went (the start, the summary): nothing when quiet.
    void info(const std::string& text) {
        if (!quiet_) line(text);
    }
    // Replaces the status line; nothing when not live.
    void status(const std::string& text);
    // Ends the status line, leaving its last text on screen.
    void endStatus();

private:
    pell::Mutex mutex_;  // one writer at a time, so lines never interleave
    const bool live_;
    const bool quiet_;
    bool statusShown_ PELL_GUARDED_BY(mutex_) = false;
};

}  // namespace pellrec
