#pragma once

#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "av/AudioPlatformErrors.h"
#include "kest/NSError.h"
#include "pell/Result.h"

// Small pieces the capture backends and the device selection share: the "?key=value&key=value"
// option lists of device strings. Their errors are the platform's, made by makeAudioError.
namespace av::backend {

using OptionList = std::vector<std::pair<std::string, std::string>>;

// Splits "a=1&b=2" into its pairs. An empty text is an empty list; a pair without "=", an empty
// key or a key given twice makes it invalid, and the error is the reason, for the caller's own
// error to carry.
inline pell::Result<OptionList, std::string> parseOptionList(std::string_view text) {
    OptionList out;
    while (!text.empty()) {
        const auto amp = text.find('&');
        const std::string_view pair = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
        const auto eq = pair.find('=');
        if (eq == std::string_view::npos || eq == 0) return "option \"" + std::string(pair) + "\" is not key=value";
        std::string key(pair.substr(0, eq));
        for (const auto& [k, v] : out) {
            if (k == key) return "option \"" + key + "\" is given twice";
        }
        out.emplace_back(std::move(key), std::string(pair.substr(eq + 1)));
    }
    return out;
}

// A whole finite decimal number, nothing before or after it.
inline bool parseNumber(std::string_view text, double& out) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) return false;
    out = value;
    return true;
}

inline bool parseFlag(std::string_view text, bool& out) {
    if (text == "1" || text == "true" || text == "yes") { out = true; return true; }
    if (text == "0" || text == "false" || text == "no") { out = false; return true; }
    return false;
}

}  // namespace av::backend
