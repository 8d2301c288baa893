#include "DeviceNames.h"

#include <algorithm>
#include <string_view>

#include "av/config/CaptureDeviceList.h"
#include "av/AudioPlatformErrors.h"

namespace pellrec {

namespace {

std::string_view schemeOf(std::string_view text) { return text.substr(0, text.find_first_of(":?")); }

// "default" and every string a listed device takes, placeholders' forms included.
std::vector<std::string> listedForms(const std::vector<av::CaptureDeviceInfo>& devices) {
    std::vector<std::string> forms{"default"};
    for (const auto& device : devices) forms.push_back(device.device);
    return forms;
}

// The devices this machine lists, or none when the listing failed (a sound server that does not
// answer): opening the device then says what is wrong, which a suggestion would only hide.
std::vector<av::CaptureDeviceInfo> listedOrNone() {
    auto listed = av::listCaptureDevices();
    if (auto* devices = std::get_if<std::vector<av::CaptureDeviceInfo>>(&listed)) return std::move(*devices);
    return {};
}

}  // namespace

bool hasListedScheme(const std::string& typed, const std::vector<std::string>& names) {
    const std::string_view scheme = schemeOf(typed);
    return std::any_of(names.begin(), names.end(), [&](const std::string& name) { return schemeOf(name) == scheme; });
}

std::string suggestionFor(const std::string& typed, const std::vector<std::string>& names) {
    const auto nearest = nearestNames(typed, names);
    const std::string list = orList(nearest.empty() ? names : nearest);
    if (list.empty()) return "pellrec devices lists no device here";
    return (nearest.empty() ? "the devices here are " : "did you mean ") + list + (nearest.empty() ? " (see pellrec devices)" : "?");
}

std::string hintForUnopenedDevice(const std::string& typed, long errorCode) {
    const bool notFound = errorCode == static_cast<long>(av::AudioErrorCode::DeviceNotFound);
    const bool badString = errorCode == static_cast<long>(av::AudioErrorCode::BadDeviceString);
    if (!notFound && !badString) return {};
    const auto devices = listedOrNone();
    const auto forms = listedForms(devices);
    std::vector<std::string> names{"default"};
    for (const auto& device : devices)
        if (!device.placeholder) names.push_back(device.device);
    // A string of a known kind with bad options ("tone:sine?freq=abc") is not a wrong name.
    if (badString && hasListedScheme(typed, forms)) return {};
    return suggestionFor(typed, names);
}

}  // namespace pellrec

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
    return resolveDeviceName(typed, listedOrNone());
}

}  // namespace pellrec
