#pragma once

#include <chrono>
#include <functional>

namespace pelltest {

// Polls the condition every millisecond until it holds or the timeout passes; whether it held.
// For state another thread changes without a signal to wait on.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace pelltest
