/*
 * Lays the command line's choices over the environment's audio settings, installs the result in
 * the shared platform in one step, and sends module and platform log lines to the terminal when
 * verbose.
 */
#include <chrono>
#include "AppSetup.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "DeviceNames.h"
#include "ModuleTexts.h"
#include "RecordCommand.h"
#include "av/config/AudioPlatform.h"
#include "kest/Console.h"
#include "kest/Foundation.h"

namespace pellrec {

int fail(const std::string& why) {
    std::fprintf(stderr, "pellrec: %s\n", why.c_str());
    return kExitFailure;
}

void applySettings(const std::optional<std::string>& device, const std::optional<std::string>& permission,
                   const std::optional<double>& serverTimeoutSeconds, bool noFallback,
                   std::optional<double> reconnect, std::optional<bool> relaxedLatency) {
    av::AudioSettings settings = av::AudioSettings::fromEnvironment();
    if (device) settings.device = deviceForTyped(*device);
    if (permission) settings.permission = *permission;
    // Rounded to the nearest millisecond but kept at 1 or more: 2.5 s becomes 2500 ms, while
    // 0.0004 s rounds to 0 and is raised to 1.
    if (serverTimeoutSeconds) settings.serverTimeout = std::chrono::milliseconds(std::max<long long>(1, std::llround(*serverTimeoutSeconds * 1000)));
    if (noFallback) settings.toneFallback = false;
    // Cut to whole milliseconds with no minimum, so 0 stays a limit of 0 ms.
    if (reconnect) settings.reconnectLimit = std::chrono::milliseconds(static_cast<std::int64_t>(*reconnect * 1000));
    if (relaxedLatency) settings.latency = *relaxedLatency ? av::CaptureLatency::Relaxed : av::CaptureLatency::Interactive;
    av::AudioPlatform::shared().setSettings(std::move(settings));
}

void routeLogs(const std::shared_ptr<Terminal>& terminal, bool verbose) {
    // The sink holds its own share of the terminal, so the terminal lives on even if the caller
    // lets go of it.
    kest::setConsoleSink([terminal, verbose](const kest::LogEntry& entry) {
        if (!verbose) return;
        std::string line = "module: " + kest::formatLogEntry(entry);
        const std::string* label = entry.values.empty() ? nullptr : entry.values.front().string();
        // Only a string in first place can be a label; without one, or without an English text for
        // it, the line goes out as formatted.
        if (const std::string english = label ? englishForLogLabel(*label) : std::string(); !english.empty()) line += "  (" + english + ")";
        terminal->line(line);
    });
    // The platform's lines (the module's registration among them) are for -v only: what the
    // user needs to know of a recording comes as its reports.
    kest::setPlatformLogSink([terminal, verbose](const std::string& line) {
        if (verbose) terminal->line("pell: " + line);
    });
}

}  // namespace pellrec
