#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Terminal.h"

// What every command sets up the same way: the platform's settings, where log lines go, and how
// a failure is told.
namespace pellrec {

// Prints "pellrec: why" on stderr; returns the failure exit code.
int fail(const std::string& why);

// The platform settings from the environment, with the command line's choices over them.
// reconnect: seconds a device that goes away under a recording may take to return (the
// platform's reconnect limit); none keeps the platform's default. relaxedLatency: the
// platform's capture latency, relaxed or interactive; none keeps the environment's.
void applySettings(const std::optional<std::string>& device, const std::optional<std::string>& permission,
                   const std::optional<double>& serverTimeoutSeconds = std::nullopt, bool noFallback = false,
                   std::optional<double> reconnect = std::nullopt, std::optional<bool> relaxedLatency = std::nullopt);

// Module log lines only when verbose; platform log lines when verbose or on a live terminal.
void routeLogs(const std::shared_ptr<Terminal>& terminal, bool verbose);

}  // namespace pellrec
