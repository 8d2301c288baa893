#include <cstdlib>

#include "av/config/AudioPlatform.h"

namespace av {

AudioSettings AudioSettings::fromEnvironment() {
    AudioSettings settings;
    // Set but empty counts as unset, so "VAR= command" restores the default.
    const auto read = [](const char* name) -> const char* {
        const char* value = std::getenv(name);
        return value && *value ? value : nullptr;
    };
    if (const char* v = read("PELL_AUDIO_DEVICE")) settings.device = v;
    if (const char* v = read("PELL_MIC_PERMISSION")) settings.permission = v;
    if (const char* v = read("PELL_MIC_PERMISSION_FILE")) settings.permissionStateFile = v;
    return settings;
}

}  // namespace av
