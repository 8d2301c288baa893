#pragma once

#include <filesystem>

#include "av/config/AudioPlatform.h"
#include "kest/NSError.h"

// The remembered answer of the "ask" permission policy, for hosts that let the user reset it.
namespace av {

// Where "ask" keeps the answer: settings.permissionStateFile when set, else
// $XDG_STATE_HOME/pell-recording/permission, else ~/.local/state/pell-recording/permission.
std::filesystem::path microphonePermissionStateFile(const AudioSettings& settings);

// Why the remembered answer's file cannot be used (it is /dev/zero, a FIFO, a directory, more
// than a few kB, or unreadable), which makes "ask" refuse; nothing when it can be.
kest::NSErrorRef microphonePermissionStateProblem(const AudioSettings& settings);

// Forgets the remembered answer, so the next request asks again. Nothing on success, also when
// nothing was remembered; else why the file could not be removed.
kest::NSErrorRef resetMicrophonePermission(const AudioSettings& settings);

}  // namespace av
