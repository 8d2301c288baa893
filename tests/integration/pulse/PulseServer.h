#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace pelltest {

// A private PulseAudio server for one test: user mode, no sound card, everything it touches in
// its own temporary directory. Its one sink, "capture", is a null sink at the given rate in
// float32 whose monitor is the default source, kept busy by a low-latency pacat stream of silence
// so that it delivers steadily instead of in 2-second bursts. Every process it starts it ends by its
// own pid.
class PulseServer {
public:
    struct Options {
        int rate = 44100;
        std::chrono::milliseconds warmUp{2500};
    };

    // Whether the pulseaudio, pactl and pacat programs are on PATH.
    static bool installed();
    // A running, warmed-up server, or nothing with the reason in *why.
    static std::unique_ptr<PulseServer> start(std::string* why, Options options);
    static std::unique_ptr<PulseServer> start(std::string* why) { return start(why, Options{}); }

    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    // Ends the clients started through spawn, the keepalive and the server (each by its pid,
    // SIGTERM then SIGKILL), waits for them and removes the directory. Idempotent.
    void stop();
    // Kills the server at once, as a crash would; the keepalive follows on its own.
    void killServer();
    // Whether the processes it started are all gone (reaped).
    bool allEnded() const;

    // Points this process's PulseAudio clients (ALSA's pulse plugin, so PortAudio) at it.
    void useInThisProcess() const;

    // Runs a client program with the server's environment until it exits; its exit status, or
    // -1 when it cannot be run or takes longer than timeout. Its standard output goes to *output.
    int run(const std::vector<std::string>& argv, std::string* output = nullptr,
            std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Starts a client program in the background; stop ends it if it has not ended by then.
    pid_t spawn(const std::vector<std::string>& argv);
    // Waits for a spawned client to exit; false if it has not within timeout.
    bool waitFor(pid_t pid, std::chrono::milliseconds timeout);

    const std::filesystem::path& dir() const { return dir_; }
    pid_t serverPid() const { return serverPid_; }
    std::string socketAddress() const { return "unix:" + (dir_ / "native").string(); }

private:
    PulseServer() = default;
    pid_t launch(const std::vector<std::string>& argv, const std::filesystem::path& out, const std::filesystem::path& err);
    std::vector<std::string> environment() const;
    void end(pid_t& pid);

    std::filesystem::path dir_;
    pid_t serverPid_ = -1;
    pid_t keepalivePid_ = -1;
    std::vector<pid_t> clients_;
    std::vector<pid_t> ended_;
};

}  // namespace pelltest
