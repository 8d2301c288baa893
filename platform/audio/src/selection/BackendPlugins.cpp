/*
 * Finds a capture backend's shared object beside the library holding this code, loads it and asks
 * its entry function for a table of functions. Each step that fails becomes a BackendUnavailable
 * error, and loadBackendPlugin keeps success and failure alike under the file name.
 */
#include "selection/BackendPlugins.h"

#include <dlfcn.h>

#include <filesystem>
#include <map>
#include <string>

#include "BackendSupport.h"
#include "pell/ThreadSafety.h"

namespace av {

namespace {

std::filesystem::path platformDirectory() {
    // The address of this very function tells dladdr which loaded object to report.
    Dl_info info{};
    if (::dladdr(reinterpret_cast<const void*>(&platformDirectory), &info) == 0 || !info.dli_fname) return {};
    return std::filesystem::path(info.dli_fname).parent_path();
}

BackendPluginOrError open(const BackendPluginName& name) {
    const std::filesystem::path path = platformDirectory() / name.file;
    const std::string backend(name.library);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
        return makeAudioError(AudioErrorCode::BackendUnavailable,
                                     backend + " capture is not installed: " + path.string() + " is missing");
    // RTLD_NOW makes unresolved symbols fail here, where they become an error, not in a later
    // call. RTLD_LOCAL keeps the plug-in's symbols from resolving those of other libraries.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        return makeAudioError(AudioErrorCode::BackendUnavailable,
                                     backend + " capture needs the Debian package " + std::string(name.debianPackage) + " (apt install " +
                                         std::string(name.debianPackage) + "): " + (why ? why : "the plug-in does not load"));
    }
    using Entry = const BackendPlugin* (*)();
    const auto entry = reinterpret_cast<Entry>(::dlsym(handle, PELL_BACKEND_PLUGIN_ENTRY));
    const BackendPlugin* plugin = entry ? entry() : nullptr;
    // serverSilence is not required here, so callers must test it before calling.
    if (!plugin || !plugin->open || !plugin->list)
        return makeAudioError(AudioErrorCode::BackendUnavailable, path.string() + " is not a capture backend plug-in");
    return plugin;
}

}  // namespace

BackendPluginOrError loadBackendPlugin(const BackendPluginName& name) {
    // Held while loading, so two first uses load once.
    static pell::Mutex mutex;
    // A kept failure means that a package installed later is noticed only by a new process.
    static std::map<std::string, BackendPluginOrError, std::less<>> loaded;
    pell::MutexLock lock(mutex);
    if (auto found = loaded.find(name.file); found != loaded.end()) return found->second;
    return loaded.emplace(std::string(name.file), open(name)).first->second;
}

}  // namespace av
