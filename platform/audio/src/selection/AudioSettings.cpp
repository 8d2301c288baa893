/*
 * Starts from a default-constructed AudioSettings and replaces only the fields whose environment
 * variable is set and acceptable. The device and permission texts are stored unchecked and judged
 * where they are used. Numbers and the latency word are checked here; a bad one is logged and
 * leaves the default in place, so a typing error does not stop the caller.
 */
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "av/config/AudioPlatform.h"
#include "kest/Foundation.h"
#include "BackendSupport.h"

namespace av {

namespace {

// Longest wait a user may set for a server's answer.
constexpr double kMaxServerTimeoutSeconds = 600;
// Longest wait a user may set for a device to come back: a day.
constexpr double kMaxReconnectSeconds = 86400;

// The whole text must be a number: "2s" stops strtod before the end and is refused, as are "nan"
// and "inf".
std::optional<std::chrono::milliseconds> serverTimeoutFrom(const char* text) {
    char* end = nullptr;
    const double seconds = std::strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(seconds) || seconds <= 0 || seconds > kMaxServerTimeoutSeconds) return std::nullopt;
    // "2.5" gives 2500 ms. "0.0001" rounds to 0 ms, which the lower bound lifts to 1, so an
    // accepted timeout is not zero.
    return std::chrono::milliseconds(std::max<long long>(1, std::llround(seconds * 1000)));
}

bool isOn(std::string_view value) { return value != "0" && value != "no" && value != "false"; }

}  // namespace

AudioSettings AudioSettings::fromEnvironment() {
    AudioSettings settings;
    // Set but empty counts as unset, so "VAR= command" restores the default.
    const auto read = [](const char* name) -> const char* {
        const char* value = std::getenv(name);
        return value && *value ? value : nullptr;
    };
    if (const char* v = read("PELL_AUDIO_DEVICE")) settings.device = v;
    if (const char* v = read("PELL_MIC_PERMISSION")) settings.permission = v;
    if (const char* v = read("PELL_MIC_PERMISSION_FILE")) settings.permissionStateFile = v;
    if (const char* v = read("PELL_SERVER_TIMEOUT")) {
        if (auto timeout = serverTimeoutFrom(v)) settings.serverTimeout = *timeout;
        else kest::NSLog("PELL_SERVER_TIMEOUT=\"%@\" is not a number of seconds above 0 and up to 600; keeping 2 s", {std::string(v)});
    }
    // The variable is negative and the field positive, hence the inversion: "1" turns the fallback
    // off, "0" leaves it on.
    if (const char* v = read("PELL_NO_TONE_FALLBACK")) settings.toneFallback = !isOn(v);
    if (const char* v = read("PELL_AUDIO_RECONNECT")) {
        double seconds = 0;
        // Zero is accepted here, unlike for the server timeout.
        if (backend::parseNumber(v, seconds) && seconds >= 0 && seconds <= kMaxReconnectSeconds)
            settings.reconnectLimit = std::chrono::milliseconds(std::llround(seconds * 1000));
        else kest::NSLog("PELL_AUDIO_RECONNECT=\"%@\" is not a number of seconds from 0 to 86400; keeping the default", {std::string(v)});
    }
    if (const char* v = read("PELL_CAPTURE_LATENCY")) {
        if (std::string_view(v) == "relaxed") settings.latency = CaptureLatency::Relaxed;
        else if (std::string_view(v) != "interactive")
            kest::NSLog("PELL_CAPTURE_LATENCY=\"%@\" is neither \"interactive\" nor \"relaxed\"; keeping interactive", {std::string(v)});
    }
    return settings;
}

}  // namespace av
