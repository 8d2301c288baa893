// The stage's side of the audio-processing library: it opens the plug-in that adapts the library
// on the first create() and keeps it for the process.
#include "LibraryProcessor.h"

#include <dlfcn.h>

#include <filesystem>

namespace pell::voice {

namespace {

std::filesystem::path ownDirectory() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<const void*>(&ownDirectory), &info) == 0 || !info.dli_fname) return {};
    return std::filesystem::path(info.dli_fname).parent_path();
}

pell::Result<const LibraryPlugin*> openPlugin() {
    const std::filesystem::path path = ownDirectory() / PELL_VOICE_LIBRARY_FILE;
    const auto missing = [&](const std::string& why) {
        return pell::Error{LibraryProcessor::kLibraryErrorDomain, LibraryProcessor::kPluginMissing,
                           std::string(LibraryProcessor::libraryName()) + " is not available: " + why};
    };
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return missing(path.string() + " is missing");
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        return missing(std::string("the Debian package libwebrtc-audio-processing1 is needed (") + (why ? why : "it does not load") + ")");
    }
    using Entry = const LibraryPlugin* (*)();
    const auto entry = reinterpret_cast<Entry>(::dlsym(handle, PELL_VOICE_LIBRARY_ENTRY));
    const LibraryPlugin* plugin = entry ? entry() : nullptr;
    if (!plugin || !plugin->create) return missing(path.string() + " is not the voice stage's plug-in");
    return plugin;
}

}  // namespace

const char* LibraryProcessor::libraryName() { return "webrtc-audio-processing 0.3"; }

pell::Result<std::unique_ptr<LibraryProcessor>> LibraryProcessor::create(int sampleRate, const VoiceOptions& options) {
    // Opened once, by whichever stage comes first; the answer, a failure too, stands.
    static const pell::Result<const LibraryPlugin*> plugin = openPlugin();
    if (!plugin) return plugin.error();
    return plugin.value()->create(sampleRate, options);
}

}  // namespace pell::voice
