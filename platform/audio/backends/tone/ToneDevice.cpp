#include "tone/ToneDevice.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "BackendSupport.h"
#include "paced/PacedDevice.h"

namespace av {

namespace {

using backend::captureError;

kest::NSErrorRef toneError(std::string text) {
    return captureError(CaptureErrorCode::BadDeviceString, "tone source: " + std::move(text));
}

const char* kindName(ToneSpec::Kind kind) {
    switch (kind) {
        case ToneSpec::Kind::Sine: return "sine";
        case ToneSpec::Kind::Sweep: return "sweep";
        case ToneSpec::Kind::Noise: return "noise";
        case ToneSpec::Kind::Silence: return "silence";
    }
    return "?";
}

std::string number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

class ToneSource final : public PacedSource {
public:
    explicit ToneSource(const ToneSpec& spec)
        : spec_(spec),
          amplitude_(std::pow(10.0, spec.levelDbfs / 20.0)),
          sweepTo_(spec.sweepTo > 0 ? spec.sweepTo : std::min(20000.0, spec.sampleRate * 0.45)),
          sweepSamples_(std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::llround(spec.sweepSeconds * spec.sampleRate)))),
          // The per-sample factor of an exponential sweep from sweepFrom to sweepTo.
          sweepStep_(std::pow(sweepTo_ / spec.sweepFrom, 1.0 / static_cast<double>(sweepSamples_))) {
        restart();
    }

    std::uint32_t render(float* const* channels, std::uint32_t frames) noexcept override {
        float* first = channels[0];
        switch (spec_.kind) {
            case ToneSpec::Kind::Sine: {
                const double step = spec_.frequency / spec_.sampleRate;
                for (std::uint32_t i = 0; i < frames; ++i) {
                    first[i] = static_cast<float>(amplitude_ * std::sin(2.0 * std::numbers::pi * phase_));
                    phase_ += step;
                    if (phase_ >= 1.0) phase_ -= 1.0;
                }
                break;
            }
            case ToneSpec::Kind::Sweep:
                for (std::uint32_t i = 0; i < frames; ++i) {
                    first[i] = static_cast<float>(amplitude_ * std::sin(2.0 * std::numbers::pi * phase_));
                    phase_ += sweepFrequency_ / spec_.sampleRate;
                    if (phase_ >= 1.0) phase_ -= 1.0;
                    sweepFrequency_ *= sweepStep_;
                    if (++sweepPosition_ == sweepSamples_) {
                        sweepPosition_ = 0;
                        sweepFrequency_ = spec_.sweepFrom;
                    }
                }
                break;
            case ToneSpec::Kind::Noise:
                for (std::uint32_t c = 0; c < spec_.channels; ++c) {
                    for (std::uint32_t i = 0; i < frames; ++i) channels[c][i] = static_cast<float>(amplitude_ * nextUniform());
                }
                return frames;
            case ToneSpec::Kind::Silence:
                std::fill(first, first + frames, 0.0f);
                break;
        }
        for (std::uint32_t c = 1; c < spec_.channels; ++c) std::copy(first, first + frames, channels[c]);
        return frames;
    }

    std::string endReason() const override { return "generated sources do not end"; }

    void restart() noexcept override {
        phase_ = 0;
        sweepFrequency_ = spec_.sweepFrom;
        sweepPosition_ = 0;
        noiseState_ = spec_.seed ? spec_.seed : 1;
    }

private:
    // Uniform in [-1, 1), from a 32-bit xorshift: cheap, allocation-free and repeatable.
    double nextUniform() {
        noiseState_ ^= noiseState_ << 13;
        noiseState_ ^= noiseState_ >> 17;
        noiseState_ ^= noiseState_ << 5;
        return static_cast<double>(noiseState_) / 2147483648.0 - 1.0;
    }

    const ToneSpec spec_;
    const double amplitude_;
    const double sweepTo_;
    const std::uint64_t sweepSamples_;
    const double sweepStep_;
    double phase_ = 0;
    double sweepFrequency_ = 0;
    std::uint64_t sweepPosition_ = 0;
    std::uint32_t noiseState_ = 1;
};

}  // namespace

std::string ToneSpec::describe() const {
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

std::variant<ToneSpec, kest::NSErrorRef> parseToneSpec(std::string_view text) {
    ToneSpec spec;
    if (!text.empty()) {
        if (text.front() != ':' && text.front() != '?') return toneError("expected \":\" or \"?\" after \"tone\"");
        if (text.front() == ':') text.remove_prefix(1);
    }
    const auto query = text.find('?');
    const std::string_view head = text.substr(0, query);
    const std::string_view options = query == std::string_view::npos ? std::string_view{} : text.substr(query + 1);

    if (head.empty() || head == "sine") spec.kind = ToneSpec::Kind::Sine;
    else if (head == "sweep") spec.kind = ToneSpec::Kind::Sweep;
    else if (head == "noise") spec.kind = ToneSpec::Kind::Noise;
    else if (head == "silence") spec.kind = ToneSpec::Kind::Silence;
    else if (!backend::parseNumber(head, spec.frequency)) {
        return toneError("\"" + std::string(head) + "\" is neither sine, sweep, noise, silence nor a frequency");
    }

    backend::OptionList list;
    std::string why;
    if (!backend::parseOptionList(options, list, &why)) return toneError(why);
    for (const auto& [key, value] : list) {
        const bool kindKey = key == "freq" || key == "from" || key == "to" || key == "period" || key == "seed";
        const bool generalKey = key == "level" || key == "rate" || key == "channels" || key == "speed";
        if (!kindKey && !generalKey) return toneError("unknown option \"" + key + "\"");
        const bool fits = generalKey || (key == "freq" && spec.kind == ToneSpec::Kind::Sine) ||
                          ((key == "from" || key == "to" || key == "period") && spec.kind == ToneSpec::Kind::Sweep) ||
                          (key == "seed" && spec.kind == ToneSpec::Kind::Noise);
        if (!fits) return toneError("option \"" + key + "\" does not apply to " + kindName(spec.kind));
        double v = 0;
        if (!backend::parseNumber(value, v)) return toneError("option \"" + key + "\" needs a number, not \"" + value + "\"");
        if (key == "freq") spec.frequency = v;
        else if (key == "from") spec.sweepFrom = v;
        else if (key == "to") spec.sweepTo = v;
        else if (key == "period") spec.sweepSeconds = v;
        else if (key == "level") spec.levelDbfs = v;
        else if (key == "rate") spec.sampleRate = v;
        else if (key == "speed") spec.speed = v;
        else {
            const double limit = key == "channels" ? 64.0 : 4294967295.0;
            if (v != std::floor(v) || v < 1 || v > limit) return toneError("option \"" + key + "\" must be a whole number from 1 to " + number(limit));
            (key == "channels" ? spec.channels : spec.seed) = static_cast<std::uint32_t>(v);
        }
    }

    const double nyquist = spec.sampleRate / 2;
    if (spec.sampleRate < 1000 || spec.sampleRate > 768000) return toneError("rate must be from 1000 to 768000 Hz");
    if (spec.levelDbfs > 0 || spec.levelDbfs < -200) return toneError("level must be from -200 to 0 dBFS");
    if (spec.speed < 0 || spec.speed > 1000) return toneError("speed must be from 0 (unpaced) to 1000");
    if (spec.kind == ToneSpec::Kind::Sine && (spec.frequency <= 0 || spec.frequency >= nyquist)) {
        return toneError("frequency must be above 0 and below half the rate (" + number(nyquist) + " Hz)");
    }
    if (spec.kind == ToneSpec::Kind::Sweep) {
        const double to = spec.sweepTo > 0 ? spec.sweepTo : std::min(20000.0, spec.sampleRate * 0.45);
        if (spec.sweepFrom <= 0 || to <= spec.sweepFrom || to >= nyquist) {
            return toneError("a sweep needs 0 < from < to < half the rate (" + number(nyquist) + " Hz)");
        }
        if (spec.sweepSeconds < 0.01 || spec.sweepSeconds > 3600) return toneError("period must be from 0.01 to 3600 s");
    }
    return spec;
}

CaptureDeviceOrError openToneDevice(const ToneSpec& spec, std::shared_ptr<PacingClock> clock) {
    const CaptureFormat format{spec.sampleRate, spec.channels};
    return std::make_unique<PacedDevice>(spec.describe(), format, std::make_unique<ToneSource>(spec),
                                         PacingOptions{spec.speed, 0, std::move(clock)});
}

}  // namespace av
