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
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

extern char** environ;

namespace pelltest {

namespace {

using namespace std::chrono_literals;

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
        const pid_t r = ::waitpid(pid, &st, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) {
            if (status) *status = st;
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
}

std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

bool PulseServer::installed() { return onPath("pulseaudio") && onPath("pactl") && onPath("pacat"); }

std::vector<std::string> PulseServer::environment() const {
    std::vector<std::string> env;
    const char* keep[] = {"PATH", "LANG", "LC_ALL", "TMPDIR"};
    for (const char* name : keep) {
        if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    }
    env.push_back("HOME=" + dir_.string());
    env.push_back("XDG_RUNTIME_DIR=" + (dir_ / "runtime").string());
    env.push_back("XDG_CONFIG_HOME=" + (dir_ / "config").string());
    env.push_back("PULSE_SERVER=" + socketAddress());
    env.push_back("PULSE_COOKIE=" + (dir_ / "cookie").string());
    return env;
}

pid_t PulseServer::launch(const std::vector<std::string>& argv, const std::filesystem::path& out, const std::filesystem::path& err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::vector<std::string> env = environment();
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

std::unique_ptr<PulseServer> PulseServer::start(std::string* why, Options options) {
    if (!installed()) {
        *why = "PulseAudio is not installed (pulseaudio, pactl and pacat; Debian: pulseaudio pulseaudio-utils)";
        return nullptr;
    }
    std::unique_ptr<PulseServer> server(new PulseServer);
    std::string pattern = (std::filesystem::temp_directory_path() / "pell-pulse-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        *why = std::string("cannot make a temporary directory: ") + std::strerror(errno);
        return nullptr;
    }
    server->dir_ = pattern;
    std::filesystem::create_directories(server->dir_ / "runtime");
    std::filesystem::create_directories(server->dir_ / "config");
    ::chmod((server->dir_ / "runtime").c_str(), 0700);

    const auto script = server->dir_ / "server.pa";
    std::ofstream(script) << "load-module module-native-protocol-unix socket=" << (server->dir_ / "native").string() << " auth-anonymous=1\n"
                          << "load-module module-null-sink sink_name=capture format=float32le channels=2 rate=" << options.rate << "\n"
                          << "set-default-sink capture\n"
                          << "set-default-source capture.monitor\n";
    const auto log = server->dir_ / "server.log";
    server->serverPid_ = server->launch({"pulseaudio", "-n", "-F", script.string(), "--daemonize=no", "--exit-idle-time=-1",
                                         "--use-pid-file=no", "--realtime=no", "--high-priority=no", "--log-target=stderr"},
                                        log, log);
    if (server->serverPid_ < 0) {
        *why = "cannot run pulseaudio";
        return nullptr;
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (server->run({"pactl", "info"}, nullptr, 2s) != 0) {
        if (std::chrono::steady_clock::now() >= deadline || reap(server->serverPid_, 0ms)) {
            *why = "pulseaudio did not come up; its log:\n" + slurp(log);
            if (reap(server->serverPid_, 0ms)) server->ended_.push_back(std::exchange(server->serverPid_, -1));
            return nullptr;
        }
        std::this_thread::sleep_for(50ms);
    }
    // The sink runs at the latency its clients ask for, and pacat's default is 2 s: the first
    // capture block would then come about 1.9 s after start. 20 ms is a desktop's pace.
    server->keepalivePid_ = server->launch({"pacat", "--playback", "--device=capture", "--latency-msec=20", "/dev/zero"}, server->dir_ / "pacat.log",
                                           server->dir_ / "pacat.log");
    if (server->keepalivePid_ < 0) {
        *why = "cannot run pacat";
        return nullptr;
    }
    std::this_thread::sleep_for(options.warmUp);
    return server;
}

PulseServer::~PulseServer() { stop(); }

void PulseServer::end(pid_t& pid) {
    if (pid <= 0) return;
    if (!reap(pid, 0ms)) {
        ::kill(pid, SIGTERM);
        if (!reap(pid, 3s)) {
            ::kill(pid, SIGKILL);
            reap(pid, 3s);
        }
    }
    ended_.push_back(std::exchange(pid, -1));
}

void PulseServer::stop() {
    for (pid_t& pid : clients_) end(pid);
    clients_.clear();
    end(keepalivePid_);
    end(serverPid_);
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        dir_.clear();
    }
}

void PulseServer::killServer() {
    if (serverPid_ <= 0) return;
    ::kill(serverPid_, SIGKILL);
    reap(serverPid_, 3s);
    ended_.push_back(std::exchange(serverPid_, -1));
}

bool PulseServer::allEnded() const {
    if (serverPid_ > 0 || keepalivePid_ > 0 || !clients_.empty()) return false;
    // Reaped children are gone: signalling their pid finds no such process of ours.
    return std::all_of(ended_.begin(), ended_.end(), [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD; });
}

void PulseServer::useInThisProcess() const {
    ::setenv("PULSE_SERVER", socketAddress().c_str(), 1);
    ::setenv("PULSE_COOKIE", (dir_ / "cookie").c_str(), 1);
}

int PulseServer::run(const std::vector<std::string>& argv, std::string* output, std::chrono::milliseconds timeout) {
    // Named by a count of its own: a run may wait on another thread while this one ends processes.
    static std::atomic<int> runs{0};
    const auto out = dir_ / ("run-" + std::to_string(runs++) + ".out");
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

pid_t PulseServer::spawn(const std::vector<std::string>& argv) {
    const pid_t pid = launch(argv, dir_ / "clients.log", dir_ / "clients.log");
    if (pid > 0) clients_.push_back(pid);
    return pid;
}

bool PulseServer::waitFor(pid_t pid, std::chrono::milliseconds timeout) {
    if (!reap(pid, timeout)) return false;
    clients_.erase(std::remove(clients_.begin(), clients_.end(), pid), clients_.end());
    ended_.push_back(pid);
    return true;
}

}  // namespace pelltest
