// pellrec against a real server of the PulseAudio protocol that the test starts itself (PulseAudio,
// and PipeWire's pipewire-pulse): the recording a user makes from the server's source, natively and
// through PortAudio and ALSA's pulse plugin.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include <cmath>
#include <fstream>
#include <cstdlib>
#include <functional>
#include <future>
#include <numbers>
#include <thread>
#include <regex>
#include <sstream>
#include <string>
#include <algorithm>
#include <vector>

#include "PulseServer.h"
#include "ServerRelay.h"

namespace {

using namespace std::chrono_literals;
using pelltest::PulseServer;
using pelltest::ServerRelay;
using pelltest::ServerKind;

constexpr int kServerRate = 44100;
constexpr int kTargetRate = 16000;

struct Wav {
    int rate = 0;
    int channels = 0;
    std::vector<short> samples;
};

Wav readWav(const std::filesystem::path& path) {
    Wav wav;
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return wav;
    wav.rate = info.samplerate;
    wav.channels = info.channels;
    wav.samples.resize(static_cast<std::size_t>(info.frames * info.channels));
    wav.samples.resize(static_cast<std::size_t>(sf_read_short(f, wav.samples.data(), static_cast<sf_count_t>(wav.samples.size()))));
    sf_close(f);
    return wav;
}

// Least-squares fit of a sine at frequency over x[from..]: its amplitude and how much of the
// signal's energy it explains (1 for a pure sine).
std::pair<double, double> sineFit(const std::vector<short>& x, std::size_t from, double frequency, double rate) {
    double cc = 0, ss = 0, cs = 0, yc = 0, ys = 0, energy = 0;
    const double w = 2 * std::numbers::pi * frequency / rate;
    for (std::size_t i = from; i < x.size(); ++i) {
        const double c = std::cos(w * static_cast<double>(i)), s = std::sin(w * static_cast<double>(i)), y = x[i];
        cc += c * c, ss += s * s, cs += c * s, yc += y * c, ys += y * s, energy += y * y;
    }
    const double det = cc * ss - cs * cs;
    const double a = (yc * ss - ys * cs) / det, b = (ys * cc - yc * cs) / det;
    double residual = 0;
    for (std::size_t i = from; i < x.size(); ++i) {
        const double e = x[i] - a * std::cos(w * static_cast<double>(i)) - b * std::sin(w * static_cast<double>(i));
        residual += e * e;
    }
    return {std::hypot(a, b), energy > 0 ? 1 - residual / energy : 0};
}

// sineFit over consecutive quarter seconds from from on, the window whose fit is the median: a
// dropout in the sound server's graph on a loaded machine spoils one window, not the measure.
std::pair<double, double> medianWindowSineFit(const std::vector<short>& x, std::size_t from, double frequency, double rate) {
    const auto window = static_cast<std::size_t>(rate / 4);
    std::vector<std::pair<double, double>> fits;
    for (std::size_t at = from; at + window <= x.size(); at += window) {
        const std::vector<short> part(x.begin() + static_cast<std::ptrdiff_t>(at), x.begin() + static_cast<std::ptrdiff_t>(at + window));
        fits.push_back(sineFit(part, 0, frequency, rate));
    }
    if (fits.empty()) return sineFit(x, from, frequency, rate);
    std::nth_element(fits.begin(), fits.begin() + static_cast<std::ptrdiff_t>(fits.size() / 2), fits.end(),
                     [](const auto& a, const auto& b) { return a.second < b.second; });
    return fits[fits.size() / 2];
}

std::string firstLine(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// pellrec on each server that speaks the PulseAudio protocol.
class PellrecOnServer : public testing::TestWithParam<ServerKind> {
protected:
    void SetUp() override {
        if (!PulseServer::installed(GetParam())) GTEST_SKIP() << pelltest::nameOf(GetParam()) << " is not installed";
        std::string why;
        server_ = PulseServer::start(&why, {kServerRate, 2500ms, GetParam()});
        ASSERT_NE(server_, nullptr) << why;
    }

    std::unique_ptr<PulseServer> server_;
};

INSTANTIATE_TEST_SUITE_P(Servers, PellrecOnServer, testing::Values(ServerKind::PulseAudio, ServerKind::PipeWire),
                         [](const testing::TestParamInfo<ServerKind>& param) { return std::string(pelltest::nameOf(param.param)); });

TEST_P(PellrecOnServer, RecordsTheServersSineAtTheTargetRate) {
    PulseServer* server = server_.get();
    ASSERT_GE(server->playTone(1000), 0);

    // What a user types: the device as `pellrec devices` lists it, natively or through ALSA, or
    // the server's name for the source alone, which names one device.
    std::string listing;
    ASSERT_EQ(server->run({PELLREC_PATH, "devices"}, &listing), 0);
    EXPECT_NE(listing.find("pulse:capture.monitor"), std::string::npos) << listing;
    for (const char* device : {"pulse:capture.monitor", "capture.monitor", "portaudio:default"}) {
        SCOPED_TRACE(device);
        const auto wavPath = server->dir() / "pulse.wav";
        const auto eventsPath = server->dir() / "pulse.jsonl";
        const int code = server->run({PELLREC_PATH, "record", "-q", "-D", device, "-d", "2", "-o", wavPath.string(), "--events",
                                      eventsPath.string()},
                                     nullptr, 60s);
        ASSERT_EQ(code, 0) << "pellrec failed; see " << (server->dir() / "clients.log");

        // The server's own rate, which no fallback source has: the audio came from PulseAudio.
        EXPECT_NE(firstLine(eventsPath).find("\"sampleRate\":44100"), std::string::npos) << firstLine(eventsPath);
        const Wav wav = readWav(wavPath);
        EXPECT_EQ(wav.rate, kTargetRate);
        EXPECT_EQ(wav.channels, 1);
        ASSERT_EQ(wav.samples.size(), 2u * kTargetRate);
        // Past the first half second, where the sine's sink input may still be starting.
        const auto [amplitude, explained] = medianWindowSineFit(wav.samples, kTargetRate / 2, 1000, kTargetRate);
        std::printf("[ measured ] pellrec on %s with %s: 1 kHz amplitude %.0f, %.6f of the energy\n", pelltest::nameOf(GetParam()), device,
                    amplitude, explained);
        EXPECT_GT(explained, 0.999);
        // The tone plays at half scale.
        EXPECT_NEAR(amplitude, 16384, 16384 * 0.02);
    }
}

std::string contents(const std::filesystem::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Records from device (a tone playing into it) until end makes it go, as a crash or a user would:
// what came is kept in a finished file, the failure is named (says), and the exit status says that
// the recording is incomplete, within limit of the end.
void recordUntilTheSourceGoes(PulseServer& server, const char* device, const std::function<void()>& end, const char* says,
                              std::chrono::milliseconds limit) {
    const auto wavPath = server.dir() / "vanish.wav";
    const auto eventsPath = server.dir() / "vanish.jsonl";
    auto recording = std::async(std::launch::async, [&] {
        return server.run({PELLREC_PATH, "record", "-D", device, "-o", wavPath.string(), "--events", eventsPath.string()}, nullptr, 60s);
    });
    const auto frameLines = [&] {
        const std::string events = contents(eventsPath);
        std::size_t lines = 0;
        for (std::size_t at = events.find("\"frame\""); at != std::string::npos; at = events.find("\"frame\"", at + 1)) ++lines;
        return lines;
    };
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (frameLines() < 25 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_GE(frameLines(), 25u) << "no second of audio came";
    end();
    const auto ended = std::chrono::steady_clock::now();

    EXPECT_EQ(recording.get(), 1) << "see " << (server.dir() / "clients.log");
    const auto took = std::chrono::steady_clock::now() - ended;
    std::printf("[ measured ] pellrec with %s ended %.0f ms after its source went\n", device,
                std::chrono::duration<double, std::milli>(took).count());
    EXPECT_LE(took, limit);
    EXPECT_NE(contents(server.dir() / "clients.log").find(says), std::string::npos) << contents(server.dir() / "clients.log");
    const Wav wav = readWav(wavPath);
    EXPECT_EQ(wav.rate, kTargetRate);
    ASSERT_GE(wav.samples.size(), std::size_t{kTargetRate});
    EXPECT_GT(medianWindowSineFit(wav.samples, kTargetRate / 2, 1000, kTargetRate).second, 0.999);
}

void recordUntilTheServerIsKilled(PulseServer& server, const char* device, const char* says, std::chrono::milliseconds limit) {
    ASSERT_GE(server.playTone(1000), 0);
    recordUntilTheSourceGoes(server, device, [&server] { server.killServer(); }, says, limit);
}

// Natively, pellrec hears of a server's death from its socket at once; through PortAudio only
// once ALSA gives up.
TEST_P(PellrecOnServer, AServerThatGoesAwayFailsTheRecordingAndKeepsWhatCame) {
    struct Row { ServerKind kind; const char* device; const char* says; std::chrono::milliseconds within; };
    const Row rows[] = {
        {ServerKind::PulseAudio, "portaudio:default", "pellrec: the source failed: PortAudio ended the stream", 10s},
        {ServerKind::PulseAudio, "pulse:capture.monitor", "pellrec: the source failed: the PulseAudio server went away", 1s},
        {ServerKind::PipeWire, "pulse:capture.monitor", "pellrec: the source failed: the PulseAudio server went away", 1s},
    };
    for (const Row& row : rows) {
        if (row.kind != GetParam()) continue;
        SCOPED_TRACE(row.device);
        // Each row kills a server of its own.
        if (!server_) {
            std::string why;
            server_ = PulseServer::start(&why, {kServerRate, 2500ms, GetParam()});
            ASSERT_NE(server_, nullptr) << why;
        }
        recordUntilTheServerIsKilled(*server_, row.device, row.says, row.within);
        server_.reset();
    }
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A named source that is removed under the recording (its sink unloaded) ends it as a failure at
// once, keeping what came.
TEST_P(PellrecOnServer, ANamedSourceThatIsRemovedFailsTheRecordingAndKeepsWhatCame) {
    PulseServer& server = *server_;
    std::string module;
    ASSERT_EQ(server.run({"pactl", "load-module", "module-null-sink", "sink_name=doomed", "format=float32le", "channels=1", "rate=44100"},
                         &module),
              0);
    module = module.substr(0, module.find('\n'));
    ASSERT_GE(server.playTone(1000, "doomed"), 0);
    recordUntilTheSourceGoes(server, "pulse:doomed.monitor", [&] { EXPECT_EQ(server.run({"pactl", "unload-module", module}), 0); },
                             "pellrec: the source failed: the source was removed", 1s);
}

// A server that freezes under a recording through PortAudio, at any step of it, ends the
// recording within the bound: ALSA's pulse plugin waits on a silent server without end, in
// PortAudio's initialisation, its format check and its stream's opening alike, and once the
// stream runs its callback simply stops coming. Each step is frozen exactly through a relay in
// front of the server: at the connection that step makes (counted in a first, unfrozen
// recording: the server probe, PortAudio's initialisation, its format check, then the stream),
// or once a second of audio has come. A stuck step is an error that writes nothing; a stream
// that goes silent fails the recording and keeps what came. (Before, a freeze in a step before
// the stream ran held the recording for half a minute or more, until it was killed.) The rows
// run side by side, each through a relay of its own.
TEST(PellrecOnPulseAudio, AServerThatFreezesUnderAPortAudioRecordingEndsItWithinTheBound) {
    if (!PulseServer::installed()) GTEST_SKIP() << "PulseAudio is not installed";
    std::string why;
    auto server = PulseServer::start(&why, {kServerRate, 2500ms});
    ASSERT_NE(server, nullptr) << why;
    ASSERT_GE(server->playTone(1000), 0);
    const auto wavPath = [&](const std::string& name) { return server->dir() / (name + ".wav"); };
    const auto eventsPath = [&](const std::string& name) { return server->dir() / (name + ".jsonl"); };
    const auto startRelay = [&](const std::string& name, std::string* whyNot) {
        return ServerRelay::start(server->dir() / ("relay-" + name), server->dir() / "native", whyNot);
    };
    // pellrec through the relay, all it says on its standard output.
    const auto relayed = [&](const ServerRelay& relay, const std::string& name, std::vector<std::string> args) {
        std::vector<std::string> argv{"sh", "-c", "exec \"$@\" 2>&1", "sh", "env"};
        for (const auto& variable : relay.clientEnvironment()) argv.push_back(variable);
        argv.insert(argv.end(), {PELLREC_PATH, "record", "-D", "portaudio:default", "-o", wavPath(name).string(), "--events",
                                 eventsPath(name).string()});
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    };
    int connections = 0;
    {
        auto relay = startRelay("count", &why);
        ASSERT_NE(relay, nullptr) << why;
        std::string said;
        ASSERT_EQ(server->run(relayed(*relay, "count", {"-q", "-d", "0.2"}), &said, 60s), 0) << said;
        connections = relay->connections();
    }
    std::printf("[ measured ] a recording through portaudio:default makes %d connections to the server\n", connections);
    // The probe, one of PortAudio's initialisation at least, its format check and the stream.
    ASSERT_GE(connections, 4);

    struct Row { const char* step; int atConnection; const char* says; };
    const Row rows[] = {
        {"initialising", 2, "pellrec: error 9010023: capture failed to start (\"启动音频采集失败\"); PortAudio did not answer within 5 s"},
        {"checking-the-format", connections - 1,
         "pellrec: error 9010023: capture failed to start (\"启动音频采集失败\"); PortAudio did not answer within 5 s"},
        {"opening-the-stream", connections,
         "pellrec: error 9010023: capture failed to start (\"启动音频采集失败\"); portaudio: default (ALSA) did not start within 5 s"},
        {"streaming", 0, "pellrec: the source failed: PortAudio delivered nothing for 5 s"},
    };
    struct Outcome {
        std::string problem;  // why the row could not be run as it says
        int code = -1;
        std::chrono::nanoseconds took{};
        std::string said;
    };
    const auto freezeUnder = [&](const Row& row) {
        Outcome outcome;
        auto relay = startRelay(row.step, &outcome.problem);
        if (!relay) return outcome;
        if (row.atConnection > 0) relay->freezeAt(row.atConnection);
        auto recording = std::async(std::launch::async, [&] { return server->run(relayed(*relay, row.step, {}), &outcome.said, 40s); });
        if (row.atConnection == 0) {
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            while (occurrences(contents(eventsPath(row.step)), "\"frame\"") < 25 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(20ms);
            if (occurrences(contents(eventsPath(row.step)), "\"frame\"") < 25) outcome.problem = "no second of audio came";
            relay->freeze();
        } else {
            while (!relay->frozen() && recording.wait_for(5ms) != std::future_status::ready) {
            }
            if (!relay->frozen()) outcome.problem = "the recording ended before its connection " + std::to_string(row.atConnection);
        }
        const auto frozen = std::chrono::steady_clock::now();
        outcome.code = recording.get();
        outcome.took = std::chrono::steady_clock::now() - frozen;
        return outcome;
    };
    std::vector<std::future<Outcome>> outcomes;
    for (const Row& row : rows) outcomes.push_back(std::async(std::launch::async, freezeUnder, std::cref(row)));
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.step);
        const Outcome outcome = outcomes[i].get();
        std::printf("[ measured ] pellrec with portaudio:default ended %.0f ms after the server froze, %s\n",
                    std::chrono::duration<double, std::milli>(outcome.took).count(), row.step);
        EXPECT_EQ(outcome.problem, "");
        EXPECT_EQ(outcome.code, 1) << outcome.said;
        EXPECT_LE(outcome.took, 15s);
        EXPECT_NE(outcome.said.find(row.says), std::string::npos) << outcome.said;
        if (row.atConnection == 0) EXPECT_GE(readWav(wavPath(row.step)).samples.size(), std::size_t{kTargetRate});
        else EXPECT_FALSE(std::filesystem::exists(wavPath(row.step)));
    }
}

// Unix connections that the server never accepted, kept open, until its socket's backlog is full.
std::vector<int> fillBacklog(const std::string& socketAddress) {
    std::vector<int> connections;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socketAddress.substr(socketAddress.find(':') + 1);
    std::memcpy(address.sun_path, path.c_str(), std::min(path.size() + 1, sizeof address.sun_path));
    for (int i = 0; i < 10000; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            break;
        }
        connections.push_back(fd);
    }
    return connections;
}

// A server that is there and says nothing (stopped, its backlog full or not) is an error named as
// such within the bound, for record and devices alike, never a fallback to the tone or a hang;
// a stop signal ends the wait at once.
TEST(PellrecOnPulseAudio, AFrozenServerIsAnErrorWithinTheBoundAndASignalEndsTheWait) {
    if (!PulseServer::installed()) GTEST_SKIP() << "PulseAudio is not installed";
    struct Row { std::vector<std::string> args; const char* within; std::chrono::milliseconds bound; };
    // Each connection that times out stays in the stopped server's short accept queue, so each
    // kind of freeze gets a server of its own: stopped (connections are taken by the kernel and
    // never answered), then stopped with the queue full (connections are refused with EAGAIN,
    // which libpulse reports as no server at all).
    for (const bool backlogFull : {false, true}) {
        SCOPED_TRACE(backlogFull ? "stopped, its backlog full" : "stopped");
        std::string why;
        auto server = PulseServer::start(&why, {kServerRate, 500ms});
        ASSERT_NE(server, nullptr) << why;
        const std::string out = (server->dir() / "frozen.wav").string();
        ASSERT_EQ(::kill(server->serverPid(), SIGSTOP), 0);
        const auto backlog = backlogFull ? fillBacklog(server->socketAddress()) : std::vector<int>{};
        const std::vector<Row> rows = backlogFull ? std::vector<Row>{
            {{"record", "-q", "-D", "default", "-d", "1", "-o", out}, "2 s", 2s},
            {{"devices"}, "2 s", 2s},
            {{"record", "-q", "--server-timeout=0.5", "-d", "1", "-o", out}, "0.5 s", 500ms},
        } : std::vector<Row>{
            {{"record", "-q", "-D", "default", "-d", "1", "-o", out}, "2 s", 2s},
            {{"record", "-q", "-D", "portaudio:default", "-d", "1", "-o", out}, "2 s", 2s},
            {{"devices", "--server-timeout", "0.5"}, "0.5 s", 500ms},
        };
        for (const Row& row : rows) {
            std::string line;
            for (const auto& a : row.args) line += a + " ";
            SCOPED_TRACE(line);
            const std::string before = contents(server->dir() / "clients.log");
            std::vector<std::string> argv{PELLREC_PATH};
            argv.insert(argv.end(), row.args.begin(), row.args.end());
            const auto started = std::chrono::steady_clock::now();
            EXPECT_EQ(server->run(argv, nullptr, 60s), 1);
            const auto took = std::chrono::steady_clock::now() - started;
            std::printf("[ measured ] pellrec %sagainst a %s server: an error after %.0f ms\n", line.c_str(),
                        backlogFull ? "stopped, backlogged" : "stopped", std::chrono::duration<double, std::milli>(took).count());
            EXPECT_GE(took, row.bound);
            EXPECT_LE(took, row.bound + 3s);
            const std::string said = contents(server->dir() / "clients.log").substr(before.size());
            EXPECT_EQ(occurrences(said, "the PulseAudio server at " + server->socketAddress() + " does not answer within " + row.within), 1u)
                << said;
            EXPECT_EQ(said.find("tone"), std::string::npos) << said;
            EXPECT_FALSE(std::filesystem::exists(out));
        }
        // Waiting on the server for half a minute, a stop signal ends the wait at once.
        for (const std::vector<std::string>& args : {std::vector<std::string>{"record", "-q", "-d", "1", "-o", out, "--server-timeout", "30"},
                                                     std::vector<std::string>{"devices", "--server-timeout", "30"}}) {
            SCOPED_TRACE(args.front());
            std::vector<std::string> argv{PELLREC_PATH};
            argv.insert(argv.end(), args.begin(), args.end());
            const pid_t pid = server->spawn(argv);
            ASSERT_GT(pid, 0);
            std::this_thread::sleep_for(300ms);
            const auto sent = std::chrono::steady_clock::now();
            ASSERT_EQ(::kill(pid, SIGINT), 0);
            EXPECT_TRUE(server->waitFor(pid, 10s));
            const auto took = std::chrono::steady_clock::now() - sent;
            std::printf("[ measured ] pellrec %s waiting on a %s server, SIGINT to exit: %.0f ms\n", args.front().c_str(),
                        backlogFull ? "stopped, backlogged" : "stopped", std::chrono::duration<double, std::milli>(took).count());
            EXPECT_LE(took, 3s);
        }
        for (int fd : backlog) ::close(fd);
        ::kill(server->serverPid(), SIGCONT);
    }
}

// Recording from the default source, pellrec lives through the server's restarts: it exits 0
// with the whole duration in its file, and the tone (played again by each new server) is a clean
// sine window by window. PELL_TEST_RESTARTS sets how many restarts (3 by default).
TEST_P(PellrecOnServer, ADefaultRecordingLivesThroughServerRestarts) {
    PulseServer& server = *server_;
    const char* count = std::getenv("PELL_TEST_RESTARTS");
    const int restarts = count && std::atoi(count) > 0 ? std::atoi(count) : 3;
    const int seconds = 2 + 2 * restarts;
    ASSERT_GE(server.playTone(1000), 0);
    const auto wavPath = server.dir() / "restarts.wav";
    const auto eventsPath = server.dir() / "restarts.jsonl";
    auto recording = std::async(std::launch::async, [&] {
        return server.run({PELLREC_PATH, "record", "-D", "default", "-d", std::to_string(seconds), "-o", wavPath.string(), "--events",
                           eventsPath.string()},
                          nullptr, 120s);
    });
    const auto framesSoFar = [&] {
        const std::string events = contents(eventsPath);
        std::size_t lines = 0;
        for (std::size_t at = events.find("\"frame\""); at != std::string::npos; at = events.find("\"frame\"", at + 1)) ++lines;
        return lines;
    };
    for (int i = 0; i < restarts; ++i) {
        // About three quarters of a second of audio between restarts.
        const std::size_t before = framesSoFar();
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (framesSoFar() < before + 15 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
        ASSERT_GE(framesSoFar(), before + 15) << "no audio came before restart " << i + 1;
        std::string why;
        ASSERT_TRUE(server.restartServer(&why)) << why;
        ASSERT_GE(server.playTone(1000), 0);
    }
    ASSERT_EQ(recording.get(), 0) << "see " << (server.dir() / "clients.log");
    const Wav wav = readWav(wavPath);
    EXPECT_EQ(wav.rate, kTargetRate);
    EXPECT_EQ(wav.samples.size(), static_cast<std::size_t>(seconds * kTargetRate));
    const auto [amplitude, explained] = medianWindowSineFit(wav.samples, kTargetRate / 2, 1000, kTargetRate);
    std::printf("[ measured ] pellrec on %s through %d restarts: 1 kHz amplitude %.0f, %.6f of the energy\n", pelltest::nameOf(GetParam()),
                restarts, amplitude, explained);
    EXPECT_GT(explained, 0.999);

    // Each restart is told: a device line for the server that came back and a gap line for the
    // time it was away, in the events and, counted the same, in the summary.
    const std::string events = contents(eventsPath);
    const std::size_t devices = occurrences(events, "{\"event\":\"device\",");
    const std::size_t gaps = occurrences(events, "{\"event\":\"gap\",");
    EXPECT_GE(devices, static_cast<std::size_t>(restarts)) << events;
    EXPECT_GE(occurrences(events, "{\"event\":\"gap\",\"kind\":\"no-device\","), static_cast<std::size_t>(restarts)) << events;
    const std::string said = contents(server.dir() / "clients.log");
    std::smatch row;
    ASSERT_TRUE(std::regex_search(said, row, std::regex(R"(gaps: +(\d+) \(\d+ device frames, \d+ ms of device time not captured\))"))) << said;
    EXPECT_EQ(std::stoul(row[1]), gaps) << said;
    ASSERT_TRUE(std::regex_search(said, row, std::regex(R"(device changes: (\d+) \(last: .+ at \d+ Hz, \d+ channels?, )"))) << said;
    EXPECT_EQ(std::stoul(row[1]), devices) << said;
}

// The first column of pellrec devices, between its heading and the line after the table.
std::vector<std::string> listedNames(const std::string& listing) {
    std::vector<std::string> names;
    std::istringstream lines(listing);
    std::string line;
    std::getline(lines, line);
    const std::regex row(R"(^(.*?)\s+(\d+|-)\s+(\d+|-)\s)");
    while (std::getline(lines, line) && line.rfind("Record from one with", 0) != 0) {
        std::smatch m;
        if (std::regex_search(line, m, row)) names.push_back(m[1]);
        else names.push_back("unparsed row: " + line);
    }
    return names;
}

// What the server's machine lists, PortAudio's inputs through ALSA's pulse plugin among them, is
// what -D opens, name for name as printed.
TEST(PellrecOnPulseAudio, EveryListedDeviceNameRecords) {
    if (!PulseServer::installed()) GTEST_SKIP() << "PulseAudio is not installed";
    std::string why;
    auto server = PulseServer::start(&why, {kServerRate, 2500ms});
    ASSERT_NE(server, nullptr) << why;
    std::string listing;
    ASSERT_EQ(server->run({PELLREC_PATH, "devices"}, &listing, 30s), 0);
    const auto names = listedNames(listing);
    ASSERT_TRUE(std::find_if(names.begin(), names.end(), [](const std::string& n) { return n.rfind("portaudio:", 0) == 0; }) != names.end())
        << listing;
    for (const auto& name : names) {
        const auto out = server->dir() / "listed.wav";
        EXPECT_EQ(server->run({PELLREC_PATH, "record", "-q", "-d", "0.2", "-D", name, out.string()}, nullptr, 60s), 0)
            << "-D \"" << name << "\" was refused; see " << (server->dir() / "clients.log");
        EXPECT_EQ(readWav(out).samples.size(), kTargetRate / 5) << name;
        std::filesystem::remove(out);
    }
}

}  // namespace
