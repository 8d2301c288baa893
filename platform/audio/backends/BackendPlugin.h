#pragma once

#include <string_view>
#include <vector>

#include "av/config/AudioPlatform.h"
#include "av/config/CaptureDeviceList.h"

// A backend whose system library is opened only when it is used is built as a plug-in: a shared
// object beside libavaudio that links that library, and that the device selection loads on first
// use (selection/BackendPlugins.h). Its one export hands the selection the backend's operations.
namespace av {

struct BackendPlugin {
    // Opens a device by the backend's own name ("" for its default), as PulseDevice::open.
    CaptureDeviceOrError (*open)(std::string_view name);
    // The devices the backend sees, as listCaptureDevices lists them.
    CaptureDevicesOrError (*list)();
    // The error of its server when one is there but does not answer, else null (CaptureBackends::
    // silentServer); null for a backend without a server of its own.
    kest::NSErrorRef (*serverSilence)();
};

}  // namespace av

// The symbol every plug-in exports, looked up in each plug-in's own handle.
#define PELL_BACKEND_PLUGIN_ENTRY "pell_avaudio_backend_plugin"
extern "C" const av::BackendPlugin* pell_avaudio_backend_plugin();
