/*
 * Runs a private PulseAudio or PipeWire server in a temporary directory, with a null sink named
 * capture whose monitor is the default source. start() checks that the programs exist, makes the
 * directory, launches the daemons and polls with pactl until the server answers. Each child
 * process goes through launch(), which gives it the environment that points at this server.
 * Daemons and spawned clients stay listed until they are ended or reaped, and their pids then move
 * to ended_, which allEnded() checks. stop() ends the clients, then the daemons from newest to
 * oldest, and only then deletes the directory.
 */
#include "PulseServer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>
#include <sstream>
#include <thread>
#include <utility>

extern char** environ;

namespace pelltest {

namespace {

using namespace std::chrono_literals;

// Empty PATH entries are skipped, so the current directory is not searched on their account.
bool onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (!dir.empty() && ::access((std::filesystem::path(dir) / program).c_str(), X_OK) == 0) return true;
    }
    return false;
}

// Waits for pid to exit, up to timeout; true once it has been reaped.
bool reap(pid_t pid, std::chrono::milliseconds timeout, int* status = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int st = 0;
    for (;;) {
        // WNOHANG returns 0 while the child still runs. ECHILD means the pid was reaped earlier,
        // which counts as ended, and status is then 0. The deadline is tested after this call, so
        // a timeout of 0 makes one check and never sleeps.
        const pid_t r = ::waitpid(pid, &st, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) {
            if (status) *status = st;
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
}

// A file that cannot be opened reads as an empty string, so callers can append a log that may not
// exist yet.
std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

const char* nameOf(ServerKind kind) { return kind == ServerKind::PipeWire ? "PipeWire" : "PulseAudio"; }

// Both kinds need pactl, which polls for readiness and sets defaults, and pacat, which plays into
// the sink.
bool PulseServer::installed(ServerKind kind) {
    if (!onPath("pactl") || !onPath("pacat")) return false;
    if (kind == ServerKind::PipeWire) return onPath("pipewire") && onPath("wireplumber") && onPath("pipewire-pulse");
    return onPath("pulseaudio");
}

// For PulseAudio this must name the same socket path that startPulseAudio() writes into server.pa.
std::string PulseServer::socketAddress() const {
    // pipewire-pulse listens where a desktop's PulseAudio would, under XDG_RUNTIME_DIR.
    return "unix:" + (kind_ == ServerKind::PipeWire ? dir_ / "runtime" / "pulse" / "native" : dir_ / "native").string();
}

std::vector<std::string> PulseServer::environment() const {
    // Nothing of the user's session: no bus, no display, no server of theirs.
    std::vector<std::string> env;
    const char* keep[] = {"PATH", "LANG", "LC_ALL", "TMPDIR"};
    for (const char* name : keep) {
        if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    }
    // Under ThreadSanitizer a program sleeps a second at exit while other threads live, which
    // the tests' bounds on how soon a recorder ends would count; elsewhere this is ignored.
    env.push_back("TSAN_OPTIONS=atexit_sleep_ms=0");
    env.push_back("HOME=" + dir_.string());
    // pipewire creates its socket under this directory, where startPipeWire() waits for it.
    // XDG_CONFIG_HOME likewise leads the daemons to the configuration that startPipeWire() writes.
    env.push_back("XDG_RUNTIME_DIR=" + (dir_ / "runtime").string());
    env.push_back("XDG_CONFIG_HOME=" + (dir_ / "config").string());
    env.push_back("XDG_STATE_HOME=" + (dir_ / "state").string());
    env.push_back("PULSE_SERVER=" + socketAddress());
    env.push_back("PULSE_COOKIE=" + (dir_ / "cookie").string());
    return env;
}

// Starts a child with its input from /dev/null and its output in files; returns its pid, or -1. It
// records nothing: launchDaemon() and spawn() list the pid, and run() reaps its own child. argv
// must not be empty, since args[0] names the program.
pid_t PulseServer::launch(const std::vector<std::string>& argv, const std::filesystem::path& out, const std::filesystem::path& err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Append mode matters because stdout and stderr often name the same file, and several clients
    // share clients.log. Separate opens have separate offsets, so without it they would overwrite
    // each other.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The strings must outlive the spawn call, because envp holds only pointers into them.
    const std::vector<std::string> env = environment();
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp returns an error number instead of setting errno, so any nonzero result is
    // turned into -1 here.
    if (::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

pid_t PulseServer::launchDaemon(const std::vector<std::string>& argv, const std::filesystem::path& log) {
    const pid_t pid = launch(argv, log, log);
    // Launch order is kept: stop() walks the list backwards, and startPipeWire() relies on the
    // first entry being pipewire.
    if (pid > 0) daemons_.push_back({pid, argv.front()});
    return pid;
}

// Polls pactl until the server answers; false with its log in *why when it does not in 10 s or
// a process of it died.
bool PulseServer::waitForServer(std::string* why, const std::filesystem::path& log) {
    // The limit is tested only after a failed pactl, and each pactl may take 2 s: one begun at 9.9
    // s can run until 11.9 s before this gives up.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (run({"pactl", "info"}, nullptr, 2s) != 0) {
        // This reaps a dead daemon but leaves it in daemons_. end() later gets ECHILD for it and
        // sends no signal to a pid that may have been reused.
        const bool died = std::any_of(daemons_.begin(), daemons_.end(), [](const Daemon& d) { return reap(d.pid, 0ms); });
        if (died || std::chrono::steady_clock::now() >= deadline) {
            *why = std::string(nameOf(kind_)) + " did not come up; its log:\n" + slurp(log);
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

bool PulseServer::startPulseAudio(std::string* why, const Options& options) {
    const auto script = dir_ / "server.pa";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // script before pulseaudio is launched to read it.
    std::ofstream(script) << "load-module module-native-protocol-unix socket=" << (dir_ / "native").string() << " auth-anonymous=1\n"
                          << "load-module module-null-sink sink_name=capture format=float32le channels=2 rate=" << options.rate << "\n"
                          << "set-default-sink capture\n"
                          << "set-default-source capture.monitor\n";
    const auto log = dir_ / "server.log";
    // -n skips the default startup script, so only server.pa is loaded. Without daemonizing, the
    // pid we hold is the server itself and can be signalled and reaped; the idle time of -1 keeps
    // it from exiting when no client is connected.
    serverPid_ = launchDaemon({"pulseaudio", "-n", "-F", script.string(), "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                               "--realtime=no", "--high-priority=no", "--log-target=stderr"},
                              log);
    if (serverPid_ < 0) {
        *why = "cannot run pulseaudio";
        return false;
    }
    if (!waitForServer(why, log)) return false;
    // The sink runs at the latency its clients ask for, and pacat's default is 2 s: the first
    // capture block would then come about 1.9 s after start. 20 ms is a desktop's pace.
    if (launchDaemon({"pacat", "--playback", "--device=capture", "--latency-msec=20", "/dev/zero"}, dir_ / "pacat.log") < 0) {
        *why = "cannot run pacat";
        return false;
    }
    std::this_thread::sleep_for(options.warmUp);
    return true;
}

bool PulseServer::startPipeWire(std::string* why, const Options& options) {
    const auto config = dir_ / "config";
    std::filesystem::create_directories(config / "pipewire" / "pipewire.conf.d");
    // WirePlumber runs the files of these directories in name order. The 51- prefix puts those
    // written below after the stock 50- files, which create the tables they assign to.
    std::filesystem::create_directories(config / "wireplumber" / "main.lua.d");
    std::filesystem::create_directories(config / "wireplumber" / "bluetooth.lua.d");
    std::filesystem::create_directories(dir_ / "state");
    // The graph runs at the sink's rate only, so that nothing between a player and a recorder
    // resamples; the sink is made by the daemon itself, so it exists without any session policy.
    std::ofstream(config / "pipewire" / "pipewire.conf.d" / "10-capture-sink.conf")
        << "context.properties = {\n"
        << "  default.clock.rate = " << rate_ << "\n"
        << "  default.clock.allowed-rates = [ " << rate_ << " ]\n"
        << "}\n"
        << "context.objects = [\n"
        << "  { factory = adapter\n"
        << "    args = {\n"
        << "      factory.name     = support.null-audio-sink\n"
        << "      node.name        = \"capture\"\n"
        << "      node.description = \"Test capture sink\"\n"
        << "      media.class      = \"Audio/Sink\"\n"
        << "      audio.format     = \"F32LE\"\n"
        << "      audio.rate       = " << rate_ << "\n"
        << "      audio.channels   = 2\n"
        << "      audio.position   = [ FL FR ]\n"
        << "      node.driver      = true\n"
        << "      monitor.channel-volumes = true\n"
        << "      object.linger    = true\n"
        << "    }\n"
        << "  }\n"
        << "]\n";
    // WirePlumber exits at once when its D-Bus features find no session bus; a test server has
    // none, and should touch no sound card, camera or Bluetooth device of the machine either.
    std::ofstream(config / "wireplumber" / "main.lua.d" / "51-test-server.lua")
        << "default_access.properties[\"enable-flatpak-portal\"] = false\n"
        << "alsa_monitor.enabled = false\n"
        << "alsa_monitor.properties[\"alsa.reserve\"] = false\n"
        << "v4l2_monitor.enabled = false\n"
        << "libcamera_monitor.enabled = false\n";
    // With follow off, streams are not moved when the default device changes. Otherwise nothing is
    // written and WirePlumber's own setting holds.
    if (!options.serverFollowsDefault) {
        std::filesystem::create_directories(config / "wireplumber" / "policy.lua.d");
        std::ofstream(config / "wireplumber" / "policy.lua.d" / "51-test-server.lua") << "default_policy.policy[\"follow\"] = false\n";
    }
    std::ofstream(config / "wireplumber" / "bluetooth.lua.d" / "51-test-server.lua")
        << "bluez_monitor.enabled = false\n"
        << "bluez_monitor.properties[\"with-logind\"] = false\n";

    const auto log = dir_ / "server.log";
    if (launchDaemon({"pipewire"}, dir_ / "pipewire.log") < 0) {
        *why = "cannot run pipewire";
        return false;
    }
    const auto socket = dir_ / "runtime" / "pipewire-0";
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // wireplumber and pipewire-pulse both connect through this socket, so they are launched only
    // once it exists.
    while (!std::filesystem::exists(socket)) {
        if (reap(daemons_.front().pid, 0ms) || std::chrono::steady_clock::now() >= deadline) {
            *why = "pipewire did not come up; its log:\n" + slurp(dir_ / "pipewire.log");
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    // serverPid_ is pipewire-pulse, the process behind the Pulse socket. killServer() therefore
    // leaves pipewire and wireplumber running.
    if (launchDaemon({"wireplumber"}, dir_ / "wireplumber.log") < 0 || (serverPid_ = launchDaemon({"pipewire-pulse"}, log)) < 0) {
        *why = "cannot run wireplumber or pipewire-pulse";
        return false;
    }
    if (!waitForServer(why, log)) return false;
    // The defaults live in WirePlumber's metadata: once pactl reads them back, the session
    // manager is up and links streams.
    for (;;) {
        std::string info;
        // The set commands are repeated on each round, since an early one may not take effect. The
        // newline in the search text keeps a longer name, such as capture.monitor.2, from
        // matching.
        if (run({"pactl", "set-default-sink", "capture"}) == 0 && run({"pactl", "set-default-source", "capture.monitor"}) == 0 &&
            run({"pactl", "info"}, &info) == 0 && info.find("Default Source: capture.monitor\n") != std::string::npos)
            return true;
        // This limit is 15 s from the launch of pipewire, and waitForServer() has used part of it.
        // The attempt comes before the test, so there is at least one.
        if (std::chrono::steady_clock::now() >= deadline + 5s) {
            *why = "PipeWire did not take capture.monitor as its default source; its logs:\n" + slurp(dir_ / "wireplumber.log") + slurp(log);
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
}

// Returns null with the reason in *why on failure, so why must not be null. The caller owns the
// server, and destroying it stops everything.
std::unique_ptr<PulseServer> PulseServer::start(std::string* why, Options options) {
    if (!installed(options.kind)) {
        *why = options.kind == ServerKind::PipeWire
                   ? "PipeWire is not installed (pipewire, wireplumber, pipewire-pulse, pactl and pacat; Debian: pipewire pipewire-pulse "
                     "wireplumber pulseaudio-utils)"
                   : "PulseAudio is not installed (pulseaudio, pactl and pacat; Debian: pulseaudio pulseaudio-utils)";
        return nullptr;
    }
    std::unique_ptr<PulseServer> server(new PulseServer);
    server->kind_ = options.kind;
    server->options_ = options;
    server->rate_ = options.rate;
    std::string pattern = (std::filesystem::temp_directory_path() / "pell-pulse-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern then holds the real path. dir_ is set
    // only on success; while it is empty, stop() deletes nothing.
    if (!::mkdtemp(pattern.data())) {
        *why = std::string("cannot make a temporary directory: ") + std::strerror(errno);
        return nullptr;
    }
    server->dir_ = pattern;
    std::filesystem::create_directories(server->dir_ / "runtime");
    std::filesystem::create_directories(server->dir_ / "config");
    ::chmod((server->dir_ / "runtime").c_str(), 0700);
    const bool up = options.kind == ServerKind::PipeWire ? server->startPipeWire(why, options) : server->startPulseAudio(why, options);
    if (!up) return nullptr;  // the destructor ends what did start
    return server;
}

PulseServer::~PulseServer() { stop(); }

// Ends one child and moves its pid to ended_, leaving -1 in the caller's variable so that a second
// call does nothing. A process that ignores SIGTERM takes 3 s before SIGKILL.
void PulseServer::end(pid_t& pid) {
    if (pid <= 0) return;
    // A child that has already exited is only reaped and gets no signal.
    if (!reap(pid, 0ms)) {
        ::kill(pid, SIGTERM);
        if (!reap(pid, 3s)) {
            ::kill(pid, SIGKILL);
            reap(pid, 3s);
        }
    }
    ended_.push_back(std::exchange(pid, -1));
}

// May be called again, as the destructor does: the lists and dir_ are empty by then.
void PulseServer::stop() {
    for (pid_t& pid : clients_) end(pid);
    clients_.clear();
    // Newest first: the clients of the server before it, the server before what it stands on.
    for (auto d = daemons_.rbegin(); d != daemons_.rend(); ++d) end(d->pid);
    daemons_.clear();
    serverPid_ = -1;
    // Player pids in tones_ are copies of entries in clients_, already ended above, and sine
    // modules went with the server.
    tones_.clear();
    if (!dir_.empty()) {
        std::error_code ec;
        // Comes after the processes have ended, so that none still writes here. A failure to
        // delete is ignored.
        std::filesystem::remove_all(dir_, ec);
        dir_.clear();
    }
}

bool PulseServer::killProcess(const std::string& program) {
    const auto d = std::find_if(daemons_.begin(), daemons_.end(), [&](const Daemon& x) { return x.program == program; });
    if (d == daemons_.end()) return false;
    ::kill(d->pid, SIGKILL);
    reap(d->pid, 3s);
    if (d->pid == serverPid_) serverPid_ = -1;
    ended_.push_back(d->pid);
    // program may refer to the string inside this entry, as it does when killServer() calls, so
    // neither it nor d may be used after the erase.
    daemons_.erase(d);
    return true;
}

void PulseServer::killServer() {
    // Looked up by pid, because the program behind serverPid_ depends on the kind.
    const auto d = std::find_if(daemons_.begin(), daemons_.end(), [&](const Daemon& x) { return x.pid == serverPid_; });
    if (serverPid_ > 0 && d != daemons_.end()) killProcess(d->program);
}

bool PulseServer::restartServer(std::string* why) {
    killServer();
    if (kind_ == ServerKind::PulseAudio) {
        // Its keepalive player goes with it, and the new server gets a new one.
        killProcess("pacat");
        // The copy drops the warm-up, so this returns once the server answers and the new player
        // is launched.
        Options again = options_;
        again.warmUp = 0ms;
        return startPulseAudio(why, again);
    }
    const auto log = dir_ / "server.log";
    // The sink lives in pipewire and the defaults in wireplumber, so neither is set up again.
    if ((serverPid_ = launchDaemon({"pipewire-pulse"}, log)) < 0) {
        *why = "cannot run pipewire-pulse";
        return false;
    }
    return waitForServer(why, log);
}

// True only once both lists are empty, as after stop(). With nothing ever started it is also true.
bool PulseServer::allEnded() const {
    if (!daemons_.empty() || !clients_.empty()) return false;
    // Reaped children are gone: signalling their pid finds no such process of ours.
    return std::all_of(ended_.begin(), ended_.end(), [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD; });
}

// Returns an index into tones_ for stopTone(), or -1. Entries are not erased when a tone stops, so
// earlier indices stay valid until stop().
int PulseServer::playTone(int frequency, const std::string& sink) {
    Tone tone;
    if (kind_ == ServerKind::PulseAudio) {
        // pactl prints the new module's index followed by a newline, which is trimmed below
        // because stopTone() passes the text back as an argument.
        if (run({"pactl", "load-module", "module-sine", "sink=" + sink, "frequency=" + std::to_string(frequency)}, &tone.module) != 0) return -1;
        while (!tone.module.empty() && std::isspace(static_cast<unsigned char>(tone.module.back()))) tone.module.pop_back();
    } else {
        // Mono float at the server's rate, so that the sink gets the samples as they are.
        const auto file = dir_ / ("tone-" + std::to_string(frequency) + ".f32");
        // rate_ does not change while the directory exists, so the frequency alone identifies the
        // samples and the file can be reused.
        if (!std::filesystem::exists(file)) {
            // Thirty seconds of sound, after which the player runs out of data. At a rate of 48000
            // that is 1,440,000 samples, or 5.76 MB.
            std::vector<float> x(static_cast<std::size_t>(30 * rate_));
            // For 1000 Hz at 48000, sample 12 is a quarter period in and reaches the peak of 0.5.
            // Two such tones together stay within 1.0.
            for (std::size_t i = 0; i < x.size(); ++i)
                x[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i) / rate_));
            std::ofstream(file, std::ios::binary)
                .write(reinterpret_cast<const char*>(x.data()), static_cast<std::streamsize>(x.size() * sizeof(float)));
        }
        tone.player = spawn({"pacat", "--playback", "--device=" + sink, "--format=float32le", "--channels=1", "--rate=" + std::to_string(rate_),
                             "--latency-msec=20", file.string()});
        if (tone.player < 0) return -1;
    }
    tones_.push_back(std::move(tone));
    return static_cast<int>(tones_.size() - 1);
}

bool PulseServer::stopTone(int tone) {
    if (tone < 0 || tone >= static_cast<int>(tones_.size())) return false;
    Tone& t = tones_[static_cast<std::size_t>(tone)];
    // The index is cleared before the result is known, so an unload is sent at most once per tone.
    if (!t.module.empty()) return run({"pactl", "unload-module", std::exchange(t.module, {})}) == 0;
    if (t.player <= 0) return false;
    const pid_t player = t.player;
    // Taken out of clients_ first, as end() records the pid in ended_ and stop() would otherwise
    // record it again.
    clients_.erase(std::remove(clients_.begin(), clients_.end(), player), clients_.end());
    end(t.player);
    return true;
}

void PulseServer::useInThisProcess() const {
    ::setenv("PULSE_SERVER", socketAddress().c_str(), 1);
    ::setenv("PULSE_COOKIE", (dir_ / "cookie").c_str(), 1);
}

// Returns the exit code, or -1 if the program could not start, ran past the timeout or died by a
// signal. *output gets stdout only, even when the exit code is not 0, and is left alone on a
// timeout. The child is in neither list, so stop() does not end it.
int PulseServer::run(const std::vector<std::string>& argv, std::string* output, std::chrono::milliseconds timeout) {
    // Named by a count of its own: a run may wait on another thread while this one ends processes.
    static std::atomic<int> runs{0};
    const auto out = dir_ / ("run-" + std::to_string(runs++) + ".out");
    // launch() appends without truncating, so an existing file would put old text before the new
    // output.
    std::filesystem::remove(out);
    const pid_t pid = launch(argv, out, dir_ / "clients.log");
    if (pid < 0) return -1;
    int status = 0;
    if (!reap(pid, timeout, &status)) {
        ::kill(pid, SIGKILL);
        reap(pid, 3s);
        return -1;
    }
    if (output) *output = slurp(out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Returns without waiting. The client stays listed until waitFor() reaps it, or stopTone() or
// stop() ends it.
pid_t PulseServer::spawn(const std::vector<std::string>& argv) {
    const pid_t pid = launch(argv, dir_ / "clients.log", dir_ / "clients.log");
    if (pid > 0) clients_.push_back(pid);
    return pid;
}

// On a timeout the client stays listed, so it can be waited for again or ended by stop(). Its exit
// status is not reported.
bool PulseServer::waitFor(pid_t pid, std::chrono::milliseconds timeout) {
    if (!reap(pid, timeout)) return false;
    clients_.erase(std::remove(clients_.begin(), clients_.end(), pid), clients_.end());
    ended_.push_back(pid);
    return true;
}

}  // namespace pelltest
