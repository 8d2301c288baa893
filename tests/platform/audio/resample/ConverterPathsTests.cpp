// The converter's machinery: the AVX-512, AVX2/FMA and portable paths agree and each gives the
// whole conversion in any blocks, filter designs are shared and built once under contention,
// making and running a converter allocates nothing, and the input block contract (asked once;
// end of stream; no buffer; short priming).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <thread>

#include "ConverterTestSupport.h"
#include "av/ConversionTimeline.h"
#include "resample/FilterDesign.h"
#include "resample/Kernels.h"

namespace {
std::atomic<bool> gCounting{false};
std::atomic<long> gAllocations{0};
}  // namespace

// Counts heap allocations while a test asks it to; the converter's path must make none.
#if defined(__clang__)
#define PELL_CLANG_SANITIZED (__has_feature(address_sanitizer) || __has_feature(thread_sanitizer))
#else
#define PELL_CLANG_SANITIZED 0
#endif
#if PELL_CLANG_SANITIZED
// Clang's sanitizer runtime is linked statically and defines operator new itself; its allocation
// hook sees every allocation instead.
#include <sanitizer/allocator_interface.h>
namespace {
void countAllocation(const volatile void*, std::size_t) {
    if (gCounting.load(std::memory_order_relaxed)) gAllocations.fetch_add(1, std::memory_order_relaxed);
}
void ignoreFree(const volatile void*) {}
// The runtime takes a hook pair only when both are given.
const int gHookInstalled = __sanitizer_install_malloc_and_free_hooks(countAllocation, ignoreFree);
}  // namespace
#else
// GCC takes the replaced pair for a mismatch when it inlines them into callers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t n) {
    if (gCounting.load(std::memory_order_relaxed)) gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace {

using namespace resample_test;

av::AVAudioPCMBufferRef noisyTone(double rate, unsigned channels, std::size_t frames, std::uint32_t seed) {
    return floatBuffer(rate, channels, frames, [&](unsigned c, std::size_t i) {
        seed = seed * 1664525u + 1013904223u;
        return float(sine(0.45, 997.0 + 300.0 * c, double(i) / rate) + 0.5 * (double(seed >> 8) / double(1 << 24) - 0.5));
    });
}

// Every kernel table this CPU can run, by name; the portable one always.
std::vector<const av::resample::Kernels*> availableKernels() {
    std::vector<const av::resample::Kernels*> tables{&av::resample::portableKernels()};
    for (const av::resample::Kernels* k : {av::resample::avx2Kernels(), av::resample::avx512Kernels()})
        if (k) tables.push_back(k);
    return tables;
}

class KernelSwap : public testing::Test {
protected:
    void SetUp() override {
        if (!av::resample::avx512Kernels()) std::printf("[ SKIPPED  ] the AVX-512 table: this CPU has no AVX-512F\n");
        if (!av::resample::avx2Kernels()) std::printf("[ SKIPPED  ] the AVX2 table: this CPU has no AVX2/FMA\n");
    }
    void TearDown() override { av::resample::setActiveKernels(*saved_); }
    const av::resample::Kernels* saved_ = &av::resample::activeKernels();
};

struct Pair {
    double in, out;
};

struct KernelCase {
    double in, out;
    unsigned channels;
    std::size_t frames;
};

// Every class of ratio a table treats apart: whole-number decimation (48k, 384k, 192k to 8k), a
// half-band decimation first (96k), the tiled 160:441, other tabulated phases (22.05k,
// upsampling), blended phases (a rate that is not whole hertz, and 99 275 to 15 076, whose phase
// jumps about), and a half-band decimation last, after a row a mid frame (48k to 12 345) or mid
// frames in lanes, their phases falling (47 999) or rising (48 001).
const KernelCase kKernelCases[] = {
    {48000, 16000, 2, 1920}, {44100, 16000, 1, 2205}, {22050, 16000, 1, 2048}, {8000, 16000, 1, 800},
    {96000, 16000, 1, 4096}, {47999, 16000, 1, 2048}, {48000, 12345, 1, 2048}, {384000, 16000, 1, 8192},
    {8000, 48000, 1, 800},   {192000, 8000, 1, 4800}, {44100, 48000, 1, 1470}, {44100.5, 16000, 1, 2000},
    {99275, 15076, 1, 2048}, {48001, 16000, 1, 2048},
};

// A block converted as the capture tap converts it, primed, at stream input frame `at` and the
// output frame the tap starts it at.
av::AVAudioPCMBufferRef convertAt(const av::AVAudioPCMBufferRef& block, double outRate, std::size_t capacity,
                                  const av::AVAudioPCMBuffer& before, std::uint64_t at) {
    const unsigned channels = block->format()->channelCount();
    const auto ratio = av::resample::reduceRates(block->format()->sampleRate(), outRate);
    auto converter = av::AVAudioConverter::initFromFormat(block->format(), int16Format(outRate, channels));
    converter->primeWithPrecedingInput(before);
    converter->setStreamPosition(at, (at * ratio.up + ratio.down - 1) / ratio.down);
    auto out = av::AVAudioPCMBuffer::initWithPCMFormat(int16Format(outRate, channels), static_cast<av::AVAudioFrameCount>(capacity));
    converter->convertToBuffer(*out, nullptr, [&](av::AVAudioPacketCount, av::AVAudioConverterInputStatus* s) {
        *s = av::AVAudioConverterInputStatus::HaveData;
        return block;
    });
    return out;
}

// At the stream's start and half a cycle of the ratio on: a lane design's runs break where its
// phases leave the cycle, the even mid frames' at the one and the odd ones' at the other.
TEST_F(KernelSwap, EveryTableAgreesWithThePortableOneWithinOneStep) {
    for (const KernelCase& c : kKernelCases) {
        auto block = noisyTone(c.in, c.channels, c.frames, 7);
        auto before = noisyTone(c.in, c.channels, 9000, 9);
        const std::size_t capacity = static_cast<std::size_t>(double(c.frames) * c.out / c.in);
        for (const std::uint64_t at : {std::uint64_t{0}, av::resample::reduceRates(c.in, c.out).down / 2}) {
            av::resample::setActiveKernels(av::resample::portableKernels());
            const auto reference = convertAt(block, c.out, capacity, *before, at);
            for (const av::resample::Kernels* k : availableKernels()) {
                av::resample::setActiveKernels(*k);
                const auto v = convertAt(block, c.out, capacity, *before, at);
                ASSERT_EQ(v->frameLength(), reference->frameLength());
                int differing = 0;
                for (unsigned ch = 0; ch < c.channels; ++ch)
                    for (std::size_t f = 0; f < capacity; ++f) {
                        const int d = std::abs(v->int16ChannelData()[ch][f] - reference->int16ChannelData()[ch][f]);
                        ASSERT_LE(d, 1) << k->name << " " << c.in << " -> " << c.out << " at " << at << " frame " << f;
                        differing += d != 0;
                    }
                // Fused rounding and another order of summation move a few frames by one step, not many.
                EXPECT_LT(differing, int(capacity * c.channels / 20) + 2) << k->name << " " << c.in << " -> " << c.out << " at " << at;
            }
        }
    }
}

// Where the AVX-512 and AVX2 tables sum each output in one chain of the same operations (the
// half-band of 2:1, mid frames in lanes and the half-band decimation after them), they give the
// same frames.
TEST_F(KernelSwap, TheWideTablesGiveTheSameFramesWhereTheySumAlike) {
    const av::resample::Kernels* wide = av::resample::avx512Kernels();
    const av::resample::Kernels* narrow = av::resample::avx2Kernels();
    if (!wide || !narrow) GTEST_SKIP() << "this CPU lacks AVX-512F or AVX2/FMA";
    for (const Pair p : {Pair{8000, 16000}, Pair{47999, 16000}, Pair{48001, 16000}}) {
        auto block = noisyTone(p.in, 1, 4096, 21);
        auto before = noisyTone(p.in, 1, 9000, 22);
        const std::size_t capacity = static_cast<std::size_t>(4096 * p.out / p.in);
        for (const std::uint64_t at : {std::uint64_t{0}, av::resample::reduceRates(p.in, p.out).down / 2}) {
            av::resample::setActiveKernels(*narrow);
            const auto reference = convertAt(block, p.out, capacity, *before, at);
            av::resample::setActiveKernels(*wide);
            const auto v = convertAt(block, p.out, capacity, *before, at);
            for (std::size_t f = 0; f < capacity; ++f)
                ASSERT_EQ(v->int16ChannelData()[0][f], reference->int16ChannelData()[0][f]) << p.in << " -> " << p.out << " at " << at << " frame " << f;
        }
    }
}

// Each table computes an output the same way whichever chunk or group it falls in, so blocks of
// any length, each converter primed and placed as the capture tap places it, give the frames of
// one conversion of the whole signal.
TEST_F(KernelSwap, EveryTableGivesTheWholeConversionInAnyBlocks) {
    for (const KernelCase& c : kKernelCases) {
        const std::size_t frames = 6 * c.frames + 123;
        auto signal = noisyTone(c.in, 1, frames, 11);
        const auto to = int16Format(c.out);
        for (const av::resample::Kernels* k : availableKernels()) {
            av::resample::setActiveKernels(*k);
            auto timeline = *av::ConversionTimeline::forRates(c.in, c.out);
            const Converted whole = convertOnce(signal, to, timeline.capacityOf(frames));
            // Blocks of 7 give chunks of an output or two, in every grouping's leftovers.
            for (std::size_t blockFrames : {std::size_t{7}, std::size_t{997}, c.frames}) {
                const std::size_t span = blockFrames == 7 ? 3000 : frames;
                timeline = *av::ConversionTimeline::forRates(c.in, c.out);
                std::size_t written = 0;
                for (std::size_t at = 0; at + blockFrames <= span; at += blockFrames) {
                    auto converter = av::AVAudioConverter::initFromFormat(signal->format(), to);
                    const std::size_t keep = std::min<std::size_t>(converter->primingFrameCount(), at);
                    auto history = slice(*signal, at - keep, keep);
                    auto block = slice(*signal, at, blockFrames);
                    converter->primeWithPrecedingInput(*history);
                    converter->setStreamPosition(timeline.inputFrame(), timeline.outputFrame());
                    const std::size_t capacity = timeline.capacityOf(blockFrames);
                    timeline.advance(blockFrames);
                    auto out = av::AVAudioPCMBuffer::initWithPCMFormat(to, static_cast<av::AVAudioFrameCount>(capacity));
                    converter->convertToBuffer(*out, nullptr, [&](av::AVAudioPacketCount, av::AVAudioConverterInputStatus* s) {
                        *s = av::AVAudioConverterInputStatus::HaveData;
                        return block;
                    });
                    ASSERT_EQ(out->frameLength(), capacity);
                    for (std::size_t f = 0; f < capacity; ++f)
                        ASSERT_EQ(out->int16ChannelData()[0][f], whole.out->int16ChannelData()[0][written + f])
                            << k->name << " " << c.in << " -> " << c.out << " blocks of " << blockFrames << " frame " << written + f;
                    written += capacity;
                }
                EXPECT_GT(written, span * c.out / c.in / 2);
            }
        }
    }
}

// The same signal as float and as 16-bit: its samples are whole 16-bit steps.
std::pair<av::AVAudioPCMBufferRef, av::AVAudioPCMBufferRef> inBothTypes(const av::AVAudioPCMBuffer& signal) {
    const std::size_t frames = signal.frameLength();
    auto steps = floatBuffer(signal.format()->sampleRate(), 1, frames,
                             [&](unsigned, std::size_t i) { return std::round(signal.floatChannelData()[0][i] * 32767.0f) / 32768.0f; });
    auto int16 = av::AVAudioPCMBuffer::initWithPCMFormat(int16Format(signal.format()->sampleRate()), static_cast<av::AVAudioFrameCount>(frames));
    int16->setFrameLength(static_cast<av::AVAudioFrameCount>(frames));
    for (std::size_t i = 0; i < frames; ++i) int16->int16ChannelData()[0][i] = static_cast<std::int16_t>(steps->floatChannelData()[0][i] * 32768.0f);
    return {steps, int16};
}

// A conversion may start at any output the caller places it at, not only where the tap's blocks
// begin: one output past the block's first starts each table's chunk on another phase (the odd
// row of a 2:1 design, which the tap's blocks never begin on). Float input is read in place
// from the first output whose window lies inside the block; 16-bit input goes through the
// window in whole chunks, so that a long chunk starts on that phase too.
TEST_F(KernelSwap, EveryTableGivesTheWholeConversionFromAnyOutputPosition) {
    for (const KernelCase& c : kKernelCases) {
        const std::size_t frames = 3 * c.frames + 77, at = 1001;
        const auto [signal, int16Signal] = inBothTypes(*noisyTone(c.in, 1, frames, 14));
        const auto to = int16Format(c.out);
        const auto ratio = av::resample::reduceRates(c.in, c.out);
        for (const av::resample::Kernels* k : availableKernels()) {
            for (const auto& source : {signal, int16Signal}) {
                av::resample::setActiveKernels(*k);
                auto timeline = *av::ConversionTimeline::forRates(c.in, c.out);
                const Converted whole = convertOnce(signal, to, timeline.capacityOf(frames));
                const std::uint64_t first = (at * ratio.up + ratio.down - 1) / ratio.down + 1;
                auto converter = av::AVAudioConverter::initFromFormat(source->format(), to);
                auto history = slice(*signal, 0, at);
                auto block = av::AVAudioPCMBuffer::initWithPCMFormat(source->format(), static_cast<av::AVAudioFrameCount>(frames - at));
                block->setFrameLength(static_cast<av::AVAudioFrameCount>(frames - at));
                for (std::size_t i = at; i < frames; ++i) {
                    if (source == signal) block->floatChannelData()[0][i - at] = signal->floatChannelData()[0][i];
                    else block->int16ChannelData()[0][i - at] = int16Signal->int16ChannelData()[0][i];
                }
                converter->primeWithPrecedingInput(*history);
                converter->setStreamPosition(at, first);
                const std::size_t capacity = whole.out->frameLength() - first;
                auto out = av::AVAudioPCMBuffer::initWithPCMFormat(to, static_cast<av::AVAudioFrameCount>(capacity));
                converter->convertToBuffer(*out, nullptr, [&](av::AVAudioPacketCount, av::AVAudioConverterInputStatus* s) {
                    *s = av::AVAudioConverterInputStatus::HaveData;
                    return block;
                });
                ASSERT_EQ(out->frameLength(), capacity);
                for (std::size_t f = 0; f < capacity; ++f)
                    ASSERT_EQ(out->int16ChannelData()[0][f], whole.out->int16ChannelData()[0][first + f])
                        << k->name << " " << c.in << " -> " << c.out << (source == signal ? " float" : " 16-bit") << " frame " << first + f;
            }
        }
    }
}

TEST(FilterDesigns, RatesReduceToOneSharedDesignPerRatio) {
    using av::resample::reduceRates;
    EXPECT_EQ(reduceRates(44100, 16000), (av::resample::RateRatio{160, 441}));
    EXPECT_EQ(reduceRates(48000, 16000), (av::resample::RateRatio{1, 3}));
    EXPECT_EQ(reduceRates(96000, 32000), (av::resample::RateRatio{1, 3}));
    EXPECT_EQ(&av::resample::filterDesignFor(reduceRates(48000, 16000)), &av::resample::filterDesignFor(reduceRates(96000, 32000)));
    const auto odd = reduceRates(44100.5, 16000);
    EXPECT_NEAR(double(odd.up) / double(odd.down), 16000 / 44100.5, 1e-12);
    const auto& d = av::resample::filterDesignFor(reduceRates(44100, 16000));
    EXPECT_EQ(d.taps % 8, 0u);
    EXPECT_EQ(d.rows, 160u);
}

TEST(FilterDesigns, FirstUseFromManyThreadsBuildsOneDesign) {
    // A ratio no other test uses, asked for by many threads at once.
    const av::resample::RateRatio ratio{16000, 37001};
    std::atomic<bool> go{false};
    std::vector<const av::resample::FilterDesign*> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < seen.size(); ++t)
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            seen[t] = &av::resample::filterDesignFor(ratio);
        });
    go = true;
    for (auto& th : threads) th.join();
    for (auto* d : seen) EXPECT_EQ(d, seen[0]);
}

TEST(ConverterPaths, MakingAndRunningAConverterAllocatesNothing) {
    const auto from = floatFormat(48000), to = int16Format(16000);
    auto block = noisyTone(48000, 1, 1920, 3), before = noisyTone(48000, 1, 1920, 4);
    auto out = av::AVAudioPCMBuffer::initWithPCMFormat(to, 640);
    const av::AVAudioConverter::InputBlock input = [&](av::AVAudioPacketCount, av::AVAudioConverterInputStatus* s) {
        *s = av::AVAudioConverterInputStatus::HaveData;
        return block;
    };
    av::AVAudioConverter::initFromFormat(from, to);  // the design is built once, on first use
    for (const auto& pair : {std::pair{from, to}, std::pair{floatFormat(44100), int16Format(16000)}}) {
        av::AVAudioConverter::initFromFormat(pair.first, pair.second);
        gAllocations = 0;
        gCounting = true;
        for (int i = 0; i < 10; ++i) {
            auto converter = av::AVAudioConverter::initFromFormat(from, to);
            converter->primeWithPrecedingInput(*before);
            out->setFrameLength(640);
            converter->convertToBuffer(*out, nullptr, input);
        }
        gCounting = false;
        EXPECT_EQ(gAllocations.load(), 0);
    }
}

TEST(ConverterPaths, AsksForInputOnceAndHandlesTheOtherAnswers) {
    const auto from = floatFormat(48000), to = int16Format(16000);
    auto block = noisyTone(48000, 1, 1920, 5);
    auto converter = av::AVAudioConverter::initFromFormat(from, to);
    auto out = av::AVAudioPCMBuffer::initWithPCMFormat(to, 640);
    for (std::size_t k = 0; k < 640; ++k) out->int16ChannelData()[0][k] = 77;
    int calls = 0;
    kest::NSErrorRef error;
    auto status = converter->convertToBuffer(*out, &error, [&](av::AVAudioPacketCount wanted, av::AVAudioConverterInputStatus* s) {
        ++calls;
        EXPECT_GE(wanted, 1920u);
        *s = av::AVAudioConverterInputStatus::EndOfStream;
        return block;
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(status, av::AVAudioConverterOutputStatus::EndOfStream);
    EXPECT_EQ(out->frameLength(), 0u);
    for (std::size_t k = 0; k < 640; ++k) ASSERT_EQ(out->int16ChannelData()[0][k], 0);

    status = converter->convertToBuffer(*out, &error, [&](av::AVAudioPacketCount, av::AVAudioConverterInputStatus* s) {
        *s = av::AVAudioConverterInputStatus::HaveData;
        return av::AVAudioPCMBufferRef();
    });
    EXPECT_EQ(status, av::AVAudioConverterOutputStatus::Error);
    ASSERT_TRUE(error);
    EXPECT_FALSE(error->localizedDescription().empty());

    // A block in another channel count is refused, not read past its end.
    auto stereo = noisyTone(48000, 2, 1920, 6);
    error.reset();
    status = converter->convertToBuffer(*out, &error, [&](av::AVAudioPacketCount, av::AVAudioConverterInputStatus* s) {
        *s = av::AVAudioConverterInputStatus::HaveData;
        return stereo;
    });
    EXPECT_EQ(status, av::AVAudioConverterOutputStatus::Error);
    EXPECT_TRUE(error);
}

TEST(ConverterPaths, ShortPrimingIsPaddedWithSilenceInFront) {
    // Priming with the last 10 frames only equals priming with those 10 after silence.
    auto block = noisyTone(44100, 1, 2205, 8);
    auto tail = noisyTone(44100, 1, 10, 9);
    auto padded = floatBuffer(44100, 1, 400, [&](unsigned, std::size_t i) { return i < 390 ? 0.0f : tail->floatChannelData()[0][i - 390]; });
    const Converted a = convertOnce(block, int16Format(16000), 800, tail.get());
    const Converted b = convertOnce(block, int16Format(16000), 800, padded.get());
    const Converted silent = convertOnce(block, int16Format(16000), 800);
    int differ = 0;
    for (std::size_t k = 0; k < 800; ++k) {
        ASSERT_EQ(a.out->int16ChannelData()[0][k], b.out->int16ChannelData()[0][k]) << k;
        differ += a.out->int16ChannelData()[0][k] != silent.out->int16ChannelData()[0][k];
    }
    EXPECT_GT(differ, 0);  // the priming is read
}

// A stream position whose outputs lie far before the block, further back than the window of a
// chunk reaches: those windows are silence, read as silence, not written past the window's end.
TEST(ConverterPaths, OutputsFarBeforeTheBlockReadSilenceWithoutOverrunningTheWindow) {
    for (const Pair& p : {Pair{8000, 16000}, Pair{44100, 16000}, Pair{47999, 16000}}) {
        auto block = noisyTone(p.in, 1, 1, 12);
        auto before = noisyTone(p.in, 1, 4096, 13);
        for (bool primed : {false, true}) {
            auto converter = av::AVAudioConverter::initFromFormat(block->format(), int16Format(p.out));
            if (primed) converter->primeWithPrecedingInput(*before);
            converter->setStreamPosition(100000, 0);
            auto out = av::AVAudioPCMBuffer::initWithPCMFormat(int16Format(p.out), 64);
            const auto status = converter->convertToBuffer(*out, nullptr, [&](av::AVAudioPacketCount, av::AVAudioConverterInputStatus* s) {
                *s = av::AVAudioConverterInputStatus::HaveData;
                return block;
            });
            ASSERT_EQ(status, av::AVAudioConverterOutputStatus::HaveData);
            ASSERT_EQ(out->frameLength(), 64u);
            for (std::size_t k = 0; k < 64; ++k) ASSERT_EQ(out->int16ChannelData()[0][k], 0) << p.in << " frame " << k;
        }
    }
}

TEST(ConverterPaths, RatesWithTooManyPhasesToTabulateStillConvertCleanly) {
    // 44100.5 -> 16000 has 32000:88201 phases; the design blends tabulated ones.
    const double in = 44100.5, out = 16000, hz = 1000;
    const std::size_t frames = 44100;
    auto block = floatBuffer(in, 1, frames, [&](unsigned, std::size_t i) { return float(sine(0.5, hz, double(i) / in)); });
    const std::size_t total = static_cast<std::size_t>(double(frames) * out / in);
    const Converted r = convertOnce(block, floatFormat(out), total);
    const double delay = av::AVAudioConverter::initFromFormat(block->format(), floatFormat(out))->latencyFrames();
    double err = 0, sig = 0;
    for (std::size_t k = 200; k < total; ++k) {
        const double ideal = sine(0.5, hz, (double(k) - delay) / out);
        err += std::pow(r.out->floatChannelData()[0][k] - ideal, 2);
        sig += ideal * ideal;
    }
    EXPECT_GT(10 * std::log10(sig / err), 85.0);
}

}  // namespace
