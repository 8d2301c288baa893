// Cost per captured block (2048 frames, float32 planar in, int16 out) of our converter made fresh
// for every block, against libsoxr, libsamplerate, speexdsp and the no-filter floor, all fed the
// same blocks in one process. After the usual listing it prints ours/anchor for each anchor.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "Anchors.h"
#include "av/AVAudioPCMBuffer.h"

namespace {

constexpr double kOutRate = 16000.0;
constexpr av::AVAudioFrameCount kBlockFrames = 2048;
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

void runConverter(benchmark::State& state, const std::string& name, double rate, unsigned channels) {
    const auto blocks = makeBlocks(rate, channels);
    auto converter = bench::makeConverter(name, rate, kOutRate, channels);
    auto outFormat = av::AVAudioFormat::initWithCommonFormat(av::AVAudioPCMFormatInt16, kOutRate, channels, false);
    // The capture tap's capacity rule: frames x ratio, fraction dropped.
    const auto capacity = static_cast<av::AVAudioFrameCount>(double(kBlockFrames) * (kOutRate / rate));
    auto out = av::AVAudioPCMBuffer::initWithPCMFormat(outFormat, capacity);
    std::size_t b = 0, frames = 0;
    for (auto _ : state) {
        const av::AVAudioPCMBuffer* previous = blocks[(b + kBlocks - 1) % kBlocks].get();
        out->setFrameLength(capacity);
        frames += converter->convert(*blocks[b % kBlocks], previous, *out);
        benchmark::DoNotOptimize(out->int16ChannelData()[0][0]);
        ++b;
    }
    state.counters["frames/block"] = benchmark::Counter(double(frames) / double(state.iterations()));
}

std::string key(const std::string& name, double rate, unsigned channels) {
    return name + "/" + std::to_string(int(rate)) + "/" + std::to_string(channels) + "ch";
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
    const double rates[] = {48000.0, 44100.0};
    const unsigned channelCounts[] = {1, 2};
    const auto anchors = bench::anchorList();
    for (double rate : rates)
        for (unsigned ch : channelCounts)
            for (const auto& a : anchors)
                benchmark::RegisterBenchmark(key(a.name, rate, ch).c_str(), runConverter, a.name, rate, ch)->Unit(benchmark::kNanosecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\nns per 2048-frame block, and ours (fresh converter per block, primed) / anchor\n");
    for (double rate : rates)
        for (unsigned ch : channelCounts) {
            const auto ours = reporter.nsPerBlock.find(key("ours/primed", rate, ch));
            if (ours == reporter.nsPerBlock.end()) continue;
            std::printf("\n%g Hz -> 16000 Hz, %u ch: ours %.0f ns/block\n", rate, ch, ours->second);
            std::printf("  %-20s %12s %12s\n", "anchor", "ns/block", "ours/anchor");
            for (const auto& a : anchors) {
                const auto it = reporter.nsPerBlock.find(key(a.name, rate, ch));
                if (it == reporter.nsPerBlock.end() || a.name == "ours/primed") continue;
                std::printf("  %-20s %12.0f %12.3f\n", a.name.c_str(), it->second, ours->second / it->second);
            }
        }
    benchmark::Shutdown();
    return 0;
}
