#pragma once

#include "CommandLine.h"

namespace pellrec {

// pellrec devices: the capture devices and built-in sources, one a line on stdout.
int runDevices(const RecordOptions& options);

// pellrec permission: the module's permission pre-request; prints granted or denied on stdout,
// exits 0 when granted and 1 when not.
int runPermission(const RecordOptions& options);

}  // namespace pellrec
