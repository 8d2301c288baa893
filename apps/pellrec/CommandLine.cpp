/*
 * Turns the program's arguments into a Command, or into a UsageError whose message can be shown to
 * the user. parseCommandLine picks the command from the first argument and passes the rest to
 * parseCommand with that command's option table. There the arguments are split into options and
 * operands, a request for help is honoured, and each option's setter checks its value and stores
 * it in the command's options. Rules that involve two settings come last, when the setters have
 * all run, so the order on the command line does not affect them.
 */
#include "CommandLine.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <functional>
#include <span>

#include "OptionParser.h"
#include "Spelling.h"

namespace pellrec {

namespace {

using Parsed = pell::Result<Command, UsageError>;

// Accepts text only if the whole of it is one finite number. from_chars ignores the locale and
// skips no leading blanks, so "1.5" and "1e3" pass, while "", " 5" and "+5" fail to convert. "5s"
// stops short of the end, and "inf" and "nan" convert but are turned away by isfinite.
std::optional<double> parseNumber(const std::string& text) {
    double value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || !std::isfinite(value)) return std::nullopt;
    return value;
}

// The lambda takes unsigned char because tolower is undefined for negative values, which a plain
// char can hold for bytes outside ASCII.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Each option that takes a value: its check, which stores the value or says what is wrong.
using Setter = std::function<std::optional<std::string>(RecordOptions&, const std::string&)>;

std::optional<std::string> setSeconds(RecordOptions& o, const std::string& v) {
    const auto seconds = parseNumber(v);
    // The upper bound is 366 days, 31622400 seconds; zero is refused too.
    if (!seconds || *seconds <= 0 || *seconds > 366 * 86400.0) return "-d takes a positive number of seconds, not \"" + v + "\"";
    o.seconds = seconds;
    return std::nullopt;
}

std::optional<std::string> setDevice(RecordOptions& o, const std::string& v) {
    if (v.empty()) return "-D takes a device string (see pellrec devices)";
    o.device = v;
    return std::nullopt;
}

// Serves both -o and record's bare operand, so the two accept the same names. The path and its
// kind are stored together, and a refused name changes neither.
std::optional<std::string> setOutput(RecordOptions& o, const std::string& v) {
    const auto kind = outputKindFor(v);
    if (!kind) return "cannot tell the output type of \"" + v + "\": name it .wav or .raw, or - for standard output";
    o.output = v;
    o.outputKind = *kind;
    return std::nullopt;
}

std::optional<std::string> setPermission(RecordOptions& o, const std::string& v) {
    if (v != "granted" && v != "denied" && v != "ask") return "--permission takes granted, denied or ask, not \"" + v + "\"";
    o.permission = v;
    return std::nullopt;
}

std::optional<std::string> setReconnect(RecordOptions& o, const std::string& v) {
    const auto seconds = parseNumber(v);
    // Zero is allowed here, unlike for a duration.
    if (!seconds || *seconds < 0 || *seconds > 86400) return "--reconnect takes a number of seconds from 0 to 86400, not \"" + v + "\"";
    o.reconnect = seconds;
    return std::nullopt;
}

std::optional<std::string> setLatency(RecordOptions& o, const std::string& v) {
    if (v != "relaxed" && v != "interactive") return "--latency takes relaxed or interactive, not \"" + v + "\"";
    o.relaxedLatency = v == "relaxed";
    return std::nullopt;
}

std::optional<std::string> setRate(RecordOptions& o, const std::string& v) {
    // The floor comparison is what refuses fractions: 44100.5 fails it, while "48e3" is read as
    // 48000 and passes.
    const auto rate = parseNumber(v);
    // A WAV header holds a whole rate; the module's converter is designed for rates in this range.
    if (!rate || *rate < 1000 || *rate > 384000 || *rate != std::floor(*rate))
        return "-r/--rate takes a whole number of Hz from 1000 to 384000, not \"" + v + "\"";
    o.rate = rate;
    return std::nullopt;
}

std::optional<std::string> setEvents(RecordOptions& o, const std::string& v) {
    if (v.empty()) return "--events takes a file name, or - for standard output";
    o.events = v;
    return std::nullopt;
}

std::optional<std::string> setToTerminal(RecordOptions& o, const std::string&) {
    o.toTerminal = true;
    return std::nullopt;
}

std::optional<std::string> setServerTimeout(RecordOptions& o, const std::string& v) {
    const auto seconds = parseNumber(v);
    if (!seconds || *seconds <= 0 || *seconds > 600) return "--server-timeout takes seconds above 0 and up to 600, not \"" + v + "\"";
    o.serverTimeout = seconds;
    return std::nullopt;
}

std::optional<std::string> setNoFallback(RecordOptions& o, const std::string&) {
    o.noFallback = true;
    return std::nullopt;
}

std::optional<std::string> setQuiet(RecordOptions& o, const std::string&) {
    o.quiet = true;
    return std::nullopt;
}

std::optional<std::string> setVerbose(RecordOptions& o, const std::string&) {
    o.verbose = true;
    return std::nullopt;
}

std::optional<std::string> setNoiseSuppression(RecordOptions& o, const std::string& v) {
    if (v != "low" && v != "moderate" && v != "high" && v != "very-high")
        return "--noise-suppression takes low, moderate, high or very-high, not \"" + v + "\"";
    o.voice.noiseSuppression = v;
    return std::nullopt;
}

std::optional<std::string> setEchoReference(RecordOptions& o, const std::string& v) {
    if (v.empty()) return "--echo-reference takes the sound file being played";
    o.voice.echoReference = v;
    return std::nullopt;
}

// Shared check for the millisecond options: gives the value if it is whole and within 0 to most,
// both ends included, and nothing otherwise. With most at 500, "500" passes, and "501" and "2.5"
// do not.
std::optional<int> wholeMilliseconds(const std::string& v, int most) {
    const auto value = parseNumber(v);
    if (!value || *value < 0 || *value > most || *value != std::floor(*value)) return std::nullopt;
    return static_cast<int>(*value);
}

std::optional<std::string> setEchoDelay(RecordOptions& o, const std::string& v) {
    // Stored before the check, so a bad value leaves the field empty; the returned message then
    // ends the parse. Whether an echo reference was given is not asked here, since that option may
    // still follow: parseCommand checks it at the end.
    o.voice.echoDelayMs = wholeMilliseconds(v, 500);
    if (!o.voice.echoDelayMs) return "--echo-delay takes a whole number of milliseconds from 0 to 500, not \"" + v + "\"";
    return std::nullopt;
}

std::optional<std::string> setHangover(RecordOptions& o, const std::string& v) {
    o.voice.hangoverMs = wholeMilliseconds(v, 60000);
    if (!o.voice.hangoverMs) return "--hangover takes a whole number of milliseconds from 0 to 60000, not \"" + v + "\"";
    // A hangover implies speech detection, so the user need not add --speech-events.
    o.voice.activity = true;
    return std::nullopt;
}

std::optional<std::string> setStopAfterSilence(RecordOptions& o, const std::string& v) {
    const auto seconds = parseNumber(v);
    if (!seconds || *seconds <= 0 || *seconds > 86400) return "--stop-after-silence takes a positive number of seconds, not \"" + v + "\"";
    o.voice.stopAfterSilence = seconds;
    o.voice.activity = true;
    return std::nullopt;
}

// Sets whichever voice switch the member pointer names, so the flags in the table need no setter
// each. Starting on speech also turns activity on, as the silence stop and the hangover do.
std::optional<std::string> setFlag(bool VoiceRequest::*flag, RecordOptions& o) {
    o.voice.*flag = true;
    if (flag == &VoiceRequest::startOnSpeech) o.voice.activity = true;
    return std::nullopt;
}

// One option of a command. A flag's setter is given an empty value; help has no setter.
struct Option {
    // The short letter (0 if there is none), the long name, and whether a value follows.
    OptionSpec form;
    Setter apply;
};

// These entries are shared by several command tables. The null setter is the mark by which
// parseCommand recognises help, so any other option needs a real one.
const Option kHelp{{'h', "help", false}, nullptr};
const Option kQuiet{{'q', "quiet", false}, setQuiet};
const Option kVerbose{{'v', "verbose", false}, setVerbose};
const Option kPermission{{0, "permission", true}, setPermission};
const Option kServerTimeout{{0, "server-timeout", true}, setServerTimeout};

// An option's place in this table is the index parseCommand uses to find its setter again; the
// forms given to the splitter are made from the same table in the same order.
const std::vector<Option>& recordOptions() {
    static const std::vector<Option> table{
        {{'d', "duration", true}, setSeconds}, {{'D', "device", true}, setDevice}, {{'o', "output", true}, setOutput},
        kPermission, {{'r', "rate", true}, setRate}, {{0, "events", true}, setEvents}, {{0, "to-terminal", false}, setToTerminal},
        kQuiet, kVerbose, kHelp, kServerTimeout, {{0, "no-fallback", false}, setNoFallback},
        {{0, "reconnect", true}, setReconnect}, {{0, "latency", true}, setLatency}, {{0, "noise-suppression", true}, setNoiseSuppression},
        {{0, "auto-gain", false}, [](RecordOptions& o, const std::string&) { return setFlag(&VoiceRequest::autoGain, o); }},
        {{0, "high-pass", false}, [](RecordOptions& o, const std::string&) { return setFlag(&VoiceRequest::highPass, o); }},
        {{0, "echo-reference", true}, setEchoReference}, {{0, "echo-delay", true}, setEchoDelay},
        {{0, "speech-events", false}, [](RecordOptions& o, const std::string&) { return setFlag(&VoiceRequest::activity, o); }},
        {{0, "hangover", true}, setHangover}, {{0, "stop-after-silence", true}, setStopAfterSilence},
        {{0, "start-on-speech", false}, [](RecordOptions& o, const std::string&) { return setFlag(&VoiceRequest::startOnSpeech, o); }}};
    return table;
}

const std::vector<Option>& permissionOptions() {
    static const std::vector<Option> table{kPermission, kQuiet, kVerbose, kHelp};
    return table;
}

const std::vector<Option>& devicesOptions() {
    static const std::vector<Option> table{kHelp, kServerTimeout};
    return table;
}

// Help asked for anywhere before "--" wins over any mistake in the rest, as users expect.
bool asksForHelp(std::span<const std::string> args) {
    for (const auto& arg : args) {
        // What follows "--" is operands, so a "-h" there could be a file name and does not ask for
        // help.
        if (arg == "--") return false;
        if (arg == "-h" || arg == "--help") return true;
    }
    return false;
}

// An empty topic stands for help on the program as a whole, not on one command.
Command helpWith(std::optional<CommandKind> topic) {
    Command command;
    command.kind = CommandKind::Help;
    command.helpTopic = topic;
    return command;
}

Parsed parseCommand(CommandKind kind, const std::string& name, const std::vector<Option>& options, std::span<const std::string> args) {
    std::vector<OptionSpec> forms;
    for (const auto& option : options) forms.push_back(option.form);
    auto split = splitArguments(forms, args);
    if (!split) {
        // A failed split gives no option list to search, so the raw arguments are scanned instead:
        // an unknown option followed by --help still shows the command's help.
        if (asksForHelp(args)) return helpWith(kind);
        return UsageError{name + ": " + split.error() + " (see pellrec help " + name + ")"};
    }
    const auto& given = split.value();
    // A separate pass before any setter runs; in one combined loop, "record -d x --help" would
    // stop at the bad duration instead of showing help.
    for (const auto& option : given.options)
        if (!options[option.index].apply) return helpWith(kind);

    Command command;
    command.kind = kind;
    // Setters run in the order the options were split, so a repeated option keeps its last value:
    // of "-d 5 -d 10", 10 remains. The first problem ends the parse.
    for (const auto& option : given.options)
        if (auto problem = options[option.index].apply(command.options, option.value)) return UsageError{*problem};

    const auto& operands = given.operands;
    // The other commands finish here; the checks further down concern recording only.
    if (kind != CommandKind::Record) {
        if (!operands.empty()) return UsageError{name + " takes no operands, not \"" + operands.front() + "\""};
        return command;
    }
    // record's one operand is the output file, as arecord and rec take it.
    if (operands.size() > 1) return UsageError{"record takes one output file, not \"" + operands[0] + "\" and \"" + operands[1] + "\""};
    if (operands.size() == 1) {
        // Refused even if both names are the same; this must come before setOutput, which would
        // overwrite the name given with -o.
        if (command.options.output)
            return UsageError{"two output files given: \"" + *command.options.output + "\" (-o) and \"" + operands[0] + "\""};
        if (auto problem = setOutput(command.options, operands[0])) return UsageError{*problem};
    }
    if (command.options.voice.echoDelayMs && !command.options.voice.echoReference)
        return UsageError{"--echo-delay needs --echo-reference, the audio whose echo is cancelled"};
    // An option that was not given compares unequal to "-", so this holds only if both were given
    // as "-". The operand is already stored as the output, so "record --events - -" is caught as
    // well.
    if (command.options.events == "-" && command.options.output == "-")
        return UsageError{"--events - and -o - would both write to standard output; send one of them to a file"};
    return command;
}

}  // namespace

std::optional<OutputKind> outputKindFor(const std::string& path) {
    // Tested first because "-" has no extension and would otherwise be refused.
    if (path == "-") return OutputKind::Raw;
    const auto dot = path.find_last_of('.');
    const auto slash = path.find_last_of('/');
    // A dot counts only in the last path component: in "takes.d/one" the dot at 5 lies before the
    // slash at 7, so the name has no extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::nullopt;
    // Case is ignored, so "take.WAV" is a WAV; "take." leaves an empty extension, which matches
    // nothing below.
    const std::string extension = lower(path.substr(dot + 1));
    if (extension == "wav") return OutputKind::Wav;
    if (extension == "raw" || extension == "pcm" || extension == "s16") return OutputKind::Raw;
    return std::nullopt;
}

pell::Result<Command, UsageError> parseCommandLine(const std::vector<std::string>& args) {
    if (args.empty()) return UsageError{"no command given (see pellrec --help)"};
    const std::string& first = args[0];
    // A view into args, not a copy. The emptiness check above must come first: with one argument
    // the span is merely empty, with none the size would wrap around.
    const std::span<const std::string> rest(args.data() + 1, args.size() - 1);
    if (first == "-h" || first == "--help") return helpWith(std::nullopt);
    if (first == "help") {
        if (rest.empty()) return helpWith(std::nullopt);
        if (rest.size() > 1) return UsageError{"help takes one command name, not \"" + rest[1] + "\""};
        if (rest[0] == "record") return helpWith(CommandKind::Record);
        if (rest[0] == "devices") return helpWith(CommandKind::Devices);
        if (rest[0] == "permission") return helpWith(CommandKind::Permission);
        return UsageError{"no help on \"" + rest[0] + "\" (expected record, devices or permission)"};
    }
    if (first == "-V" || first == "--version") {
        Command command;
        command.kind = CommandKind::Version;
        return command;
    }
    if (first == "record") return parseCommand(CommandKind::Record, first, recordOptions(), rest);
    if (first == "permission") return parseCommand(CommandKind::Permission, first, permissionOptions(), rest);
    if (first == "devices") return parseCommand(CommandKind::Devices, first, devicesOptions(), rest);
    // The length test lets a lone "-" through to the unknown-command messages, as it is not an
    // option.
    if (first.size() > 1 && first[0] == '-')
        return UsageError{"options go after the command, as in pellrec record " + first + " (see pellrec --help)"};
    // Help is among the candidates although the last message does not list it, so a misspelt
    // "help" can be matched too.
    const auto near = nearestNames(first, {"record", "devices", "permission", "help"});
    if (!near.empty()) return UsageError{"unknown command \"" + first + "\"; did you mean " + orList(near) + "? (see pellrec --help)"};
    return UsageError{"unknown command \"" + first + "\" (expected record, devices or permission; see pellrec --help)"};
}

}  // namespace pellrec
