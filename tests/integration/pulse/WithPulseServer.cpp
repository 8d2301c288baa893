// Runs one command as a client of a private PulseAudio server whose default source carries a
// 1 kHz sine, for test programs that are not C++ (the JavaScript binding's):
//   with_pulse_server COMMAND [ARGS...]
// The command sees the server through PULSE_SERVER; it runs with the server's small environment,
// so anything else it needs goes on its command line (env NAME=VALUE ...). Exits with the
// command's status, or 77 (skipped) where PulseAudio is not installed.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "PulseServer.h"

int main(int argc, char** argv) {
    using namespace std::chrono_literals;
    if (argc < 2) {
        std::fprintf(stderr, "usage: with_pulse_server COMMAND [ARGS...]\n");
        return 2;
    }
    if (!pelltest::PulseServer::installed()) {
        std::printf("skipped: PulseAudio is not installed here\n");
        return 77;
    }
    std::string why;
    auto server = pelltest::PulseServer::start(&why);
    if (!server) {
        std::fprintf(stderr, "with_pulse_server: %s\n", why.c_str());
        return 1;
    }
    std::string ignored;
    if (server->run({"pactl", "load-module", "module-sine", "sink=capture", "frequency=1000"}, &ignored) != 0) {
        std::fprintf(stderr, "with_pulse_server: cannot load the sine into the server\n");
        return 1;
    }
    std::string output;
    const int status = server->run(std::vector<std::string>(argv + 1, argv + argc), &output, 150s);
    std::cout << output;
    std::ifstream errors(server->dir() / "clients.log");
    std::cerr << errors.rdbuf();
    server->stop();
    if (status < 0) std::fprintf(stderr, "with_pulse_server: the command could not run or took too long\n");
    return status < 0 ? 1 : status;
}
