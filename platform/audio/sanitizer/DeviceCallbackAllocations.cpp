// In sanitizer builds a device callback (or any real-time scope) that allocates breaks its contract. The sanitizer
// runtime's allocation hook sees every allocation of the process, so the check costs one
// thread-local read per allocation and none on the callback itself.
#include <cstddef>

#include "pell/Contracts.h"

// The sanitizer runtimes of GCC and clang both export this; only clang ships its header.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                          void (*free_hook)(const volatile void*));

namespace {

void checkAllocation(const volatile void*, std::size_t) {
    if (const char* scope = pell::contracts::realTimeScope()) pell::contracts::fail("a real-time scope allocates", scope);
}
void ignoreFree(const volatile void*) {}

// The runtime takes a hook pair only when both are given.
[[maybe_unused]] const int hookInstalled = __sanitizer_install_malloc_and_free_hooks(checkAllocation, ignoreFree);

}  // namespace
