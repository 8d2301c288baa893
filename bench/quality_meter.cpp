// What each converter does to a recording cut into capture blocks (1920 frames at 48 kHz, 2205 at
// 44.1 kHz: whole 10 ms periods), converted to 16-bit at 16 kHz. Exits non-zero when our
// converter, primed as the capture tap primes it, misses a quality floor.
//
// Tones sit exactly on bins of a 16384-point analysis window of the output (0.98 Hz below the
// nominal frequency), taken 0.5 s into the recording, so no window function blurs the figures:
//   SNR        999 Hz at -6 dBFS: tone power against everything else from 0 to 7 kHz
//   SNR full   the same against everything up to 8 kHz
//   9k / 12k   tones at 9001 and 12001 Hz, -6 dBFS: how far down the whole output is
//   gain 7k    a 6999 Hz tone's level out against in
//   delay      output frames by which a 15.6 Hz tone lags, from its phase
//   written    frames delivered against the capacity of every block; held = most missing at once
//              (stream converters are measured on their output back to back, held frames aside)
//   edge/mid   largest deviation from the fitted 999 Hz tone within 2 frames of a block edge,
//              and elsewhere, in 16-bit steps (the floor allows a quarter step of scatter)
//   whole      (ours) largest difference from converting the recording in one piece, in steps

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <string>
#include <vector>

#include "Anchors.h"
#include "support/Signals.h"
#include "av/AVAudioConverter.h"

namespace {

constexpr double kOutRate = 16000.0;
constexpr std::size_t kN = 16384;
constexpr std::size_t kStart = 8000;
constexpr double kSeconds = 2.0;
constexpr double kAmplitude = 0.5;  // -6 dBFS

double binHz(std::size_t bin) { return double(bin) * kOutRate / double(kN); }

struct Run {
    std::vector<double> out;          // delivered frames, full scale 1
    std::vector<std::size_t> edges;   // output frame index of each block start
    std::size_t capacity = 0, delivered = 0, heldBack = 0;
};

Run convert(const std::string& name, double rate, double hz) {
    // The engine's cut: the whole number of 10 ms periods nearest 2048 frames.
    const auto period = static_cast<std::size_t>(rate / 100.0);
    const std::size_t blockFrames = period * std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(2048.0 / double(period))));
    auto converter = bench::makeConverter(name, rate, kOutRate, 1);
    auto inFormat = av::AVAudioFormat::initWithCommonFormat(av::AVAudioPCMFormatFloat32, rate, 1, false);
    auto outFormat = av::AVAudioFormat::initWithCommonFormat(av::AVAudioPCMFormatInt16, kOutRate, 1, false);
    const auto total = static_cast<std::size_t>(kSeconds * rate);
    av::AVAudioPCMBufferRef previous;
    Run run;
    for (std::size_t at = 0; at + blockFrames <= total; at += blockFrames) {
        auto block = av::AVAudioPCMBuffer::initWithPCMFormat(inFormat, static_cast<av::AVAudioFrameCount>(blockFrames));
        block->setFrameLength(static_cast<av::AVAudioFrameCount>(blockFrames));
        for (std::size_t i = 0; i < blockFrames; ++i)
            block->floatChannelData()[0][i] = static_cast<float>(kAmplitude * std::sin(2 * M_PI * hz * double(at + i) / rate));
        const auto capacity = static_cast<av::AVAudioFrameCount>(double(blockFrames) * (kOutRate / rate));
        auto out = av::AVAudioPCMBuffer::initWithPCMFormat(outFormat, capacity);
        out->setFrameLength(capacity);
        const std::size_t n = converter->convert(*block, previous.get(), *out);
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
    return run;
}

std::vector<std::complex<double>> spectrum(const Run& run) {
    std::vector<std::complex<double>> a(kN);
    for (std::size_t i = 0; i < kN; ++i) a[i] = run.out[kStart + i];
    pelltest::fft(a);
    return a;
}

double power(const std::complex<double>& x) { return std::norm(x); }

struct Figures {
    double snr = 0, snrFull = 0, reject9 = 0, reject12 = 0, gain7 = 0, delay = 0, written = 0, edge = 0, mid = 0, whole = -1;
    std::size_t held = 0;
};

// How far down the whole analysed output lies, against the input tone.
double rejection(const Run& run) {
    double p = 0;
    for (std::size_t i = 0; i < kN; ++i) p += run.out[kStart + i] * run.out[kStart + i];
    p /= double(kN);
    const double in = kAmplitude * kAmplitude / 2.0;
    return p <= 0 ? 200.0 : 10.0 * std::log10(in / p);
}

Figures measure(const std::string& name, double rate) {
    Figures f;
    const std::size_t toneBin = 1023, bin7k = 7167, bin9k = 9217, bin12k = 12289, lowBin = 16;
    {
        const Run run = convert(name, rate, binHz(toneBin));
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
            const std::size_t n = kStart + i;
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
            auto outFormat = av::AVAudioFormat::initWithCommonFormat(av::AVAudioPCMFormatInt16, kOutRate, 1, false);
            const std::size_t frames = run.capacity * static_cast<std::size_t>(rate) / static_cast<std::size_t>(kOutRate);
            auto all = av::AVAudioPCMBuffer::initWithPCMFormat(inFormat, static_cast<av::AVAudioFrameCount>(frames));
            all->setFrameLength(static_cast<av::AVAudioFrameCount>(frames));
            for (std::size_t i = 0; i < frames; ++i)
                all->floatChannelData()[0][i] = static_cast<float>(kAmplitude * std::sin(2 * M_PI * binHz(toneBin) * double(i) / rate));
            auto out = av::AVAudioPCMBuffer::initWithPCMFormat(outFormat, static_cast<av::AVAudioFrameCount>(run.capacity));
            auto converter = av::AVAudioConverter::initFromFormat(inFormat, outFormat);
            converter->convertToBuffer(*out, nullptr, [&](av::AVAudioPacketCount, av::AVAudioConverterInputStatus* s) {
                *s = av::AVAudioConverterInputStatus::HaveData;
                return all;
            });
            f.whole = 0;
            for (std::size_t i = 0; i < run.capacity; ++i)
                f.whole = std::max(f.whole, std::fabs(out->int16ChannelData()[0][i] - run.out[i] * 32768.0));
        }
    }
    f.reject9 = rejection(convert(name, rate, binHz(bin9k)));
    f.reject12 = rejection(convert(name, rate, binHz(bin12k)));
    {
        const auto x = spectrum(convert(name, rate, binHz(bin7k)));
        f.gain7 = 20 * std::log10(std::abs(x[bin7k]) * 2.0 / double(kN) / kAmplitude);
    }
    {
        const auto x = spectrum(convert(name, rate, binHz(lowBin)));
        // Output ~ sin(w (n - delay)) over n = kStart + i: its bin's phase is w (kStart - delay) - pi/2.
        const double w = 2 * M_PI * double(lowBin) / double(kN);
        double d = double(kStart) - (std::arg(x[lowBin]) + M_PI / 2) / w;
        const double period = double(kN) / double(lowBin);
        d = std::remainder(d, period);
        f.delay = d;
    }
    return f;
}

}  // namespace

int main() {
    bool ok = true;
    for (double rate : {48000.0, 44100.0}) {
        std::printf("\n%g Hz -> 16000 Hz, mono, blocks of %s frames\n", rate, rate == 48000.0 ? "1920" : "2205");
        std::printf("  %-18s %7s %8s %7s %7s %8s %7s %8s %5s %6s %6s %6s\n", "converter", "SNR dB", "SNRfull", "9k dB", "12k dB",
                    "7k dB", "delay", "written%", "held", "edge", "mid", "whole");
        for (const auto& a : bench::anchorList()) {
            const Figures f = measure(a.name, rate);
            std::printf("  %-18s %7.1f %8.1f %7.1f %7.1f %8.3f %7.2f %8.2f %5zu %6.2f %6.2f", a.name.c_str(), f.snr, f.snrFull,
                        f.reject9, f.reject12, f.gain7, f.delay, f.written, f.held, f.edge, f.mid);
            if (f.whole >= 0) std::printf(" %6.2f", f.whole);
            std::printf("\n");
            if (a.name == "ours/primed") {
                // Floors for the capture path.
                std::string missed;
                if (!(f.snr >= 92.0)) missed += " SNR";
                if (!(f.reject9 >= 90.0)) missed += " 9k";
                if (!(f.reject12 >= 90.0)) missed += " 12k";
                if (!(std::fabs(f.gain7) <= 0.25)) missed += " 7k";
                if (!(f.delay >= 0 && f.delay <= 40.0)) missed += " delay";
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
