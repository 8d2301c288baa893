// The host library against a real sound server: frames timed from the server's own latency, and
// a server that goes away ending the recording with its reason.
#include <gtest/gtest.h>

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
// are spaced by each frame's duration.
TEST_P(HostOnServer, FramesAreTimedFromTheServersLatency) {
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
            EXPECT_NEAR(spacingMs, 1000.0 * static_cast<double>(frames[i - 1].sampleCount()) / 16000, 2.0) << "frame " << i;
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

}  // namespace
}  // namespace pelltest
