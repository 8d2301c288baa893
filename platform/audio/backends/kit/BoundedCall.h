#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace av::backend {

// How a call made through callWithin ended for its caller.
enum class CallEnd {
    Returned,  // the body returned within the limit
    TimedOut,  // it had not: the call is abandoned, and its thread left to finish when it can
    NoThread,  // no thread could be made; the body never ran
};

// Runs body, a call into a device's library that may block for ever (ALSA's pulse plugin waits
// without end on a server that has stopped answering), on a platform thread named after purpose,
// and waits for it at most limit. A call that is abandoned keeps its thread, which goes on with
// body and then, if it ever returns, runs undo there: undo releases what the late body made
// (the stream nobody took, the library initialisation nobody holds). Both run after the caller
// has gone on, perhaps after its owner is destroyed: they own what they touch (captured by value
// or by shared pointer), never the caller's stack or object. undo never runs for a body that
// returned in time. What body writes is the caller's to read once Returned comes back.
//
// Threads: call from any thread that may block; body and undo run on the call's own thread.
CallEnd callWithin(const std::string& purpose, std::chrono::milliseconds limit, std::function<void()> body,
                   std::function<void()> undo = {});

}  // namespace av::backend
