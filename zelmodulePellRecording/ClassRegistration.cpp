#include <dlfcn.h>

#include <filesystem>

#include "CorvelKestConfig.h"
#include "errors/AudioErrors.h"
#include "index.h"
#include "kest/Foundation.h"
#include "kest/ObjectRuntime.h"
#include "records/AudioFileRes.h"
#include "records/AudioStartRes.h"
#include "records/StartAudioRecordOptions.h"
#include "records/StartAudioRecordOptionsJSONObject.h"

// Loading the library registers its classes with the host's object runtime, which runs the
// registration class's load hook once per process; unloading removes them again before the
// library's code goes away.
namespace pell {

namespace {

constexpr const char* kLibraryName = "zelmodulePellRecording";

// The resources lie in "zelmodulePellRecording.resources" beside the library file.
std::filesystem::path resourceDirectory() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(&resourceDirectory), &info) == 0 || !info.dli_fname) return {};
    std::error_code ignored;
    auto library = std::filesystem::weakly_canonical(info.dli_fname, ignored);
    return library.parent_path() / (std::string(kLibraryName) + ".resources");
}

struct LibraryRegistration {
    LibraryRegistration() {
        kest::LibraryDescription library{kLibraryName, resourceDirectory(), {}};
        library.classes.push_back(describeKestSDKModulesPellRecordingIndex());
        library.classes.push_back(describeAudioStartRes());
        library.classes.push_back(describeAudioFileRes());
        library.classes.push_back(describeStartAudioRecordOptions());
        library.classes.push_back(describeStartAudioRecordOptionsJSONObject());
        library.classes.push_back(describeStartAudioRecordFailImpl());
        library.classes.push_back(describeCorvelKestConfig());
        if (auto registered = kest::ObjectRuntime::shared().registerLibrary(std::move(library)); !registered)
            kest::NSLog("zelmodulePellRecording not registered: %@", {registered.error().text});
    }
    ~LibraryRegistration() { kest::ObjectRuntime::shared().unregisterLibrary(kLibraryName); }
};

const LibraryRegistration registration;

}  // namespace

}  // namespace pell
