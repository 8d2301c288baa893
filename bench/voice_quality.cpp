// What the voice stage does to read speech, and what it costs: segmental SNR with each setting
// under white noise, babble and hum; voice-activity precision, recall and event timing; echo
// return loss enhancement with the near end kept; CPU per audio second beside the converter's.
// Prints markdown tables. With --out DIR it also writes every processed clip and a manifest for
// bench/voice_quality.py, which runs the recogniser over them.
//
//   voice_quality --clips DIR [--out DIR] [--short]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "av/AVAudioConverter.h"
#include "av/ConversionTimeline.h"
#include "pell/voice/VoiceStage.h"

namespace {

using Samples = std::vector<std::int16_t>;
using pell::voice::NoiseSuppression;
using pell::voice::SpeechEvent;
using pell::voice::VoiceOptions;
using pell::voice::VoiceStage;
namespace fs = std::filesystem;

constexpr int kRate = 16000;
constexpr std::size_t kFrame = 640;  // the module's 40 ms frames at 16 kHz
// Fractions of a sample are dropped: ms(12.5) is 200 samples and ms(10) is 160.
constexpr std::size_t ms(double m) { return static_cast<std::size_t>(m * kRate / 1000); }

// ---- WAV files: 16-bit mono PCM.

std::optional<Samples> readWav(const fs::path& path) {
    // Walks the chunks in file order and gives nothing for a file that is not RIFF/WAVE or not 16
    // kHz mono 16-bit PCM, so the caller can skip it. The format chunk has to come before the data
    // chunk, because the data is accepted only once the flag below is set.
    std::ifstream in(path, std::ios::binary);
    char riff[12];
    if (!in.read(riff, 12) || std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0) return std::nullopt;
    bool pcm16mono = false;
    for (char header[8]; in.read(header, 8);) {
        std::uint32_t size;
        std::memcpy(&size, header + 4, 4);
        if (std::memcmp(header, "fmt ", 4) == 0) {
            std::vector<char> fmt(size);
            in.read(fmt.data(), size);
            std::uint16_t tag, channels, bits;
            std::uint32_t rate;
            // The offsets are those of the standard format chunk: tag at 0, channels at 2, sample
            // rate at 4, bits per sample at 14. The byte rate and block size between them are not
            // needed for the check.
            std::memcpy(&tag, fmt.data(), 2);
            std::memcpy(&channels, fmt.data() + 2, 2);
            std::memcpy(&rate, fmt.data() + 4, 4);
            std::memcpy(&bits, fmt.data() + 14, 2);
            pcm16mono = tag == 1 && channels == 1 && bits == 16 && rate == kRate;
        } else if (std::memcmp(header, "data", 4) == 0) {
            if (!pcm16mono) return std::nullopt;
            Samples samples(size / 2);
            in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
            return samples;
        } else {
            // RIFF pads each chunk to an even length without counting the pad in its size, so a
            // 5-byte chunk is skipped as 6. Without the extra byte, the next header would be read
            // one byte late.
            in.seekg(size + (size & 1), std::ios::cur);
        }
    }
    return std::nullopt;
}

void writeWav(const fs::path& path, const Samples& samples) {
    std::ofstream out(path, std::ios::binary);
    // The header is a fixed 44 bytes, and its fields are written as they lie in memory, which
    // matches WAV on a little-endian machine.
    const auto bytes = static_cast<std::uint32_t>(samples.size() * 2);
    auto u32 = [&out](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&out](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    // The RIFF size leaves out its own 8-byte header: 4 bytes for WAVE, 24 for the format chunk
    // and 8 for the data header make 36, plus the samples.
    u32(36 + bytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(kRate);
    u32(kRate * 2);
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(bytes);
    out.write(reinterpret_cast<const char*>(samples.data()), bytes);
}

// ---- Signals.

std::int16_t clamp16(double v) { return static_cast<std::int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0))); }

// Mean square over the samples from "from" up to but not including "to", with "to" cut to the
// length of the clip. An empty range gives 0, so callers that divide by the result put a floor
// under it.
double power(const Samples& s, std::size_t from = 0, std::size_t to = SIZE_MAX) {
    to = std::min(to, s.size());
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += double(s[i]) * s[i];
    return to > from ? sum / double(to - from) : 0.0;
}

// A linear congruential generator whose 32-bit state wraps on purpose. The same seed gives the
// same noise, so settings are compared on identical input.
Samples whiteNoise(std::size_t n, std::uint32_t seed) {
    Samples out(n);
    std::uint32_t state = seed * 2654435761u + 7;
    for (auto& v : out) {
        state = state * 1664525u + 1013904223u;
        // Dividing by 2 to the 32nd puts the state in [0, 1), then the samples are spread evenly
        // over -8000 to 8000.
        v = clamp16(8000.0 * (double(state) / 4294967296.0 * 2 - 1));
    }
    return out;
}

// Mains hum: 50 Hz and its harmonics to 400 Hz, falling 4 dB each, slowly wandering in level.
Samples hum(std::size_t n) {
    Samples out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = double(i) / kRate;
        double v = 0;
        // Harmonic 1 has amplitude 1 and harmonic 2 about 0.63, which is 4 dB less. Adding h as a
        // phase in radians keeps the harmonics from all starting together at zero.
        for (int h = 1; h <= 8; ++h) v += std::pow(10.0, -0.2 * (h - 1)) * std::sin(2 * std::numbers::pi * 50 * h * t + h);
        // The level moves between 0.8 and 1.2 about every 3.3 s. The eight amplitudes add up to
        // about 2.64, so the peak stays below 6000 * 2.64 * 1.2, about 19000, and does not clip.
        out[i] = clamp16(6000.0 * v * (1.0 + 0.2 * std::sin(2 * std::numbers::pi * 0.3 * t)));
    }
    return out;
}

// Babble: the other clips talking at once, each from its own offset, cycled to length.
Samples babble(const std::vector<Samples>& clips, std::size_t except, std::size_t n) {
    // Summed in double so that many voices cannot overflow on the way; clipping happens once, at
    // the end.
    std::vector<double> sum(n, 0.0);
    for (std::size_t c = 0; c < clips.size(); ++c) {
        // Passing SIZE_MAX as "except" matches no index, so every clip with samples talks. An
        // empty clip has to be skipped because its length is the divisor in the wrap below.
        if (c == except || clips[c].empty()) continue;
        const std::size_t offset = c * 7919;
        for (std::size_t i = 0; i < n; ++i) sum[i] += clips[c][(i + offset) % clips[c].size()];
    }
    Samples out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = clamp16(sum[i]);
    return out;
}

// Clean speech plus noise scaled to the SNR (whole-clip powers).
Samples mixAtSnr(const Samples& clean, const Samples& noise, double snrDb) {
    // Solves clean / (gain² * noise) = 10^(snr/10) for the gain. With equal powers and 10 dB asked
    // for, the gain is sqrt(0.1), about 0.316. The floor keeps silent noise from dividing by zero.
    const double gain = std::sqrt(power(clean) / std::max(power(noise), 1e-9) / std::pow(10.0, snrDb / 10));
    Samples out(clean.size());
    // Noise shorter than the speech is repeated; it must not be empty when there is speech to mix.
    for (std::size_t i = 0; i < clean.size(); ++i) out[i] = clamp16(clean[i] + gain * noise[i % noise.size()]);
    return out;
}

// ---- The stage.

// The library draws on the C library's rand() (the echo canceller's comfort noise and more), so
// each run seeds it: a figure must not depend on what ran before it in the process.
Samples process(const VoiceOptions& options, Samples audio, std::vector<SpeechEvent>* events = nullptr,
                const Samples* playback = nullptr) {
    // The audio is taken by value and changed in place, so the caller's clip stays as it was and
    // the result has the same length. A new stage is made for each run, so nothing it adapted to
    // carries over.
    std::srand(1);
    auto made = VoiceStage::create(kRate, options);
    if (!made) {
        std::fprintf(stderr, "voice stage: %s\n", made.error().text.c_str());
        std::exit(1);
    }
    for (std::size_t at = 0; at < audio.size(); at += kFrame) {
        // The last frame may be shorter than 40 ms, as no padding is added.
        const std::size_t n = std::min(kFrame, audio.size() - at);
        // The playback for a stretch of time goes in before the microphone frame for the same
        // stretch. The count n comes from the audio, so playback must be at least as long as the
        // audio; both callers that pass it give equal lengths.
        if (playback) made.value()->feedPlayback(std::span(*playback).subspan(std::min(at, playback->size()), n), kRate, 1);
        for (const SpeechEvent& e : made.value()->process(std::span(audio).subspan(at, n)))
            if (events) events->push_back(e);
    }
    return audio;
}

// The lag, in samples, at which the output best matches the input (the library's own delay).
std::size_t lagOf(const Samples& in, const Samples& out) {
    std::size_t best = 0;
    double bestCorrelation = -1e300;
    // Tries lags of 0 to 319 samples by plain cross-correlation. The sum is not normalised, since
    // only the position of the peak matters. On a tie the smaller lag stays, so silence gives 0.
    for (std::size_t lag = 0; lag < ms(20); ++lag) {
        double c = 0;
        for (std::size_t i = 0; i + lag < out.size() && i < in.size(); ++i) c += double(in[i]) * out[i + lag];
        if (c > bestCorrelation) bestCorrelation = c, best = lag;
    }
    return best;
}

// Segmental SNR over 20 ms frames where the clean speech is within 40 dB of its loudest frame,
// each frame's output scaled by its least-squares gain first (so gain control is neither
// rewarded nor punished for the level it chose), each frame clamped to [-10, 35] dB.
double segmentalSnr(const Samples& clean, const Samples& out, std::size_t lag, std::size_t from = 0, std::size_t to = SIZE_MAX) {
    const std::size_t frame = ms(20);
    // Keeps out[i + lag] inside the output; the test on the size stops the unsigned subtraction
    // from wrapping. With 16000 samples and a lag of 100, the limit is 15900, which holds 49 whole
    // frames.
    to = std::min({to, clean.size(), out.size() > lag ? out.size() - lag : 0});
    double loudest = 0;
    for (std::size_t f = from; f + frame <= to; f += frame) loudest = std::max(loudest, power(clean, f, f + frame));
    double sum = 0;
    int frames = 0;
    for (std::size_t f = from; f + frame <= to; f += frame) {
        // A power ratio of 1e-4 is the 40 dB limit. Pauses are left out because their near-zero
        // speech power would only pull the mean down.
        if (power(clean, f, f + frame) < loudest * 1e-4) continue;
        double sy = 0, yy = 0, ss = 0;
        for (std::size_t i = f; i < f + frame; ++i) {
            const double s = clean[i], y = out[i + lag];
            sy += s * y, yy += y * y, ss += s * s;
        }
        // This gain makes the squared error of s - a * y smallest. An output of exactly twice the
        // speech gives a = 0.5 and no error, so it scores the upper limit of 35 dB. A silent
        // output gives a = 0, so the error equals the speech and the frame scores 0 dB.
        const double a = yy > 0 ? sy / yy : 0.0;
        double err = 0;
        for (std::size_t i = f; i < f + frame; ++i) {
            const double e = clean[i] - a * out[i + lag];
            err += e * e;
        }
        sum += std::clamp(10 * std::log10(ss / std::max(err, 1e-9)), -10.0, 35.0);
        ++frames;
    }
    // With no whole frame in range the score is 0, not a division by zero.
    return frames ? sum / frames : 0.0;
}

// ---- Settings compared.

struct Setting {
    // Used as a table heading, and in the speech table also as part of the condition in the
    // manifest.
    const char* name;
    VoiceOptions options;
};

std::vector<Setting> settings() {
    // Starts from default options and applies one change, so each setting differs from "off" only
    // in what its lambda sets.
    auto with = [](auto change) {
        VoiceOptions o;
        change(o);
        return o;
    };
    return {
        {"off", {}},
        {"high-pass", with([](VoiceOptions& o) { o.highPass = true; })},
        {"ns moderate", with([](VoiceOptions& o) { o.noiseSuppression = NoiseSuppression::Moderate; })},
        {"ns high", with([](VoiceOptions& o) { o.noiseSuppression = NoiseSuppression::High; })},
        {"auto gain", with([](VoiceOptions& o) { o.autoGain = true; })},
        {"hp+ns moderate+gain", with([](VoiceOptions& o) {
             o.highPass = true;
             o.noiseSuppression = NoiseSuppression::Moderate;
             o.autoGain = true;
         })},
    };
}

struct Noise {
    // Also picks the generator in noiseFor, and "clean" makes the caller skip mixing altogether.
    const char* name;
    std::vector<double> snrs;
};

Samples noiseFor(const std::string& name, const std::vector<Samples>& clips, std::size_t clip, std::size_t n) {
    // The seed depends on the clip alone, so each clip has its own noise but meets the same noise
    // under every setting in a row. A name other than white or babble gives hum.
    if (name == "white") return whiteNoise(n, static_cast<std::uint32_t>(clip + 1));
    if (name == "babble") return babble(clips, clip, n);
    return hum(n);
}

void noiseAndGain(const std::vector<Samples>& clips, const std::vector<std::string>& ids, bool quick,
                  const std::optional<fs::path>& out) {
    // The 99 for clean is never mixed in: it only gives that condition one row, whose SNR is
    // printed as a dash.
    const std::vector<Noise> noises = quick ? std::vector<Noise>{{"white", {5}}, {"hum", {5}}}
                                            : std::vector<Noise>{{"clean", {99}}, {"white", {0, 5, 10}}, {"babble", {0, 5, 10}}, {"hum", {0, 5, 10}}};
    const auto all = settings();
    VoiceOptions highPassOnly;
    highPassOnly.highPass = true;
    std::ofstream manifest;
    if (out) manifest.open(*out / "manifest.tsv");
    std::printf("\n### Segmental SNR (dB), read speech%s\n\n| noise | SNR |", quick ? " (short form: two conditions)" : "");
    for (const Setting& s : all) std::printf(" %s |", s.name);
    std::printf("\n|---|---|");
    for (std::size_t i = 0; i < all.size(); ++i) std::printf("---|");
    std::printf("\n");
    for (const Noise& noise : noises) {
        for (double snr : noise.snrs) {
            const bool clean = std::string(noise.name) == "clean";
            std::printf("| %s | %s |", noise.name, clean ? "-" : std::to_string(int(snr)).c_str());
            for (const Setting& s : all) {
                double sum = 0;
                for (std::size_t c = 0; c < clips.size(); ++c) {
                    const Samples noisy = clean ? clips[c] : mixAtSnr(clips[c], noiseFor(noise.name, clips, c, clips[c].size()), snr);
                    const Samples processed = process(s.options, noisy);
                    // The clips carry strong rumble below 80 Hz; with the high-pass on, the target
                    // is the clean speech through the same filter, not the rumble it rightly removes.
                    const Samples target = s.options.highPass ? process(highPassOnly, clips[c]) : clips[c];
                    // The lag is found afresh for each clip against the same target it is scored
                    // on, so a setting is not marked down for delaying the speech.
                    sum += segmentalSnr(target, processed, lagOf(target, processed));
                    if (out) {
                        // For example "white@5|ns high", or "clean|off" where no noise was added.
                        std::string condition = std::string(noise.name) + (clean ? "" : "@" + std::to_string(int(snr))) + "|" + s.name;
                        // The manifest's write position serves as the file name. It grows with
                        // each row, so names do not repeat: the first clip is 0.wav, and after a
                        // 40-byte row the next is 40.wav.
                        fs::path file = *out / (std::to_string(manifest.tellp()) + ".wav");
                        writeWav(file, processed);
                        manifest << condition << '\t' << ids[c] << '\t' << file.string() << '\n';
                    }
                }
                std::printf(" %.1f |", sum / clips.size());
                // Each figure takes a full pass over the clips, so the row is flushed cell by cell
                // to show progress.
                std::fflush(stdout);
            }
            std::printf("\n");
        }
    }
}

// ---- Voice activity.

struct Segment {
    // Sample positions in the joined scene; start is inside the segment and end is just past it.
    std::size_t start, end;
};

void activity(const std::vector<Samples>& clips, bool quick) {
    // The clips one after another with known silences between them; each clip's segment runs
    // from its first to its last 10 ms frame within 30 dB of its loudest.
    Samples scene(ms(1000), 0);
    std::vector<Segment> truth;
    // Milliseconds of silence after each clip, reused from the start after five clips. The uneven
    // lengths vary the time the detector has to settle.
    const double gaps[] = {1500, 1000, 2000, 1200, 1800};
    for (std::size_t c = 0; c < clips.size(); ++c) {
        const Samples& clip = clips[c];
        const std::size_t f = ms(10);
        double loudest = 0;
        for (std::size_t i = 0; i + f <= clip.size(); i += f) loudest = std::max(loudest, power(clip, i, i + f));
        std::size_t first = SIZE_MAX, last = 0;
        for (std::size_t i = 0; i + f <= clip.size(); i += f)
            if (power(clip, i, i + f) > loudest * 1e-3) first = std::min(first, i), last = i + f;
        // Must come before the clip is appended, while the scene's size is still the position
        // where the clip will begin.
        truth.push_back({scene.size() + first, scene.size() + last});
        scene.insert(scene.end(), clip.begin(), clip.end());
        scene.insert(scene.end(), ms(gaps[c % 5]), 0);
    }
    std::printf("\n### Voice activity (hang-over 400 ms, minimum speech 50 ms; %zu segments)\n\n", truth.size());
    std::printf("| input | precision | recall | start error median / worst (ms) | end error median / worst (ms) | missed | extra starts |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    struct Condition {
        const char* name;
        // Without a value the scene is used as it is.
        std::optional<double> snr;
        bool babbleNoise;
    };
    std::vector<Condition> conditions = {{"clean", std::nullopt, false}, {"white noise 10 dB", 10.0, false}};
    if (!quick) conditions.push_back({"babble 10 dB", 10.0, true});
    for (const Condition& condition : conditions) {
        Samples input = scene;
        if (condition.snr) {
            Samples noise = condition.babbleNoise ? babble(clips, SIZE_MAX, scene.size()) : whiteNoise(scene.size(), 3);
            // The SNR of the speech segments against the noise under them.
            double speech = 0;
            // Energy is pooled over the speech segments only. If the silences counted too, a scene
            // that was half silence would seem 3 dB quieter, and the noise would be mixed in 3 dB
            // too low.
            std::size_t speechSamples = 0;
            for (const Segment& s : truth) speech += power(scene, s.start, s.end) * double(s.end - s.start), speechSamples += s.end - s.start;
            const double gain = std::sqrt(speech / double(speechSamples) / power(noise) / std::pow(10.0, *condition.snr / 10));
            for (std::size_t i = 0; i < input.size(); ++i) input[i] = clamp16(scene[i] + gain * noise[i]);
        }
        VoiceOptions options;
        options.activity = true;
        std::vector<SpeechEvent> events;
        process(options, input, &events);
        std::vector<Segment> found;
        for (const SpeechEvent& e : events) {
            // A start opens a segment that provisionally runs to the end of the input, so speech
            // still going when the audio stops is counted. The next end event closes it; an end
            // before any start is ignored.
            if (e.kind == SpeechEvent::Kind::Start) found.push_back({static_cast<std::size_t>(e.position), input.size()});
            else if (!found.empty()) found.back().end = static_cast<std::size_t>(e.position);
        }
        std::size_t tp = 0, fp = 0, fn = 0;
        // Judges one sample in each 10 ms. Steps that are silent in both lists are not counted, as
        // neither precision nor recall uses them.
        for (std::size_t i = 0; i < input.size(); i += ms(10)) {
            auto inside = [i](const std::vector<Segment>& segments) {
                return std::any_of(segments.begin(), segments.end(), [i](const Segment& s) { return i >= s.start && i < s.end; });
            };
            const bool t = inside(truth), p = inside(found);
            tp += t && p, fp += !t && p, fn += t && !p;
        }
        std::vector<double> startErrors, endErrors;
        std::size_t missed = 0, extra = 0;
        for (const Segment& t : truth) {
            std::vector<const Segment*> overlapping;
            for (const Segment& f : found)
                if (f.start < t.end && f.end > t.start) overlapping.push_back(&f);
            if (overlapping.empty()) {
                ++missed;
                continue;
            }
            // Speech found in three pieces counts as two extra starts. Its start error comes from
            // the first piece and its end error from the last, so the breaks between them do not
            // show up as timing errors.
            extra += overlapping.size() - 1;
            // Positive means late: a start 160 samples after the true one is +10 ms.
            startErrors.push_back((double(overlapping.front()->start) - double(t.start)) * 1000 / kRate);
            endErrors.push_back((double(overlapping.back()->end) - double(t.end)) * 1000 / kRate);
        }
        // A detection that touches no true segment is also an extra start.
        for (const Segment& f : found)
            if (std::none_of(truth.begin(), truth.end(), [&f](const Segment& t) { return f.start < t.end && f.end > t.start; })) ++extra;
        auto medianAndWorst = [](std::vector<double> errors) {
            if (errors.empty()) return std::string("-");
            std::sort(errors.begin(), errors.end());
            // After sorting, the largest error either way is at one of the ends. Errors of -40, 10
            // and 30 print as "+10 / -40". With an even count, the median is the upper of the
            // middle two.
            const double worst = std::abs(errors.front()) > std::abs(errors.back()) ? errors.front() : errors.back();
            char text[64];
            std::snprintf(text, sizeof text, "%+.0f / %+.0f", errors[errors.size() / 2], worst);
            return std::string(text);
        };
        std::printf("| %s | %.3f | %.3f | %s | %s | %zu | %zu |\n", condition.name, tp + fp ? double(tp) / double(tp + fp) : 0.0,
                    tp + fn ? double(tp) / double(tp + fn) : 0.0, medianAndWorst(startErrors).c_str(), medianAndWorst(endErrors).c_str(),
                    missed, extra);
    }
}

// ---- Echo cancellation.

void echo(const std::vector<Samples>& clips, bool quick) {
    // Far end: two clips, 12.4 s; its echo returns through a direct path and two reflections. The
    // near end talks over the far end from 8 s (double talk), and again alone from 13 s.
    Samples far = clips[0];
    // This test uses clips 0, 1 and 2 by index, which is why main insists on at least three.
    far.insert(far.end(), clips[2].begin(), clips[2].end());
    const std::size_t doubleTalk = ms(8000), nearAlone = ms(13000);
    // The last near-end clip is the fifth if there is one; with three clips the index wraps to 1,
    // with four to 0.
    const std::size_t n = nearAlone + clips[4 % clips.size()].size();
    // Cuts or pads the far end to the length of the microphone signal, as process needs playback
    // to cover the whole input.
    far.resize(n, 0);
    Samples nearEnd(n, 0);
    // At most 5 s is copied, so the double talk ends before the near end starts again alone at 13
    // s.
    std::copy(clips[1].begin(), clips[1].begin() + std::min(clips[1].size(), nearAlone - doubleTalk), nearEnd.begin() + doubleTalk);
    std::copy(clips[4 % clips.size()].begin(), clips[4 % clips.size()].end(), nearEnd.begin() + nearAlone);
    std::printf("\n### Echo cancellation (far end 12.4 s of speech; near end over it from 8 s, alone from 13 s)\n\n");
    std::printf("ERLE over the far end alone once converged (2-8 s); SNR of the output against the near end alone, "
                "during double talk (8-11 s) and after the far end stopped (13 s on).\n\n");
    std::printf("| echo delay | delay told | ERLE (dB) | near end in double talk: mic / out SNR (dB) | near end alone: out SNR (dB) |\n");
    std::printf("|---|---|---|---|---|\n");
    const std::vector<int> delays = quick ? std::vector<int>{60} : std::vector<int>{20, 40, 60, 80, 120};
    for (int delayMs : delays) {
        const std::size_t d = ms(delayMs);
        Samples mic(n);
        const Samples room = whiteNoise(n, 11);
        for (std::size_t i = 0; i < n; ++i) {
            // The far end a given number of samples ago, or silence before it began.
            auto at = [&far](std::size_t k, std::size_t back) { return k >= back ? double(far[k - back]) : 0.0; };
            const double e = 0.5 * at(i, d) + 0.25 * at(i, d + ms(5)) + 0.1 * at(i, d + ms(12.5));
            // The last term is faint room noise of at most 24 either way, so the microphone is not
            // digitally silent between talkers.
            mic[i] = clamp16(e + nearEnd[i] + 0.003 * room[i]);
        }
        for (bool told : {true, false}) {
            VoiceOptions options;
            options.echoCancellation = true;
            // When not told, the option keeps its default and the row is labelled "estimated".
            if (told) options.echoDelayMs = delayMs;
            const Samples out = process(options, mic, nullptr, &far);
            // The near end is silent in this window, so what the microphone picks up is echo and
            // room noise. Output power a hundredth of the microphone's gives 20 dB.
            const double erle = 10 * std::log10(power(mic, ms(2000), doubleTalk) / std::max(power(out, ms(2000), doubleTalk), 1e-9));
            // The canceller delays its output by a few milliseconds; measured on the near end alone.
            const std::size_t lag = lagOf(nearEnd, out);
            // The microphone is scored at lag 0, because the near end was added to it sample for
            // sample; only the processed output needs the lag.
            std::printf("| %d ms | %s | %.1f | %.1f / %.1f | %.1f |\n", delayMs, told ? "yes" : "estimated", erle,
                        segmentalSnr(nearEnd, mic, 0, doubleTalk, nearAlone), segmentalSnr(nearEnd, out, lag, doubleTalk, nearAlone),
                        segmentalSnr(nearEnd, out, lag, nearAlone));
            std::fflush(stdout);
        }
    }
}

// ---- Cost.

double secondsOf(auto work) {
    // Elapsed time on a clock that adjustments to the system time do not move. Whatever the work
    // sets up inside itself is counted too.
    const auto t0 = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The capture path's conversion from 48 kHz float to 16 kHz int16, in 1920-frame blocks as the
// engine cuts them, each with a fresh converter primed with the audio before it.
double converterSeconds(double audioSeconds) {
    const auto in = av::AVAudioFormat::initWithCommonFormat(av::AVAudioPCMFormatFloat32, 48000, 1, false);
    const auto outFormat = av::AVAudioFormat::initWithCommonFormat(av::AVAudioPCMFormatInt16, kRate, 1, false);
    auto block = av::AVAudioPCMBuffer::initWithPCMFormat(in, 1920);
    auto history = av::AVAudioPCMBuffer::initWithPCMFormat(in, 4096);
    // 1920 frames at 48 kHz become 640 at 16 kHz, the same 40 ms the voice stage gets per frame.
    auto output = av::AVAudioPCMBuffer::initWithPCMFormat(outFormat, 640);
    block->setFrameLength(1920);
    history->setFrameLength(4096);
    for (std::size_t i = 0; i < 1920; ++i) block->floatChannelData()[0][i] = float(0.3 * std::sin(0.05 * double(i)));
    auto timeline = av::ConversionTimeline::forRates(48000, kRate);
    // A 1920-frame block lasts 40 ms, so there are 25 to a second. Formats and buffers are made
    // outside the timing, converters inside it.
    const auto blocks = static_cast<std::size_t>(audioSeconds * 25);
    return secondsOf([&] {
        for (std::size_t b = 0; b < blocks; ++b) {
            auto converter = av::AVAudioConverter::initFromFormat(in, outFormat);
            // The new converter has no past of its own, so its place in the stream comes from the
            // timeline and its preceding input from the history buffer. Both must be given before
            // it converts.
            converter->setStreamPosition(timeline->inputFrame(), timeline->outputFrame());
            converter->primeWithPrecedingInput(*history);
            kest::NSErrorRef error;
            converter->convertToBuffer(*output, &error, [&block](av::AVAudioPacketCount, av::AVAudioConverterInputStatus* status) {
                *status = av::AVAudioConverterInputStatus::HaveData;
                return block;
            });
            // Moves on only after the conversion, so the next converter starts where this block
            // ended.
            timeline->advance(1920);
        }
    });
}

void cost(const std::vector<Samples>& clips, bool quick) {
    Samples speech;
    for (const Samples& c : clips) speech.insert(speech.end(), c.begin(), c.end());
    // One long signal of all the clips with white noise at 10 dB, used for every feature so that
    // the costs compare directly.
    speech = mixAtSnr(speech, whiteNoise(speech.size(), 5), 10);
    const double audioSeconds = double(speech.size()) / kRate;
    const int repeats = quick ? 1 : 5;
    std::printf("\n### Cost at 16 kHz in 40 ms frames (median of %d runs over %.0f s of speech)\n\n", repeats, audioSeconds);
    std::printf("| feature | CPU ms per audio second | delay added |\n|---|---|---|\n");
    auto with = [](auto change) {
        VoiceOptions o;
        change(o);
        return o;
    };
    const std::vector<Setting> features = {
        {"off", {}},
        {"high-pass", with([](VoiceOptions& o) { o.highPass = true; })},
        {"noise suppression (moderate)", with([](VoiceOptions& o) { o.noiseSuppression = NoiseSuppression::Moderate; })},
        {"noise suppression (very high)", with([](VoiceOptions& o) { o.noiseSuppression = NoiseSuppression::VeryHigh; })},
        {"auto gain", with([](VoiceOptions& o) { o.autoGain = true; })},
        {"voice activity", with([](VoiceOptions& o) { o.activity = true; })},
        {"echo cancellation", with([](VoiceOptions& o) { o.echoCancellation = true; })},
        {"all five", with([](VoiceOptions& o) {
             o.highPass = o.autoGain = o.echoCancellation = o.activity = true;
             o.noiseSuppression = NoiseSuppression::Moderate;
         })},
    };
    for (const Setting& f : features) {
        std::vector<double> runs;
        // Declared outside the timed work so that the last run's output is still there for
        // measuring the delay.
        Samples out;
        for (int r = 0; r < repeats; ++r)
            runs.push_back(secondsOf([&] { out = process(f.options, speech, nullptr, f.options.echoCancellation ? &speech : nullptr); }));
        std::sort(runs.begin(), runs.end());
        // Settings that leave the audio alone are given 0 without a search. For the others the
        // search stops just short of 20 ms, so no longer delay can be reported.
        const std::size_t lag = f.options.changesAudio() ? lagOf(speech, out) : 0;
        // The middle run is scaled to one second of audio: 0.06 s spent on 30 s of speech prints
        // as 2.00.
        std::printf("| %s | %.2f | %.1f ms |\n", f.name, runs[runs.size() / 2] * 1000 / audioSeconds, double(lag) * 1000 / kRate);
    }
    std::vector<double> runs;
    // Converts the same length of audio as the voice stage handled, so the two costs can be set
    // side by side.
    for (int r = 0; r < repeats; ++r) runs.push_back(converterSeconds(audioSeconds));
    std::sort(runs.begin(), runs.end());
    std::printf("| (the capture converter, 48 kHz to 16 kHz) | %.2f | - |\n", runs[runs.size() / 2] * 1000 / audioSeconds);
    std::printf("\nFrames that are not whole 10 ms chunks add one chunk less one sample (9.94 ms at 16 kHz) on top.\n");
}

}  // namespace

int main(int argc, char** argv) {
    fs::path clipsDir;
    std::optional<fs::path> out;
    bool quick = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option that needs a value but comes last falls through to the usage message and exit
        // code 2.
        if (a == "--clips" && i + 1 < argc) clipsDir = argv[++i];
        else if (a == "--out" && i + 1 < argc) out = argv[++i];
        else if (a == "--short") quick = true;
        else {
            std::fprintf(stderr, "usage: voice_quality --clips DIR [--out DIR] [--short]\n");
            return 2;
        }
    }
    std::vector<fs::path> files;
    if (!clipsDir.empty() && fs::is_directory(clipsDir))
        for (const auto& entry : fs::directory_iterator(clipsDir))
            if (entry.path().extension() == ".wav") files.push_back(entry.path());
    // Directory order is unspecified. Sorting fixes each clip's index, which sets its noise seed,
    // its babble offset and its part in the echo test, so runs can be repeated.
    std::sort(files.begin(), files.end());
    std::vector<Samples> clips;
    std::vector<std::string> ids;
    for (const fs::path& f : files) {
        // Files in another format are passed over without a message. The id is added together with
        // the clip so that both lists keep the same index.
        if (auto s = readWav(f)) {
            clips.push_back(std::move(*s));
            ids.push_back(f.stem().string());
        }
    }
    if (clips.size() < 3) {
        std::fprintf(stderr, "voice_quality: needs at least three 16 kHz mono WAV clips in --clips (Debian: pocketsphinx-testdata)\n");
        return 2;
    }
    // The directory has to exist before noiseAndGain opens the manifest in it.
    if (out) fs::create_directories(*out);
    std::printf("## Voice stage on %zu read-speech clips at 16 kHz\n", clips.size());
    noiseAndGain(clips, ids, quick, out);
    activity(clips, quick);
    echo(clips, quick);
    cost(clips, quick);
    return 0;
}
