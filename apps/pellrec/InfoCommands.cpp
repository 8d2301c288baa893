#include "InfoCommands.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>

#include "AppSetup.h"
#include "ModuleLoader.h"
#include "RecordCommand.h"
#include "ScriptHandles.h"
#include "Signals.h"
#include "av/config/CaptureDeviceList.h"

namespace pellrec {

namespace {

std::string rateText(const av::CaptureDeviceInfo& d) { return d.defaultSampleRate > 0 ? std::to_string(static_cast<long>(d.defaultSampleRate)) : "-"; }
std::string channelText(const av::CaptureDeviceInfo& d) { return d.channels > 0 ? std::to_string(d.channels) : "-"; }

}  // namespace

int runDevices() {
    const auto devices = av::listCaptureDevices();
    std::printf("%-32s %6s %8s %-7s %s\n", "DEVICE", "HZ", "CHANNELS", "DEFAULT", "DESCRIPTION");
    // The first column holds only strings that -D takes as they are; forms to fill in follow.
    for (const auto& d : devices) {
        if (d.placeholder) continue;
        const std::string name = d.builtIn ? d.name : d.name + " (" + d.hostApi + ")";
        std::printf("%-32s %6s %8s %-7s %s\n", d.device.c_str(), rateText(d).c_str(), channelText(d).c_str(), d.isDefault ? "*" : "",
                    name.c_str());
    }
    std::printf("Record from one with: pellrec record -D DEVICE\n");
    for (const auto& d : devices)
        if (d.placeholder) std::printf("Also: -D %s, %s\n", d.device.c_str(), d.name.c_str());
    return std::fflush(stdout) == 0 ? kExitOk : kExitFailure;
}

int runPermission(const RecordOptions& options) {
    routeLogs(std::make_shared<Terminal>(Terminal::stderrIsTerminal()), options.verbose);
    auto module = LoadedModule::load();
    if (auto* why = std::get_if<std::string>(&module)) return fail(*why);
    applySettings(std::nullopt, options.permission);

    // 0 while waiting, then 1 for granted or 2 for denied; shared, as the answer may come late.
    auto answer = std::make_shared<std::atomic<int>>(0);
    auto sent = sendPermissionRequest([answer](bool granted) { answer->store(granted ? 1 : 2); });
    if (!sent) return fail("the module refused the permission request: " + sent.failure().message);
    while (answer->load() == 0) {
        if (const int signal = StopSignals::wait(std::chrono::milliseconds(20))) {
            std::fprintf(stderr, "pellrec: interrupted by %s before the answer came\n", signalName(signal));
            // The answer thread may be blocked in the prompt: do not wait for it on the way out.
            exitNow(exitCodeFor(signal));
        }
    }
    const bool granted = answer->load() == 1;
    if (!options.quiet) std::printf("%s\n", granted ? "granted" : "denied");
    std::fflush(stdout);
    return granted ? kExitOk : kExitFailure;
}

}  // namespace pellrec
