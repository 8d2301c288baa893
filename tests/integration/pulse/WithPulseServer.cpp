// Runs one command as a client of a private server of the PulseAudio protocol (on PulseAudio itself
// its default source carries a 1 kHz sine), for test programs that are not C++ (the JavaScript
// binding's):
//   with_pulse_server [--pipewire] COMMAND [ARGS...]
// The command sees the server through PULSE_SERVER; it runs with the server's small environment,
// so anything else it needs goes on its command line (env NAME=VALUE ...), but for the long forms'
// PELL_TEST_RESTARTS, PELL_TEST_SWAPS and PELL_TEST_SECONDS, which it passes on. It can also have the
// server restarted or killed: PELL_TEST_SERVER_CONTROL names a Unix socket that takes one command
// a line, "restart" (kill the process that speaks the protocol and start it again, as
// PulseServer::restartServer does), "kill", "freeze" or "thaw" (stop or continue it with SIGSTOP
// and SIGCONT), and answers each with "ok" or "error: WHY" once it is done. Exits with the command's status, or 77 (skipped) where the server is not installed.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "PulseServer.h"

namespace {

using pelltest::PulseServer;

// What a control command does to the server; the answer line.
std::string obey(PulseServer& server, const std::string& command) {
    if (command == "restart") {
        std::string why;
        if (!server.restartServer(&why)) return "error: " + why;
        // The sine went with the server.
        if (server.kind() == pelltest::ServerKind::PulseAudio && server.playTone(1000) < 0) return "error: cannot play the sine again";
        return "ok";
    }
    if (command == "kill") {
        server.killServer();
        return "ok";
    }
    if (command == "freeze" || command == "thaw") {
        if (::kill(server.serverPid(), command == "freeze" ? SIGSTOP : SIGCONT) != 0) return "error: " + std::string(std::strerror(errno));
        return "ok";
    }
    return "error: unknown command \"" + command + "\"";
}

// A listening socket at path, or -1.
int listenAt(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd < 0 || path.string().size() >= sizeof(address.sun_path)) return -1;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Serves the control socket until done is set: one client at a time, one command a line.
void serveControl(PulseServer& server, int listener, const std::atomic<bool>& done) {
    int client = -1;
    std::string pending;
    while (!done.load()) {
        pollfd watched{client >= 0 ? client : listener, POLLIN, 0};
        if (::poll(&watched, 1, 100) <= 0) continue;
        if (client < 0) {
            client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            continue;
        }
        char buffer[256];
        const ssize_t got = ::read(client, buffer, sizeof(buffer));
        if (got <= 0) {
            ::close(client);
            client = -1;
            pending.clear();
            continue;
        }
        pending.append(buffer, static_cast<std::size_t>(got));
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            const std::string answer = obey(server, pending.substr(0, end)) + "\n";
            pending.erase(0, end + 1);
            if (::write(client, answer.data(), answer.size()) < 0) break;
        }
    }
    if (client >= 0) ::close(client);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace std::chrono_literals;
    PulseServer::Options options;
    int first = 1;
    if (argc > 1 && std::string(argv[1]) == "--pipewire") {
        options.kind = pelltest::ServerKind::PipeWire;
        ++first;
    }
    if (argc <= first) {
        std::fprintf(stderr, "usage: with_pulse_server [--pipewire] COMMAND [ARGS...]\n");
        return 2;
    }
    if (!PulseServer::installed(options.kind)) {
        std::printf("skipped: %s is not installed here\n", pelltest::nameOf(options.kind));
        return 77;
    }
    std::string why;
    auto server = PulseServer::start(&why, options);
    if (!server) {
        std::fprintf(stderr, "with_pulse_server: %s\n", why.c_str());
        return 1;
    }
    // PipeWire's sink stays silent: a player of a client's, which a restart ends, would leave the
    // graph's cycle changed under the stream that comes after it.
    if (options.kind == pelltest::ServerKind::PulseAudio && server->playTone(1000) < 0) {
        std::fprintf(stderr, "with_pulse_server: cannot play the sine into the server\n");
        return 1;
    }
    const auto control = server->dir() / "control";
    const int listener = listenAt(control);
    if (listener < 0) {
        std::fprintf(stderr, "with_pulse_server: cannot listen at %s\n", control.c_str());
        return 1;
    }
    std::vector<std::string> command{"env", "PELL_TEST_SERVER_CONTROL=" + control.string()};
    for (const char* name : {"PELL_TEST_RESTARTS", "PELL_TEST_SWAPS", "PELL_TEST_SECONDS"}) {
        if (const char* value = std::getenv(name)) command.push_back(std::string(name) + "=" + value);
    }
    command.insert(command.end(), argv + first, argv + argc);
    std::atomic<bool> done{false};
    std::thread controller([&] { serveControl(*server, listener, done); });
    std::string output;
    // The command's run only waits for its own process, which the controller never touches.
    const int status = server->run(command, &output, 280s);
    done.store(true);
    controller.join();
    ::close(listener);
    std::cout << output;
    std::ifstream errors(server->dir() / "clients.log");
    std::cerr << errors.rdbuf();
    server->stop();
    if (status < 0) std::fprintf(stderr, "with_pulse_server: the command could not run or took too long\n");
    return status < 0 ? 1 : status;
}
