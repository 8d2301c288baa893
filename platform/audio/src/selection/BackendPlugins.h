#pragma once

#include <string_view>

#include "BackendPlugin.h"
#include "kest/NSError.h"
#include "pell/Result.h"

namespace av {

// A backend plug-in and what it needs from the system, for the messages of a machine without it.
struct BackendPluginName {
    std::string_view file;           // "libavaudio-pulse.so"
    std::string_view library;        // what the backend is called in messages: "PulseAudio"
    std::string_view debianPackage;  // the package of its system library: "libpulse0"
};

using BackendPluginOrError = pell::Result<const BackendPlugin*, kest::NSErrorRef>;

// The plug-in, loaded on first use from the directory libavaudio itself was loaded from (never a
// path from settings or the environment). The handle is never closed: devices of the plug-in may
// outlive any caller. A plug-in that is missing, or whose system library is missing, is a
// BackendUnavailable error that names the Debian package to install; the outcome, either way, is
// kept for the life of the process. Thread-safe.
BackendPluginOrError loadBackendPlugin(const BackendPluginName& name);

}  // namespace av
