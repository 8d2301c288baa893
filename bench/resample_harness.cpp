// A second, independent measure of what bench_resample measures, without Google Benchmark or the
// anchors' wrappers: a plain steady_clock loop over fresh blocks, our converter as the capture tap
// drives it and libsoxr HQ's streaming API straight to 16-bit. Each round copies every block
// fresh and adds up the time spent converting them, and the median of the rounds is printed with
// a hash of every 16-bit frame ours produced, so two builds can be compared bit for bit (given
// the same seconds).
//
//   resample_harness IN OUT [seconds of audio per round, default 20] [kernels: avx512|avx2|portable]

#include <soxr.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "av/AVAudioConverter.h"
#include "av/AVAudioPCMBuffer.h"
#include "av/ConversionTimeline.h"
#include "resample/Kernels.h"

namespace {

constexpr std::size_t kBlock = 2048;
// The blocks are cut in turn from this much signal, as bench_resample cuts them: more than the
// caches hold, little enough that copying it does not stream from memory.
constexpr double kSignalSeconds = 6.0;
constexpr int kRounds = 10;  // the first warms up and hashes, untimed

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Ours {
    Ours(double in, double out)
        : from(av::AVAudioFormat::initWithCommonFormat(av::AVAudioPCMFormatFloat32, in, 1, false)),
          to(av::AVAudioFormat::initWithCommonFormat(av::AVAudioPCMFormatInt16, out, 1, false)),
          timeline(*av::ConversionTimeline::forRates(in, out)),
          shorter(static_cast<av::AVAudioFrameCount>(double(kBlock) * out / in)),
          outputs{av::AVAudioPCMBuffer::initWithPCMFormat(to, shorter), av::AVAudioPCMBuffer::initWithPCMFormat(to, shorter + 1)} {}

    // One block as the capture tap converts it, into a buffer of the capacity the tap gives it
    // (the outputs the block's input completes: the truncated product or one more).
    const av::AVAudioPCMBuffer& convert(const av::AVAudioPCMBufferRef& block, const av::AVAudioPCMBuffer* previous) {
        auto converter = av::AVAudioConverter::initFromFormat(from, to);
        if (previous) converter->primeWithPrecedingInput(*previous);
        converter->setStreamPosition(timeline.inputFrame(), timeline.outputFrame());
        av::AVAudioPCMBuffer& output = *outputs[timeline.capacityOf(kBlock) > shorter ? 1 : 0];
        timeline.advance(kBlock);
        converter->convertToBuffer(output, nullptr, [&](av::AVAudioPacketCount, av::AVAudioConverterInputStatus* s) {
            *s = av::AVAudioConverterInputStatus::HaveData;
            return block;
        });
        return output;
    }
    av::AVAudioFormatRef from, to;
    av::ConversionTimeline timeline;
    av::AVAudioFrameCount shorter;
    av::AVAudioPCMBufferRef outputs[2];
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: resample_harness IN OUT [seconds] [avx512|avx2|portable]\n");
        return 2;
    }
    const double in = std::atof(argv[1]), out = std::atof(argv[2]);
    const double roundSeconds = argc > 3 ? std::atof(argv[3]) : 20.0;
    if (argc > 4) {
        const std::string want = argv[4];
        const av::resample::Kernels* k = want == "avx512" ? av::resample::avx512Kernels()
                                        : want == "avx2"  ? av::resample::avx2Kernels()
                                                          : &av::resample::portableKernels();
        if (!k) {
            std::fprintf(stderr, "this CPU has no %s kernels\n", want.c_str());
            return 3;
        }
        av::resample::setActiveKernels(*k);
    }
    const std::size_t blocks = std::max<std::size_t>(4, static_cast<std::size_t>(roundSeconds * in / kBlock));
    const std::size_t signalBlocks = std::min(blocks, static_cast<std::size_t>(kSignalSeconds * in / kBlock));
    std::vector<float> signal(signalBlocks * kBlock);
    std::uint32_t noise = 99;
    for (std::size_t i = 0; i < signal.size(); ++i) {
        const double t = double(i) / in;
        noise = noise * 1664525u + 1013904223u;
        signal[i] = static_cast<float>(0.4 * std::sin(2 * M_PI * 997.0 * t) + 0.2 * std::sin(2 * M_PI * 9100.0 * t) +
                                       1e-3 * (double(noise >> 8) / double(1 << 24) - 0.5));
    }
    auto format = av::AVAudioFormat::initWithCommonFormat(av::AVAudioPCMFormatFloat32, in, 1, false);
    av::AVAudioPCMBufferRef pool[2] = {av::AVAudioPCMBuffer::initWithPCMFormat(format, kBlock),
                                       av::AVAudioPCMBuffer::initWithPCMFormat(format, kBlock)};
    auto copyBlock = [&](std::size_t b) -> av::AVAudioPCMBufferRef& {
        auto& block = pool[b % 2];
        std::memcpy(block->floatChannelData()[0], signal.data() + (b % signalBlocks) * kBlock, kBlock * sizeof(float));
        block->setFrameLength(kBlock);
        return block;
    };

    std::vector<double> ours, soxr;
    std::uint64_t hash = 1469598103934665603ull;
    std::vector<std::int16_t> soxrOut(kBlock * out / in + 64);
    for (int round = 0; round < kRounds; ++round) {
        Ours converter(in, out);
        double spent = 0;
        for (std::size_t b = 0; b < blocks; ++b) {
            const auto& block = copyBlock(b);
            const auto t0 = Clock::now();
            const av::AVAudioPCMBuffer& o = converter.convert(block, b ? pool[(b + 1) % 2].get() : nullptr);
            spent += seconds(t0, Clock::now());
            if (round == 0)
                for (std::size_t k = 0; k < o.frameLength(); ++k)
                    hash = (hash ^ std::uint16_t(o.int16ChannelData()[0][k])) * 1099511628211ull;
        }
        if (round) ours.push_back(spent);

        soxr_error_t error = nullptr;
        soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_INT16_I);
        io.flags |= SOXR_NO_DITHER;
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        soxr_t s = soxr_create(in, out, 1, &error, &io, &quality, nullptr);
        if (error) {
            std::fprintf(stderr, "soxr: %s\n", error);
            return 1;
        }
        spent = 0;
        for (std::size_t b = 0; b < blocks; ++b) {
            const float* samples = copyBlock(b)->floatChannelData()[0];
            std::size_t done = 0, made = 0;
            const auto t0 = Clock::now();
            soxr_process(s, samples, kBlock, &done, soxrOut.data(), soxrOut.size(), &made);
            spent += seconds(t0, Clock::now());
        }
        if (round) soxr.push_back(spent);
        soxr_delete(s);
    }
    const double frames = double(blocks * kBlock);
    const double oursNs = median(ours) / frames * 1e9, soxrNs = median(soxr) / frames * 1e9;
    std::printf("%.0f -> %.0f  kernels %s  ours %.3f ns/frame  soxr HQ %.3f ns/frame  ours/soxr %.3f  hash %016llx\n", in, out,
                av::resample::activeKernels().name, oursNs, soxrNs, oursNs / soxrNs, static_cast<unsigned long long>(hash));
    return 0;
}
