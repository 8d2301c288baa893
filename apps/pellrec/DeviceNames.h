#pragma once

#include <string>
#include <vector>

#include "Spelling.h"
#include "av/config/CaptureDeviceList.h"

// Device strings as the user types them after -D, against the names that pellrec devices lists.
// Nothing here knows a backend: the names and their schemes ("portaudio:", "tone") come from
// the platform's list.
namespace pellrec {

// Whether the scheme of a device string (the text before its first ':' or '?', or the whole
// string) is that of a listed name: "tone:440" has the scheme of "tone"; "tnoe" of none.
bool hasListedScheme(const std::string& typed, const std::vector<std::string>& names);

// The names a device string could be, for an error line: "did you mean tone?", or, when nothing
// is near, every name there is.
std::string suggestionFor(const std::string& typed, const std::vector<std::string>& names);

// What -D means by what was typed: a string of a listed scheme, or "default", as it is; a bare
// name that is the name part of exactly one listed device ("sine440" for "pulse:sine440"),
// that device; anything else as it is, for the platform to refuse with its own reason.
std::string resolveDeviceName(const std::string& typed, const std::vector<av::CaptureDeviceInfo>& devices);

// resolveDeviceName against what the platform lists now, for a bare word only.
std::string deviceForTyped(const std::string& typed);

// For a device that could not be opened (the platform's av::AudioErrorCode): the names to
// offer instead, against what the platform lists now, when the string named no device it
// knows; empty when the name was not the problem.
std::string hintForUnopenedDevice(const std::string& typed, long errorCode);

}  // namespace pellrec
