/*
 * Reads the test faults from environment variables, skipping or refusing values that do not parse.
 */
#include "TestHooks.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

namespace pellrec {

// INDEX:MILLISECONDS[,INDEX:MILLISECONDS...] in PELLREC_TEST_STALL.
std::vector<FrameStall> frameStallsForTests() {
    std::vector<FrameStall> stalls;
    const char* text = std::getenv("PELLREC_TEST_STALL");
    std::istringstream list(text ? text : "");
    for (std::string item; std::getline(list, item, ',');) {
        unsigned long long index = 0, milliseconds = 0;
        // Both numbers must be read for an item to count: "10:500,x,20:40" gives stalls of 500 ms
        // at frame 10 and 40 ms at frame 20.
        if (std::sscanf(item.c_str(), "%llu:%llu", &index, &milliseconds) == 2)
            stalls.push_back({index, std::chrono::milliseconds(milliseconds)});
    }
    return stalls;
}

// A whole number of bytes above 0 in PELLREC_TEST_WAV_PART_BYTES.
std::optional<std::uint64_t> wavPartBytesForTests() {
    const char* part = std::getenv("PELLREC_TEST_WAV_PART_BYTES");
    if (!part) return std::nullopt;
    char* end = nullptr;
    const unsigned long long bytes = std::strtoull(part, &end, 10);
    // Refuses text without digits, text with anything after them such as "4096k", and 0.
    if (end == part || *end != '\0' || bytes == 0) return std::nullopt;
    return bytes;
}

}  // namespace pellrec
