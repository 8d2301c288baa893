#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

// Loads the recording module the way a host framework does: the shared library is opened at run
// time, which registers its classes with the object runtime, and nothing of it is linked in.
namespace pellrec {

class LoadedModule {
public:
    // The library named by PELL_MODULE_PATH (a file, or a directory holding it), else the one in
    // the library directory beside this program's (../lib as installed and as built), found
    // from the program's own path, so pellrec runs from any directory with no environment set.
    // An error says which path was tried and why it failed.
    static std::variant<LoadedModule, std::string> load();

    const std::filesystem::path& path() const { return path_; }
    // Sets the module's target rate through its exported C accessor.
    void setTargetSampleRate(double rate) const { setRate_(rate); }
    double targetSampleRate() const { return getRate_(); }

private:
    LoadedModule() = default;

    // The handle is never closed: the module's threads and objects may outlive any scope here.
    void* handle_ = nullptr;
    std::filesystem::path path_;
    bool (*setRate_)(double) = nullptr;
    double (*getRate_)() = nullptr;
};

// The entry class the module registers; its presence tells that loading registered the module.
inline constexpr const char* kEntryClass = "KestSDKModulesPellRecordingIndex";
inline constexpr const char* kModuleLibraryFile = "libzelmodulePellRecording.so";

// The library PELL_MODULE_PATH names (a file, or a directory holding it); nothing when it is
// unset or empty. Every host of the module honours it before looking in its own places.
inline std::optional<std::filesystem::path> configuredModulePath() {
    const char* configured = std::getenv("PELL_MODULE_PATH");
    if (!configured || !*configured) return std::nullopt;
    std::filesystem::path path(configured);
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) path /= kModuleLibraryFile;
    return path;
}

}  // namespace pellrec
