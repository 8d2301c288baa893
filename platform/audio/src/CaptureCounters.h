#pragma once

#include <cstdint>

// The process-wide counters behind AudioPlatform::captureDiagnostics(). Lock-free: the device's
// real-time callback adds to them.
namespace av::counters {

void addDroppedFrames(std::uint64_t frames) noexcept;
void addFailedTapFrames(std::uint64_t frames) noexcept;

}  // namespace av::counters
