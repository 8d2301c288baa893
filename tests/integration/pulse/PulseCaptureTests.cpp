// Capture from real servers of the PulseAudio protocol that the test starts itself: natively
// through the pulse backend on PulseAudio and on PipeWire's pipewire-pulse, and through PortAudio
// and ALSA's pulse plugin on PulseAudio; first the devices alone, then the engine and its tap.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <numbers>
#include <optional>
#include <algorithm>
#include <cstdlib>
#include <thread>

#include <unistd.h>

#include "PulseServer.h"
#include "av/AVAudioEngine.h"
#include "av/AudioPlatformErrors.h"
#include "av/config/AudioPlatform.h"
#include "av/backend/CaptureDevice.h"
#include "kest/Foundation.h"
#include "portaudio/PortAudioDevice.h"
#include "pulse/PulseDevice.h"
#include "selection/BackendSelection.h"
#include "support/LogCapture.h"
#include "support/Signals.h"

namespace av {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using pelltest::PulseServer;
using pelltest::ServerKind;
using pelltest::rmsDbfs;

constexpr double kRate = 44100;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Runs f on its own thread; whether it returned within limit. A stop that hangs fails the test
// instead of hanging it.
bool returnsWithin(std::function<void()> f, std::chrono::milliseconds limit, double* tookMs) {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    const auto begin = Clock::now();
    std::thread([f = std::move(f), done] {
        f();
        done->set_value();
    }).detach();
    const bool returned = future.wait_for(limit) == std::future_status::ready;
    *tookMs = ms(Clock::now() - begin);
    return returned;
}

// Keeps what the device delivers, and when each delivery came.
class TimedSink final : public CaptureSink {
public:
    void deliver(const float* const* channels, std::uint32_t frames) noexcept override {
        const auto now = Clock::now();
        std::lock_guard lock(mutex_);
        left_.insert(left_.end(), channels[0], channels[0] + frames);
        arrivals_.push_back({now, frames});
        changed_.notify_all();
    }
    // Which deliveries the device timed, and how: a sound server's come interleaved.
    void deliverInterleaved(const float* samples, std::uint32_t channels, std::uint32_t frames) noexcept override {
        noteTiming(frames, std::nullopt);
        CaptureSink::deliverInterleaved(samples, channels, frames);
    }
    void deliverInterleavedCaptured(const float* samples, std::uint32_t channels, std::uint32_t frames,
                                    std::int64_t capturedAtNs) noexcept override {
        noteTiming(frames, capturedAtNs);
        CaptureSink::deliverInterleaved(samples, channels, frames);
    }
    void deviceEnded(const std::string& reason) noexcept override {
        std::lock_guard lock(mutex_);
        endReasons_.push_back(reason);
        changed_.notify_all();
    }
    bool waitUntilDrained(std::chrono::milliseconds) noexcept override { return true; }
    std::uint32_t deliveryFrames() const noexcept override { return blockFrames; }

    bool waitForFrames(std::size_t frames, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return left_.size() >= frames; });
    }
    bool waitForEnd(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return !endReasons_.empty(); });
    }
    std::vector<float> left() const { std::lock_guard lock(mutex_); return left_; }
    std::vector<std::pair<Clock::time_point, std::uint32_t>> arrivals() const { std::lock_guard lock(mutex_); return arrivals_; }
    std::vector<std::string> endReasons() const { std::lock_guard lock(mutex_); return endReasons_; }

    struct Timing {
        std::int64_t arrivedNs;
        std::uint32_t frames;
        std::optional<std::int64_t> capturedAtNs;  // the device's capture time of the first frame, if it had one
    };
    std::vector<Timing> timings() const { std::lock_guard lock(mutex_); return timings_; }

    std::uint32_t blockFrames = 0;  // what the sink asks devices to deliver at a time

private:
    void noteTiming(std::uint32_t frames, std::optional<std::int64_t> capturedAtNs) {
        const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
        std::lock_guard lock(mutex_);
        timings_.push_back({now, frames, capturedAtNs});
    }
    std::vector<Timing> timings_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<float> left_;
    std::vector<std::pair<Clock::time_point, std::uint32_t>> arrivals_;
    std::vector<std::string> endReasons_;
};

// What a capture run shows of the device's timing.
struct Pace {
    // From the call of start() to the first delivery. Not from its return: a device delivers as
    // soon as its stream runs, and the pulse backend's first read callback can come as start()
    // lets go of the server's loop, before the caller has the time of the return.
    double firstBlockMs = 0;
    double meanIntervalMs = 0;   // between deliveries
    double framesPerBlock = 0;
    double rateOfArrival = 0;    // frames per second of wall time, from the first delivery on
};

Pace paceOf(const std::vector<std::pair<Clock::time_point, std::uint32_t>>& arrivals, Clock::time_point started) {
    Pace pace;
    if (arrivals.size() < 3) return pace;
    pace.firstBlockMs = ms(arrivals.front().first - started);
    double frames = 0;
    for (std::size_t i = 1; i < arrivals.size(); ++i) frames += arrivals[i].second;
    const double seconds = ms(arrivals.back().first - arrivals.front().first) / 1000;
    pace.meanIntervalMs = seconds * 1000 / static_cast<double>(arrivals.size() - 1);
    pace.framesPerBlock = frames / static_cast<double>(arrivals.size() - 1);
    pace.rateOfArrival = frames / seconds;
    return pace;
}

void report(const char* what, const Pace& pace) {
    std::printf("[ measured ] %s: first block %.1f ms after start, %.1f frames every %.1f ms, %.0f frames/s\n", what, pace.firstBlockMs,
                pace.framesPerBlock, pace.meanIntervalMs, pace.rateOfArrival);
    testing::Test::RecordProperty(std::string(what) + "_first_block_ms", std::to_string(pace.firstBlockMs));
    testing::Test::RecordProperty(std::string(what) + "_block_interval_ms", std::to_string(pace.meanIntervalMs));
    testing::Test::RecordProperty(std::string(what) + "_frames_per_second", std::to_string(pace.rateOfArrival));
}

// The pace of a real device: within 5 % of its rate over a few seconds of wall time (arrival
// jitter is at most a block either side, about 2 % of three seconds).
void expectRealTime(const Pace& pace) {
    EXPECT_NEAR(pace.rateOfArrival, kRate, kRate * 0.05);
    EXPECT_GT(pace.firstBlockMs, 0);
    EXPECT_LT(pace.firstBlockMs, 1000) << "the first block took longer than a second";
}

std::string serverName(const testing::TestParamInfo<ServerKind>& param) { return nameOf(param.param); }

// The servers of this program, one of each kind, started on first use and ended after the last
// test: a server takes seconds to start, and the tests leave it as they found it.
class Servers : public testing::Environment {
public:
    static PulseServer* of(ServerKind kind, std::string* why) {
        auto& slot = servers()[kind];
        if (!slot.tried) {
            slot.tried = true;
            slot.server = PulseServer::start(&slot.why, {44100, 2500ms, kind});
        }
        *why = slot.why;
        return slot.server.get();
    }
    void TearDown() override {
        for (auto& [kind, slot] : servers()) {
            if (!slot.server) continue;
            slot.server->stop();
            EXPECT_TRUE(slot.server->allEnded()) << nameOf(kind);
            slot.server.reset();
        }
    }

private:
    struct Slot {
        bool tried = false;
        std::unique_ptr<PulseServer> server;
        std::string why;
    };
    static std::map<ServerKind, Slot>& servers() {
        static std::map<ServerKind, Slot> slots;
        return slots;
    }
};
[[maybe_unused]] testing::Environment* const servers = testing::AddGlobalTestEnvironment(new Servers);

// A test on the shared server of a kind, which this process's clients then talk to; skipped
// where that kind is not installed.
class OnServer : public testing::Test {
protected:
    void use(ServerKind kind) {
        std::string why;
        server_ = Servers::of(kind, &why);
        if (!PulseServer::installed(kind)) GTEST_SKIP() << why;
        ASSERT_NE(server_, nullptr) << why;
        server_->useInThisProcess();
    }

    PulseServer* server_ = nullptr;
};

// What PortAudio reaches through ALSA's pulse plugin, on PulseAudio itself.
class PulseCapture : public OnServer {
protected:
    void SetUp() override { use(ServerKind::PulseAudio); }
};

// The native backend, on each server that speaks the protocol.
class NativeCapture : public OnServer, public testing::WithParamInterface<ServerKind> {
protected:
    void SetUp() override { use(GetParam()); }
    bool onPipeWire() const { return GetParam() == ServerKind::PipeWire; }
};

INSTANTIATE_TEST_SUITE_P(Servers, NativeCapture, testing::Values(ServerKind::PulseAudio, ServerKind::PipeWire),
                         serverName);

// An engine on the platform's device named by device (by default the default, which is the
// test's server).
std::shared_ptr<AVAudioEngine> engineOn(const std::string& device = "default",
                                        std::optional<std::chrono::milliseconds> reconnectLimit = std::nullopt) {
    AudioSettings settings;
    settings.device = device;
    settings.reconnectLimit = reconnectLimit;
    AudioPlatform::shared().setSettings(settings);
    return std::make_shared<AVAudioEngine>();
}

// Hands every tap block to the sink, as the device would.
void tapInto(AVAudioInputNode& node, const AVAudioFormatRef& format, TimedSink& sink) {
    node.installTapOnBus(0, 2048, format, [&sink](const AVAudioPCMBufferRef& buffer, const AVAudioTime&) {
        sink.deliver(buffer->floatChannelData(), buffer->frameLength());
    });
}

// Plays wav into the capture sink while device records it into sink, waits until the tail of the
// playback (still in the server's buffers when paplay exits) has come through, and stops the
// device; how long the stop took in *stopMs.
void playThroughTheServer(PulseServer& server, const std::filesystem::path& wav, av::CaptureDevice& device, TimedSink& sink,
                          double* stopMs) {
    const pid_t paplay = server.spawn({"paplay", "--device=capture", wav.string()});
    ASSERT_GT(paplay, 0);
    EXPECT_TRUE(server.waitFor(paplay, 10s));
    const std::size_t have = sink.left().size();
    ASSERT_TRUE(sink.waitForFrames(have + static_cast<std::size_t>(0.5 * kRate), 10s));
    ASSERT_TRUE(returnsWithin([&] { device.stop(); }, 5s, stopMs)) << "stop hung";
}

CaptureDeviceRef openDefault() {
    auto result = PortAudioDevice::open("default");
    if (!result.ok()) {
        ADD_FAILURE() << result.error()->localizedDescription();
        return nullptr;
    }
    return std::move(result).value();
}

// Runs a pactl command on the test's server; whether it succeeded.
bool pactl(PulseServer& server, std::vector<std::string> args, std::string* output = nullptr) {
    args.insert(args.begin(), "pactl");
    return server.run(args, output) == 0;
}

std::string trimmed(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    return text;
}

// The latency that this process's record stream asks of the server, in microseconds; -1 if it
// is not listed. PulseAudio shows what its clients ask of a source as the source's "configured"
// latency; pipewire-pulse leaves that 0 and turns the fragment size into the stream's node.latency
// ("frames/rate").
long latencyRequestedOf(const std::string& source, PulseServer& server) {
    std::string listing;
    if (server.kind() == ServerKind::PulseAudio) {
        if (!pactl(server, {"list", "sources"}, &listing)) return -1;
        const auto at = listing.find("Name: " + source + "\n");
        if (at == std::string::npos) return -1;
        const auto configured = listing.find("configured ", at);
        return configured == std::string::npos ? -1 : std::stol(listing.substr(configured + 11));
    }
    if (!pactl(server, {"list", "source-outputs"}, &listing)) return -1;
    const auto ours = listing.find("application.process.id = \"" + std::to_string(::getpid()) + "\"");
    const auto block = ours == std::string::npos ? std::string::npos : listing.rfind("Source Output #", ours);
    const auto latency = block == std::string::npos ? std::string::npos : listing.find("node.latency = \"", block);
    if (latency == std::string::npos) return -1;
    long frames = 0, rate = 0;
    if (std::sscanf(listing.c_str() + latency, "node.latency = \"%ld/%ld\"", &frames, &rate) != 2 || rate <= 0) return -1;
    return frames * 1000000 / rate;
}

TEST_F(PulseCapture, DeviceDeliversTheServersSineInRealTime) {
    const int sine = server_->playTone(1000);
    ASSERT_GE(sine, 0);
    auto device = openDefault();
    ASSERT_TRUE(device);
    EXPECT_EQ(device->format().sampleRate, kRate) << device->description();
    EXPECT_EQ(device->format().channelCount, 2u);

    TimedSink sink;
    const auto started = Clock::now();
    ASSERT_EQ(device->start(sink), nullptr);
    ASSERT_TRUE(sink.waitForFrames(static_cast<std::size_t>(3.5 * kRate), 10s));
    double stopMs = 0;
    ASSERT_TRUE(returnsWithin([&] { device->stop(); }, 5s, &stopMs)) << "stop hung";
    std::printf("[ measured ] device stop took %.1f ms\n", stopMs);
    EXPECT_TRUE(server_->stopTone(sine));

    const Pace pace = paceOf(sink.arrivals(), started);
    report("device", pace);
    expectRealTime(pace);

    // Past the first half second, where the sine's sink input is still starting. By the median
    // of half-second windows, as the engine's check: a block that a loaded machine drops shifts
    // the phase once, which spoils one window but would move a whole span's figure.
    const auto x = sink.left();
    const std::size_t from = static_cast<std::size_t>(0.5 * kRate), to = x.size();
    const double frequency = pelltest::medianWindowFrequency(x, kRate, from, static_cast<std::size_t>(0.5 * kRate));
    const double level = rmsDbfs(x, from, to);
    std::printf("[ measured ] sine: %.3f Hz at %.2f dBFS RMS over %.2f s\n", frequency, level, (to - from) / kRate);
    RecordProperty("sine_frequency_hz", std::to_string(frequency));
    RecordProperty("sine_rms_dbfs", std::to_string(level));
    EXPECT_NEAR(frequency, 1000, 0.5);
    // The tone plays at half scale: -6.02 dBFS peak, -9.03 dBFS RMS.
    EXPECT_NEAR(level, -9.03, 0.1);
    EXPECT_TRUE(sink.endReasons().empty());
}

// A mono float WAV: 0.2 s of silence, then a second of a 440 Hz tone plus a slow chirp, never
// zero at its first sound so the lead-in's end can be found exactly.
std::vector<float> writeProbeWav(const std::filesystem::path& path, std::size_t* leadIn) {
    *leadIn = static_cast<std::size_t>(0.2 * kRate);
    std::vector<float> x(*leadIn + static_cast<std::size_t>(kRate), 0.0f);
    for (std::size_t i = *leadIn; i < x.size(); ++i) {
        const double t = static_cast<double>(i - *leadIn) / kRate;
        x[i] = static_cast<float>(0.25 * std::cos(2 * std::numbers::pi * 440 * t) + 0.1 * std::sin(2 * std::numbers::pi * (200 + 400 * t) * t));
    }
    SF_INFO info{};
    info.samplerate = static_cast<int>(kRate);
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    EXPECT_NE(f, nullptr);
    if (f) {
        sf_writef_float(f, x.data(), static_cast<sf_count_t>(x.size()));
        sf_close(f);
    }
    return x;
}

TEST_F(PulseCapture, DeviceCapturesAPlayedWavSampleForSample) {
    std::size_t leadIn = 0;
    const auto wavPath = server_->dir() / "probe.wav";
    const auto played = writeProbeWav(wavPath, &leadIn);
    auto device = openDefault();
    ASSERT_TRUE(device);
    TimedSink sink;
    ASSERT_EQ(device->start(sink), nullptr);
    ASSERT_TRUE(sink.waitForFrames(static_cast<std::size_t>(0.3 * kRate), 10s));
    double stopMs = 0;
    ASSERT_NO_FATAL_FAILURE(playThroughTheServer(*server_, wavPath, *device, sink, &stopMs));

    const auto got = sink.left();
    std::size_t onset = 0;
    while (onset < got.size() && got[onset] == 0.0f) ++onset;
    ASSERT_LT(onset + (played.size() - leadIn), got.size()) << "the played sound is not all in the capture";
    std::size_t equal = 0;
    double error = 0, energy = 0;
    for (std::size_t k = 0; k < played.size() - leadIn; ++k) {
        const double want = played[leadIn + k], have_ = got[onset + k];
        equal += want == have_;
        error += (want - have_) * (want - have_);
        energy += want * want;
    }
    const double snr = error == 0 ? INFINITY : 10 * std::log10(energy / error);
    std::printf("[ measured ] wav: %zu of %zu samples bit-exact, SNR %.1f dB\n", equal, played.size() - leadIn, snr);
    RecordProperty("wav_bit_exact_samples", std::to_string(equal));
    RecordProperty("wav_snr_db", std::to_string(snr));
    // The float path from paplay to PortAudio does not touch the samples; allow for a server
    // that resamples or dithers by demanding only a near-perfect match.
    EXPECT_GT(snr, 90);
}

TEST_F(PulseCapture, ListedDevicesOpenByTheirDeviceStrings) {
    const auto listed = listCaptureDevices();
    ASSERT_TRUE(listed.ok());
    const auto& devices = listed.value();
    int defaults = 0;
    bool pulse = false;
    for (const auto& d : devices) {
        if (d.builtIn) continue;
        defaults += d.isDefault;
        pulse = pulse || d.name == "pulse";
        SCOPED_TRACE(d.device);
        auto device = openDevice(d.device, CaptureBackends::builtIn());
        if (!device.ok()) {
            ADD_FAILURE() << device.error()->localizedDescription();
            continue;
        }
        EXPECT_NE(device.value()->description().find(d.name), std::string::npos);
    }
    EXPECT_TRUE(pulse) << "ALSA's pulse device is missing: is libasound2-plugins installed?";
    bool native = false;
    for (const auto& d : devices) native = native || (d.device == "pulse:capture.monitor" && d.isDefault && d.channels == 2);
    EXPECT_TRUE(native) << "the server's default source is not listed as the default";
    EXPECT_EQ(defaults, 1);
    // Part of a name, in any case, finds the one device it belongs to.
    auto partial = openDevice("portaudio:PULS", CaptureBackends::builtIn());
    ASSERT_TRUE(partial.ok()) << partial.error()->localizedDescription();
    EXPECT_NE(partial.value()->description().find("pulse"), std::string::npos);
}

CaptureDeviceRef openPulse(std::string_view name) {
    auto result = PulseDevice::open(name);
    if (!result.ok()) {
        ADD_FAILURE() << result.error()->localizedDescription();
        return nullptr;
    }
    return std::move(result).value();
}

// The captured samples, from the first that is not silence, are the played ones after their lead-in, bit for bit.
void expectPlayedUntouched(const std::vector<float>& played, std::size_t leadIn, const std::vector<float>& got) {
    std::size_t onset = 0;
    while (onset < got.size() && got[onset] == 0.0f) ++onset;
    ASSERT_LT(onset + (played.size() - leadIn), got.size()) << "the played sound is not all in the capture";
    std::size_t differ = 0;
    for (std::size_t k = 0; k < played.size() - leadIn; ++k) differ += played[leadIn + k] != got[onset + k];
    EXPECT_EQ(differ, 0u) << "of " << played.size() - leadIn << " samples";
}

TEST_P(NativeCapture, SourceDeliversAPlayedWavBitExactOneFragmentABlock) {
    std::size_t leadIn = 0;
    const auto wavPath = server_->dir() / "probe-native.wav";
    const auto played = writeProbeWav(wavPath, &leadIn);
    auto device = openPulse("capture.monitor");
    ASSERT_TRUE(device);
    // The source's own format, as the server has it.
    EXPECT_EQ(device->format().sampleRate, kRate);
    EXPECT_EQ(device->format().channelCount, 2u);

    TimedSink sink;
    sink.blockFrames = 2205;
    const auto started = Clock::now();
    ASSERT_EQ(device->start(sink), nullptr);
    ASSERT_TRUE(sink.waitForFrames(static_cast<std::size_t>(0.3 * kRate), 10s));
    const long requestedLatency = latencyRequestedOf("capture.monitor", *server_);
    double stopMs = 0;
    ASSERT_NO_FATAL_FAILURE(playThroughTheServer(*server_, wavPath, *device, sink, &stopMs));
    EXPECT_LT(stopMs, 100);

    // Float in, float out, no resampling: nothing touches the samples.
    expectPlayedUntouched(played, leadIn, sink.left());

    const Pace pace = paceOf(sink.arrivals(), started);
    report("native", pace);
    expectRealTime(pace);
    EXPECT_TRUE(sink.endReasons().empty());
    // The stream asked the server for one fragment a block: the source runs at the block's
    // latency (where no other client wants less) and wakes us once a block.
    EXPECT_EQ(requestedLatency, 50000) << "usec: 2205 frames at 44.1 kHz";
}

// Every delivery carries the server's capture time, from a timing report the stream asks for as
// it starts and again and again after that, not from its arrival. The servers' own estimate is
// what it is (a PulseAudio null sink's monitor times its audio as it hands it over, PipeWire's a
// graph cycle or so before): within a block of the arrival, and never a second off. A report
// made before the server first wrote to the stream (PipeWire's, half the time) must not time the
// first reads: they would come a graph cycle late, and the next report would step the times back
// over audio already timed. So each of a few fresh streams' deliveries follow on from the last
// without overlapping it, from the first on.
TEST_P(NativeCapture, DeliveriesAreTimedByTheServerFromTheFirstOnWithoutOverlapping) {
    constexpr int kStreams = 4;
    constexpr double kSlackMs = 10.0;  // a report's correction of the interpolation, on a loaded machine
    std::size_t deliveries = 0, untimed = 0, wrong = 0, overlapping = 0;
    double least = 1e9, most = -1e9, deepestOverlapMs = 0;
    for (int run = 0; run < kStreams; ++run) {
        auto device = openPulse("capture.monitor");
        ASSERT_TRUE(device);
        TimedSink sink;
        sink.blockFrames = 2205;
        ASSERT_EQ(device->start(sink), nullptr);
        ASSERT_TRUE(sink.waitForFrames(static_cast<std::size_t>((run == 0 ? 3.0 : 0.6) * kRate), 10s));
        device->stop();

        const auto timings = sink.timings();
        ASSERT_GT(timings.size(), 5u);
        deliveries += timings.size();
        std::optional<std::int64_t> endOfLastNs;
        for (const auto& t : timings) {
            if (!t.capturedAtNs) {
                ++untimed;
                endOfLastNs.reset();
                continue;
            }
            const double waitedMs = static_cast<double>(t.arrivedNs - *t.capturedAtNs) / 1e6;
            least = std::min(least, waitedMs);
            most = std::max(most, waitedMs);
            wrong += waitedMs < -50.0 || waitedMs > 1000.0;
            if (endOfLastNs) {
                const double overlapMs = static_cast<double>(*endOfLastNs - *t.capturedAtNs) / 1e6;
                deepestOverlapMs = std::max(deepestOverlapMs, overlapMs);
                overlapping += overlapMs > kSlackMs;
            }
            endOfLastNs = *t.capturedAtNs + static_cast<std::int64_t>(std::llround(t.frames * 1e9 / kRate));
        }
    }
    std::printf("[ measured ] %zu deliveries of %d streams, each arrived %.1f to %.1f ms after its first frame was captured; "
                "the deepest overlap with the delivery before %.1f ms\n",
                deliveries, kStreams, least, most, deepestOverlapMs);
    EXPECT_EQ(untimed, 0u) << "of " << deliveries << " deliveries";
    EXPECT_EQ(wrong, 0u) << "capture times a block after their arrival or a second before it";
    EXPECT_EQ(overlapping, 0u) << "deliveries timed more than " << kSlackMs << " ms into the one before (deepest " << deepestOverlapMs << " ms)";
}

// Records the default source while the default changes from capture.monitor to the monitor of a
// new sink: what comes after the change must be the new sink's tone.
void expectTheRecordingToFollowTheDefault(PulseServer& server) {
    std::string sinkModule;
    ASSERT_TRUE(pactl(server, {"load-module", "module-null-sink", "sink_name=second", "format=float32le", "channels=1", "rate=44100"}, &sinkModule));
    sinkModule = trimmed(sinkModule);
    const int sineHere = server.playTone(1000);
    const int sineThere = server.playTone(440, "second");
    ASSERT_GE(sineHere, 0);
    ASSERT_GE(sineThere, 0);

    auto device = openPulse("");
    ASSERT_TRUE(device);
    EXPECT_NE(device->description().find("capture.monitor"), std::string::npos) << device->description();
    TimedSink sink;
    sink.blockFrames = 2205;
    ASSERT_EQ(device->start(sink), nullptr);
    ASSERT_TRUE(sink.waitForFrames(static_cast<std::size_t>(1.0 * kRate), 10s));
    const std::size_t switchedAt = sink.left().size();
    ASSERT_TRUE(pactl(server, {"set-default-source", "second.monitor"}));
    ASSERT_TRUE(sink.waitForFrames(switchedAt + static_cast<std::size_t>(1.5 * kRate), 10s));
    device->stop();
    EXPECT_TRUE(pactl(server, {"set-default-source", "capture.monitor"}));
    EXPECT_TRUE(server.stopTone(sineThere));
    EXPECT_TRUE(server.stopTone(sineHere));
    EXPECT_TRUE(pactl(server, {"unload-module", sinkModule}));

    const auto x = sink.left();
    // By the median of quarter-second windows, so one dropout of a loaded server's graph spoils
    // a window, not the measure.
    const auto window = static_cast<std::size_t>(0.25 * kRate);
    const std::vector<float> untilTheChange(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(switchedAt));
    const auto before = pelltest::medianWindowFrequency(untilTheChange, kRate, static_cast<std::size_t>(0.5 * kRate), window);
    // Half a second for the move to happen.
    const auto after = pelltest::medianWindowFrequency(x, kRate, switchedAt + static_cast<std::size_t>(0.5 * kRate), window);
    std::printf("[ measured ] default source followed: %.1f Hz before the change, %.1f Hz after\n", before, after);
    EXPECT_NEAR(before, 1000, 1);
    EXPECT_NEAR(after, 440, 1) << "the stream stayed on the old default source";
    EXPECT_TRUE(sink.endReasons().empty());
}

TEST_P(NativeCapture, DefaultFollowsAChangedDefaultSource) { expectTheRecordingToFollowTheDefault(*server_); }

// Where the server leaves a stream on the old default source (WirePlumber with its follow policy
// off), the backend moves it itself.
TEST(PipeWireWithoutFollow, NativeDefaultFollowsAChangedDefaultSourceByItself) {
    if (!PulseServer::installed(ServerKind::PipeWire)) GTEST_SKIP() << "PipeWire is not installed";
    PulseServer::Options options;
    options.kind = ServerKind::PipeWire;
    options.serverFollowsDefault = false;
    std::string why;
    auto server = PulseServer::start(&why, options);
    ASSERT_TRUE(server) << why;
    server->useInThisProcess();
    expectTheRecordingToFollowTheDefault(*server);
    server->stop();
    EXPECT_TRUE(server->allEnded());
}

// A named source that goes away, or is suspended, ends the capture within a second, with the
// reason; stop afterwards still returns at once. PipeWire does not suspend a sink that a stream
// records from (pactl suspend-sink succeeds, the node keeps running), so there the capture goes on
// and must not be ended.
TEST_P(NativeCapture, NamedSourceThatGoesEndsTheCapture) {
    struct Row { const char* what; std::vector<std::string> command; const char* reason; bool endsOnPipeWire; };
    const Row rows[] = {
        {"removed", {"unload-module", "MODULE"}, "the source was removed", true},
        {"suspended", {"suspend-sink", "doomed", "1"}, "the source was suspended", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const bool ends = !onPipeWire() || row.endsOnPipeWire;
        std::string sinkModule;
        ASSERT_TRUE(pactl(*server_, {"load-module", "module-null-sink", "sink_name=doomed", "format=float32le", "channels=1", "rate=44100"}, &sinkModule));
        sinkModule = trimmed(sinkModule);
        const int sine = server_->playTone(440, "doomed");
        ASSERT_GE(sine, 0);
        auto device = openPulse("doomed.monitor");
        ASSERT_TRUE(device);
        EXPECT_EQ(device->format().channelCount, 1u);
        TimedSink sink;
        sink.blockFrames = 2205;
        ASSERT_EQ(device->start(sink), nullptr);
        ASSERT_TRUE(sink.waitForFrames(static_cast<std::size_t>(0.3 * kRate), 10s));

        std::vector<std::string> command = row.command;
        for (auto& arg : command) if (arg == "MODULE") arg = sinkModule;
        const auto when = Clock::now();
        ASSERT_TRUE(pactl(*server_, command));
        if (ends) {
            EXPECT_TRUE(sink.waitForEnd(1s)) << "still capturing a second after the source was " << row.what;
            std::printf("[ measured ] source %s: the device ended %.0f ms later\n", row.what, ms(Clock::now() - when));
            EXPECT_FALSE(device->isRunning());
            const auto reasons = sink.endReasons();
            ASSERT_EQ(reasons.size(), 1u);
            EXPECT_NE(reasons[0].find(row.reason), std::string::npos) << reasons[0];
        } else {
            const std::size_t have = sink.left().size();
            EXPECT_TRUE(sink.waitForFrames(have + static_cast<std::size_t>(0.5 * kRate), 2s)) << "the capture stalled";
            EXPECT_TRUE(device->isRunning());
            EXPECT_TRUE(sink.endReasons().empty()) << sink.endReasons().front();
        }
        double stopMs = 0;
        EXPECT_TRUE(returnsWithin([&] { device->stop(); }, 5s, &stopMs)) << "stop hung after the end";
        device.reset();
        server_->stopTone(sine);
        server_->run({"pactl", "unload-module", sinkModule});
    }
}

TEST_P(NativeCapture, OpenErrorsSayWhatIsWrong) {
    struct Row { const char* device; std::string server; AudioErrorCode code; const char* says; };
    const std::string ours = server_->socketAddress();
    std::vector<Row> rows = {
        {"pulse:no-such-source", ours, AudioErrorCode::DeviceNotFound, "\"capture.monitor\""},
        {"pulse:", "unix:" + (server_->dir() / "no-such-socket").string(), AudioErrorCode::NoServer, "no PulseAudio server answers"},
    };
    // A TCP socket that wants a cookie this process does not have (on the unix socket the server
    // lets in any client of its own user). pipewire-pulse's TCP module knows no cookies.
    std::string tcpModule;
    if (!onPipeWire()) {
        const int port = 20000 + static_cast<int>(::getpid() % 20000);
        ASSERT_TRUE(pactl(*server_, {"load-module", "module-native-protocol-tcp", "port=" + std::to_string(port), "listen=127.0.0.1",
                                     "auth-anonymous=0", "auth-cookie-enabled=1", "auth-cookie=" + (server_->dir() / "server-cookie").string()},
                          &tcpModule));
        const std::string locked = "tcp:127.0.0.1:" + std::to_string(port);
        rows.push_back({"pulse:capture.monitor", locked, AudioErrorCode::DeviceOpenFailed, "refused"});
        rows.push_back({"default", locked, AudioErrorCode::DeviceOpenFailed, "refused"});
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.device) + " on " + row.server);
        ::setenv("PULSE_SERVER", row.server.c_str(), 1);
        auto result = openDevice(row.device, CaptureBackends::builtIn());
        ::setenv("PULSE_SERVER", ours.c_str(), 1);
        ASSERT_TRUE(!result.ok() && result.error()) << "opened " << result.value()->description();
        const kest::NSErrorRef& error = result.error();
        EXPECT_EQ(error->code(), static_cast<long>(row.code)) << error->localizedDescription();
        EXPECT_NE(error->localizedDescription().find(row.says), std::string::npos) << error->localizedDescription();
    }
    if (!tcpModule.empty()) {
        EXPECT_TRUE(pactl(*server_, {"unload-module", trimmed(tcpModule)}));
    }
}

// What an engine's tap got from the server's 1 kHz sine: blocks of five 10 ms periods at
// 44.1 kHz, in real time, the sine's frequency, nothing dropped. Resets the platform's settings.
void expectTheEngineTappedTheSine(TimedSink& taps, AVAudioEngine& engine, Clock::time_point started, const char* label) {
    const auto arrivals = taps.arrivals();
    for (const auto& [when, frames] : arrivals) EXPECT_EQ(frames, 2205u) << "blocks are five 10 ms periods at 44.1 kHz";
    const Pace pace = paceOf(arrivals, started);
    report(label, pace);
    expectRealTime(pace);
    const auto x = taps.left();
    EXPECT_NEAR(pelltest::medianWindowFrequency(x, kRate, static_cast<std::size_t>(0.5 * kRate), static_cast<std::size_t>(0.5 * kRate)), 1000, 0.5);
    EXPECT_EQ(engine.droppedFrameCount(), 0u);
    AudioPlatform::shared().setSettings(AudioSettings{});
}

TEST_P(NativeCapture, EngineOnTheDefaultDeviceRecordsTheServerNatively) {
    const int sine = server_->playTone(1000);
    ASSERT_GE(sine, 0);
    auto engine = engineOn("default");
    const auto node = engine->inputNode();
    const auto format = node->inputFormatForBus(0);
    ASSERT_TRUE(format) << "the engine found no device";
    EXPECT_NE(engine->deviceDescription().find("pulse: capture.monitor"), std::string::npos) << engine->deviceDescription();
    EXPECT_EQ(format->sampleRate(), kRate);

    TimedSink taps;
    tapInto(*node, format, taps);
    kest::NSErrorRef error;
    const auto started = Clock::now();
    ASSERT_TRUE(engine->startAndReturnError(&error)) << (error ? error->localizedDescription() : "");
    ASSERT_TRUE(taps.waitForFrames(static_cast<std::size_t>(2.5 * kRate), 10s));
    double stopMs = 0;
    ASSERT_TRUE(returnsWithin([&] {
        node->removeTapOnBus(0);
        engine->stop();
    }, 5s, &stopMs)) << "stop hung";
    EXPECT_TRUE(server_->stopTone(sine));
    expectTheEngineTappedTheSine(taps, *engine, started, "native engine");
}

// With relaxed latency the stream asks the server for half a second a fragment and the capture
// thread wakes once for what it gathered, but the tap still gets one 50 ms block a call, and the
// samples are the server's, bit for bit.
TEST_P(NativeCapture, EngineWithRelaxedLatencyTapsTheSameBlocksInHalfSecondBursts) {
    std::size_t leadIn = 0;
    const auto wavPath = server_->dir() / "probe-relaxed.wav";
    const auto played = writeProbeWav(wavPath, &leadIn);
    AudioSettings settings;
    settings.device = "pulse:capture.monitor";
    settings.latency = CaptureLatency::Relaxed;
    AudioPlatform::shared().setSettings(settings);
    auto engine = std::make_shared<AVAudioEngine>();
    const auto node = engine->inputNode();
    const auto format = node->inputFormatForBus(0);
    ASSERT_TRUE(format) << "the engine found no device";
    TimedSink taps;
    tapInto(*node, format, taps);
    kest::NSErrorRef error;
    ASSERT_TRUE(engine->startAndReturnError(&error)) << (error ? error->localizedDescription() : "");
    ASSERT_TRUE(taps.waitForFrames(static_cast<std::size_t>(0.3 * kRate), 10s));
    const long requestedLatency = latencyRequestedOf("capture.monitor", *server_);
    const pid_t paplay = server_->spawn({"paplay", "--device=capture", wavPath.string()});
    ASSERT_GT(paplay, 0);
    EXPECT_TRUE(server_->waitFor(paplay, 10s));
    const std::size_t have = taps.left().size();
    ASSERT_TRUE(taps.waitForFrames(have + static_cast<std::size_t>(1.0 * kRate), 10s));
    double stopMs = 0;
    ASSERT_TRUE(returnsWithin([&] {
        node->removeTapOnBus(0);
        engine->stop();
    }, 5s, &stopMs)) << "stop hung";
    AudioPlatform::shared().setSettings(AudioSettings{});

    EXPECT_EQ(requestedLatency, 500000) << "usec: ten blocks of 2205 frames at 44.1 kHz";
    const auto arrivals = taps.arrivals();
    std::size_t wakes = 1;
    for (std::size_t i = 0; i < arrivals.size(); ++i) {
        EXPECT_EQ(arrivals[i].second, 2205u) << "tap call " << i;
        if (i > 0 && arrivals[i].first - arrivals[i - 1].first > 20ms) ++wakes;
    }
    std::printf("[ measured ] relaxed latency: %zu blocks in %zu wake-ups\n", arrivals.size(), wakes);
    // PipeWire's graph may run shorter quanta than asked for; the server's own posts bound the bursts.
    if (!onPipeWire()) {
        EXPECT_LT(wakes * 4, arrivals.size()) << "the capture thread woke for about every block";
    }

    expectPlayedUntouched(played, leadIn, taps.left());
}

TEST_F(PulseCapture, EngineTapGetsTenMillisecondBlocksOfTheSine) {
    const int sine = server_->playTone(1000);
    ASSERT_GE(sine, 0);
    auto engine = engineOn("portaudio:default");
    const auto node = engine->inputNode();
    const auto format = node->inputFormatForBus(0);
    ASSERT_TRUE(format) << "the engine found no device";
    EXPECT_EQ(format->sampleRate(), kRate);
    EXPECT_TRUE(engine->deviceDescription().find("portaudio") != std::string::npos) << engine->deviceDescription();

    TimedSink taps;
    tapInto(*node, format, taps);
    kest::NSErrorRef error;
    const auto started = Clock::now();
    ASSERT_TRUE(engine->startAndReturnError(&error)) << (error ? error->localizedDescription() : "");
    ASSERT_TRUE(taps.waitForFrames(static_cast<std::size_t>(3.5 * kRate), 10s));
    double stopMs = 0;
    ASSERT_TRUE(returnsWithin([&] {
        node->removeTapOnBus(0);
        engine->stop();
    }, 5s, &stopMs)) << "stop hung";
    std::printf("[ measured ] engine stop took %.1f ms\n", stopMs);
    RecordProperty("engine_stop_ms", std::to_string(stopMs));
    EXPECT_TRUE(server_->stopTone(sine));
    expectTheEngineTappedTheSine(taps, *engine, started, "engine");
}

// A server that dies mid-recording, with reconnecting turned off, ends the capture: the tap stops receiving blocks, the
// platform log says why, the engine no longer runs, and stop still returns at once. The native
// backend hears of it from the server's socket at once; PortAudio only once ALSA gives up. On
// PipeWire either pipewire-pulse dies, or the daemon behind it: pipewire-pulse then lives on but
// drops its clients.
class ServerLoss : public testing::TestWithParam<ServerKind> {};
INSTANTIATE_TEST_SUITE_P(Servers, ServerLoss, testing::Values(ServerKind::PulseAudio, ServerKind::PipeWire),
                         serverName);

TEST_P(ServerLoss, CaptureEndsCleanlyWhenTheServerIsKilled) {
    struct Row {
        ServerKind kind;
        const char* killed;  // the program that dies; none: the one that speaks the protocol
        const char* device;
        const char* description;
        const char* logSays;
        std::chrono::milliseconds within;
    };
    const Row rows[] = {
        {ServerKind::PulseAudio, nullptr, "portaudio:default", "portaudio", "PortAudio ended the stream", 10s},
        {ServerKind::PulseAudio, nullptr, "default", "pulse: capture.monitor", "the PulseAudio server went away", 1s},
        {ServerKind::PipeWire, nullptr, "default", "pulse: capture.monitor", "the PulseAudio server went away", 1s},
        {ServerKind::PipeWire, "pipewire", "default", "pulse: capture.monitor", "the PulseAudio server went away", 1s},
    };
    if (!PulseServer::installed(GetParam())) GTEST_SKIP() << nameOf(GetParam()) << " is not installed";
    for (const Row& row : rows) {
        if (row.kind != GetParam()) continue;
        SCOPED_TRACE(std::string(row.device) + ", killed: " + (row.killed ? row.killed : "the server"));
        std::string why;
        auto server = PulseServer::start(&why, {44100, 2500ms, row.kind});
        ASSERT_TRUE(server) << why;
        server->useInThisProcess();

        auto log = std::make_unique<pelltest::LogCapture>();
        auto engine = engineOn(row.device, 0ms);
        const auto node = engine->inputNode();
        const auto format = node->inputFormatForBus(0);
        ASSERT_TRUE(format) << "the engine found no device";
        EXPECT_NE(engine->deviceDescription().find(row.description), std::string::npos) << engine->deviceDescription();
        TimedSink taps;
        tapInto(*node, format, taps);
        kest::NSErrorRef error;
        ASSERT_TRUE(engine->startAndReturnError(&error)) << (error ? error->localizedDescription() : "");
        ASSERT_TRUE(taps.waitForFrames(static_cast<std::size_t>(0.5 * kRate), 10s));

        const auto killed = Clock::now();
        if (row.killed) {
            ASSERT_TRUE(server->killProcess(row.killed));
        } else {
            server->killServer();
        }
        const auto deadline = killed + 10s;
        while (engine->isRunning() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
        const auto ended = Clock::now() - killed;
        EXPECT_FALSE(engine->isRunning()) << "the engine still runs 10 s after its server died";
        EXPECT_LE(ended, row.within) << "the end took " << ms(ended) << " ms";
        const std::size_t blocksAtEnd = taps.arrivals().size();
        std::this_thread::sleep_for(200ms);
        // What the device captured before it ended and that fills no whole block comes last, shorter.
        const auto arrivals = taps.arrivals();
        EXPECT_LE(arrivals.size(), blocksAtEnd + 1) << "blocks kept coming after the device ended";
        if (arrivals.size() > blocksAtEnd) {
            EXPECT_LT(arrivals.back().second, arrivals.front().second);
        }

        double stopMs = 0;
        EXPECT_TRUE(returnsWithin([&] {
            node->removeTapOnBus(0);
            engine->stop();
        }, 5s, &stopMs)) << "stop hung after the server died";
        const auto logLines = log->lines();
        log.reset();
        AudioPlatform::shared().setSettings(AudioSettings{});

        std::string said;
        for (const auto& line : logLines) {
            if (line.find(row.logSays) != std::string::npos) said = line;
        }
        std::printf("[ measured ] %s: engine stopped running %.0f ms after the server was killed; stop took %.1f ms; log: %s\n", row.device,
                    ms(ended), stopMs, said.c_str());
        EXPECT_FALSE(said.empty()) << "no log line says why the capture ended";
        server->stop();
        EXPECT_TRUE(server->allEnded());
    }
}

// What the platform's observer heard of device changes and gaps, and when.
class ChangeLog final : public CaptureObserver {
public:
    struct Change {
        Clock::time_point at;
        std::string description;
        std::string why;
    };
    void deviceChanged(const RecordingDevice& device, const std::string& why) noexcept override {
        std::lock_guard lock(mutex_);
        changes_.push_back({Clock::now(), device.description, why});
        changed_.notify_all();
    }
    void captureGap(std::uint64_t frames, double rate, CaptureGapKind, const std::string&) noexcept override {
        std::lock_guard lock(mutex_);
        gaps_.push_back(static_cast<double>(frames) / rate);
        changed_.notify_all();
    }
    // Waits for the n-th change and the n-th gap; when the change came.
    std::optional<Clock::time_point> waitForChange(std::size_t n, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, limit, [&] { return changes_.size() >= n && gaps_.size() >= n; })) return std::nullopt;
        return changes_[n - 1].at;
    }
    // Waits for the n-th change alone, gap or not.
    std::optional<Change> waitForNthChange(std::size_t n, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, limit, [&] { return changes_.size() >= n; })) return std::nullopt;
        return changes_[n - 1];
    }
    std::vector<double> gaps() const {
        std::lock_guard lock(mutex_);
        return gaps_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Change> changes_;
    std::vector<double> gaps_;
};

// A recording that the server-change tests take through their changes: an engine on a device,
// its input node and format, and the sink its tap fills.
struct TappedRecording {
    explicit TappedRecording(const std::string& device, std::optional<std::chrono::milliseconds> reconnectLimit = std::nullopt)
        : engine(engineOn(device, reconnectLimit)), node(engine->inputNode()), format(node->inputFormatForBus(0)) {}

    // Taps the node, starts the engine and waits for its first `seconds` of audio.
    void start(double seconds) {
        ASSERT_TRUE(format) << "the engine found no device";
        tapInto(*node, format, taps);
        kest::NSErrorRef error;
        ASSERT_TRUE(engine->startAndReturnError(&error)) << (error ? error->localizedDescription() : "");
        ASSERT_TRUE(taps.waitForFrames(static_cast<std::size_t>(seconds * kRate), 10s));
    }

    // Removes the tap, stops the engine and takes the test's observer and settings off the
    // platform; the blocks' arrivals up to then.
    std::vector<std::pair<Clock::time_point, std::uint32_t>> stop() {
        auto arrivals = taps.arrivals();
        node->removeTapOnBus(0);
        engine->stop();
        AudioPlatform::shared().setCaptureObserver(nullptr);
        AudioPlatform::shared().setSettings(AudioSettings{});
        return arrivals;
    }

    std::shared_ptr<AVAudioEngine> engine;
    std::shared_ptr<AVAudioInputNode> node;
    AVAudioFormatRef format;
    TimedSink taps;
};

// What a recording's frames and reported gaps add up to, against the wall time from its first
// block's start to its last block's arrival.
struct TimeAccount {
    std::size_t frames = 0;
    double lost = 0;       // s in gaps
    double accounted = 0;  // s of frames and gaps
    double wall = 0;       // s
};

TimeAccount accountFor(const std::vector<std::pair<Clock::time_point, std::uint32_t>>& arrivals, double rate,
                       const std::vector<double>& gaps) {
    TimeAccount account;
    for (const auto& a : arrivals) account.frames += a.second;
    account.wall = std::chrono::duration<double>(arrivals.back().first - arrivals.front().first).count() + arrivals.front().second / rate;
    for (double g : gaps) account.lost += g;
    account.accounted = static_cast<double>(account.frames) / rate + account.lost;
    return account;
}

// A recording from the default source lives through its server's restarts: the engine reopens
// the source each time, the tap's blocks go on, and the frames and the reported gaps together
// make up the time the recording ran. PELL_TEST_RESTARTS sets how many restarts (3 by default; 20
// for the reconnect figures).
TEST_P(ServerLoss, DefaultRecordingLivesThroughServerRestarts) {
    if (!PulseServer::installed(GetParam())) GTEST_SKIP() << nameOf(GetParam()) << " is not installed";
    const char* count = std::getenv("PELL_TEST_RESTARTS");
    const int restarts = count && std::atoi(count) > 0 ? std::atoi(count) : 3;
    std::string why;
    auto server = PulseServer::start(&why, {44100, 2500ms, GetParam()});
    ASSERT_TRUE(server) << why;
    server->useInThisProcess();
    auto changes = std::make_shared<ChangeLog>();
    AudioPlatform::shared().setCaptureObserver(changes);

    TappedRecording recording("default");
    ASSERT_NO_FATAL_FAILURE(recording.start(0.3));
    const auto& engine = recording.engine;
    const auto& format = recording.format;
    auto& taps = recording.taps;

    std::vector<double> reconnectMs;
    for (int i = 1; i <= restarts; ++i) {
        SCOPED_TRACE("restart " + std::to_string(i));
        const auto killed = Clock::now();
        ASSERT_TRUE(server->restartServer(&why)) << why;
        const auto changed = changes->waitForChange(static_cast<std::size_t>(i), 15s);
        ASSERT_TRUE(changed) << "the engine did not reopen the default source";
        reconnectMs.push_back(ms(*changed - killed));
        EXPECT_TRUE(engine->isRunning());
        const std::size_t before = taps.left().size();
        ASSERT_TRUE(taps.waitForFrames(before + static_cast<std::size_t>(0.2 * kRate), 10s)) << "no audio after the server came back";
    }
    const auto arrivals = recording.stop();

    const auto gaps = changes->gaps();
    const auto [frames, lost, accounted, wall] = accountFor(arrivals, format->sampleRate(), gaps);
    // One block either side of each gap, and the server's own scheduling on a loaded machine.
    EXPECT_NEAR(accounted, wall, 0.05 * restarts + 0.1) << "frames " << frames << ", gaps " << lost << " s";

    std::vector<double> sorted = reconnectMs;
    std::sort(sorted.begin(), sorted.end());
    std::vector<double> lostMs;
    for (double g : gaps) lostMs.push_back(1000 * g);
    std::string each;
    for (double l : lostMs) each += (each.empty() ? "" : ", ") + std::to_string(static_cast<int>(std::lround(l)));
    std::printf("[ measured ] %s: %d restarts; reopened %.0f ms (median), %.0f ms (worst) after the kill; audio lost each time (ms): %s; "
                "frames plus gaps %.3f s against %.3f s of wall time\n",
                nameOf(GetParam()), restarts, sorted[sorted.size() / 2], sorted.back(), each.c_str(), accounted, wall);
    server->stop();
}

// Where each gap falls in the recording: its frames, and the recording's frames before it (the
// sample time of the first block after it).
class GapPlaces final : public CaptureObserver {
public:
    struct Gap {
        std::uint64_t frames = 0;
        std::int64_t at = 0;
    };
    void captureGap(std::uint64_t frames, double, CaptureGapKind, const std::string&) noexcept override {
        std::lock_guard lock(mutex_);
        pending_ += frames;
    }
    void blockCaptured(const CapturedBlock& block) noexcept override {
        std::lock_guard lock(mutex_);
        if (pending_ == 0) return;
        gaps_.push_back({pending_, block.sampleTime});
        pending_ = 0;
    }
    std::vector<Gap> gaps() const {
        std::lock_guard lock(mutex_);
        return gaps_;
    }

private:
    mutable std::mutex mutex_;
    std::uint64_t pending_ = 0;
    std::vector<Gap> gaps_;
};

// A stereo float WAV of a rising ramp from -0.5 to 0.5 every period frames: a sample's value
// says where in the period it lies, so the frames missing between two captured samples can be
// read off the audio.
void writeRampWav(const std::filesystem::path& path, std::size_t period, double seconds) {
    std::vector<float> x(2 * static_cast<std::size_t>(seconds * kRate));
    for (std::size_t i = 0; i < x.size() / 2; ++i) x[2 * i] = x[2 * i + 1] = static_cast<float>(-0.5 + static_cast<double>(i % period) / static_cast<double>(period));
    SF_INFO info{};
    info.samplerate = static_cast<int>(kRate);
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    sf_writef_float(f, x.data(), static_cast<sf_count_t>(x.size() / 2));
    sf_close(f);
}

// The gaps a reconnect reports are the audio the recording lost, not the time the new stream
// took to hand over its first audio. PipeWire's daemon, and with it the sink and a player of its
// own (pw-cat), lives on while pipewire-pulse restarts, so the ramp it plays is a clock of its
// own: over the recording, the frames and the gaps add up to the audio that went by. A gap
// measured from the arrivals of the audio counted a new stream's longer first wait in the server
// (up to a graph cycle; about 30 ms a restart with this player's 100 ms latency) twice: once as
// a gap, and again in the frames that came faster to catch up.
TEST(ReconnectGaps, FramesAndGapsAddUpToTheAudioThatWentByOverPipeWireRestarts) {
    if (!PulseServer::installed(ServerKind::PipeWire)) GTEST_SKIP() << "PipeWire is not installed";
    const char* count = std::getenv("PELL_TEST_RESTARTS");
    const int restarts = count && std::atoi(count) > 0 ? std::atoi(count) : 3;
    std::string why;
    auto server = PulseServer::start(&why, {44100, 2500ms, ServerKind::PipeWire});
    ASSERT_TRUE(server) << why;
    server->useInThisProcess();
    constexpr std::size_t kPeriod = 2 * static_cast<std::size_t>(kRate);
    const auto ramp = server->dir() / "ramp.wav";
    ASSERT_NO_FATAL_FAILURE(writeRampWav(ramp, kPeriod, 10.0 + 1.5 * restarts));
    // A long latency makes the graph's cycle, and with it the new stream's first wait, long.
    ASSERT_GT(server->spawn({"pw-cat", "--playback", "--target=capture", "--latency=100ms", ramp.string()}), 0);
    std::this_thread::sleep_for(500ms);
    auto places = std::make_shared<GapPlaces>();
    AudioPlatform::shared().setCaptureObserver(places);

    TappedRecording recording("default");
    ASSERT_TRUE(recording.format) << "the engine found no device";
    ASSERT_EQ(recording.format->sampleRate(), kRate);
    ASSERT_NO_FATAL_FAILURE(recording.start(0.5));
    for (int i = 1; i <= restarts; ++i) {
        ASSERT_TRUE(server->restartServer(&why)) << why;
        const auto deadline = Clock::now() + 10s;
        while (places->gaps().size() < static_cast<std::size_t>(i) && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(places->gaps().size(), static_cast<std::size_t>(i)) << "no gap reported for restart " << i;
        const std::size_t before = recording.taps.left().size();
        ASSERT_TRUE(recording.taps.waitForFrames(before + static_cast<std::size_t>(0.3 * kRate), 10s)) << "no audio after restart " << i;
    }
    recording.stop();

    // Where in the ramp's period a sample lies, in frames; 0.0 is no audio of the ramp's (the
    // server's own silence at a new stream's start, or the ramp's one zero a period).
    const auto x = recording.taps.left();
    const auto phase = [&](std::size_t i) { return (static_cast<double>(x[i]) + 0.5) * static_cast<double>(kPeriod); };
    const auto wrapped = [&](double frames) { return std::fmod(frames + static_cast<double>(kPeriod), static_cast<double>(kPeriod)); };
    std::optional<std::size_t> first, last;
    double wentBy = 0;  // frames of the ramp from the first sample of it that was captured to the last
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (x[i] == 0.0f) continue;
        if (last) wentBy += wrapped(phase(i) - phase(*last));
        if (!first) first = i;
        last = i;
    }
    ASSERT_TRUE(first && last) << "the ramp was not captured";
    const auto gaps = places->gaps();
    std::uint64_t gapFrames = 0;
    std::string each;
    for (const auto& gap : gaps) {
        gapFrames += gap.frames;
        // The ramp's samples either side of the gap, and what was captured between them.
        auto after = static_cast<std::size_t>(gap.at), before = after - 1;
        while (after < x.size() && x[after] == 0.0f) ++after;
        while (before > 0 && x[before] == 0.0f) --before;
        if (after >= x.size()) continue;
        const double lost = wrapped(phase(after) - phase(before)) - static_cast<double>(after - before);
        each += (each.empty() ? "" : ", ") + std::to_string(std::lround(static_cast<double>(gap.frames) / kRate * 1000)) + " for " +
                std::to_string(std::lround(lost / kRate * 1000));
    }
    const double accounted = static_cast<double>(*last - *first) + static_cast<double>(gapFrames);
    std::printf("[ measured ] PipeWire: %d restarts; gaps reported for the audio lost (ms): %s; frames plus gaps %.1f ms against %.1f ms of "
                "the ramp\n",
                restarts, each.c_str(), accounted / kRate * 1000, wentBy / kRate * 1000);
    EXPECT_EQ(gaps.size(), static_cast<std::size_t>(restarts));
    // Within one of the recording's blocks, and the few milliseconds a restart by which the
    // servers' own latency reports, which time the two sides of each gap, can be out.
    EXPECT_NEAR(accounted, wentBy, 2205 + restarts * 0.003 * kRate) << "frames " << *last - *first << ", gaps " << gapFrames;
    server->stop();
}

// A recording from the default source, while the default is swapped between a 44.1 kHz and a
// 48 kHz source and suspended once: it keeps running at the format it started with, audio comes
// after every change, each swap tells the observer of a device that names the new source, and its
// frames and reported gaps make up the time it ran.
TEST_P(ServerLoss, DefaultRecordingFollowsSwapsBetweenRatesAndASuspend) {
    if (!PulseServer::installed(GetParam())) GTEST_SKIP() << nameOf(GetParam()) << " is not installed";
    const char* count = std::getenv("PELL_TEST_SWAPS");
    const int swaps = count && std::atoi(count) > 0 ? std::atoi(count) : 3;
    std::string why;
    auto server = PulseServer::start(&why, {44100, 2500ms, GetParam()});
    ASSERT_TRUE(server) << why;
    server->useInThisProcess();
    ASSERT_EQ(server->run({"pactl", "load-module", "module-null-sink", "sink_name=other", "format=float32le", "channels=2", "rate=48000"}), 0);
    // The other sink's monitor delivers steadily only while something plays into it.
    server->spawn({"pacat", "--playback", "--device=other", "--latency-msec=20", "/dev/zero"});
    std::this_thread::sleep_for(1s);
    // The same tone in both: after every change the recording, at its first rate, still hears 1 kHz.
    ASSERT_GE(server->playTone(1000, "capture"), 0);
    ASSERT_GE(server->playTone(1000, "other"), 0);
    auto changes = std::make_shared<ChangeLog>();
    AudioPlatform::shared().setCaptureObserver(changes);

    TappedRecording recording("default");
    ASSERT_NO_FATAL_FAILURE(recording.start(0.3));
    const auto& engine = recording.engine;
    const auto& node = recording.node;
    const auto& format = recording.format;
    auto& taps = recording.taps;
    const auto audioComes = [&](bool withTheTone) {
        const std::size_t before = taps.left().size();
        if (!taps.waitForFrames(before + static_cast<std::size_t>(0.45 * format->sampleRate()), 10s)) return false;
        if (!withTheTone) return true;
        // By the median of tenths of a second, so one dropout of a loaded server's graph spoils
        // one window, not the verdict.
        const double rate = format->sampleRate();
        const double heard = pelltest::medianWindowFrequency(taps.left(), rate, before + static_cast<std::size_t>(0.05 * rate),
                                                             static_cast<std::size_t>(0.1 * rate));
        EXPECT_NEAR(heard, 1000, 5) << "the tone after the change";
        return true;
    };
    for (int i = 0; i < swaps; ++i) {
        SCOPED_TRACE("swap " + std::to_string(i + 1));
        const std::string source = i % 2 == 0 ? "other.monitor" : "capture.monitor";
        ASSERT_EQ(server->run({"pactl", "set-default-source", source}), 0);
        EXPECT_TRUE(audioComes(true)) << "no audio after the default moved";
        const auto change = changes->waitForNthChange(static_cast<std::size_t>(i) + 1, 5s);
        ASSERT_TRUE(change) << "no device event for the swap to " << source;
        EXPECT_EQ(change->why, "the server's default moved to " + source);
        EXPECT_NE(change->description.find("pulse: " + source + " "), std::string::npos) << change->description;
        EXPECT_TRUE(engine->isRunning());
    }
    // A sink's monitor is suspended with its sink. PipeWire does not suspend a sink that is
    // recorded from: there the recording just goes on.
    const std::string current = swaps % 2 == 1 ? "other" : "capture";
    ASSERT_EQ(server->run({"pactl", "suspend-sink", current, "1"}), 0);
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(server->run({"pactl", "suspend-sink", current, "0"}), 0);
    // PipeWire ends the players of a sink it was told to suspend, and its monitor stays silent
    // for a new one a while: there only the recording's going on is checked.
    EXPECT_TRUE(audioComes(GetParam() == ServerKind::PulseAudio)) << "no audio after the source was resumed";
    EXPECT_TRUE(engine->isRunning());
    const auto arrivals = recording.stop();
    EXPECT_EQ(node->inputFormatForBus(0)->sampleRate(), format->sampleRate());

    const auto [frames, lost, accounted, wall] = accountFor(arrivals, format->sampleRate(), changes->gaps());
    std::printf("[ measured ] %s: %d swaps and a suspend; %zu gaps, %.0f ms lost; frames plus gaps %.3f s against %.3f s of wall time\n",
                nameOf(GetParam()), swaps, changes->gaps().size(), 1000 * lost, accounted, wall);
    EXPECT_NEAR(accounted, wall, 0.15);
    server->stop();
}

// A named source that goes away: without a reconnect limit the recording ends; with one it waits,
// and carries on when the source returns in time, or ends once the limit has passed.
TEST_P(ServerLoss, NamedSourceThatGoesEndsWaitsOrGivesUpByTheLimit) {
    if (!PulseServer::installed(GetParam())) GTEST_SKIP() << nameOf(GetParam()) << " is not installed";
    struct Row {
        const char* what;
        std::optional<std::chrono::milliseconds> limit;
        bool returns;
        bool runsOn;
    };
    const Row rows[] = {
        {"no limit", std::nullopt, true, false},
        {"back in time", 5000ms, true, true},
        {"not back in time", 500ms, false, false},
    };
    std::string why;
    auto server = PulseServer::start(&why, {44100, 2500ms, GetParam()});
    ASSERT_TRUE(server) << why;
    server->useInThisProcess();
    const auto loadSource = [&] {
        std::string index;
        server->run({"pactl", "load-module", "module-null-sink", "sink_name=named", "format=float32le", "channels=2", "rate=44100"}, &index);
        server->spawn({"pacat", "--playback", "--device=named", "--latency-msec=20", "/dev/zero"});
        return index.substr(0, index.find('\n'));
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string module = loadSource();
        ASSERT_FALSE(module.empty());
        auto changes = std::make_shared<ChangeLog>();
        AudioPlatform::shared().setCaptureObserver(changes);
        TappedRecording recording("pulse:named.monitor", row.limit);
        ASSERT_NO_FATAL_FAILURE(recording.start(0.2));
        const auto& engine = recording.engine;
        auto& taps = recording.taps;
        ASSERT_EQ(server->run({"pactl", "unload-module", module}), 0);
        std::string returned;
        if (row.returns) {
            std::this_thread::sleep_for(300ms);
            returned = loadSource();
        }
        if (row.runsOn) {
            EXPECT_TRUE(changes->waitForChange(1, 10s)) << "the source came back but the recording did not take it";
            const std::size_t before = taps.left().size();
            EXPECT_TRUE(taps.waitForFrames(before + static_cast<std::size_t>(0.2 * kRate), 10s));
            EXPECT_TRUE(engine->isRunning());
        } else {
            const auto deadline = Clock::now() + 10s;
            while (engine->isRunning() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
            EXPECT_FALSE(engine->isRunning());
            EXPECT_FALSE(changes->waitForChange(1, 0ms));
        }
        recording.stop();
        if (!returned.empty()) server->run({"pactl", "unload-module", returned});
    }
    server->stop();
}

}  // namespace
}  // namespace av
