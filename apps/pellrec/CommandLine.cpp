#include "CommandLine.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <functional>
#include <map>

namespace pellrec {

namespace {

using Parsed = std::variant<Command, UsageError>;

std::optional<double> parseNumber(const std::string& text) {
    double value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || !std::isfinite(value)) return std::nullopt;
    return value;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Each option that takes a value: its check, which stores the value or says what is wrong.
using Setter = std::function<std::optional<std::string>(RecordOptions&, const std::string&)>;

std::optional<std::string> setSeconds(RecordOptions& o, const std::string& v) {
    const auto seconds = parseNumber(v);
    if (!seconds || *seconds <= 0 || *seconds > 366 * 86400.0) return "-d takes a positive number of seconds, not \"" + v + "\"";
    o.seconds = seconds;
    return std::nullopt;
}

std::optional<std::string> setDevice(RecordOptions& o, const std::string& v) {
    if (v.empty()) return "-D takes a device string (see pellrec devices)";
    o.device = v;
    return std::nullopt;
}

std::optional<std::string> setOutput(RecordOptions& o, const std::string& v) {
    const auto kind = outputKindFor(v);
    if (!kind) return "cannot tell the output type of \"" + v + "\": name it .wav or .raw, or - for standard output";
#ifndef PELLREC_HAVE_SNDFILE
    if (*kind == OutputKind::Wav) return "this build has no WAV writer (libsndfile); write .raw or - instead";
#endif
    o.output = v;
    o.outputKind = *kind;
    return std::nullopt;
}

std::optional<std::string> setPermission(RecordOptions& o, const std::string& v) {
    if (v != "granted" && v != "denied" && v != "ask") return "--permission takes granted, denied or ask, not \"" + v + "\"";
    o.permission = v;
    return std::nullopt;
}

std::optional<std::string> setRate(RecordOptions& o, const std::string& v) {
    const auto rate = parseNumber(v);
    // A WAV header holds a whole rate; the module's converter is designed for rates in this range.
    if (!rate || *rate < 1000 || *rate > 384000 || *rate != std::floor(*rate))
        return "--rate takes a whole number of Hz from 1000 to 384000, not \"" + v + "\"";
    o.rate = rate;
    return std::nullopt;
}

std::optional<std::string> setEvents(RecordOptions& o, const std::string& v) {
    if (v.empty()) return "--events takes a file name";
    o.events = v;
    return std::nullopt;
}

struct OptionTable {
    std::map<std::string, Setter, std::less<>> withValue;
    std::map<std::string, std::function<void(RecordOptions&)>, std::less<>> flags;
};

const OptionTable& recordOptions() {
    static const OptionTable table{
        {{"-d", setSeconds}, {"--duration", setSeconds}, {"-D", setDevice}, {"--device", setDevice},
         {"-o", setOutput}, {"--output", setOutput}, {"--permission", setPermission}, {"--rate", setRate},
         {"--events", setEvents}},
        {{"-q", [](RecordOptions& o) { o.quiet = true; }}, {"--quiet", [](RecordOptions& o) { o.quiet = true; }},
         {"-v", [](RecordOptions& o) { o.verbose = true; }}, {"--verbose", [](RecordOptions& o) { o.verbose = true; }}}};
    return table;
}

const OptionTable& permissionOptions() {
    static const OptionTable table{{{"--permission", setPermission}},
                                   {{"-v", [](RecordOptions& o) { o.verbose = true; }}, {"--verbose", [](RecordOptions& o) { o.verbose = true; }}}};
    return table;
}

Parsed parseOptions(Command command, const OptionTable& table, const std::string& name, const std::vector<std::string>& args, std::size_t i) {
    for (; i < args.size(); ++i) {
        std::string option = args[i];
        std::optional<std::string> inlineValue;
        if (const auto eq = option.find('='); option.rfind("--", 0) == 0 && eq != std::string::npos) {
            inlineValue = option.substr(eq + 1);
            option.resize(eq);
        }
        if (auto flag = table.flags.find(option); flag != table.flags.end() && !inlineValue) {
            flag->second(command.options);
            continue;
        }
        auto setter = table.withValue.find(option);
        if (setter == table.withValue.end())
            return UsageError{"unknown option \"" + args[i] + "\" for " + name + " (see pellrec --help)"};
        if (!inlineValue && i + 1 >= args.size()) return UsageError{option + " needs a value"};
        const std::string value = inlineValue ? *inlineValue : args[++i];
        if (auto problem = setter->second(command.options, value)) return UsageError{*problem};
    }
    return command;
}

}  // namespace

std::optional<OutputKind> outputKindFor(const std::string& path) {
    if (path == "-") return OutputKind::Raw;
    const auto dot = path.find_last_of('.');
    const auto slash = path.find_last_of('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::nullopt;
    const std::string extension = lower(path.substr(dot + 1));
    if (extension == "wav") return OutputKind::Wav;
    if (extension == "raw" || extension == "pcm" || extension == "s16") return OutputKind::Raw;
    return std::nullopt;
}

std::variant<Command, UsageError> parseCommandLine(const std::vector<std::string>& args) {
    if (args.empty()) return UsageError{"no command given (see pellrec --help)"};
    const std::string& first = args[0];
    Command command;
    if (first == "-h" || first == "--help" || first == "help") {
        command.kind = CommandKind::Help;
        return command;
    }
    if (first == "-V" || first == "--version") {
        command.kind = CommandKind::Version;
        return command;
    }
    // Help asked for anywhere wins over the rest, as users expect.
    if (std::find_if(args.begin(), args.end(), [](const std::string& a) { return a == "-h" || a == "--help"; }) != args.end()) {
        command.kind = CommandKind::Help;
        return command;
    }
    if (first == "record") {
        command.kind = CommandKind::Record;
        return parseOptions(command, recordOptions(), first, args, 1);
    }
    if (first == "permission") {
        command.kind = CommandKind::Permission;
        return parseOptions(command, permissionOptions(), first, args, 1);
    }
    if (first == "devices") {
        command.kind = CommandKind::Devices;
        if (args.size() > 1) return UsageError{"devices takes no arguments, not \"" + args[1] + "\""};
        return command;
    }
    return UsageError{"unknown command \"" + first + "\" (expected record, devices or permission; see pellrec --help)"};
}

std::string usageText() {
    return R"(Usage:
  pellrec record [-d SECONDS] [-D DEVICE] [-o FILE] [--permission granted|denied|ask]
                 [--rate HZ] [--events FILE] [-q] [-v]
  pellrec devices
  pellrec permission [--permission granted|denied|ask]
  pellrec --help | --version

record       Record from the capture device until SECONDS of audio are in, or until Ctrl-C.
  -d, --duration SECONDS   how much audio to record (default: until stopped)
  -D, --device DEVICE      default, portaudio:NAME, file:PATH[?speed=N&loop=1], tone[:SIGNAL]
  -o, --output FILE        NAME.wav (16-bit mono WAV), NAME.raw (s16le), or - for stdout;
                           default: pellrec-YYYYMMDD-HHMMSS.wav in the current directory
  --permission POLICY      microphone permission answer: granted, denied or ask
  --rate HZ                output sample rate (default 16000)
  --events FILE            write every report of the recording as one JSON line
  -q, --quiet              no live level meter, only the start report and the summary
  -v, --verbose            also show the module's and the platform's log lines
devices      List capture devices and the built-in sources.
permission   Ask for microphone permission and print the answer (exit 0 if granted, 1 if not).

Environment: PELL_AUDIO_DEVICE, PELL_MIC_PERMISSION, PELL_MIC_PERMISSION_FILE set the defaults
of -D and --permission; PELL_MODULE_PATH names the module library to load.
)";
}

}  // namespace pellrec
