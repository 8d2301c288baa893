#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "av/config/CaptureDeviceList.h"

// Names a user may have meant by what they typed (device strings, and a host's own commands),
// against lists the host gives or the platform lists. Nothing here knows a backend: the names
// and their schemes ("portaudio:", "tone") come from the platform's list.
namespace pell::host {

// The names closest to what the user typed, nearest first: at most three, and only those close
// enough to be a plausible slip (a few typed letters apart, letter case ignored, compared whole
// and with a "scheme:" prefix left off either side). Empty when none is.
std::vector<std::string> nearestNames(const std::string& typed, const std::vector<std::string>& names);

// What follows the first ':' of a name ("mic" of "pulse:mic"), or the whole name.
std::string_view withoutScheme(std::string_view text);

// "a", "a or b", "a, b or c".
std::string orList(const std::vector<std::string>& names);

// Whether the scheme of a device string (the text before its first ':' or '?', or the whole
// string) is that of a listed name: "tone:440" has the scheme of "tone"; "tnoe" of none.
bool hasListedScheme(const std::string& typed, const std::vector<std::string>& names);

// The names a device string could be, for an error line: "did you mean tone?", or, when nothing
// is near, every name there is.
std::string suggestionFor(const std::string& typed, const std::vector<std::string>& names);

// The devices this machine lists, or none when the listing failed (a sound server that does not
// answer): opening the device then says what is wrong, which a suggestion would only hide.
std::vector<av::CaptureDeviceInfo> listedOrNone();

// "default" and every string a listed device takes, placeholders' forms included.
std::vector<std::string> listedForms(const std::vector<av::CaptureDeviceInfo>& devices);

// For a device that could not be opened (the platform's av::AudioErrorCode): the names to
// offer instead, against what the platform lists now, when the string named no device it
// knows; empty when the name was not the problem.
std::string hintForUnopenedDevice(const std::string& typed, long errorCode);

}  // namespace pell::host
