/*
 * Counts heap allocations per thread for the tests, either by replacing the global allocation
 * functions or, under a sanitizer, through the runtime's allocation hook. The count only grows, so
 * a caller reads it before and after the code in question and takes the difference.
 */
#include "support/AllocationCount.h"

#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PELL_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Asked in a nested condition because a preprocessor without __has_feature could not parse the
// call, even behind a defined() test.
#define PELL_TEST_SANITIZED 1
#endif
#endif

namespace {
// One counter per thread needs no atomics and keeps other threads' work out. Its constant start
// value means the first use inside operator new runs no initializer.
thread_local std::size_t tAllocations = 0;
}  // namespace

#ifdef PELL_TEST_SANITIZED
// The sanitizer runtime owns operator new; its hook sees every allocation, malloc's too.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                          void (*free_hook)(const volatile void*));
namespace {
void countAllocation(const volatile void*, std::size_t) { ++tAllocations; }
void ignoreFree(const volatile void*) {}
[[maybe_unused]] const int hookInstalled = __sanitizer_install_malloc_and_free_hooks(countAllocation, ignoreFree);
}  // namespace
#else
void* operator new(std::size_t size) {
    ++tAllocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// Takes memory from malloc directly instead of calling the single-object form, so an array
// allocation counts once, not twice.
void* operator new[](std::size_t size) {
    ++tAllocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace pelltest {

std::size_t allocationsOnThisThread() noexcept { return tAllocations; }

}  // namespace pelltest
