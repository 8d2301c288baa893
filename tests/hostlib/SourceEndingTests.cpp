// How recordings from real sources end, through the host library: each ending is reported with
// its reason, and the module is free for the next recording at once. And the timing of frames
// from a source paced in real time.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "HostLibraryFixture.h"
#include "av/testing/ScriptedPlatform.h"
#include "support/TempDir.h"
#include "support/Waiting.h"

namespace pelltest {
namespace {

using namespace pell::host;
using namespace std::chrono_literals;

// A 16-bit mono WAV of a ramp; claimedFrames, when larger, is what the header promises.
std::string wavBytes(std::uint32_t rate, std::uint32_t frames, std::uint32_t claimedFrames = 0) {
    auto u32 = [](std::uint32_t v) { return std::string{char(v & 0xff), char((v >> 8) & 0xff), char((v >> 16) & 0xff), char(v >> 24)}; };
    auto u16 = [](std::uint16_t v) { return std::string{char(v & 0xff), char(v >> 8)}; };
    std::string pcm;
    for (std::uint32_t i = 0; i < frames; ++i) pcm += u16(static_cast<std::uint16_t>((i * 37) % 20000));
    const std::uint32_t dataBytes = 2 * std::max(frames, claimedFrames);
    return "RIFF" + u32(36 + static_cast<std::uint32_t>(pcm.size())) + "WAVEfmt " + u32(16) + u16(1) + u16(1) + u32(rate) + u32(rate * 2) +
           u16(2) + u16(16) + "data" + u32(dataBytes) + pcm;
}

struct EndingRow {
    const char* name;
    std::string device;
    EndReason reason;
    const char* whyHas;       // in the end's why, or in the error's cause
    std::size_t samples;      // frames' samples at 16 kHz, all of the source
};

#if PELL_TEST_FILE_SOURCE
TEST(SourceEndings, EverySourceEndingEndsTheRecordingWithItsReason) {
    TempDir dir("pell-hostlib");
    dir.write("once.wav", wavBytes(48000, 48000));
    dir.write("cut.wav", wavBytes(48000, 48000, 3 * 48000));
    const std::vector<EndingRow> rows = {
        {"a file played once", "file:" + (dir / "once.wav").string() + "?speed=0", EndReason::SourceEnded, "", 16000},
        {"a truncated file", "file:" + (dir / "cut.wav").string() + "?speed=0", EndReason::SourceFailed, "cut short", 16000},
        {"a device name that names nothing", "tnoe", EndReason::Failed, "did you mean tone?", 0},
        {"a file that is not there", "file:" + (dir / "missing.wav").string(), EndReason::Failed, "missing.wav", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto made = builtModule().record({.device = row.device, .targetSampleRate = 16000});
        ASSERT_TRUE(made.ok()) << made.error().text;
        const auto reports = reportsUntilEnd(made.value());
        ASSERT_FALSE(reports.empty());
        ASSERT_TRUE(std::holds_alternative<EndReport>(reports.back()));
        const auto& end = std::get<EndReport>(reports.back());
        EXPECT_EQ(end.reason, row.reason) << endReasonName(end.reason) << ": " << end.why;
        const auto errors = only<ErrorReport>(reports);
        const std::string why = errors.empty() ? end.why : errors.front().cause.text;
        EXPECT_NE(why.find(row.whyHas), std::string::npos) << why;
        if (row.device == "tnoe") {
            EXPECT_NE(why.find("unknown capture device \"tnoe\""), std::string::npos) << why;
        }
        std::size_t samples = 0;
        for (const auto& f : only<Frame>(reports)) samples += f.sampleCount();
        EXPECT_EQ(samples, row.samples);
        // Whoever took the end released the module: the next recording starts.
        auto next = builtModule().record({.device = "tone"});
        ASSERT_TRUE(next.ok()) << next.error().text;
        next.value().stop();
    }
}

// A file read as fast as it goes into a queue of two frames that is read late: waiting, all of
// it arrives in order and nothing is dropped; not waiting, the queue's bound drops frames.
TEST(SourceBackPressure, AWaitingQueueLosesNothingOfAFileThatANonWaitingOneDrops) {
    TempDir dir("pell-hostlib");
    dir.write("second.wav", wavBytes(48000, 48000));
    for (const bool wait : {true, false}) {
        SCOPED_TRACE(wait ? "waiting" : "dropping");
        auto made = builtModule().record(
            {.device = "file:" + (dir / "second.wav").string() + "?speed=0", .targetSampleRate = 16000, .queueFrames = 2, .waitWhenFull = wait});
        ASSERT_TRUE(made.ok()) << made.error().text;
        std::this_thread::sleep_for(300ms);  // the consumer falls behind
        const auto reports = reportsUntilEnd(made.value());
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(std::get<EndReport>(reports.back()).reason, EndReason::SourceEnded);
        std::uint64_t position = 0;
        for (const auto& f : only<Frame>(reports)) {
            if (wait) {
                EXPECT_EQ(f.position, position);
            }
            position += f.sampleCount();
        }
        const auto stats = made.value().stats();
        if (wait) {
            EXPECT_EQ(position, 16000u);
            EXPECT_EQ(stats.framesDropped, 0u);
            EXPECT_TRUE(only<DropReport>(reports).empty());
        } else {
            EXPECT_LT(position, 16000u);
            EXPECT_GT(stats.framesDropped, 0u);
        }
    }
}

// A file at real time is captured on its pacing schedule: each frame's capture time is the one
// before plus its duration, and never after the frame arrived.
TEST(SourceTiming, FramesFromARealTimeSourceAreSpacedByTheirDuration) {
    TempDir dir("pell-hostlib");
    dir.write("second.wav", wavBytes(48000, 48000));
    auto made = builtModule().record({.device = "file:" + (dir / "second.wav").string() + "?speed=1", .targetSampleRate = 16000});
    ASSERT_TRUE(made.ok());
    const auto frames = only<Frame>(reportsUntilEnd(made.value()));
    ASSERT_GT(frames.size(), 10u);
    std::uint64_t position = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].position, position);
        EXPECT_LE(frames[i].capturedAtNs, frames[i].arrivedAtNs);
        if (i > 0) {
            const double spacingMs = (frames[i].capturedAtNs - frames[i - 1].capturedAtNs) / 1e6;
            const double durationMs = 1000.0 * static_cast<double>(frames[i - 1].sampleCount()) / 16000;
            EXPECT_NEAR(spacingMs, durationMs, 2.0) << "frame " << i;
        }
        position += frames[i].sampleCount();
    }
    EXPECT_EQ(position, 16000u);
    // The source keeps its own schedule, and the times are taken from it, not from when its
    // audio happened to arrive: exact to the microsecond.
    for (const auto& frame : frames) {
        const double expectedNs = 1e9 * static_cast<double>(frame.position) / 16000;
        EXPECT_NEAR(static_cast<double>(frame.capturedAtNs - frames.front().capturedAtNs), expectedNs, 1000.0);
    }
}
// A source on no clock wakes a host that asked for unpacedWakeSamples once per that many samples,
// not at every refill of the ring; a paced one keeps waking it for each frame as it comes. The frames are
// the same either way.
TEST(SourceWaking, AnUnpacedSourceWakesTheHostOncePerBatch) {
    TempDir dir("pell-hostlib");
    dir.write("minute.wav", wavBytes(16000, 60 * 16000));
    struct Row {
        const char* name;
        const char* options;
        bool batched;
    };
    for (const Row& row : {Row{"unpaced", "?speed=0", true}, Row{"paced", "?speed=100", false}}) {
        SCOPED_TRACE(row.name);
        auto wakes = std::make_shared<std::atomic<int>>(0);
        auto made = builtModule().record({.device = "file:" + (dir / "minute.wav").string() + row.options, .targetSampleRate = 16000,
                                          .queueFrames = 4096, .waitWhenFull = true, .wake = [wakes] { ++*wakes; },
                                          .unpacedWakeSamples = 10 * 16000});
        ASSERT_TRUE(made.ok()) << made.error().text;
        Recording& recording = made.value();
        // Nothing is taken until the source has ended, so that every wake-up is counted.
        ASSERT_TRUE(eventually([&] { return recording.ended(); }, 30s));
        const int woken = wakes->load();
        const auto frames = only<Frame>(reportsUntilEnd(recording));
        std::uint64_t position = 0;
        for (const auto& frame : frames) {
            EXPECT_EQ(frame.position, position);
            position += frame.sampleCount();
        }
        EXPECT_EQ(position, 60u * 16000);
        // Six batches, the start and the end.
        if (row.batched) EXPECT_LE(woken, 8) << frames.size() << " frames";
        // Blocks the capture thread was late for come in a burst, woken for once.
        else EXPECT_GT(woken, static_cast<int>(frames.size()) / 2) << "a paced source's frames were held back";
    }
}
#endif

// A stop while the source waits for the host's room returns, and the frame it abandoned is no loss.
TEST(SourceBackPressure, AStopEndsTheWaitOfASourceNobodyReads) {
    auto made = builtModule().record({.device = "tone:sine?speed=0", .targetSampleRate = 16000, .queueFrames = 1, .waitWhenFull = true});
    ASSERT_TRUE(made.ok()) << made.error().text;
    Recording& recording = made.value();
    for (int i = 0; i < 500 && recording.stats().queued < 1; ++i) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(recording.stats().queued, 1u);
    std::this_thread::sleep_for(50ms);  // the next frame is waiting now
    recording.stop();
    const auto reports = reportsUntilEnd(recording);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(std::get<EndReport>(reports.back()).reason, EndReason::Stopped);
    EXPECT_TRUE(only<DropReport>(reports).empty());
    EXPECT_EQ(recording.stats().framesDropped, 0u);
    // The module is free again.
    auto next = builtModule().record({.device = "tone"});
    ASSERT_TRUE(next.ok()) << next.error().text;
    auto start = next.value().next(5s);
    EXPECT_TRUE(start && std::holds_alternative<StartReport>(*start));
    next.value().stop();
    // The permission answer's thread is done before the process may exit.
    EXPECT_TRUE(av::testing::ScriptedPlatform::drainPermissionAnswers());
}

}  // namespace
}  // namespace pelltest
