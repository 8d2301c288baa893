// Cost per captured block (2048 frames, float32 planar in, int16 out) of our converter made fresh
// for every block, against libsoxr, libsamplerate, speexdsp and the no-filter floor, all fed the
// same blocks in one process. After the usual listing it prints ours/anchor for each anchor, and
// ours per input frame at every rate pair: the common 48 and 44.1 kHz, and one of each class the
// tap meets beside them (22.05 kHz, an odd device rate, an odd target rate).

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "Anchors.h"
#include "av/AVAudioPCMBuffer.h"
#include "av/ConversionTimeline.h"

namespace {

constexpr av::AVAudioFrameCount kBlockFrames = 2048;

struct Pair {
    double in, out;
    unsigned channels;
    bool allAnchors;  // the common pairs are compared with every anchor, the others with a few
};

const Pair kPairs[] = {
    {48000, 16000, 1, true},  {48000, 16000, 2, true}, {44100, 16000, 1, true}, {44100, 16000, 2, true},
    // 320:441, blocks of 2048 frames complete 1486 or 1487 outputs; 16000:47999, blended phases;
    // 823:3200, a large reduced ratio with tabulated phases.
    {22050, 16000, 1, false}, {47999, 16000, 1, false}, {48000, 12345, 1, false},
};
constexpr int kBlocks = 8;

std::vector<av::AVAudioPCMBufferRef> makeBlocks(double rate, unsigned channels) {
    auto format = av::AVAudioFormat::initWithCommonFormat(av::AVAudioPCMFormatFloat32, rate, channels, false);
    std::vector<av::AVAudioPCMBufferRef> blocks;
    std::uint32_t noise = 12345;
    for (int b = 0; b < kBlocks; ++b) {
        auto buffer = av::AVAudioPCMBuffer::initWithPCMFormat(format, kBlockFrames);
        buffer->setFrameLength(kBlockFrames);
        for (unsigned c = 0; c < channels; ++c)
            for (std::size_t i = 0; i < kBlockFrames; ++i) {
                const double t = double(b * kBlockFrames + i) / rate;
                noise = noise * 1664525u + 1013904223u;
                buffer->floatChannelData()[c][i] = static_cast<float>(0.4 * std::sin(2 * M_PI * 997.0 * t) +
                                                                     0.2 * std::sin(2 * M_PI * 9100.0 * t + c) +
                                                                     1e-3 * (double(noise >> 8) / double(1 << 24) - 0.5));
            }
        blocks.push_back(buffer);
    }
    return blocks;
}

void runConverter(benchmark::State& state, const std::string& name, Pair pair) {
    const auto blocks = makeBlocks(pair.in, pair.channels);
    auto converter = bench::makeConverter(name, pair.in, pair.out, pair.channels);
    auto outFormat = av::AVAudioFormat::initWithCommonFormat(av::AVAudioPCMFormatInt16, pair.out, pair.channels, false);
    // The capture tap's capacity rule: the outputs each block's input completes, the truncated
    // product or one more. Both sizes are made before the timing starts.
    auto timeline = *av::ConversionTimeline::forRates(pair.in, pair.out);
    const auto shorter = static_cast<av::AVAudioFrameCount>(double(kBlockFrames) * (pair.out / pair.in));
    av::AVAudioPCMBufferRef outs[2] = {av::AVAudioPCMBuffer::initWithPCMFormat(outFormat, shorter),
                                       av::AVAudioPCMBuffer::initWithPCMFormat(outFormat, shorter + 1)};
    std::size_t b = 0, frames = 0;
    for (auto _ : state) {
        const av::AVAudioPCMBuffer* previous = blocks[(b + kBlocks - 1) % kBlocks].get();
        av::AVAudioPCMBuffer& out = *outs[timeline.capacityOf(kBlockFrames) > shorter ? 1 : 0];
        timeline.advance(kBlockFrames);
        out.setFrameLength(out.frameCapacity());
        frames += converter->convert(*blocks[b % kBlocks], previous, out);
        benchmark::DoNotOptimize(out.int16ChannelData()[0][0]);
        ++b;
    }
    state.counters["frames/block"] = benchmark::Counter(double(frames) / double(state.iterations()));
    state.counters["per input frame"] =
        benchmark::Counter(double(state.iterations()) * kBlockFrames, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

std::string key(const std::string& name, const Pair& p) {
    const std::string rates = p.out == 16000 ? std::to_string(int(p.in)) : std::to_string(int(p.in)) + "to" + std::to_string(int(p.out));
    return name + "/" + rates + "/" + std::to_string(p.channels) + "ch";
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration) nsPerBlock[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> nsPerBlock;
};

}  // namespace

int main(int argc, char** argv) {
    const auto anchors = bench::anchorList();
    for (const Pair& p : kPairs)
        for (const auto& a : anchors)
            if (p.allAnchors || a.name == "ours/primed" || a.name == "soxr/HQ/stream")
                benchmark::RegisterBenchmark(key(a.name, p).c_str(), runConverter, a.name, p)->Unit(benchmark::kNanosecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\nns per 2048-frame block, and ours (fresh converter per block, primed) / anchor\n");
    for (const Pair& p : kPairs) {
        const auto ours = reporter.nsPerBlock.find(key("ours/primed", p));
        if (ours == reporter.nsPerBlock.end()) continue;
        std::printf("\n%g Hz -> %g Hz, %u ch: ours %.0f ns/block, %.2f ns per input frame\n", p.in, p.out, p.channels,
                    ours->second, ours->second / kBlockFrames);
        std::printf("  %-20s %12s %12s\n", "anchor", "ns/block", "ours/anchor");
        for (const auto& a : anchors) {
            const auto it = reporter.nsPerBlock.find(key(a.name, p));
            if (it == reporter.nsPerBlock.end() || a.name == "ours/primed") continue;
            std::printf("  %-20s %12.0f %12.3f\n", a.name.c_str(), it->second, ours->second / it->second);
        }
    }
    benchmark::Shutdown();
    return 0;
}
