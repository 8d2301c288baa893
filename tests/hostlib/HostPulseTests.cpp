// The host library against a real sound server: frames timed from the server's own latency, to
// within a block of when their audio entered the server, and a server that goes away ending the
// recording with its reason.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "HostLibraryFixture.h"
#include "PulseServer.h"
#include "av/config/AudioPlatform.h"

namespace pelltest {
namespace {

using namespace pell::host;
using namespace std::chrono_literals;

class HostOnServer : public testing::TestWithParam<ServerKind> {
protected:
    void SetUp() override {
        if (!PulseServer::installed(GetParam())) GTEST_SKIP() << nameOf(GetParam()) << " is not installed here";
        std::string why;
        server = PulseServer::start(&why, {48000, 2500ms, GetParam()});
        ASSERT_TRUE(server) << why;
        server->useInThisProcess();
        ASSERT_GE(server->playTone(1000), 0);
    }
    // The first 40 frames of a recording with these options, which then stops.
    static void recordFrames(RecordingOptions options, std::vector<Frame>& frames) {
        auto made = builtModule().record(std::move(options));
        ASSERT_TRUE(made.ok()) << made.error().text;
        while (frames.size() < 40) {
            auto frame = made.value().nextFrame(5s);
            ASSERT_TRUE(frame) << "no frame within 5 s";
            frames.push_back(*frame);
        }
        made.value().stop();
    }
    std::unique_ptr<PulseServer> server;
};
INSTANTIATE_TEST_SUITE_P(Servers, HostOnServer, testing::Values(ServerKind::PulseAudio, ServerKind::PipeWire),
                         [](const testing::TestParamInfo<ServerKind>& param) { return std::string(nameOf(param.param)); });

// Positions are the sum of the frames before; capture times come before arrival, only grow, and
// are spaced by each frame's duration, to within what the server's timing allows.
//
// PipeWire's PulseAudio server moves a stream's reported latency in steps of about 21 ms (1024
// frames at 48 kHz), and the engine steadies capture times by taking a sixteenth of each step into
// the next block's time: a spacing can be off by 1.3 ms, and by 2.7 ms when a second step comes
// before the first has been taken up. PulseAudio's timing has no such steps.
TEST_P(HostOnServer, FramesAreTimedFromTheServersLatency) {
    constexpr double kPipeWireStepMs = 1024 / 48.0, kSteadiedShare = 1.0 / 16;
    const double spacingToleranceMs = GetParam() == ServerKind::PipeWire ? 2 * kPipeWireStepMs * kSteadiedShare : 2.0;
    std::vector<Frame> frames;
    ASSERT_NO_FATAL_FAILURE(recordFrames({.device = "pulse:capture.monitor", .targetSampleRate = 16000}, frames));
    std::uint64_t position = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].position, position);
        EXPECT_LE(frames[i].capturedAtNs, frames[i].arrivedAtNs);
        EXPECT_LT(frames[i].arrivedAtNs - frames[i].capturedAtNs, 500'000'000) << "half a second in the server";
        // The first frames come while the stream settles its latency.
        if (i > 5) {
            const double spacingMs = (frames[i].capturedAtNs - frames[i - 1].capturedAtNs) / 1e6;
            EXPECT_NEAR(spacingMs, 1000.0 * static_cast<double>(frames[i - 1].sampleCount()) / 16000, spacingToleranceMs) << "frame " << i;
        }
        position += frames[i].sampleCount();
    }
}

// Relaxed latency: the frames are the same one a block, contiguous and timed from the server, but
// come in bursts of about half a second.
TEST_P(HostOnServer, RelaxedLatencyDeliversTheSameFramesInBursts) {
    std::vector<Frame> frames;
    ASSERT_NO_FATAL_FAILURE(recordFrames({.device = "pulse:capture.monitor", .targetSampleRate = 16000, .latency = Latency::Relaxed}, frames));
    // The option was this recording's alone: the settings stay as they were.
    EXPECT_EQ(av::AudioPlatform::shared().settings().latency, av::CaptureLatency::Interactive);

    std::uint64_t position = 0;
    std::size_t bursts = 1;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].position, position);
        EXPECT_EQ(frames[i].sampleCount(), frames[0].sampleCount()) << "frame " << i;
        EXPECT_LE(frames[i].capturedAtNs, frames[i].arrivedAtNs);
        if (i > 0 && frames[i].arrivedAtNs - frames[i - 1].arrivedAtNs > 20'000'000) ++bursts;
        position += frames[i].sampleCount();
    }
    std::printf("[ measured ] relaxed latency: %zu frames in %zu bursts\n", frames.size(), bursts);
    // PipeWire's graph may post more often than asked.
    if (GetParam() == ServerKind::PulseAudio) {
        EXPECT_LT(bursts * 4, frames.size());
    }
}

TEST_P(HostOnServer, AServerThatGoesAwayEndsTheRecordingWithItsReason) {
    auto made = builtModule().record({.device = "pulse:capture.monitor"});
    ASSERT_TRUE(made.ok()) << made.error().text;
    ASSERT_TRUE(made.value().nextFrame(5s));
    server->killServer();
    const auto reports = reportsUntilEnd(made.value(), 5s);
    ASSERT_FALSE(reports.empty());
    ASSERT_TRUE(std::holds_alternative<EndReport>(reports.back())) << "no end within 5 s";
    const auto& end = std::get<EndReport>(reports.back());
    EXPECT_EQ(end.reason, EndReason::SourceFailed) << end.why;
    EXPECT_FALSE(end.why.empty());
}

std::int64_t monotonicNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// A source of PulseAudio's that the test plays into itself: the server's pipe source, a mono float
// FIFO, written a millisecond at a time at the pace of the clock, each piece once its last sample
// is due. From half a second on, every kMarkerSpacing a piece ends in an impulse, the marker, and
// the time it was written is kept.
//
// That is when the marker entered the server: PulseAudio's pipe source reads the FIFO as soon as it
// becomes readable and takes what it read as just captured (the only latency it reports is what is
// still unread in the FIFO), so a piece enters the server as it is written, and its last sample is
// then the newest the source holds. The pieces are short because the source knows nothing of
// when their first samples were due: with longer ones the server's clock for the stream, which
// counts a piece from when it was read, runs late by up to a piece. PipeWire's pipe source is no
// such reference: its graph takes the FIFO a cycle at a time, so what is written waits there,
// unreported, for a cycle or two.
class PacedPipeSource {
public:
    static constexpr int kRate = 48000;
    static constexpr auto kMarkerSpacing = 150ms;

    // The source loaded into the server as name; nothing, with the reason in *why, when the
    // server does not make it.
    static std::unique_ptr<PacedPipeSource> load(PulseServer& server, const std::string& name, std::string* why) {
        const auto fifo = server.dir() / (name + ".fifo");
        if (server.run({"pactl", "load-module", "module-pipe-source", "source_name=" + name, "file=" + fifo.string(), "format=float32le",
                        "rate=" + std::to_string(kRate), "channels=1"}) != 0) {
            *why = "the server does not load a pipe source";
            return nullptr;
        }
        // The server holds the FIFO open for reading, so this open does not wait; nor do the
        // writes once no recording reads the source and the FIFO is full: those pieces are lost.
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            *why = "cannot open the pipe source's FIFO " + fifo.string();
            return nullptr;
        }
        return std::unique_ptr<PacedPipeSource>(new PacedPipeSource(fd));
    }
    ~PacedPipeSource() {
        finish();
        ::close(fd_);
    }

    // Starts writing, with count markers.
    void play(std::size_t count) {
        markersLeft_ = count;
        writer_ = std::thread([this] { write(); });
    }
    std::size_t markersPlaced() const { return placed_.load(); }
    // Stops writing; when each marker was written, in nanoseconds of CLOCK_MONOTONIC.
    std::vector<std::int64_t> finish() {
        done_.store(true);
        if (writer_.joinable()) writer_.join();
        return markerTimes_;
    }

private:
    explicit PacedPipeSource(int fd) : fd_(fd) {}

    void write() {
        constexpr std::int64_t kPieceNs = 1'000'000;
        constexpr std::int64_t kFirstMarker = 500;  // pieces: the stream has settled its latency by then
        std::vector<float> piece(kRate / 1000);
        const std::int64_t start = monotonicNs();
        for (std::int64_t k = 1; !done_.load(); ++k) {
            const std::int64_t due = start + k * kPieceNs;
            const timespec at{static_cast<time_t>(due / 1'000'000'000), static_cast<long>(due % 1'000'000'000)};
            ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
            const bool marker = markersLeft_ > 0 && k >= kFirstMarker && (k - kFirstMarker) % (kMarkerSpacing / 1ms) == 0;
            piece.back() = marker ? 0.9f : 0.0f;
            const std::int64_t writtenAt = monotonicNs();
            // A piece is shorter than PIPE_BUF: it goes into the FIFO whole or not at all.
            const auto bytes = static_cast<ssize_t>(piece.size() * sizeof(float));
            if (::write(fd_, piece.data(), static_cast<std::size_t>(bytes)) != bytes || !marker) continue;
            markerTimes_.push_back(writtenAt);
            --markersLeft_;
            placed_.fetch_add(1);
        }
    }

    const int fd_;
    std::atomic<bool> done_{false};
    std::atomic<std::size_t> placed_{0};
    // The writer's once it runs, until it is joined.
    std::size_t markersLeft_ = 0;
    std::vector<std::int64_t> markerTimes_;
    std::thread writer_;
};

// When each marker in the frames was captured, by the frames' own timing: a run of loud samples
// is one marker, timed at its loudest sample (its frame's capture time and the sample's offset
// in the frame at the frames' rate).
std::vector<std::int64_t> markerCaptureTimes(const std::vector<Frame>& frames) {
    constexpr int kLoud = 1000;
    constexpr std::size_t kQuietBetween = 160;  // samples after a marker before the next may start
    std::vector<std::int64_t> times;
    int peak = 0;
    std::int64_t peakAt = 0;
    std::size_t quiet = 0;
    for (const Frame& frame : frames) {
        for (std::size_t i = 0; i < frame.sampleCount(); ++i) {
            const int level = std::abs(static_cast<int>(frame.sample(i)));
            if (level > peak) {
                peak = level;
                peakAt = frame.capturedAtNs + static_cast<std::int64_t>(std::llround(static_cast<double>(i) * 1e9 / frame.sampleRate));
            }
            quiet = level > kLoud ? 0 : quiet + 1;
            if (peak > kLoud && quiet == kQuietBetween) {
                times.push_back(peakAt);
                peak = 0;
            }
        }
    }
    return times;
}

// Markers played into the server at known times come out of the recording, by the frames' capture
// times, within one block of those times; with relaxed latency too, whose blocks are the same but
// reach the tap half a second of them at a time.
TEST(CaptureTimesOnPulseAudio, AreWithinABlockOfWhenTheAudioEnteredTheServer) {
    if (!PulseServer::installed(ServerKind::PulseAudio)) GTEST_SKIP() << "PulseAudio is not installed here";
    std::string why;
    const auto server = PulseServer::start(&why, {48000, 0ms, ServerKind::PulseAudio});
    ASSERT_TRUE(server) << why;
    server->useInThisProcess();
    constexpr std::size_t kMarkers = 6;
    for (const auto& [latency, name] : {std::pair{Latency::Interactive, "interactive"}, std::pair{Latency::Relaxed, "relaxed"}}) {
        SCOPED_TRACE(name);
        auto source = PacedPipeSource::load(*server, name, &why);
        ASSERT_TRUE(source) << why;
        auto made = builtModule().record({.device = std::string("pulse:") + name, .targetSampleRate = 16000, .latency = latency});
        ASSERT_TRUE(made.ok()) << made.error().text;
        source->play(kMarkers);
        std::vector<Frame> frames;
        while (source->markersPlaced() < kMarkers || markerCaptureTimes(frames).size() < kMarkers) {
            auto frame = made.value().nextFrame(5s);
            ASSERT_TRUE(frame) << "no frame within 5 s";
            frames.push_back(*frame);
            ASSERT_LT(frames.size(), 400u) << "the markers did not all come";
        }
        made.value().stop();
        const auto played = source->finish();
        const auto captured = markerCaptureTimes(frames);
        ASSERT_EQ(captured.size(), played.size());
        const double blockMs = 1000.0 * static_cast<double>(frames.front().sampleCount()) / frames.front().sampleRate;
        std::vector<double> errorsMs;
        for (std::size_t m = 0; m < played.size(); ++m) {
            errorsMs.push_back(static_cast<double>(captured[m] - played[m]) / 1e6);
            EXPECT_LT(std::abs(errorsMs.back()), blockMs) << "marker " << m << " captured " << errorsMs.back() << " ms after it was played";
        }
        std::sort(errorsMs.begin(), errorsMs.end(), [](double a, double b) { return std::abs(a) < std::abs(b); });
        std::printf("[ measured ] %s latency: capture time less play time %.2f ms median, %.2f ms at most, a block %.0f ms\n", name,
                    errorsMs[errorsMs.size() / 2], errorsMs.back(), blockMs);
    }
}

}  // namespace
}  // namespace pelltest
