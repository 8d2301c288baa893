#pragma once

#include "CommandLine.h"

namespace pellrec {

// Exit codes of every command.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // the module reported an error, or an output failed
inline constexpr int kExitUsage = 2;    // the command line was wrong
// Recorded and stopped, but audio was lost on the way (a live source whose consumer fell
// behind): a status of its own, so that a pipeline notices without reading stderr, and tells it
// from a failure.
inline constexpr int kExitLossy = 3;
// A run interrupted before it recorded anything, or whose output was abandoned at a signal,
// exits as the shell reports a process killed by that signal: 130 for SIGINT, 143 for SIGTERM,
// 129 for SIGHUP.
inline int exitCodeFor(int signal) { return 128 + signal; }

// Ends the process at once with code, after flushing stdio: for a way out that must not wait
// for threads that are stuck in a source or a prompt (static destructors may join them).
[[noreturn]] void exitNow(int code);

// pellrec record: records until the duration is in, a stop signal, the source's end or an
// error; always stops through the module and finalises the output before it returns.
int runRecord(const RecordOptions& options);

}  // namespace pellrec
