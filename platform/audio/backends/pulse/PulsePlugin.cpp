// The PulseAudio backend as a plug-in: its one export.
#include "BackendPlugin.h"
#include "pulse/PulseDevice.h"

extern "C" __attribute__((visibility("default"))) const av::BackendPlugin* pell_avaudio_backend_plugin() {
    static const av::BackendPlugin plugin{[](std::string_view name) { return av::PulseDevice::open(name); }, av::listPulseSources,
                                          av::pulseServerSilence};
    return &plugin;
}
