/*
 * Measures a complete recording through the loaded module against a live sound server, once for
 * each server kind. The server, its tone and the platform settings are in place before the module
 * starts, and the figures are worked out from the recorded callbacks after the stop. Teardown runs
 * the other way: callbacks and options go first, then the library, the settings and the server.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "ModuleHost.h"
#include "PulseServer.h"
#include "av/config/AudioPlatform.h"
#include "support/Signals.h"

namespace pelltest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class ModuleOnServer : public testing::TestWithParam<ServerKind> {};
INSTANTIATE_TEST_SUITE_P(Servers, ModuleOnServer, testing::Values(ServerKind::PulseAudio, ServerKind::PipeWire),
                         [](const testing::TestParamInfo<ServerKind>& param) { return std::string(nameOf(param.param)); });

// The module records a real audio server's sine through its own start and stop: the start
// report carries the server's rate, 16 kHz frames arrive at the real-time pace and carry the
// sine at its level, and stop returns promptly.
TEST_P(ModuleOnServer, RecordsTheServersSineThroughTheModule) {
    // The skip returns from the test body, so a missing server is not reported as a failure.
    if (!PulseServer::installed(GetParam())) GTEST_SKIP() << nameOf(GetParam()) << " is not installed here";
    std::string why;
    auto server = PulseServer::start(&why, {44100, 2500ms, GetParam()});
    ASSERT_TRUE(server) << why;
    server->useInThisProcess();
    ASSERT_GE(server->playTone(1000), 0);
    av::AudioSettings settings;
    settings.device = "default";
    // These settings are shared by the whole process, so they are put back to their defaults at
    // the end of the test.
    av::AudioPlatform::shared().setSettings(settings);

    ModuleHost host;
    ASSERT_TRUE(host.load()) << host.error();
    {
        Handles handles;
        auto options = makeOptions(handles);
        const auto started = Clock::now();
        ASSERT_TRUE(ModuleHost::send("s_startAudioRecordByJs:", {kest::Value(options)}));
        ASSERT_TRUE(handles.waitFor("onStart", 1));
        const auto report = handles.calls("onStart").front().arguments.at(0).object();
        EXPECT_EQ(kest::ObjectRuntime::shared().getProperty(report, "sampleRate")->number()->doubleValue(), 44100.0);

        ASSERT_TRUE(handles.waitFor("onFrame", 1, 5s)) << "no frame within 5 s";
        const double firstFrameMs = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        // Sixty frames after the first, at 50 ms each, give about three seconds over which to
        // measure the pace.
        ASSERT_TRUE(handles.waitFor("onFrame", 61, 15s));
        const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
        const auto stopAt = Clock::now();
        ASSERT_TRUE(ModuleHost::send("s_stopAudioRecordByJs"));
        const double stopMs = std::chrono::duration<double, std::milli>(Clock::now() - stopAt).count();

        std::vector<double> samples;
        const auto frames = handles.calls("onFrame");
        for (const auto& f : frames) {
            const auto s = samplesOf(f.arguments.at(0));
            EXPECT_EQ(s.size(), 800u);  // a 2205-frame block at 44.1 kHz
            for (auto v : s) samples.push_back(v / 32768.0);
        }
        // The first frame already holds 50 ms of sound when it arrives, hence the added 0.05. With
        // 61 frames of 800 samples over 60 intervals: 48800 / (3.0 + 0.05) = 16000. A frame that
        // slips in before the stop adds under 2 %, well within the tolerance.
        const double pace = double(samples.size()) / (elapsed - firstFrameMs / 1000.0 + 0.05);
        // Skips the first half second, then takes the median of half-second windows, so one
        // dropout spoils a window and not the result.
        const double frequency = medianWindowFrequency(samples, 16000, 8000, 8000);
        const double level = rmsDbfs(samples, 8000);
        std::printf("[ measured ] first frame %.0f ms after start; %.0f frames/s; stop %.1f ms; %.3f Hz at %.2f dBFS RMS\n",
                    firstFrameMs, pace, stopMs, frequency, level);
        EXPECT_NEAR(pace, 16000, 16000 * 0.1);
        EXPECT_NEAR(frequency, 1000, 0.5);
        // Half scale is a peak of -6.02 dBFS, and a sine's RMS lies 3.01 dB below its peak, which
        // gives -9.03.
        EXPECT_NEAR(level, -9.03, 0.2);  // the server's sine plays at half scale
        EXPECT_LT(stopMs, 2000) << "stop did not return promptly";
        EXPECT_TRUE(handles.calls("onError").empty());
    }
    host.unload();
    av::AudioPlatform::shared().setSettings(av::AudioSettings{});
    server->stop();
    EXPECT_TRUE(server->allEnded());
}

}  // namespace
}  // namespace pelltest
