/*
 * Reads the PulseAudio environment variables for unix socket paths and tries those paths with
 * plain non-blocking connects, keeping no state between calls. socketPaths feeds both public
 * functions: serverAddress uses the first path as a name, while socketStaysBacklogged sends the
 * paths through knock, round after round, until the answers settle the matter or the deadline
 * passes.
 */
#include "pulse/ServerSocket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

namespace av::pulse {

namespace {

using namespace std::chrono_literals;

// A variable that is set but empty counts as unset.
const char* variable(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

// The unix socket paths libpulse would try, as far as the environment names them: every
// "unix:PATH" or "/PATH" entry of PULSE_SERVER, else PULSE_RUNTIME_PATH's or XDG_RUNTIME_DIR's.
std::vector<std::string> socketPaths() {
    std::vector<std::string> paths;
    if (const char* servers = variable("PULSE_SERVER")) {
        std::istringstream words(servers);
        for (std::string word; words >> word;) {
            // "{machine-id}unix:/path" limits an entry to one host; the path is what matters here.
            if (word.front() == '{' && word.find('}') != std::string::npos) word = word.substr(word.find('}') + 1);
            if (word.rfind("unix:", 0) == 0) word = word.substr(5);
            if (!word.empty() && word.front() == '/') paths.push_back(word);
        }
        // A set PULSE_SERVER settles the list even when it holds no unix entry: with only
        // "tcp:host" the list is empty and the runtime directories are not tried.
        return paths;
    }
    if (const char* runtime = variable("PULSE_RUNTIME_PATH")) paths.push_back(std::string(runtime) + "/native");
    else if (const char* xdg = variable("XDG_RUNTIME_DIR")) paths.push_back(std::string(xdg) + "/pulse/native");
    return paths;
}

enum class Knock { Taken, Backlogged, Nobody };

Knock knock(const std::string& path) {
    sockaddr_un address{};
    // The path and its closing zero must both fit in sun_path, so a path of exactly that size is
    // refused too.
    if (path.size() >= sizeof address.sun_path) return Knock::Nobody;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Knock::Nobody;
    const int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // Saved before close, which may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (result == 0 || error == EINPROGRESS) return Knock::Taken;
    return error == EAGAIN ? Knock::Backlogged : Knock::Nobody;
}

}  // namespace

std::string serverAddress() {
    if (const char* servers = variable("PULSE_SERVER")) return servers;
    const auto paths = socketPaths();
    return paths.empty() ? std::string("the user's PulseAudio socket") : "unix:" + paths.front();
}

bool socketStaysBacklogged(std::chrono::steady_clock::time_point deadline) {
    const auto paths = socketPaths();
    for (;;) {
        bool backlogged = false;
        for (const auto& path : paths) {
            const Knock answer = knock(path);
            if (answer == Knock::Taken) return false;
            backlogged = backlogged || answer == Knock::Backlogged;
        }
        if (!backlogged) return false;
        // Checked after a full round, so the sockets are tried at least once even when the
        // deadline has already passed.
        if (std::chrono::steady_clock::now() >= deadline) return true;
        std::this_thread::sleep_for(20ms);
    }
}

}  // namespace av::pulse
