// What each converter does to a recording cut into capture blocks (whole 10 ms periods near 2048
// frames: 1920 at 48 kHz, 2205 at 44.1 kHz), converted to 16-bit. Exits non-zero when our
// converter, primed as the capture tap primes it, misses a quality floor.
//
//   quality_meter [--pair=IN:OUT]...    without --pair: 48k and 44.1k, 8k, 47 999 to 16 kHz, 48k to 12 345
//
// IN and OUT are the rates the converter meets: a device's, 1 to 768 kHz, and a recording's, 1 to
// 384 kHz. The recording is long enough that the analysed window lies inside every converter's
// output; one that converts a pair otherwise (or not at all) gets a line that says so.
//
// Tones sit exactly on bins of a 16384-point analysis window of the output, taken 0.5 s into the
// recording, so no window function blurs the figures. Frequencies below are for 16 kHz out from
// 44.1 or 48 kHz; elsewhere they scale with the lower rate's Nyquist frequency (the columns keep
// their names), and a figure that does not apply to a pair is shown as "-":
//   SNR        999 Hz at -6 dBFS (below 8 kHz, scaled with the lower rate): tone power against
//              everything else from 0 to 7 kHz
//   SNR full   the same against everything up to 8 kHz
//   9k / 12k   going down, tones at 9001 and 12001 Hz (9/8 and 3/2 of the output's Nyquist), -6
//              dBFS: how far down the whole output is (none where the input cannot hold the tone).
//              Going up, tones whose images land there (3.5 and 2 kHz at 8 kHz in): how far down
//              everything but the tone is, the tone's own 16-bit rounding included (about 92 dB
//              down). None at equal rates
//   gain 7k    a 6999 Hz tone's level out against in (7/8 of the lower Nyquist)
//   delay      output frames by which a 15.6 Hz tone lags, from its phase, taken within half the
//              tone's period of our stated delay (the tone is lowered where that delay is long)
//   written    frames delivered against the capacity of every block; held = most missing at once
//              (stream converters are measured on their output back to back, held frames aside)
//   edge/mid   largest deviation from the fitted 999 Hz tone within 2 frames of a block edge,
//              and elsewhere, in 16-bit steps (the floor allows a quarter step of scatter)
//   whole      (ours) largest difference from converting the recording in one piece, in steps

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Anchors.h"
#include "support/Signals.h"
#include "av/AVAudioConverter.h"
#include "av/ConversionTimeline.h"

namespace {

struct Rates {
    double in, out;
    double lowNyquist() const { return 0.5 * std::min(in, out); }
};
// The rates the converter meets: a device's, and a recording's.
constexpr double kLowestRate = 1000, kHighestInput = 768000, kHighestOutput = 384000;
constexpr std::size_t kN = 16384;
constexpr std::size_t kStart = 8000;  // output frames before the analysed window, or 0.5 s if more
constexpr double kSeconds = 2.0;
// Output beyond the analysed window, for what a stream converter holds back.
constexpr double kTailSeconds = 0.25;
constexpr std::size_t kTailFrames = 4096;
constexpr double kAmplitude = 0.5;  // -6 dBFS

// A converter that cannot convert a pair, or not into an output the figures can read.
struct Unmeasurable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

double binHz(std::size_t bin, double rate) { return double(bin) * rate / double(kN); }
// The odd bin nearest `bins` x scale: a figure's bin at 16 kHz moved to another rate.
std::size_t scaledBin(std::size_t bins, double scale) { return static_cast<std::size_t>(std::lround(double(bins) * scale)) | 1; }

// Where the analysed window begins: half a second in (8000 frames at 16 kHz out), long past the
// filter's start from silence however many output frames its delay is (9000 from 1 to 384 kHz).
std::size_t analysisStart(Rates r) { return std::max(kStart, static_cast<std::size_t>(0.5 * r.out)); }

struct Run {
    std::size_t start = 0;            // the analysed window's first frame
    std::vector<double> out;          // delivered frames, full scale 1
    std::vector<std::size_t> edges;   // output frame index of each block start
    std::size_t capacity = 0, delivered = 0, heldBack = 0, inputFrames = 0;
};

Run convert(const std::string& name, Rates r, double hz) {
    const double rate = r.in;
    // The engine's cut: the whole number of 10 ms periods nearest 2048 frames.
    const auto period = static_cast<std::size_t>(rate / 100.0);
    const std::size_t blockFrames = period * std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(2048.0 / double(period))));
    std::unique_ptr<bench::BlockConverter> converter;
    try {
        converter = bench::makeConverter(name, rate, r.out, 1);
    } catch (const std::exception& e) {
        throw Unmeasurable(e.what());
    }
    auto inFormat = av::AVAudioFormat::initWithCommonFormat(av::AVAudioPCMFormatFloat32, rate, 1, false);
    auto outFormat = av::AVAudioFormat::initWithCommonFormat(av::AVAudioPCMFormatInt16, r.out, 1, false);
    auto timeline = *av::ConversionTimeline::forRates(r.in, r.out);
    // kSeconds of whole blocks, or as many more as put the analysed window inside the output.
    const double needed = (double(analysisStart(r) + kN + kTailFrames) / r.out + kTailSeconds) * rate;
    const std::size_t blocks = std::max(static_cast<std::size_t>(kSeconds * rate) / blockFrames,
                                        static_cast<std::size_t>(std::ceil(needed / double(blockFrames))));
    const std::size_t total = blocks * blockFrames;
    av::AVAudioPCMBufferRef previous;
    Run run;
    run.start = analysisStart(r);
    for (std::size_t at = 0; at + blockFrames <= total; at += blockFrames) {
        auto block = av::AVAudioPCMBuffer::initWithPCMFormat(inFormat, static_cast<av::AVAudioFrameCount>(blockFrames));
        block->setFrameLength(static_cast<av::AVAudioFrameCount>(blockFrames));
        for (std::size_t i = 0; i < blockFrames; ++i)
            block->floatChannelData()[0][i] = static_cast<float>(kAmplitude * std::sin(2 * M_PI * hz * double(at + i) / rate));
        // The tap's capacity: the truncated product or, where the ratio carries, one more.
        const auto capacity = static_cast<av::AVAudioFrameCount>(timeline.capacityOf(blockFrames));
        timeline.advance(blockFrames);
        run.inputFrames += blockFrames;
        auto out = av::AVAudioPCMBuffer::initWithPCMFormat(outFormat, capacity);
        out->setFrameLength(capacity);
        std::size_t n = 0;
        try {
            n = converter->convert(*block, previous.get(), *out);
        } catch (const std::exception& e) {
            throw Unmeasurable(e.what());
        }
        run.edges.push_back(run.out.size());
        // The capture path delivers capacity frames whatever the converter wrote; a stream
        // converter is read as the stream it made.
        const std::size_t take = converter->streams() ? n : capacity;
        for (std::size_t i = 0; i < take; ++i) run.out.push_back(out->int16ChannelData()[0][i] / 32768.0);
        run.capacity += capacity;
        run.delivered += n;
        run.heldBack = std::max(run.heldBack, run.capacity - run.delivered);
        previous = block;
    }
    if (run.out.size() < run.start + kN)
        throw Unmeasurable("delivered " + std::to_string(run.out.size()) + " frames, fewer than the " + std::to_string(run.start + kN) +
                           " analysed");
    return run;
}

std::vector<std::complex<double>> spectrum(const Run& run) {
    std::vector<std::complex<double>> a(kN);
    for (std::size_t i = 0; i < kN; ++i) a[i] = run.out[run.start + i];
    pelltest::fft(a);
    return a;
}

double power(const std::complex<double>& x) { return std::norm(x); }

constexpr double kNone = std::numeric_limits<double>::quiet_NaN();  // a figure that does not apply

struct Figures {
    double snr = 0, snrFull = 0, reject9 = kNone, reject12 = kNone, gain7 = 0, delay = 0, written = 0, edge = 0, mid = 0, whole = -1;
    double stated = 0;  // (ours) the converter's latencyFrames()
    std::size_t held = 0;
};

// A figure to one decimal, or "-" where it does not apply.
std::string figure(double value) {
    if (std::isnan(value)) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// How far down the analysed output lies, against the input tone: all of it, or all but the
// tone's own bin.
double rejection(const Run& run, std::size_t exceptBin = 0) {
    double p = 0;
    for (std::size_t i = 0; i < kN; ++i) p += run.out[run.start + i] * run.out[run.start + i];
    p /= double(kN);
    if (exceptBin) p -= 2.0 * power(spectrum(run)[exceptBin]) / (double(kN) * double(kN));
    const double in = kAmplitude * kAmplitude / 2.0;
    return p <= 0 ? 200.0 : 10.0 * std::log10(in / p);
}

// Our converter's stated delay for the pair, in output frames.
double statedDelay(Rates r) {
    auto inFormat = av::AVAudioFormat::initWithCommonFormat(av::AVAudioPCMFormatFloat32, r.in, 1, false);
    auto outFormat = av::AVAudioFormat::initWithCommonFormat(av::AVAudioPCMFormatInt16, r.out, 1, false);
    return av::AVAudioConverter::initFromFormat(inFormat, outFormat)->latencyFrames();
}

Figures measure(const std::string& name, Rates r) {
    Figures f;
    const double rate = r.in;
    auto hz = [&](std::size_t bin) { return binHz(bin, r.out); };
    // The figures' bins at 16 kHz from 44.1 or 48 kHz, moved with the lower Nyquist frequency;
    // the SNR tone stays at 999 Hz down to 8 kHz, and below moves with it too.
    const double band = r.lowNyquist() / 8000.0 * (16000.0 / r.out);
    const std::size_t toneBin = scaledBin(1023, 16000.0 / r.out * std::min(1.0, r.lowNyquist() / 4000.0)), bin7k = scaledBin(7166, band);
    // The delay's tone: 16 bins, or fewer, so that its period is four times our delay at least
    // and a converter that lags by up to twice ours is read as it is.
    const double stated = statedDelay(r);
    const auto lowBin = static_cast<std::size_t>(std::clamp(std::floor(double(kN) / (4.0 * stated)), 1.0, 16.0));
    const bool up = r.out > r.in;
    // Going up, the tones whose images land where the 9k and 12k tones sit going down.
    const std::size_t inputBins = static_cast<std::size_t>(std::lround(r.in * double(kN) / r.out));
    const std::size_t bin9k = up ? inputBins - scaledBin(9216, band) : 9217, bin12k = up ? inputBins - scaledBin(12288, band) : 12289;
    // Going down, a tone the input cannot hold has no figure; at equal rates neither has one.
    const auto rejectable = [&](std::size_t bin) { return r.in != r.out && (up || hz(bin) < 0.5 * r.in); };
    {
        const Run run = convert(name, r, hz(toneBin));
        const auto x = spectrum(run);
        double noise = 0, noiseFull = 0;
        for (std::size_t b = 0; b <= kN / 2; ++b) {
            if (b == toneBin) continue;
            noiseFull += power(x[b]);
            if (b <= bin7k) noise += power(x[b]);
        }
        f.snr = 10 * std::log10(power(x[toneBin]) / noise);
        f.snrFull = 10 * std::log10(power(x[toneBin]) / noiseFull);
        f.written = 100.0 * double(run.delivered) / double(run.capacity);
        f.held = run.heldBack;
        // Fitted tone from its bin: amplitude and phase over the analysed window.
        const std::complex<double> c = x[toneBin] * (2.0 / double(kN));
        const double w = 2 * M_PI * double(toneBin) / double(kN);
        std::size_t e = 0;
        for (std::size_t i = 0; i < kN; ++i) {
            const std::size_t n = run.start + i;
            const double fit = c.real() * std::cos(w * double(i)) - c.imag() * std::sin(w * double(i));
            const double err = std::fabs(run.out[n] - fit) * 32768.0;
            while (e + 1 < run.edges.size() && run.edges[e + 1] <= n) ++e;
            const std::size_t fromStart = n - run.edges[e];
            const std::size_t toNext = e + 1 < run.edges.size() ? run.edges[e + 1] - n : 1000;
            const bool nearEdge = fromStart < 2 || toNext <= 2;
            (nearEdge ? f.edge : f.mid) = std::max(nearEdge ? f.edge : f.mid, err);
        }
        if (name == "ours/primed") {
            // The same recording in one conversion.
            auto inFormat = av::AVAudioFormat::initWithCommonFormat(av::AVAudioPCMFormatFloat32, rate, 1, false);
            auto outFormat = av::AVAudioFormat::initWithCommonFormat(av::AVAudioPCMFormatInt16, r.out, 1, false);
            const std::size_t frames = run.inputFrames;
            auto all = av::AVAudioPCMBuffer::initWithPCMFormat(inFormat, static_cast<av::AVAudioFrameCount>(frames));
            all->setFrameLength(static_cast<av::AVAudioFrameCount>(frames));
            for (std::size_t i = 0; i < frames; ++i)
                all->floatChannelData()[0][i] = static_cast<float>(kAmplitude * std::sin(2 * M_PI * hz(toneBin) * double(i) / rate));
            auto out = av::AVAudioPCMBuffer::initWithPCMFormat(outFormat, static_cast<av::AVAudioFrameCount>(run.capacity));
            auto converter = av::AVAudioConverter::initFromFormat(inFormat, outFormat);
            converter->convertToBuffer(*out, nullptr, [&](av::AVAudioPacketCount, av::AVAudioConverterInputStatus* s) {
                *s = av::AVAudioConverterInputStatus::HaveData;
                return all;
            });
            f.whole = 0;
            for (std::size_t i = 0; i < run.capacity; ++i)
                f.whole = std::max(f.whole, std::fabs(out->int16ChannelData()[0][i] - run.out[i] * 32768.0));
            f.stated = converter->latencyFrames();
        }
    }
    if (rejectable(bin9k)) f.reject9 = rejection(convert(name, r, hz(bin9k)), up ? bin9k : 0);
    if (rejectable(bin12k)) f.reject12 = rejection(convert(name, r, hz(bin12k)), up ? bin12k : 0);
    {
        const auto x = spectrum(convert(name, r, hz(bin7k)));
        f.gain7 = 20 * std::log10(std::abs(x[bin7k]) * 2.0 / double(kN) / kAmplitude);
    }
    {
        const Run run = convert(name, r, hz(lowBin));
        const auto x = spectrum(run);
        // Output ~ sin(w (n - delay)) over n = start + i: its bin's phase is w (start - delay) - pi/2.
        const double w = 2 * M_PI * double(lowBin) / double(kN);
        const double d = double(run.start) - (std::arg(x[lowBin]) + M_PI / 2) / w;
        const double period = double(kN) / double(lowBin);
        f.delay = stated + std::remainder(d - stated, period);
    }
    return f;
}

// A rate from text: the whole of it a number, finite, from kLowestRate to highest.
std::optional<double> parseRate(const std::string& text, double highest) {
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return std::nullopt;
    char* end = nullptr;
    const double rate = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || !(rate >= kLowestRate && rate <= highest)) return std::nullopt;
    return rate;
}

// "--pair=IN:OUT", or why it is not one.
std::optional<Rates> parsePair(const std::string& arg, std::string& why) {
    const std::string prefix = "--pair=";
    const auto colon = arg.find(':');
    if (arg.rfind(prefix, 0) != 0 || colon == std::string::npos) {
        why = "expected --pair=IN:OUT";
        return std::nullopt;
    }
    const auto in = parseRate(arg.substr(prefix.size(), colon - prefix.size()), kHighestInput);
    const auto out = parseRate(arg.substr(colon + 1), kHighestOutput);
    if (!in) why = "the input rate is not a number of Hz from 1000 to 768000";
    else if (!out) why = "the output rate is not a number of Hz from 1000 to 384000";
    if (!in || !out) return std::nullopt;
    return Rates{*in, *out};
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<Rates> pairs;
    for (int i = 1; i < argc; ++i) {
        std::string why;
        const auto p = parsePair(argv[i], why);
        if (!p) {
            std::fprintf(stderr, "quality_meter: %s: %s\nusage: quality_meter [--pair=IN:OUT]... (1 to 768 kHz in, 1 to 384 kHz out)\n",
                         argv[i], why.c_str());
            return 2;
        }
        pairs.push_back(*p);
    }
    if (pairs.empty()) pairs = {{48000, 16000}, {44100, 16000}, {8000, 16000}, {47999, 16000}, {48000, 12345}};
    bool ok = true;
    for (const Rates& r : pairs) {
        std::printf("\n%g Hz -> %g Hz, mono\n", r.in, r.out);
        std::printf("  %-18s %7s %8s %7s %7s %8s %7s %8s %5s %6s %6s %6s\n", "converter", "SNR dB", "SNRfull", "9k dB", "12k dB",
                    "7k dB", "delay", "written%", "held", "edge", "mid", "whole");
        for (const auto& a : bench::anchorList()) {
            Figures f;
            try {
                f = measure(a.name, r);
            } catch (const Unmeasurable& e) {
                std::printf("  %-18s cannot be measured: %s\n", a.name.c_str(), e.what());
                if (a.name == "ours/primed") ok = false;
                continue;
            }
            std::printf("  %-18s %7.1f %8.1f %7s %7s %8.3f %7.2f %8.2f %5zu %6.2f %6.2f", a.name.c_str(), f.snr, f.snrFull,
                        figure(f.reject9).c_str(), figure(f.reject12).c_str(), f.gain7, f.delay, f.written, f.held, f.edge, f.mid);
            if (f.whole >= 0) std::printf(" %6.2f", f.whole);
            std::printf("\n");
            if (a.name == "ours/primed") {
                // Floors for the capture path; the delay is the one the converter states, and from
                // 44.1 or 48 kHz to 16 kHz at most 40 frames.
                const bool capturePair = r.out == 16000 && (r.in == 48000 || r.in == 44100);
                std::string missed;
                if (!(f.snr >= 92.0)) missed += " SNR";
                if (!std::isnan(f.reject9) && !(f.reject9 >= 90.0)) missed += " 9k";
                if (!std::isnan(f.reject12) && !(f.reject12 >= 90.0)) missed += " 12k";
                if (!(std::fabs(f.gain7) <= 0.25)) missed += " 7k";
                if (!(f.delay >= 0 && std::fabs(f.delay - f.stated) <= 0.5 && (!capturePair || f.delay <= 40.0))) missed += " delay";
                if (!(f.written == 100.0 && f.held == 0)) missed += " written";
                if (!(f.edge <= f.mid + 0.25)) missed += " edges";
                if (!(f.whole <= 1.0)) missed += " whole";
                if (!missed.empty()) {
                    std::printf("  ^ our converter misses:%s\n", missed.c_str());
                    ok = false;
                }
            }
        }
    }
    std::printf("\n%s\n", ok ? "quality floors met" : "QUALITY FLOORS MISSED");
    return ok ? 0 : 1;
}
