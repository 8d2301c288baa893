// The nearest-name suggestions for a device string, over lists as the platform gives them on various machines.
#include <gtest/gtest.h>

#include "DeviceNames.h"

namespace pell::host {
namespace {

using Names = std::vector<std::string>;

TEST(DeviceNames, NearestNamesAreSlipsOfTheTypedString) {
    // Two names have the scheme pulse and one has pulse after its scheme, so the bare "pulse" row
    // shows that only the latter counts as near.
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
    // Whole lists are compared, so a surplus suggestion fails a row as much as a missing one.
    // EXPECT lets the remaining rows run.
    for (const auto& row : rows) EXPECT_EQ(nearestNames(row.typed, listed), row.expected) << row.typed;
}

// Covers the three outcomes in turn: a near name, none near so that the whole list is offered, and
// an empty list, which has its own wording.
TEST(DeviceNames, SuggestionOffersTheNearestOrElseEveryName) {
    const Names listed{"default", "tone"};
    EXPECT_EQ(suggestionFor("tnoe", listed), "did you mean tone?");
    EXPECT_EQ(suggestionFor("microphone", listed), "the devices here are default or tone (see pellrec devices)");
    EXPECT_EQ(suggestionFor("x", {}), "pellrec devices lists no device here");
}

TEST(DeviceNames, SchemesComeFromTheListedNames) {
    const Names listed{"default", "portaudio:pulse", "tone", "file:PATH"};
    // Only the scheme has to be listed: portaudio:other passes though no such device is, and
    // tone?speed=0 shows that a question mark ends a scheme too.
    for (const char* known : {"tone", "tone:440", "tone?speed=0", "file:a.wav", "portaudio:other", "default"})
        EXPECT_TRUE(hasListedScheme(known, listed)) << known;
    // pulse:mic fails because pulse is listed only behind portaudio:, not as a scheme.
    for (const char* unknown : {"tnoe", "pulse:mic", "fiel:a.wav", ""}) EXPECT_FALSE(hasListedScheme(unknown, listed)) << unknown;
}

}  // namespace
}  // namespace pell::host
