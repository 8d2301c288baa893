#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "pell/host/Module.h"

namespace pelltest {

// The module as built, loaded once for the test program, its log lines kept off the output.
const pell::host::Module& builtModule();

// Takes reports until the end or timeout: everything the recording reported, in order.
std::vector<pell::host::Report> reportsUntilEnd(pell::host::Recording& recording,
                                                std::chrono::milliseconds timeout = std::chrono::seconds(10));

template <class R>
std::vector<R> only(const std::vector<pell::host::Report>& reports) {
    std::vector<R> picked;
    for (const auto& r : reports)
        if (const auto* p = std::get_if<R>(&r)) picked.push_back(*p);
    return picked;
}

// Frames of one block each: `blocks` blocks of `frames` samples of a slow ramp, mono.
std::vector<std::vector<float>> block(std::size_t frames, float start = 0.0f);

}  // namespace pelltest
