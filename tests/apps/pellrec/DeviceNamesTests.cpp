// The nearest-name suggestions of -D, over lists as the platform gives them on various machines.
#include <gtest/gtest.h>

#include "DeviceNames.h"

namespace pellrec {
namespace {

using Names = std::vector<std::string>;

TEST(DeviceNames, NearestNamesAreSlipsOfTheTypedString) {
    const Names listed{"default", "portaudio:pulse", "portaudio:HDA Intel PCH: ALC892 Analog (hw:0,0)", "pulse:alsa_input.usb-mic",
                       "pulse:mic_sink.monitor", "tone"};
    struct Row {
        std::string typed;
        Names expected;
    };
    const Row rows[] = {
        {"tnoe", {"tone"}},                              // two letters swapped
        {"TONE", {"tone"}},                              // letter case
        {"defalt", {"default"}},                         // a letter left out
        {"pulse", {"portaudio:pulse"}},                  // the scheme left off
        {"portaudio:tone", {"tone"}},                    // a scheme put on
        {"pulse:mic_sink.monitr", {"pulse:mic_sink.monitor"}},
        {"pulse:alsa_input.usb-mik", {"pulse:alsa_input.usb-mic"}},
        {"portaudio:HDA Intel PCH: ALC892 Analg (hw:0,0)", {"portaudio:HDA Intel PCH: ALC892 Analog (hw:0,0)"}},
        {"microphone", {}},                              // nothing near
        {"", {}},
    };
    for (const auto& row : rows) EXPECT_EQ(nearestNames(row.typed, listed), row.expected) << row.typed;
}

TEST(DeviceNames, SuggestionOffersTheNearestOrElseEveryName) {
    const Names listed{"default", "tone"};
    EXPECT_EQ(suggestionFor("tnoe", listed), "did you mean tone?");
    EXPECT_EQ(suggestionFor("microphone", listed), "the devices here are default or tone (see pellrec devices)");
    EXPECT_EQ(suggestionFor("x", {}), "pellrec devices lists no device here");
}

TEST(DeviceNames, SchemesComeFromTheListedNames) {
    const Names listed{"default", "portaudio:pulse", "tone", "file:PATH"};
    for (const char* known : {"tone", "tone:440", "tone?speed=0", "file:a.wav", "portaudio:other", "default"})
        EXPECT_TRUE(hasListedScheme(known, listed)) << known;
    for (const char* unknown : {"tnoe", "pulse:mic", "fiel:a.wav", ""}) EXPECT_FALSE(hasListedScheme(unknown, listed)) << unknown;
}

// A bare name is taken for a listed device only when exactly one has it as its name part.
TEST(DeviceNames, ABareNameIsTheOneDeviceOfThatName) {
    auto device = [](std::string name, bool placeholder = false) {
        av::CaptureDeviceInfo d;
        d.device = std::move(name);
        d.placeholder = placeholder;
        return d;
    };
    const std::vector<av::CaptureDeviceInfo> listed{device("pulse:sine440"), device("pulse:mic"), device("portaudio:mic"),
                                                    device("portaudio:pulse"), device("tone"), device("file:PATH", true)};
    const std::pair<const char*, const char*> rows[] = {
        {"sine440", "pulse:sine440"},        // one device of that name
        {"mic", "mic"},                      // two: left for the user to say which
        {"pulse", "pulse"},                  // a scheme is not a name: the server's default
        {"tone", "tone"},
        {"PATH", "PATH"},                    // a placeholder is no device
        {"sine44", "sine44"},                // a slip is suggested, not taken
        {"default", "default"},
        {"pulse:sine440", "pulse:sine440"},
    };
    for (const auto& [typed, meant] : rows) EXPECT_EQ(resolveDeviceName(typed, listed), meant) << typed;
}

}  // namespace
}  // namespace pellrec
