/*
 * Translates noise suppression levels to text names and back through one table, which keeps both
 * directions in step.
 */
#include "pell/voice/VoiceOptions.h"

#include <array>
#include <utility>

namespace pell::voice {

namespace {
constexpr std::array<std::pair<NoiseSuppression, std::string_view>, 5> kLevelNames{{
    {NoiseSuppression::Off, "off"},
    {NoiseSuppression::Low, "low"},
    {NoiseSuppression::Moderate, "moderate"},
    {NoiseSuppression::High, "high"},
    {NoiseSuppression::VeryHigh, "very-high"},
}};
}  // namespace

// A value that is not in the table reads as "off".
std::string_view noiseSuppressionName(NoiseSuppression level) {
    for (const auto& [value, name] : kLevelNames)
        if (value == level) return name;
    return "off";
}

// The match is exact and case-sensitive: "High" gives nullopt.
std::optional<NoiseSuppression> noiseSuppressionNamed(std::string_view name) {
    for (const auto& [value, known] : kLevelNames)
        if (known == name) return value;
    return std::nullopt;
}

}  // namespace pell::voice
