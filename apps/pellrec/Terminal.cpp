/*
 * Writes whole lines and a redrawn status line to stderr. statusShown_ tells the next writer
 * whether a status must be wiped or ended first.
 */
#include "Terminal.h"

#include <unistd.h>

#include <cstdio>

namespace pellrec {

bool Terminal::stderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

void Terminal::line(const std::string& text) {
    pell::MutexLock lock(mutex_);
    // Returning to column 0 and erasing to the line's end keeps a longer status from showing
    // behind a shorter text.
    if (statusShown_) std::fputs("\r\033[K", stderr);
    statusShown_ = false;
    std::fputs(text.c_str(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

void Terminal::status(const std::string& text) {
    if (!live_) return;
    pell::MutexLock lock(mutex_);
    std::fputs("\r\033[K", stderr);
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    statusShown_ = true;
}

void Terminal::endStatus() {
    pell::MutexLock lock(mutex_);
    if (statusShown_) std::fputc('\n', stderr);
    statusShown_ = false;
    std::fflush(stderr);
}

}  // namespace pellrec
