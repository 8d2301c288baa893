#pragma once

#include "pell/host/DeviceNames.h"

// Names a user may have meant by what they typed: commands and device strings alike, as the
// host library finds them.
namespace pellrec {

using pell::host::nearestNames;
using pell::host::orList;
using pell::host::withoutScheme;

}  // namespace pellrec
