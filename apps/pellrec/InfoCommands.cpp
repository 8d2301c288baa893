#include "InfoCommands.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "AppSetup.h"
#include "RecordCommand.h"
#include "Signals.h"
#include "Wakeup.h"
#include "av/config/CaptureDeviceList.h"
#include "pell/host/Module.h"

namespace pellrec {

namespace {

std::string rateText(const av::CaptureDeviceInfo& d) { return d.defaultSampleRate > 0 ? std::to_string(static_cast<long>(d.defaultSampleRate)) : "-"; }
std::string channelText(const av::CaptureDeviceInfo& d) { return d.channels > 0 ? std::to_string(d.channels) : "-"; }

// The listing waits on sound servers (each step up to the settings' bound) on a thread of its
// own, so that a stop signal ends the wait at once.
std::optional<av::CaptureDevicesOrError> listUnlessStopped(int* signal) {
    struct Listing {
        Wakeup done;
        std::atomic<bool> finished{false};
        std::optional<av::CaptureDevicesOrError> result;  // set by the lister before it is finished
    };
    auto listing = std::make_shared<Listing>();
    std::thread lister;
    try {
        lister = std::thread([listing] {
            listing->result = av::listCaptureDevices();
            listing->finished.store(true);
            listing->done.post();
        });
    } catch (const std::system_error&) {
        return av::listCaptureDevices();
    }
    while (!listing->finished.load()) {
        if ((*signal = StopSignals::wait(listing->done, std::nullopt)) != 0) {
            // The lister may be stuck on the server: leave it behind.
            lister.detach();
            return std::nullopt;
        }
    }
    lister.join();
    return std::move(listing->result);
}

}  // namespace

int runDevices(const RecordOptions& options) {
    applySettings(std::nullopt, std::nullopt, options.serverTimeout);
    int signal = 0;
    auto listed = listUnlessStopped(&signal);
    if (!listed) {
        std::fprintf(stderr, "pellrec: interrupted by %s while listing the devices\n", signalName(signal));
        exitNow(exitCodeFor(signal));
    }
    if (!listed->ok()) return fail(listed->error()->localizedDescription());
    const auto& devices = listed->value();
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
    auto module = pell::host::Module::load();
    if (!module) return fail(module.error().text);
    applySettings(std::nullopt, options.permission);

    // 0 while waiting, then 1 for granted or 2 for denied; shared, as the answer may come late.
    auto answer = std::make_shared<std::atomic<int>>(0);
    auto sent = module->requestPermission([answer](bool granted) { answer->store(granted ? 1 : 2); });
    if (!sent) return fail("the module refused the permission request: " + sent.error().text);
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
