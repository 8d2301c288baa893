#pragma once

#include <string>
#include <vector>

#include "Spelling.h"
#include "av/config/CaptureDeviceList.h"

// Device strings as the user types them after -D, against the names that pellrec devices lists.
// The suggestions for a slip are the host library's (pell/host/DeviceNames.h).
namespace pellrec {

using pell::host::hasListedScheme;
using pell::host::hintForUnopenedDevice;
using pell::host::listedForms;
using pell::host::suggestionFor;

// What -D means by what was typed: a string of a listed scheme, or "default", as it is; a bare
// name that is the name part of exactly one listed device ("sine440" for "pulse:sine440"),
// that device; anything else as it is, for the platform to refuse with its own reason.
std::string resolveDeviceName(const std::string& typed, const std::vector<av::CaptureDeviceInfo>& devices);

// resolveDeviceName against what the platform lists now, for a bare word only.
std::string deviceForTyped(const std::string& typed);

}  // namespace pellrec
