/*
 * Holds the texts that explain pellrec's command line: one short text over all commands, and a
 * long one each for record, devices and permission. The long texts are picked by CommandKind, and
 * a topic without one falls back to the short text, so a caller gets a usable answer either way.
 * Everything is a fixed literal; no default, range or option name is read from the code that
 * enforces it, so a changed option has to be repeated here by hand.
 */
#include "CommandLine.h"

namespace pellrec {

// Repeats in brief what helpText() spells out, such as the 16000 Hz default rate and the 2 s
// server timeout, so both functions change together. It must also make sense as the answer for a
// topic without a long text.
std::string usageText() {
    // In a raw literal line breaks and leading spaces are output as they stand, so reindenting
    // these lines with the code would shift the columns. Options without a short letter start six
    // spaces in, which lines their dashes up with the long names after "-d, ". A closing
    // parenthesis directly followed by a double quote would end the literal early.
    return R"(Usage: pellrec record [OPTIONS] [FILE]   record from the microphone into FILE
       pellrec devices                    list the devices -D takes
       pellrec permission [OPTIONS]       ask for microphone permission
       pellrec help [COMMAND]             the long help of a command
       pellrec -V, --version              the version

Options of record:
  -d, --duration=SECONDS   stop after SECONDS of audio (default: until Ctrl-C)
  -D, --device=DEVICE      a name from pellrec devices, tone[:SIGNAL] or file:PATH
  -o, --output=FILE        the same as FILE: NAME.wav, NAME.raw, or - for standard output
  -r, --rate=HZ            output sample rate (default 16000)
      --events=FILE        every report as one JSON line; - for standard output
      --to-terminal        let -o - write raw audio to a terminal
      --reconnect=SECONDS  wait this long for a device that went away to come back
      --permission=POLICY  the microphone permission answer: granted, denied or ask
      --no-fallback        no capture device is an error, not the built-in tone
      --server-timeout=S   how long a sound server may take to answer (default 2 s)
  -q, --quiet              print nothing unless something fails
  -v, --verbose            also print the module's and the platform's log lines
      --noise-suppression=LEVEL, --auto-gain, --high-pass, --echo-reference=FILE,
      --echo-delay=MS, --speech-events, --hangover=MS, --stop-after-silence=SECONDS,
      --start-on-speech    the voice stage (see pellrec help record)
  -h, --help               this text; pellrec help record for the long one
permission takes --permission, -q and -v.
)";
}

// The topic alone decides the text. No settings or devices are consulted, so the defaults shown
// stay the built-in ones even when an environment variable has replaced them for this run.
std::string helpText(CommandKind topic) {
    // Without a default label, compilers that check switches over enums can warn when a new
    // CommandKind has no case here. Such a value would leave the switch and get the short usage.
    switch (topic) {
        // Long names may be shortened while unique, so adding an option can make a form that used
        // to work ambiguous. Of the names listed here, --noi fits only --noise-suppression, while
        // --no fits --no-fallback as well. splitArguments() applies this rule and the bundling of
        // short options.
        case CommandKind::Record:
            // Several figures here depend on each other. At the default 16000 Hz, -d5 means 5 x
            // 16000 = 80000 samples, or 160000 bytes of 16-bit mono. At 32000 bytes a second, 4
            // GiB is reached after about 37 hours; WAV sizes are 32-bit fields, hence the parts.
            // Ctrl-C is SIGINT, signal 2, so 128 + 2 = 130. The aplay example repeats the default
            // rate and format because raw samples carry no header, so a new default rate must
            // change it too.
            return R"(Usage: pellrec record [OPTIONS] [FILE]

Records from the capture device through the recording module, 16-bit mono at the output rate,
until SECONDS of audio are in, until Ctrl-C (SIGINT), SIGTERM or SIGHUP, or until the source
ends on its own; then stops through the module, finishes the file and exits.

FILE, or -o FILE, names the output by its extension:
  NAME.wav                 16-bit mono WAV
  NAME.raw, .pcm, .s16     raw signed 16-bit little-endian samples
  -                        raw samples on standard output, for a pipe
Without one, pellrec writes pellrec-YYYYMMDD-HHMMSS.wav in the current directory.

Options (short ones bundle, as in -qv or -d5; long ones take --name=VALUE or --name VALUE and
may be shortened while they stay unique; -- ends the options):
  -d, --duration=SECONDS   how much audio to record: exactly SECONDS x rate samples
  -D, --device=DEVICE      what to record from:
                             default          the default input (the built-in tone on a
                                              machine with no capture device)
                             NAME             any name that pellrec devices lists, or
                                              a server's source name without pulse:
                                              when it names exactly one device
                             tone[:SIGNAL]    a generated source: tone:440, tone:sweep,
                                              tone:noise, tone:silence, tone:sine?freq=F&level=DB
                             file:PATH[?speed=N&loop=1]
                                              a sound file, in real time (speed=0: at once)
                           a name pellrec does not know is refused with the nearest names
  -o, --output=FILE        the output, as FILE above; a WAV past 4 GiB goes on in
                           NAME-part2.wav, NAME-part3.wav..., each a whole WAV
      --to-terminal        write raw audio to standard output even when it is a
                           terminal (refused otherwise, as it only fills the screen)
  -r, --rate=HZ            the module's output sample rate, 1000 to 384000 (default 16000)
      --events=FILE        every report of the recording as one JSON line: the start report,
                           each frame's length and arrival, error records; - writes them to
                           standard output (the audio must then go to a file)
      --reconnect=SECONDS  how long a device that goes away may take to come back before the
                           recording fails (0: it fails at once); by default 10 for the
                           default device, which a sound server's restart brings back, and 0
                           for a device named with -D
      --latency=MODE       how soon the audio must come: interactive (the default) hands each
                           block over as it is captured; relaxed lets the sound server gather
                           about half a second first, which wakes the machine less often; for
                           a file nobody listens to live. Frames are the same either way
      --permission=POLICY  the microphone permission answer: granted, denied, or ask on the
                           terminal and remember the answer
      --no-fallback        on a machine with no capture device, fail instead of recording the
                           built-in tone (also PELL_NO_TONE_FALLBACK=1); the tone is always
                           announced on standard error, also with -q
      --server-timeout=S   how long a sound server may take to answer each step before it
                           counts as not answering, which is an error (default 2; also
                           PELL_SERVER_TIMEOUT)
  -q, --quiet              print nothing on success: no meter, no start line, no summary;
                           errors, lost audio and the tone fallback still go to standard error
  -v, --verbose            also print the module's log lines (its own Chinese labels, with an
                           English gloss) and the platform's
  -h, --help               this text

Voice processing (off unless asked for; at output rates of 8000, 16000, 32000 or 48000 Hz):
      --noise-suppression=LEVEL  remove steady background noise: low, moderate, high or
                           very-high (more removes more noise and distorts more speech)
      --auto-gain          raise quiet speech towards -3 dBFS peaks, with a limiter
      --high-pass          remove rumble, DC and mains hum below about 80 Hz
      --echo-reference=FILE  cancel the echo of FILE, a sound file that plays from the
                           moment the recording starts (any rate and channel count)
      --echo-delay=MS      the delay from playing to its echo in the capture, 0 to 500 ms;
                           without it the delay is estimated
      --speech-events      print when speech starts and ends
      --hangover=MS        quiet that ends a stretch of speech (default 400)
      --stop-after-silence=SECONDS  stop once SECONDS pass without speech
      --start-on-speech    write nothing until the first speech, then from its start
  Each costs CPU on the writer thread (under 2 ms per audio second, echo cancellation about
  6 ms) and noise suppression and echo cancellation delay the audio by 6-7 ms; see
  docs/voice.md.

Everything pellrec says goes to standard error, so standard output holds only the audio (-)
or the events (--events -).

Exit status: 0 recorded and stopped; 1 the module reported an error, the module could not be
loaded, an output could not be written, or the source failed part way; 2 a bad command line
(also outputs that would overwrite the input or each other); 3 recorded, but audio was lost on
the way (a live source whose consumer fell behind); 128 + the signal's number when interrupted
before the recording started, or when the output took nothing within 400 ms of the signal
(130 for Ctrl-C).

Environment: PELL_AUDIO_DEVICE, PELL_MIC_PERMISSION and PELL_AUDIO_RECONNECT set the defaults
of -D, --permission and --reconnect; PELL_MODULE_PATH loads another module library than the one beside pellrec.

Examples:
  pellrec record take.wav                      until Ctrl-C
  pellrec record -qd5 take.wav                 5 s, silently
  pellrec record -D tone:440 -d 2 - | aplay -t raw -f S16_LE -r 16000
  pellrec record --events - -d 1 take.wav      the reports on standard output
)";
        case CommandKind::Devices:
            // That each name in the first column suits -D rests on runDevices(), which keeps
            // placeholder entries out of the table and prints them afterwards on "Also:" lines.
            // Ctrl-C can end the wait because listUnlessStopped() lists on a separate thread and
            // leaves it behind on a signal.
            return R"(Usage: pellrec devices [--server-timeout=SECONDS]

Lists what -D can record from, one a line: DEVICE, the string -D takes; RATE, its own
sample rate in Hz; CH, its channels; DEFAULT, a * on what "default" opens; and DESCRIPTION,
what the device or its server calls it. Every name in the first column is
accepted by pellrec record -D as it is printed. A sound file is recorded with -D file:PATH.
A sound server that is there but does not answer within --server-timeout (default 2 s) is an
error; Ctrl-C ends the wait at once.
)";
        case CommandKind::Permission:
            // runPermission() derives the exit status from the answer whether or not -q holds back
            // the printed word. The 1 and 2 it stores while waiting are internal marks for granted
            // and denied, not the statuses named here.
            return R"(Usage: pellrec permission [--permission=POLICY] [-q] [-v]

Runs the module's microphone permission pre-request and prints granted or denied on standard
output (nothing with -q). Exits 0 when granted and 1 when not.
  --permission=POLICY   the answer to give: granted, denied, or ask on the terminal
  -q, --quiet           print nothing; the exit status tells the answer
  -v, --verbose         also print the module's and the platform's log lines
)";
        // Neither topic has a long text: both leave the switch and reach the return below, so
        // asking for help on help gives the short usage.
        case CommandKind::Help:
        case CommandKind::Version: break;
    }
    return usageText();
}

}  // namespace pellrec
