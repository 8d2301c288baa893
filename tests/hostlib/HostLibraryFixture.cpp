/*
 * Shares one loaded module among the host library tests, collects a recording's reports and makes
 * sample blocks to deliver.
 */
#include "HostLibraryFixture.h"

namespace pelltest {

const pell::host::Module& builtModule() {
    static const pell::host::Module module = [] {
        // Set before the load, so that lines logged while loading are kept quiet too.
        pell::host::Module::setLogSink({});
        auto loaded = pell::host::Module::load(PELL_MODULE_LIBRARY);
        if (!loaded) {
            ADD_FAILURE() << loaded.error().text;
            std::abort();
        }
        return loaded.value();
    }();
    return module;
}

std::vector<pell::host::Report> reportsUntilEnd(pell::host::Recording& recording, std::chrono::milliseconds timeout) {
    std::vector<pell::host::Report> reports;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        auto report = recording.next(std::chrono::milliseconds(100));
        if (!report) {
            // An end report alone does not stop the loop; 100 ms must also pass with nothing after
            // it, so a report wrongly following the end is still collected.
            if (!reports.empty() && std::holds_alternative<pell::host::EndReport>(reports.back())) break;
            continue;
        }
        reports.push_back(std::move(*report));
    }
    return reports;
}

std::vector<std::vector<float>> block(std::size_t frames, float start) {
    std::vector<float> samples(frames);
    // With 1920 frames from 0 the last sample is about 0.0192.
    for (std::size_t i = 0; i < frames; ++i) samples[i] = start + 1e-5f * static_cast<float>(i);
    return {samples};
}

}  // namespace pelltest
