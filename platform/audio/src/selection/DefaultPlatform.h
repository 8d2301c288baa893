#pragma once

#include <memory>

#include "av/config/AudioPlatform.h"

// What the platform's settings stand for: the capture device they name and the authority that
// answers for the session.
namespace av { CaptureDeviceOrError openDeviceFromSettings(const AudioSettings&); std::shared_ptr<SessionAuthority> makeSettingsAuthority(const AudioSettings&); }
