// Cost of converting captured blocks (2048 frames, float32 planar in, int16 out): our converter
// made fresh for every block and primed with the block before, as the capture tap does, against
// libsoxr HQ's streaming API, the no-filter floor and, with --all-anchors, every other converter
// in the comparison. Each block is copied fresh from a long signal into one of two block buffers,
// as a capture callback hands blocks over, so no converter meets input it has read before; only
// the conversion is timed.
//
//   bench_resample [--pair=IN:OUT[:CHANNELS]]... [--all-anchors] [benchmark flags]
//
// Without --pair it runs the table of rate pairs below. After the usual listing it prints, for
// every pair, ns per input frame and ours / anchor, with the goal beside the ratio against soxr HQ.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Anchors.h"
#include "av/AVAudioPCMBuffer.h"
#include "av/ConversionTimeline.h"

namespace {

constexpr av::AVAudioFrameCount kBlockFrames = 2048;
// Seconds of signal the blocks are cut from, far more than any cache holds at 384 kHz.
constexpr double kSignalSeconds = 6.0;
// ours / soxr HQ the converter is meant to stay within at every pair.
constexpr double kGoalAgainstSoxrHq = 0.5;

struct Pair {
    double in, out;
    unsigned channels;
};

// Device rates the tap meets, to 16 kHz, and an odd target rate: whole-number decimation (48k,
// 96k, 384k), tabulated phases (44.1k, 22.05k, 48k to 12 345), upsampling (8k) and blended phases
// (47 999).
const Pair kDefaultPairs[] = {
    {48000, 16000, 1}, {48000, 16000, 2}, {44100, 16000, 1}, {44100, 16000, 2}, {22050, 16000, 1},
    {8000, 16000, 1},  {96000, 16000, 1}, {47999, 16000, 1}, {48000, 12345, 1}, {384000, 16000, 1},
};

// A tone, a tone near the stopband and a little noise, per channel.
std::vector<std::vector<float>> makeSignal(const Pair& p) {
    const auto frames = static_cast<std::size_t>(kSignalSeconds * p.in);
    std::vector<std::vector<float>> signal(p.channels, std::vector<float>(frames));
    std::uint32_t noise = 12345;
    for (unsigned c = 0; c < p.channels; ++c)
        for (std::size_t i = 0; i < frames; ++i) {
            const double t = double(i) / p.in;
            noise = noise * 1664525u + 1013904223u;
            signal[c][i] = static_cast<float>(0.4 * std::sin(2 * M_PI * 997.0 * t) + 0.2 * std::sin(2 * M_PI * 9100.0 * t + c) +
                                              1e-3 * (double(noise >> 8) / double(1 << 24) - 0.5));
        }
    return signal;
}

void runConverter(benchmark::State& state, const std::string& name, Pair pair) {
    const auto signal = makeSignal(pair);
    const std::size_t signalFrames = signal[0].size();
    auto inFormat = av::AVAudioFormat::initWithCommonFormat(av::AVAudioPCMFormatFloat32, pair.in, pair.channels, false);
    av::AVAudioPCMBufferRef blocks[2] = {av::AVAudioPCMBuffer::initWithPCMFormat(inFormat, kBlockFrames),
                                         av::AVAudioPCMBuffer::initWithPCMFormat(inFormat, kBlockFrames)};
    auto converter = bench::makeConverter(name, pair.in, pair.out, pair.channels);
    auto outFormat = av::AVAudioFormat::initWithCommonFormat(av::AVAudioPCMFormatInt16, pair.out, pair.channels, false);
    // The capture tap's capacity rule: the outputs each block's input completes, the truncated
    // product or one more. Both sizes are made before the timing starts.
    auto timeline = *av::ConversionTimeline::forRates(pair.in, pair.out);
    const auto shorter = static_cast<av::AVAudioFrameCount>(double(kBlockFrames) * (pair.out / pair.in));
    av::AVAudioPCMBufferRef outs[2] = {av::AVAudioPCMBuffer::initWithPCMFormat(outFormat, shorter),
                                       av::AVAudioPCMBuffer::initWithPCMFormat(outFormat, shorter + 1)};
    std::size_t b = 0, frames = 0, at = 0;
    for (auto _ : state) {
        av::AVAudioPCMBuffer& block = *blocks[b % 2];
        const av::AVAudioPCMBuffer* previous = b ? blocks[(b + 1) % 2].get() : nullptr;
        if (at + kBlockFrames > signalFrames) at = 0;
        for (unsigned c = 0; c < pair.channels; ++c)
            std::memcpy(block.floatChannelData()[c], signal[c].data() + at, kBlockFrames * sizeof(float));
        block.setFrameLength(kBlockFrames);
        at += kBlockFrames;
        av::AVAudioPCMBuffer& out = *outs[timeline.capacityOf(kBlockFrames) > shorter ? 1 : 0];
        timeline.advance(kBlockFrames);
        out.setFrameLength(out.frameCapacity());

        const auto start = std::chrono::steady_clock::now();
        frames += converter->convert(block, previous, out);
        benchmark::DoNotOptimize(out.int16ChannelData()[0][0]);
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        ++b;
    }
    state.counters["frames/block"] = benchmark::Counter(double(frames) / double(state.iterations()));
    state.counters["per input frame"] =
        benchmark::Counter(double(state.iterations()) * kBlockFrames, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

std::string key(const std::string& name, const Pair& p) {
    char rates[64];
    std::snprintf(rates, sizeof rates, "%.0fto%.0f/%uch", p.in, p.out, p.channels);
    return name + "/" + rates;
}

// --pair=IN:OUT or IN:OUT:CHANNELS.
bool parsePair(const char* text, Pair& pair) {
    unsigned channels = 1;
    double in = 0, out = 0;
    const int n = std::sscanf(text, "%lf:%lf:%u", &in, &out, &channels);
    if (n < 2 || !(in >= 1000 && in <= 768000) || !(out >= 1000 && out <= 768000) || channels < 1 || channels > 8) return false;
    pair = {in, out, channels};
    return true;
}

// Collects each benchmark's ns per block; with repetitions, the median of them.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration) nsPerBlock_[r.run_name.function_name].push_back(r.GetAdjustedRealTime());
        ConsoleReporter::ReportRuns(runs);
    }
    // Negative when the benchmark did not run.
    double median(const std::string& name) const {
        const auto it = nsPerBlock_.find(name);
        if (it == nsPerBlock_.end() || it->second.empty()) return -1;
        std::vector<double> v = it->second;
        std::sort(v.begin(), v.end());
        const std::size_t n = v.size();
        return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
    }

private:
    std::map<std::string, std::vector<double>> nsPerBlock_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::vector<Pair> pairs;
    bool allAnchors = false;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--pair=", 7) == 0) {
            Pair p{};
            if (!parsePair(argv[i] + 7, p)) {
                std::fprintf(stderr, "bench_resample: --pair wants IN:OUT or IN:OUT:CHANNELS in Hz, got %s\n", argv[i] + 7);
                return 2;
            }
            pairs.push_back(p);
        } else if (std::strcmp(argv[i], "--all-anchors") == 0) {
            allAnchors = true;
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (pairs.empty()) pairs.assign(std::begin(kDefaultPairs), std::end(kDefaultPairs));

    const auto anchors = bench::anchorList();
    for (const Pair& p : pairs)
        for (const auto& a : anchors)
            if (allAnchors || a.name == "ours/primed" || a.name == "soxr/HQ/stream" || a.name == "floor")
                benchmark::RegisterBenchmark(key(a.name, p).c_str(), runConverter, a.name, p)->Unit(benchmark::kNanosecond)->UseManualTime();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\nns per input frame; ours = a fresh converter per block, primed with the block before\n");
    std::printf("%-24s %8s %8s %10s %6s\n", "pair", "ours", "soxr HQ", "ours/soxr", "goal");
    for (const Pair& p : pairs) {
        const double ours = reporter.median(key("ours/primed", p)), soxr = reporter.median(key("soxr/HQ/stream", p));
        if (ours < 0) continue;
        char name[48];
        std::snprintf(name, sizeof name, "%.0f -> %.0f, %u ch", p.in, p.out, p.channels);
        if (soxr > 0)
            std::printf("%-24s %8.3f %8.3f %10.3f %6.2f\n", name, ours / kBlockFrames, soxr / kBlockFrames, ours / soxr, kGoalAgainstSoxrHq);
        else
            std::printf("%-24s %8.3f %8s\n", name, ours / kBlockFrames, "-");
    }
    std::printf("\nours / every other anchor that ran\n");
    for (const Pair& p : pairs) {
        const double ours = reporter.median(key("ours/primed", p));
        if (ours < 0) continue;
        std::printf("%.0f -> %.0f, %u ch\n", p.in, p.out, p.channels);
        for (const auto& a : anchors) {
            const double other = reporter.median(key(a.name, p));
            if (other > 0 && a.name != "ours/primed" && a.name != "soxr/HQ/stream")
                std::printf("  %-20s %9.3f ns/frame %9.3f\n", a.name.c_str(), other / kBlockFrames, ours / other);
        }
    }
    benchmark::Shutdown();
    return 0;
}
