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
