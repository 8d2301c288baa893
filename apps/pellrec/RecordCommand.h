#pragma once

#include "CommandLine.h"

namespace pellrec {

// Exit codes of every command.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // the module reported an error, or an output failed
inline constexpr int kExitUsage = 2;    // the command line was wrong
inline constexpr int kExitInterrupted = 130;

// pellrec record: records until the duration is in, a stop signal, the source's end or an
// error; always stops through the module and finalises the output before it returns.
int runRecord(const RecordOptions& options);

}  // namespace pellrec
