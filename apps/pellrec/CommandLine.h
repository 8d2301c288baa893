#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pell/Result.h"

// What the user asked for, checked as far as it can be without touching a device or a file.
namespace pellrec {

enum class OutputKind { Wav, Raw };

// The voice stage's flags, as given; checked against the stage when the recording's rate is known.
struct VoiceRequest {
    std::optional<std::string> noiseSuppression;  // --noise-suppression: low, moderate, high, very-high
    bool autoGain = false;                         // --auto-gain
    bool highPass = false;                         // --high-pass
    std::optional<std::string> echoReference;      // --echo-reference: a sound file being played, fed in step
    std::optional<int> echoDelayMs;                // --echo-delay
    bool activity = false;                         // --speech-events
    std::optional<int> hangoverMs;                 // --hangover
    std::optional<double> stopAfterSilence;        // --stop-after-silence: seconds
    bool startOnSpeech = false;                    // --start-on-speech
    bool any() const {
        return noiseSuppression || autoGain || highPass || echoReference || activity || stopAfterSilence || startOnSpeech;
    }
};

struct RecordOptions {
    std::optional<double> seconds;           // -d: audio to record; none records until stopped
    std::optional<std::string> device;       // -D: a platform device string
    std::optional<std::string> output;       // -o or the operand: a path, or "-" for standard output
    OutputKind outputKind = OutputKind::Wav;
    std::optional<std::string> permission;   // granted, denied or ask
    std::optional<double> rate;              // -r, --rate: the module's target rate in Hz
    std::optional<std::string> events;       // --events: JSON lines for tools; "-" for standard output
    bool toTerminal = false;                 // --to-terminal: raw audio on a terminal is wanted
    std::optional<double> serverTimeout;     // --server-timeout: seconds a sound server may take to answer
    bool noFallback = false;                 // --no-fallback: no capture device is an error, not the tone
    std::optional<double> reconnect;         // --reconnect: seconds a device that went away may take to return
    std::optional<bool> relaxedLatency;      // --latency: relaxed (true) or interactive (false)
    bool quiet = false;                      // -q: nothing on stderr unless something fails
    bool verbose = false;                    // -v: module and platform log lines on stderr
    VoiceRequest voice;
};

enum class CommandKind { Record, Devices, Permission, Help, Version };

struct Command {
    CommandKind kind = CommandKind::Help;
    RecordOptions options;
    std::optional<CommandKind> helpTopic;  // for Help: the command whose long help is asked for
};

struct UsageError {
    std::string message;
};

pell::Result<Command, UsageError> parseCommandLine(const std::vector<std::string>& arguments);

// The output type a path asks for by its extension, or nothing for a name we cannot tell.
std::optional<OutputKind> outputKindFor(const std::string& path);

// pellrec --help: every command and option, one line each.
std::string usageText();
// pellrec help COMMAND, or COMMAND --help: the long form.
std::string helpText(CommandKind topic);

}  // namespace pellrec
