#pragma once

#include <pthread.h>

#include <string>

namespace pell {

// Names the calling thread as top, perf and a debugger show it. Linux keeps 15 bytes of a name,
// so a longer one is cut.
inline void nameThisThread(const std::string& name) noexcept {
    const std::string shown = name.substr(0, 15);
    ::pthread_setname_np(::pthread_self(), shown.c_str());
}

}  // namespace pell
