/*
 * Copies bytes between clients on one unix socket and the sound server on another, from a single
 * background thread, and can stop copying at a chosen connection. start makes the listener and a
 * wake pipe and only then the thread, which blocks in poll until a socket or the pipe has
 * something. The other threads talk to it through atomics: they store the flag first and then
 * write a byte to the pipe, so that the loop sees the new value when it wakes. The destructor
 * joins the thread before it closes the descriptors that thread polls.
 */
#include "ServerRelay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

namespace pelltest {

namespace {

// False when the path would not leave room for its terminating null in sun_path; the copy takes
// size + 1 bytes to include it.
bool addressOf(const std::filesystem::path& path, sockaddr_un* address) {
    *address = {};
    address->sun_family = AF_UNIX;
    if (path.native().size() >= sizeof address->sun_path) return false;
    std::memcpy(address->sun_path, path.c_str(), path.native().size() + 1);
    return true;
}

int connectTo(const std::filesystem::path& path) {
    sockaddr_un address;
    if (!addressOf(path, &address)) return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// All of data to fd; false once the peer is gone.
bool sendAll(int fd, const char* data, std::size_t size) {
    // A stream socket may take only part of the data, so this goes on from where the last send
    // ended. MSG_NOSIGNAL turns a closed peer into an error return, where SIGPIPE would end the
    // test process.
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

}  // namespace

std::unique_ptr<ServerRelay> ServerRelay::start(const std::filesystem::path& path, const std::filesystem::path& serverPath,
                                                std::string* why) {
    std::unique_ptr<ServerRelay> relay(new ServerRelay);
    relay->path_ = path;
    relay->serverPath_ = serverPath;
    relay->clientConfig_ = path.string() + ".client.conf";
    if (!(std::ofstream(relay->clientConfig_) << "enable-shm = no\n")) {
        *why = "cannot write " + relay->clientConfig_.string();
        return nullptr;
    }
    sockaddr_un address;
    if (!addressOf(path, &address)) {
        *why = "the relay's socket path is too long: " + path.string();
        return nullptr;
    }
    // Non-blocking, so that a client which leaves between poll and accept4 cannot hang the thread.
    relay->listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (relay->listener_ < 0 || ::bind(relay->listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(relay->listener_, 64) != 0 || ::pipe2(relay->wake_, O_CLOEXEC) != 0) {
        *why = "the relay cannot listen at " + path.string() + ": " + std::strerror(errno);
        return nullptr;
    }
    relay->thread_ = std::thread([r = relay.get()] { r->run(); });
    return relay;
}

ServerRelay::~ServerRelay() {
    if (thread_.joinable()) {
        stopping_.store(true);
        (void)!::write(wake_[1], "x", 1);
        thread_.join();
    }
    for (int fd : {listener_, wake_[0], wake_[1]})
        if (fd >= 0) ::close(fd);
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
    std::filesystem::remove(clientConfig_, ignored);
}

std::vector<std::string> ServerRelay::clientEnvironment() const {
    return {"PULSE_SERVER=unix:" + path_.string(), "PULSE_CLIENTCONFIG=" + clientConfig_.string()};
}

// Zero or less freezes now. A positive number is compared for equality as connections are
// accepted, so it must be set before that one arrives: with 2, the first is relayed and the second
// held.
void ServerRelay::freezeAt(int connection) {
    if (connection <= 0) frozen_.store(true);
    else freezeAt_.store(connection);
    (void)!::write(wake_[1], "x", 1);
}

void ServerRelay::run() {
    struct Pair {
        int client;
        int server;
    };
    std::vector<Pair> pairs;
    std::vector<int> unanswered;  // connections that came once frozen, or froze it
    std::vector<char> buffer(1 << 16);
    while (!stopping_.load()) {
        const bool frozen = frozen_.load();
        // The order is fixed: the pipe at 0, pair i at 1 + 2i (client) and 2 + 2i (server), the
        // listener last. Frozen, the pipe stands alone, so whatever wakes poll ends in the
        // continue below and the pair indexes are never used.
        std::vector<pollfd> fds{{wake_[0], POLLIN, 0}};
        if (!frozen) {
            for (const Pair& p : pairs) {
                fds.push_back({p.client, POLLIN, 0});
                fds.push_back({p.server, POLLIN, 0});
            }
            fds.push_back({listener_, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents != 0) {
            char drained[64];
            (void)!::read(wake_[0], drained, sizeof drained);
            continue;
        }
        // Each pair's bytes, both ways; a pair whose either end closed is closed whole.
        std::vector<Pair> open;
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            bool alive = true;
            for (const int side : {0, 1}) {
                const pollfd& polled = fds[1 + 2 * i + static_cast<std::size_t>(side)];
                // Not only POLLIN counts: a hangup or error must also reach read, whose result of
                // 0 or less ends the pair.
                if (!alive || polled.revents == 0) continue;
                const int to = side == 0 ? pairs[i].server : pairs[i].client;
                const ssize_t got = ::read(polled.fd, buffer.data(), buffer.size());
                alive = got > 0 && sendAll(to, buffer.data(), static_cast<std::size_t>(got));
            }
            if (alive) {
                open.push_back(pairs[i]);
            } else {
                ::close(pairs[i].client);
                ::close(pairs[i].server);
            }
        }
        pairs = std::move(open);
        if (frozen || (fds.back().revents & POLLIN) == 0) continue;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        if (++connections_ == freezeAt_.load()) {
            frozen_.store(true);
            // Kept open until the thread ends, because closing it would show the client a hangup
            // instead of silence.
            unanswered.push_back(client);
            continue;
        }
        const int server = connectTo(serverPath_);
        if (server < 0) ::close(client);
        else pairs.push_back({client, server});
    }
    for (const Pair& p : pairs) {
        ::close(p.client);
        ::close(p.server);
    }
    for (int fd : unanswered) ::close(fd);
}

}  // namespace pelltest
