// The converter's machinery: the AVX2/FMA and portable paths agree, filter designs are shared
// and built once under contention, making and running a converter allocates nothing, and the
// input block contract (asked once; end of stream; no buffer; short priming).

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "ConverterTestSupport.h"
#include "resample/FilterDesign.h"
#include "resample/Kernels.h"

namespace {
// Switches counting on for a stretch of a test. It is atomic because the allocation functions may
// run on any thread.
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
// Runs inside the allocator, so it must not allocate. Relaxed order is enough, as only the total
// matters.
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
// The array form is not replaced: the library's operator new[] calls this one, so array
// allocations are counted too.
void* operator new(std::size_t n) {
    if (gCounting.load(std::memory_order_relaxed)) gAllocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null without having failed; asking for at least one byte makes null
    // mean failure only.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Memory comes from malloc above, so both delete forms have to release it with free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace {

using namespace resample_test;

// Builds a tone with noise on top, the same for the same seed. Each channel has its own pitch, 997
// Hz and then 300 Hz more per channel, so swapped channels would show up.
av::AVAudioPCMBufferRef noisyTone(double rate, unsigned channels, std::size_t frames, std::uint32_t seed) {
    return floatBuffer(rate, channels, frames, [&](unsigned c, std::size_t i) {
        // The generator's state is the by-value parameter, captured by reference, so it runs on
        // from sample to sample. Unsigned overflow wraps and is part of the generator.
        seed = seed * 1664525u + 1013904223u;
        // The top 24 bits of the seed are scaled to 0 up to 1, then shifted and halved, which puts
        // the noise between -0.25 and 0.25.
        return float(sine(0.45, 997.0 + 300.0 * c, double(i) / rate) + 0.5 * (double(seed >> 8) / double(1 << 24) - 0.5));
    });
}

// The active kernels are global, so a test that swaps them must put them back. They are saved when
// the fixture is built, before the test body runs, and TearDown restores them even after a failed
// assertion.
class KernelSwap : public testing::Test {
protected:
    void TearDown() override { av::resample::setActiveKernels(*saved_); }
    const av::resample::Kernels* saved_ = &av::resample::activeKernels();
};

// Converts the same input with both kernel sets and allows a difference of one 16-bit step, since
// fused and separate multiply-adds round differently.
TEST_F(KernelSwap, VectorAndPortablePathsAgreeWithinOneStep) {
    const av::resample::Kernels* avx2 = av::resample::avx2Kernels();
    if (!avx2) GTEST_SKIP() << "this CPU has no AVX2/FMA";
    struct Case { double in, out; unsigned channels; std::size_t frames; };
    // The cases cover lowering and raising the rate, two channels, and a rate with a fraction.
    for (const Case& c : {Case{48000, 16000, 2, 1920}, Case{44100, 16000, 1, 2205}, Case{8000, 48000, 1, 800},
                          Case{192000, 8000, 1, 4800}, Case{44100, 48000, 1, 1470}, Case{44100.5, 16000, 1, 2000}}) {
        auto block = noisyTone(c.in, c.channels, c.frames, 7);
        auto before = noisyTone(c.in, c.channels, 2000, 9);
        // As many output frames as the block's length covers: 1920 frames from 48000 to 16000 give
        // 640. A fractional result is cut, so 2000 frames at 44100.5 give 725.
        const std::size_t capacity = static_cast<std::size_t>(double(c.frames) * c.out / c.in);
        av::resample::setActiveKernels(*avx2);
        const Converted v = convertOnce(block, int16Format(c.out, c.channels), capacity, before.get());
        av::resample::setActiveKernels(av::resample::portableKernels());
        const Converted p = convertOnce(block, int16Format(c.out, c.channels), capacity, before.get());
        // The loops below index both outputs up to the same count, so the lengths are compared
        // first.
        ASSERT_EQ(v.out->frameLength(), p.out->frameLength());
        for (unsigned ch = 0; ch < c.channels; ++ch)
            for (std::size_t k = 0; k < capacity; ++k)
                ASSERT_LE(std::abs(v.out->int16ChannelData()[ch][k] - p.out->int16ChannelData()[ch][k]), 1)
                    << c.in << " -> " << c.out << " frame " << k;
    }
}

// Designs are looked up by the reduced ratio of output to input rate. 16000:44100 divided by 100
// gives 160:441, and both 48000 to 16000 and 96000 to 32000 give 1:3.
TEST(FilterDesigns, RatesReduceToOneSharedDesignPerRatio) {
    using av::resample::reduceRates;
    EXPECT_EQ(reduceRates(44100, 16000), (av::resample::RateRatio{160, 441}));
    EXPECT_EQ(reduceRates(48000, 16000), (av::resample::RateRatio{1, 3}));
    EXPECT_EQ(reduceRates(96000, 32000), (av::resample::RateRatio{1, 3}));
    // Comparing addresses shows that the two rate pairs share one design object, not merely equal
    // ones.
    EXPECT_EQ(&av::resample::filterDesignFor(reduceRates(48000, 16000)), &av::resample::filterDesignFor(reduceRates(96000, 32000)));
    // A rate with a fraction must also become a ratio of whole numbers; here it has to match the
    // true quotient within 1e-12.
    const auto odd = reduceRates(44100.5, 16000);
    EXPECT_NEAR(double(odd.up) / double(odd.down), 16000 / 44100.5, 1e-12);
    const auto& d = av::resample::filterDesignFor(reduceRates(44100, 16000));
    // A multiple of eight lets a 256-bit register take a row of floats in whole steps with no
    // remainder.
    EXPECT_EQ(d.taps % 8, 0u);
    // One row for each phase, which is the upper number of the ratio, 160.
    EXPECT_EQ(d.rows, 160u);
}

TEST(FilterDesigns, FirstUseFromManyThreadsBuildsOneDesign) {
    // A ratio no other test uses, asked for by many threads at once.
    const av::resample::RateRatio ratio{16000, 37001};
    // Holds the threads back until all have been started, so that their first requests fall as
    // close together as possible.
    std::atomic<bool> go{false};
    std::vector<const av::resample::FilterDesign*> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < seen.size(); ++t)
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            // Each thread writes only its own slot of a vector that is already at full size, so
            // the slots need no lock; join() makes them visible to the checks.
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
    // The callback is made before counting starts, so that wrapping the lambda is not counted as
    // the converter's work.
    const av::AVAudioConverter::InputBlock input = [&](av::AVAudioPacketCount, av::AVAudioConverterInputStatus* s) {
        *s = av::AVAudioConverterInputStatus::HaveData;
        return block;
    };
    av::AVAudioConverter::initFromFormat(from, to);  // the design is built once, on first use
    for (const auto& pair : {std::pair{from, to}, std::pair{floatFormat(44100), int16Format(16000)}}) {
        av::AVAudioConverter::initFromFormat(pair.first, pair.second);
        // Cleared before counting is switched on, and read only after it is off, because the test
        // framework's own checks may allocate.
        gAllocations = 0;
        gCounting = true;
        for (int i = 0; i < 10; ++i) {
            auto converter = av::AVAudioConverter::initFromFormat(from, to);
            converter->primeWithPrecedingInput(*before);
            // The converter changes the frame length, so each round starts again from the full 640
            // frames.
            out->setFrameLength(640);
            converter->convertToBuffer(*out, nullptr, input);
        }
        gCounting = false;
        EXPECT_EQ(gAllocations.load(), 0);
    }
}

// Goes through three answers the input block can give: end of stream, data announced without a
// buffer, and a buffer in the wrong layout. One converter serves all three.
TEST(ConverterPaths, AsksForInputOnceAndHandlesTheOtherAnswers) {
    const auto from = floatFormat(48000), to = int16Format(16000);
    auto block = noisyTone(48000, 1, 1920, 5);
    auto converter = av::AVAudioConverter::initFromFormat(from, to);
    auto out = av::AVAudioPCMBuffer::initWithPCMFormat(to, 640);
    // Filled with a value other than zero, so the zeros checked later must have been written by
    // the converter.
    for (std::size_t k = 0; k < 640; ++k) out->int16ChannelData()[0][k] = 77;
    int calls = 0;
    kest::NSErrorRef error;
    auto status = converter->convertToBuffer(*out, &error, [&](av::AVAudioPacketCount wanted, av::AVAudioConverterInputStatus* s) {
        ++calls;
        // 640 frames at 16000 come from 1920 at 48000, so the request may not be smaller than
        // that.
        EXPECT_GE(wanted, 1920u);
        *s = av::AVAudioConverterInputStatus::EndOfStream;
        return block;
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(status, av::AVAudioConverterOutputStatus::EndOfStream);
    EXPECT_EQ(out->frameLength(), 0u);
    // The block returned with the end-of-stream status is ignored: the length is 0 and the whole
    // buffer is silence, even past that length.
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
    // Cleared so that the last check sees an error set by this call and not the one left from the
    // call before.
    error.reset();
    status = converter->convertToBuffer(*out, &error, [&](av::AVAudioPacketCount, av::AVAudioConverterInputStatus* s) {
        *s = av::AVAudioConverterInputStatus::HaveData;
        return stereo;
    });
    EXPECT_EQ(status, av::AVAudioConverterOutputStatus::Error);
    EXPECT_TRUE(error);
}

// Compares three runs over the same block: primed with 10 frames, primed with those frames behind
// silence, and not primed.
TEST(ConverterPaths, ShortPrimingIsPaddedWithSilenceInFront) {
    // Priming with the last 10 frames only equals priming with those 10 after silence.
    auto block = noisyTone(44100, 1, 2205, 8);
    auto tail = noisyTone(44100, 1, 10, 9);
    // Frames 0 to 389 are silence and 390 to 399 repeat the tail, so the real samples stand right
    // before the block in both runs.
    auto padded = floatBuffer(44100, 1, 400, [&](unsigned, std::size_t i) { return i < 390 ? 0.0f : tail->floatChannelData()[0][i - 390]; });
    const Converted a = convertOnce(block, int16Format(16000), 800, tail.get());
    const Converted b = convertOnce(block, int16Format(16000), 800, padded.get());
    const Converted silent = convertOnce(block, int16Format(16000), 800);
    // Counts the frames where priming made a difference. Without it, a converter that ignored
    // priming would pass the comparison above.
    int differ = 0;
    for (std::size_t k = 0; k < 800; ++k) {
        ASSERT_EQ(a.out->int16ChannelData()[0][k], b.out->int16ChannelData()[0][k]) << k;
        differ += a.out->int16ChannelData()[0][k] != silent.out->int16ChannelData()[0][k];
    }
    EXPECT_GT(differ, 0);  // the priming is read
}

TEST(ConverterPaths, RatesWithTooManyPhasesToTabulateStillConvertCleanly) {
    // 44100.5 -> 16000 has 32000:88201 phases; the design blends tabulated ones.
    const double in = 44100.5, out = 16000, hz = 1000;
    const std::size_t frames = 44100;
    auto block = floatBuffer(in, 1, frames, [&](unsigned, std::size_t i) { return float(sine(0.5, hz, double(i) / in)); });
    // 44100 frames times 16000 / 44100.5 is just under 16000, so 15999 frames are asked for.
    const std::size_t total = static_cast<std::size_t>(double(frames) * out / in);
    const Converted r = convertOnce(block, floatFormat(out), total);
    // The filter delays its output, so the ideal tone is shifted by this many output frames before
    // comparing; otherwise the delay would be counted as error.
    const double delay = av::AVAudioConverter::initFromFormat(block->format(), floatFormat(out))->latencyFrames();
    double err = 0, sig = 0;
    // The first 200 frames are left out, where the filter still mixes in the silence before the
    // block.
    for (std::size_t k = 200; k < total; ++k) {
        const double ideal = sine(0.5, hz, (double(k) - delay) / out);
        err += std::pow(r.out->floatChannelData()[0][k] - ideal, 2);
        sig += ideal * ideal;
    }
    // 85 dB means the summed squared error stays below about 3.2e-9 of the signal's.
    EXPECT_GT(10 * std::log10(sig / err), 85.0);
}

}  // namespace
