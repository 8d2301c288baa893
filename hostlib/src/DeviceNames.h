#pragma once

#include <string>
#include <vector>
#include "av/AudioPlatformErrors.h"

// Device strings as a user types them, against the names that the platform lists.
// Nothing here knows a backend: the names and their schemes ("portaudio:", "tone") come from
// the platform's list.
namespace pell::host {

// The listed names closest to what the user typed, nearest first: at most three, and only
// those close enough to be a plausible slip (a few typed letters apart, letter case ignored,
// compared whole and with the scheme left off either side). Empty when none is.
std::vector<std::string> nearestNames(const std::string& typed, const std::vector<std::string>& names);

// Whether the scheme of a device string (the text before its first ':' or '?', or the whole
// string) is that of a listed name: "tone:440" has the scheme of "tone"; "tnoe" of none.
bool hasListedScheme(const std::string& typed, const std::vector<std::string>& names);

// The names a device string could be, for an error line: "did you mean tone?", or, when nothing
// is near, every name there is.
std::string suggestionFor(const std::string& typed, const std::vector<std::string>& names);

// For a device that could not be opened (the platform's av::AudioErrorCode): the names to
// offer instead, against what the platform lists now, when the string named no device it
// knows; empty when the name was not the problem.
std::string hintForUnopenedDevice(const std::string& typed, long errorCode);

}  // namespace pell::host
