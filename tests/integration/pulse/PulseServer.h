#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace pelltest {

// The servers that speak the PulseAudio protocol which the fixture can start.
enum class ServerKind {
    PulseAudio,  // pulseaudio itself
    PipeWire,    // pipewire with wireplumber and pipewire-pulse
};

// "PulseAudio" or "PipeWire", for test names and messages.
const char* nameOf(ServerKind kind);

// A private server speaking the PulseAudio protocol for one test: user mode, no sound card,
// everything it touches in its own temporary directory. Either kind gives the same picture: one
// sink, "capture", a stereo float32 null sink at the given rate whose monitor is the default source
// and delivers steadily (PulseAudio's is kept busy by a low-latency pacat stream of silence, or it
// would deliver in 2-second bursts; PipeWire's graph runs at the sink's rate, so nothing resamples).
// Every process it starts it ends by its own pid.
class PulseServer {
public:
    struct Options {
        int rate = 44100;
        std::chrono::milliseconds warmUp{2500};  // how long PulseAudio's keepalive runs before start returns
        ServerKind kind = ServerKind::PulseAudio;
        // Whether the server moves a stream that follows the default source when the default
        // changes. PulseAudio always does; false turns WirePlumber's "follow" policy off, so that
        // on PipeWire only the stream's client can move it.
        bool serverFollowsDefault = true;
    };

    // Whether the programs the kind needs are on PATH.
    static bool installed(ServerKind kind = ServerKind::PulseAudio);
    // A running, warmed-up server, or nothing with the reason in *why (which says so when the
    // kind is not installed).
    static std::unique_ptr<PulseServer> start(std::string* why, Options options);
    static std::unique_ptr<PulseServer> start(std::string* why) { return start(why, Options{}); }

    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    // Ends the clients started through spawn, then every process it started, newest first (each
    // by its pid, SIGTERM then SIGKILL), waits for them and removes the directory. Idempotent.
    void stop();
    // Kills the process that speaks the PulseAudio protocol at once, as a crash would.
    void killServer();
    // Kills the process that speaks the PulseAudio protocol, as killServer, and starts it again
    // with the sink it had (PipeWire's daemon and session manager live on); false with the
    // reason in *why when it does not come back.
    bool restartServer(std::string* why);
    // Kills one process of the server by its program's name ("pipewire", "wireplumber", ...) at
    // once, as a crash would; false if the server has no such process running.
    bool killProcess(const std::string& program);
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

    // Plays a sine at half scale into a sink for at least 30 seconds; a handle for stopTone, or
    // -1 when it cannot be played. PulseAudio plays it with module-sine, which PipeWire lacks;
    // there pacat plays it from a file.
    int playTone(int frequency, const std::string& sink = "capture");
    bool stopTone(int tone);

    ServerKind kind() const { return kind_; }
    int rate() const { return rate_; }
    const std::filesystem::path& dir() const { return dir_; }
    pid_t serverPid() const { return serverPid_; }
    std::string socketAddress() const;

private:
    PulseServer() = default;
    bool startPulseAudio(std::string* why, const Options& options);
    bool startPipeWire(std::string* why, const Options& options);
    bool waitForServer(std::string* why, const std::filesystem::path& log);
    // Starts a process of the server's own; stop ends it. Its pid, or -1.
    pid_t launchDaemon(const std::vector<std::string>& argv, const std::filesystem::path& log);
    pid_t launch(const std::vector<std::string>& argv, const std::filesystem::path& out, const std::filesystem::path& err);
    std::vector<std::string> environment() const;
    void end(pid_t& pid);

    struct Tone {
        std::string module;  // module-sine's index
        pid_t player = -1;   // or the pacat that plays it
    };

    ServerKind kind_ = ServerKind::PulseAudio;
    Options options_;
    int rate_ = 0;
    std::filesystem::path dir_;
    pid_t serverPid_ = -1;       // the process that speaks the PulseAudio protocol
    struct Daemon {
        pid_t pid;
        std::string program;
    };
    std::vector<Daemon> daemons_;  // everything the server is made of, in start order
    std::vector<pid_t> clients_;
    std::vector<pid_t> ended_;
    std::vector<Tone> tones_;
};

}  // namespace pelltest
