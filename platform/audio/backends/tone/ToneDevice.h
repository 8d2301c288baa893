#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "av/config/AudioPlatform.h"
#include "paced/PacingClock.h"
#include "pell/Result.h"

namespace av {

// A generated signal. The device string grammar (after "tone", see docs/capture.md):
//   tone[:HEAD][?KEY=VALUE&...]
//   HEAD  sine | sweep | noise | silence | a number (a sine at that many Hz); empty for sine
//   keys  freq=Hz (sine), from=Hz to=Hz period=s (sweep, exponential, repeating),
//         seed=N (noise), level=dBFS (peak, <= 0), rate=Hz, channels=N, speed=factor (0 unpaced)
// Every channel carries the same signal, except noise, which is independent per channel.
struct ToneSignal {
    enum class Kind { Sine, Sweep, Noise, Silence };

    Kind kind = Kind::Sine;
    double frequency = 1000.0;
    double sweepFrom = 20.0;
    double sweepTo = 0.0;  // 0 for the lower of 20 kHz and 45 % of the rate
    double sweepSeconds = 5.0;
    std::uint32_t seed = 1;
    double levelDbfs = -20.0;
    double sampleRate = 48000.0;
    std::uint32_t channels = 1;
    double speed = 1.0;

    // "tone: 1000 Hz sine, -20 dBFS, 48000 Hz, 1 ch".
    std::string describe() const;
};

// Parses what follows "tone" in a device string: "" or ":1000" or ":sine?freq=440&level=-6".
// Malformed text, an unknown key, a key of another kind or a value out of range is an error.
pell::Result<ToneSignal, kest::NSErrorRef> parseToneSignal(std::string_view text);

// The tone device; a null clock is the steady clock.
CaptureDeviceOrError openToneDevice(const ToneSignal& tone, std::shared_ptr<PacingClock> clock = nullptr);

}  // namespace av
