/*
 * Generates test signals without hardware: parseToneSignal turns the text after "tone" into a
 * checked ToneSignal, and openToneDevice puts a ToneSource for it into a PacedDevice. The source
 * keeps its place in phase, sweep and noise fields that carry over from one render call to the
 * next, so a tone runs on smoothly across blocks, and restart puts them back to the beginning. The
 * generator's arithmetic relies on the ranges that parsing enforces.
 */
#include "tone/ToneDevice.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "BackendSupport.h"
#include "paced/PacedDevice.h"

namespace av {

namespace {


kest::NSErrorRef toneError(std::string text) {
    return makeAudioError(AudioErrorCode::BadDeviceString, "tone source: " + std::move(text));
}

const char* kindName(ToneSignal::Kind kind) {
    switch (kind) {
        case ToneSignal::Kind::Sine: return "sine";
        case ToneSignal::Kind::Sweep: return "sweep";
        case ToneSignal::Kind::Noise: return "noise";
        case ToneSignal::Kind::Silence: return "silence";
    }
    return "?";
}

// Whole numbers up to 2^53 in full ("4294967295", not "4.29497e+09").
std::string number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.15g", v);
    return text;
}

class ToneSource final : public PacedSource {
public:
    // Works out the constants once, so render need not. A level of -20 dBFS gives an amplitude of
    // 0.1. Without a sweep end it takes 45 % of the rate, at most 20000 Hz: 7200 Hz at a rate of
    // 16000, 20000 Hz at 48000. Having at least one sweep sample keeps the division for sweepStep_
    // away from zero.
    explicit ToneSource(const ToneSignal& tone)
        : signal_(tone),
          amplitude_(std::pow(10.0, tone.levelDbfs / 20.0)),
          sweepTo_(tone.sweepTo > 0 ? tone.sweepTo : std::min(20000.0, tone.sampleRate * 0.45)),
          sweepSamples_(std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::llround(tone.sweepSeconds * tone.sampleRate)))),
          // The per-sample factor of an exponential sweep from sweepFrom to sweepTo.
          sweepStep_(std::pow(sweepTo_ / tone.sweepFrom, 1.0 / static_cast<double>(sweepSamples_))) {
        restart();
    }

    // Fills the first channel and copies it to the others, except for noise, where each channel
    // gets values of its own. It returns the full frame count, so the source does not run short.
    std::uint32_t render(float* const* channels, std::uint32_t frames) noexcept override {
        float* first = channels[0];
        switch (signal_.kind) {
            case ToneSignal::Kind::Sine: {
                const double step = signal_.frequency / signal_.sampleRate;
                for (std::uint32_t i = 0; i < frames; ++i) {
                    first[i] = static_cast<float>(amplitude_ * std::sin(2.0 * std::numbers::pi * phase_));
                    phase_ += step;
                    // One subtraction is enough, because the frequency is below half the rate and
                    // the step therefore below 0.5. Holding the phase between 0 and 1 cycle keeps
                    // its precision over a long run.
                    if (phase_ >= 1.0) phase_ -= 1.0;
                }
                break;
            }
            case ToneSignal::Kind::Sweep:
                for (std::uint32_t i = 0; i < frames; ++i) {
                    first[i] = static_cast<float>(amplitude_ * std::sin(2.0 * std::numbers::pi * phase_));
                    phase_ += sweepFrequency_ / signal_.sampleRate;
                    if (phase_ >= 1.0) phase_ -= 1.0;
                    // A fixed factor gives each octave the same time. From 20 to 20000 Hz over
                    // 480000 samples it is about 1.0000144.
                    sweepFrequency_ *= sweepStep_;
                    // Setting the frequency back exactly drops the rounding built up over the
                    // pass. The phase carries on, so the wave itself does not jump.
                    if (++sweepPosition_ == sweepSamples_) {
                        sweepPosition_ = 0;
                        sweepFrequency_ = signal_.sweepFrom;
                    }
                }
                break;
            case ToneSignal::Kind::Noise:
                // Channels are filled one after another from a single number stream: with two
                // channels and 480 frames, the second starts at the 481st value. The split
                // therefore depends on the block size.
                for (std::uint32_t c = 0; c < signal_.channels; ++c) {
                    for (std::uint32_t i = 0; i < frames; ++i) channels[c][i] = static_cast<float>(amplitude_ * nextUniform());
                }
                return frames;
            case ToneSignal::Kind::Silence:
                std::fill(first, first + frames, 0.0f);
                break;
        }
        for (std::uint32_t c = 1; c < signal_.channels; ++c) std::copy(first, first + frames, channels[c]);
        return frames;
    }

    std::string endReason() const override { return "generated sources do not end"; }

    void restart() noexcept override {
        phase_ = 0;
        sweepFrequency_ = signal_.sweepFrom;
        sweepPosition_ = 0;
        // A state of zero must not get in: xorshift would then yield zero for ever.
        noiseState_ = signal_.seed ? signal_.seed : 1;
    }

private:
    // Uniform in [-1, 1), from a 32-bit xorshift: cheap, allocation-free and repeatable.
    double nextUniform() {
        // From a state of 1 the three steps give 8193, 8193 and 270369, which scales to about
        // -0.99987.
        noiseState_ ^= noiseState_ << 13;
        noiseState_ ^= noiseState_ >> 17;
        noiseState_ ^= noiseState_ << 5;
        return static_cast<double>(noiseState_) / 2147483648.0 - 1.0;
    }

    const ToneSignal signal_;
    const double amplitude_;
    // Must stay declared before sweepStep_, as must sweepSamples_: members are initialised in
    // order of declaration, and that one reads both.
    const double sweepTo_;
    const std::uint64_t sweepSamples_;
    const double sweepStep_;
    double phase_ = 0;
    double sweepFrequency_ = 0;
    std::uint64_t sweepPosition_ = 0;
    std::uint32_t noiseState_ = 1;
};

}  // namespace

// Works out the sweep's default end just as ToneSource and parseToneSignal do; the three must
// agree, or the text names a sweep that is not played.
std::string ToneSignal::describe() const {
    std::string head;
    switch (kind) {
        case Kind::Sine: head = number(frequency) + " Hz sine"; break;
        case Kind::Sweep:
            head = "sweep " + number(sweepFrom) + " to " +
                   number(sweepTo > 0 ? sweepTo : std::min(20000.0, sampleRate * 0.45)) + " Hz in " + number(sweepSeconds) + " s";
            break;
        case Kind::Noise: head = "white noise"; break;
        case Kind::Silence: head = "silence"; break;
    }
    std::string text = "tone: " + head;
    if (kind != Kind::Silence) text += ", " + number(levelDbfs) + " dBFS";
    text += ", " + number(sampleRate) + " Hz, " + std::to_string(channels) + " ch";
    if (speed != 1.0) text += speed == 0 ? ", unpaced" : ", speed " + number(speed);
    return text;
}

// Splits the text at the first "?": ":1000?level=-6" gives the head 1000 and the options level=-6,
// and an empty text gives a sine with the default settings. The first problem found is returned as
// the error.
pell::Result<ToneSignal, kest::NSErrorRef> parseToneSignal(std::string_view text) {
    ToneSignal tone;
    if (!text.empty()) {
        if (text.front() != ':' && text.front() != '?') return toneError("expected \":\" or \"?\" after \"tone\"");
        if (text.front() == ':') text.remove_prefix(1);
    }
    const auto query = text.find('?');
    const std::string_view head = text.substr(0, query);
    const std::string_view options = query == std::string_view::npos ? std::string_view{} : text.substr(query + 1);

    if (head.empty() || head == "sine") tone.kind = ToneSignal::Kind::Sine;
    else if (head == "sweep") tone.kind = ToneSignal::Kind::Sweep;
    else if (head == "noise") tone.kind = ToneSignal::Kind::Noise;
    else if (head == "silence") tone.kind = ToneSignal::Kind::Silence;
    else if (!backend::parseNumber(head, tone.frequency)) {
        return toneError("\"" + std::string(head) + "\" is neither sine, sweep, noise, silence nor a frequency");
    }

    const auto list = backend::parseOptionList(options);
    if (!list.ok()) return toneError(list.error());
    for (const auto& [key, value] : list.value()) {
        const bool kindKey = key == "freq" || key == "from" || key == "to" || key == "period" || key == "seed";
        const bool generalKey = key == "level" || key == "rate" || key == "channels" || key == "speed";
        if (!kindKey && !generalKey) return toneError("unknown option \"" + key + "\"");
        // The kind is settled before the options are read, so an option without effect, such as
        // seed on a sine, is refused instead of ignored.
        const bool fits = generalKey || (key == "freq" && tone.kind == ToneSignal::Kind::Sine) ||
                          ((key == "from" || key == "to" || key == "period") && tone.kind == ToneSignal::Kind::Sweep) ||
                          (key == "seed" && tone.kind == ToneSignal::Kind::Noise);
        if (!fits) return toneError("option \"" + key + "\" does not apply to " + kindName(tone.kind));
        double v = 0;
        if (!backend::parseNumber(value, v)) return toneError("option \"" + key + "\" needs a number, not \"" + value + "\"");
        if (key == "freq") tone.frequency = v;
        else if (key == "from") tone.sweepFrom = v;
        else if (key == "to") tone.sweepTo = v;
        else if (key == "period") tone.sweepSeconds = v;
        else if (key == "level") tone.levelDbfs = v;
        else if (key == "rate") tone.sampleRate = v;
        else if (key == "speed") tone.speed = v;
        else {
            const double limit = key == "channels" ? 64.0 : 4294967295.0;
            if (v != std::floor(v) || v < 1 || v > limit) return toneError("option \"" + key + "\" must be a whole number from 1 to " + number(limit));
            (key == "channels" ? tone.channels : tone.seed) = static_cast<std::uint32_t>(v);
        }
    }

    // Ranges are checked once all options are in, since the rate may come after a frequency that
    // depends on it: 30000 Hz is refused at a rate of 48000 but fits at 96000.
    const double nyquist = tone.sampleRate / 2;
    if (tone.sampleRate < 1000 || tone.sampleRate > 768000) return toneError("rate must be from 1000 to 768000 Hz");
    if (tone.levelDbfs > 0 || tone.levelDbfs < -200) return toneError("level must be from -200 to 0 dBFS");
    if (tone.speed < 0 || tone.speed > 1000) return toneError("speed must be from 0 (unpaced) to 1000");
    if (tone.kind == ToneSignal::Kind::Sine && (tone.frequency <= 0 || tone.frequency >= nyquist)) {
        return toneError("frequency must be above 0 and below half the rate (" + number(nyquist) + " Hz)");
    }
    if (tone.kind == ToneSignal::Kind::Sweep) {
        const double to = tone.sweepTo > 0 ? tone.sweepTo : std::min(20000.0, tone.sampleRate * 0.45);
        if (tone.sweepFrom <= 0 || to <= tone.sweepFrom || to >= nyquist) {
            return toneError("a sweep needs 0 < from < to < half the rate (" + number(nyquist) + " Hz)");
        }
        if (tone.sweepSeconds < 0.01 || tone.sweepSeconds > 3600) return toneError("period must be from 0.01 to 3600 s");
    }
    return tone;
}

// Checks nothing itself, so tone must already be within the ranges of parseToneSignal. The source
// belongs to the device, while the clock may be shared.
CaptureDeviceOrError openToneDevice(const ToneSignal& tone, std::shared_ptr<PacingClock> clock) {
    const CaptureFormat format{tone.sampleRate, tone.channels};
    return std::make_unique<PacedDevice>(tone.describe(), format, std::make_unique<ToneSource>(tone),
                                         PacingOptions{tone.speed, 0, std::move(clock)});
}

}  // namespace av
