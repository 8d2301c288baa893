#include "DeviceNames.h"

namespace pellrec {

std::string resolveDeviceName(const std::string& typed, const std::vector<av::CaptureDeviceInfo>& devices) {
    if (hasListedScheme(typed, listedForms(devices))) return typed;
    const av::CaptureDeviceInfo* only = nullptr;
    for (const auto& device : devices) {
        if (device.placeholder || withoutScheme(device.device) != typed) continue;
        if (only) return typed;  // two devices of that name: which one is for the user to say
        only = &device;
    }
    return only ? only->device : typed;
}

std::string deviceForTyped(const std::string& typed) {
    // Only a bare word can be a name without its scheme; anything else is left to the platform
    // without the cost of asking every backend for its list.
    if (typed == "default" || typed.find_first_of(":?") != std::string::npos) return typed;
    return resolveDeviceName(typed, pell::host::listedOrNone());
}

}  // namespace pellrec
