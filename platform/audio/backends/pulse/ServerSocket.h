#pragma once

#include <chrono>
#include <string>

// What a plain socket can tell about the PulseAudio server the environment names, for the one
// case libpulse cannot tell apart from no server at all: a server that is stopped (or too busy to
// accept) with its listening socket's backlog full refuses a non-blocking connect with EAGAIN,
// which libpulse reports as "connection refused".
namespace av::pulse {

// The server as the user would name it: PULSE_SERVER, else the per-user socket path.
std::string serverAddress();

// Whether one of the server's unix sockets is there but stayed too full to take a connection
// until deadline. False at once when there is no such socket or when one takes a connection.
bool socketStaysBacklogged(std::chrono::steady_clock::time_point deadline);

}  // namespace av::pulse
