// What ThreadSanitizer must not report: races inside system audio libraries that are built
// without it (libpulse's mainloop thread, reached through ALSA's pulse plugin, uses mutexes and
// atomics that ThreadSanitizer cannot see into). Races in our own code are still reported.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libpulsecommon\n"
           "race:libpulse.so\n"
           "race:libasound\n";
}

// What LeakSanitizer must not report: libsndfile leaves libvorbis's stream state behind when an
// Ogg file turns out to be damaged while it is opened. Leaks of our own are still reported.
extern "C" const char* __lsan_default_suppressions() { return "leak:libvorbis.so\n"; }

// What AddressSanitizer must not do: follow __tls_get_addr. Up to GCC 13 its interceptor takes a
// dynamic TLS block that happens to lie 16 bytes into a page for glibc 2.19's layout and records
// a range from the words before it, which LeakSanitizer's scan at exit then faults on ("Tracer
// caught signal 11"), depending only on where malloc put the block. Without the interceptor,
// LeakSanitizer still scans the static TLS and every thread's stack.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
