#include "ModuleLoader.h"

#include <dlfcn.h>

#include <cstdlib>
#include <system_error>

#include "kest/ObjectRuntime.h"

namespace pellrec {

namespace {


#ifndef PELLREC_LIBDIR_FROM_BINDIR
#define PELLREC_LIBDIR_FROM_BINDIR "../lib"
#endif

// The module lies where the install put it relative to this program, which is also where the
// build tree has it unless the install's library directory is another (lib/<multiarch>).
std::filesystem::path modulePath() {
    if (auto configured = configuredModulePath()) return *configured;
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return kModuleLibraryFile;
    const auto installed = (self.parent_path() / PELLREC_LIBDIR_FROM_BINDIR / kModuleLibraryFile).lexically_normal();
    const auto built = (self.parent_path() / "../lib" / kModuleLibraryFile).lexically_normal();
    return std::filesystem::exists(installed, ec) || !std::filesystem::exists(built, ec) ? installed : built;
}

template <class F>
F symbol(void* handle, const char* name) {
    return reinterpret_cast<F>(::dlsym(handle, name));
}

}  // namespace

std::variant<LoadedModule, std::string> LoadedModule::load() {
    LoadedModule module;
    module.path_ = modulePath();
    std::error_code ec;
    if (!std::filesystem::exists(module.path_, ec))
        return "cannot find the recording module at " + module.path_.string() + " (set PELL_MODULE_PATH to its library)";
    // RTLD_NOW: a module that cannot resolve its symbols should fail here, not mid-recording.
    module.handle_ = ::dlopen(module.path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module.handle_) {
        const char* why = ::dlerror();
        return "cannot load the recording module " + module.path_.string() + ": " + (why ? why : "unknown error");
    }
    if (!kest::ObjectRuntime::shared().findClass(kEntryClass))
        return "the library " + module.path_.string() + " did not register " + kEntryClass + " when loaded";
    module.setRate_ = symbol<bool (*)(double)>(module.handle_, "pell_setTargetSampleRate");
    module.getRate_ = symbol<double (*)()>(module.handle_, "pell_targetSampleRate");
    if (!module.setRate_ || !module.getRate_)
        return "the recording module " + module.path_.string() + " exports no pell_setTargetSampleRate/pell_targetSampleRate";
    return module;
}

}  // namespace pellrec
