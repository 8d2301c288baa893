// What ThreadSanitizer must not report: races inside system audio libraries that are built
// without it (libpulse's mainloop thread, reached through ALSA's pulse plugin, uses mutexes and
// atomics that ThreadSanitizer cannot see into). Races in our own code are still reported.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libpulsecommon\n"
           "race:libpulse.so\n"
           "race:libasound\n";
}
