#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace pelltest {

// A relay between a sound server's unix socket and its clients, which a test points the clients
// at (clientEnvironment()), so that it can freeze the server at an exact step of a client:
// at its n-th connection, before the server hears of it. Frozen, the relay reads and accepts
// nothing more, as a stopped server (SIGSTOP) would: the connections stay open, new ones still
// land in the listen queue, and nothing is answered. It passes bytes only, never the credentials
// and descriptors that a client and a server on one machine exchange, so its clients are told to
// use no shared memory, whose descriptors they would wait for.
class ServerRelay {
public:
    // Listening at path and relaying to the server's socket at serverPath; null with the reason
    // in *why when it cannot listen.
    static std::unique_ptr<ServerRelay> start(const std::filesystem::path& path, const std::filesystem::path& serverPath,
                                              std::string* why);
    ~ServerRelay();
    ServerRelay(const ServerRelay&) = delete;
    ServerRelay& operator=(const ServerRelay&) = delete;

    // What a client's environment needs to reach the server through the relay: "NAME=value" each.
    std::vector<std::string> clientEnvironment() const;
    // Freezes at once, or when the n-th connection since start comes (counted from 1), which
    // the server then never sees.
    void freeze() { freezeAt(0); }
    void freezeAt(int connection);
    bool frozen() const { return frozen_.load(); }
    // The connections clients have made so far.
    int connections() const { return connections_.load(); }

private:
    ServerRelay() = default;
    void run();

    std::filesystem::path path_;
    std::filesystem::path clientConfig_;
    std::filesystem::path serverPath_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::atomic<int> freezeAt_{-1};  // -1: never
    std::atomic<bool> frozen_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

}  // namespace pelltest
