// Keeps ALSA's a52 output plugin loaded for the whole test run. PortAudio's device probe makes
// ALSA load and unload every plugin its configuration names; unloading a52 unloads libavcodec,
// whose still-referenced allocations LeakSanitizer then reports as leaks from an unknown module.
// Pinned, they stay reachable and nothing is hidden from the leak check.
#include <dlfcn.h>
#include <link.h>

#include <filesystem>

namespace {

struct PinAlsaPlugins {
    PinAlsaPlugins() {
        void* alsa = ::dlopen("libasound.so.2", RTLD_LAZY);
        link_map* map = nullptr;
        if (!alsa || ::dlinfo(alsa, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name) return;
        // ALSA looks for its plugins in alsa-lib/ beside itself.
        const auto plugin = std::filesystem::path(map->l_name).parent_path() / "alsa-lib" / "libasound_module_pcm_a52.so";
        ::dlopen(plugin.c_str(), RTLD_LAZY | RTLD_NODELETE);
    }
} pinAlsaPlugins;

}  // namespace
