/*
 * Opens the recording module's shared library and keeps one checked instance for the whole
 * process. A load settles the path, then, under a process-wide lock, either hands back the
 * instance already held or opens the file, confirms that its entry class is registered and looks
 * up four C functions. The instance is stored only after these checks pass, so a failed load
 * leaves nothing behind for later callers to receive.
 */
#include "ModuleLibrary.h"

#include <dlfcn.h>

#include <cstdlib>
#include <system_error>

#include "kest/ObjectRuntime.h"

namespace pell::host {

namespace {

// The entry class the module registers; its presence tells that loading registered the module.
constexpr const char* kEntryClass = "KestSDKModulesPellRecordingIndex";
constexpr const char* kModuleLibraryFile = "libzelmodulePellRecording.so";

// The error_code overload makes a failed lookup read as "not a directory" instead of throwing; the
// path then goes on unchanged.
std::filesystem::path inDirectory(std::filesystem::path path) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) path /= kModuleLibraryFile;
    return path;
}

// Gives null for a name the library does not export. Nothing checks F against the real function,
// so the type at the call must match the module's signature.
template <class F>
F symbol(void* handle, const char* name) {
    return reinterpret_cast<F>(::dlsym(handle, name));
}

struct Loaded {
    // Held through a whole load, so two threads cannot both find library empty and open the module
    // twice.
    std::mutex mutex;
    std::shared_ptr<ModuleLibrary> library;
};

Loaded& loaded() {
    static Loaded* once = new Loaded;  // never destroyed: the module's threads may outlive exit
    return *once;
}

}  // namespace

std::filesystem::path ModuleLibrary::defaultPath() {
    // A variable that is set but empty counts as unset.
    if (const char* configured = std::getenv("PELL_MODULE_PATH"); configured && *configured) return inDirectory(configured);
    // As installed and as built, the module lies in this library's own directory.
    Dl_info self{};
    // The address of a function in this library lets dladdr tell which file this library was
    // loaded from.
    if (::dladdr(reinterpret_cast<void*>(&ModuleLibrary::defaultPath), &self) && self.dli_fname)
        return (std::filesystem::path(self.dli_fname).parent_path() / kModuleLibraryFile).lexically_normal();
    return kModuleLibraryFile;
}

Result<std::shared_ptr<ModuleLibrary>> ModuleLibrary::load(const std::filesystem::path& requested) {
    const std::filesystem::path path = requested.empty() ? defaultPath() : inDirectory(requested);
    std::lock_guard lock(loaded().mutex);
    if (auto& library = loaded().library) {
        std::error_code ec;
        // An empty request accepts whatever is loaded. Otherwise equivalent compares the files,
        // not the spelling, so a symbolic link to the same file matches; an error counts as a
        // different file.
        if (requested.empty() || std::filesystem::equivalent(library->path_, path, ec)) return library;
        return hostError(HostErrorCode::ModuleNotLoadable,
                         "the recording module is loaded from " + library->path_.string() + " already, not " + path.string());
    }
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
        return hostError(HostErrorCode::ModuleNotFound,
                         "cannot find the recording module at " + path.string() + " (set PELL_MODULE_PATH to its library)");
    // The constructor is private, which rules out std::make_shared here.
    std::shared_ptr<ModuleLibrary> library(new ModuleLibrary);
    library->path_ = path;
    // RTLD_NOW: a module that cannot resolve its symbols should fail here, not mid-recording.
    library->handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library->handle_) {
        // Read once into a variable, because dlerror clears its message when it returns it.
        const char* why = ::dlerror();
        return hostError(HostErrorCode::ModuleNotLoadable,
                         "cannot load the recording module " + path.string() + ": " + (why ? why : "unknown error"));
    }
    if (!kest::ObjectRuntime::shared().findClass(kEntryClass))
        return hostError(HostErrorCode::ModuleIncomplete, "the library " + path.string() + " did not register " + kEntryClass + " when loaded");
    library->setRate_ = symbol<bool (*)(double)>(library->handle_, "pell_setTargetSampleRate");
    library->getRate_ = symbol<double (*)()>(library->handle_, "pell_targetSampleRate");
    library->admitted_ = symbol<int (*)()>(library->handle_, "pell_lastStartAdmitted");
    library->wouldIgnore_ = symbol<int (*)()>(library->handle_, "pell_startWouldBeIgnored");
    // The accessors in ModuleLibrary call these pointers without a null check, so one missing
    // export must fail the load.
    if (!library->setRate_ || !library->getRate_ || !library->admitted_ || !library->wouldIgnore_)
        return hostError(HostErrorCode::ModuleIncomplete,
                         "the recording module " + path.string() +
                             " exports no pell_setTargetSampleRate, pell_targetSampleRate, pell_lastStartAdmitted or pell_startWouldBeIgnored");
    loaded().library = library;
    return library;
}

}  // namespace pell::host
