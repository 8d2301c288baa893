#include "ModuleLibrary.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "ModuleLoader.h"
#include "kest/Console.h"
#include "kest/Foundation.h"
#include "kest/ObjectRuntime.h"

namespace pellnode {

namespace {

// The label of the module's first log line of every start; its value says whether a recording
// was already under way, in which case the start goes no further.
constexpr const char* kRepeatStartLabel = "避免重复启动";

thread_local RepeatStartWatch* currentWatch = nullptr;

bool (*setRate)(double) = nullptr;

std::filesystem::path addonDirectory() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&addonDirectory), &info) == 0 || !info.dli_fname) return {};
    return std::filesystem::path(info.dli_fname).parent_path();
}

std::filesystem::path modulePath() {
    if (auto configured = pellrec::configuredModulePath()) return *configured;
    return addonDirectory() / pellrec::kModuleLibraryFile;
}

bool verbose() {
    const char* v = std::getenv("PELL_LOG");
    return v && *v && std::string(v) != "0";
}

std::optional<std::string> open() {
    const std::filesystem::path path = modulePath();
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
        return "cannot find the recording module at " + path.string() + " (set PELL_MODULE_PATH to its library)";
    // The handle is never closed: the module's threads and objects may outlive any JavaScript
    // environment, and the object runtime is process-wide.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        return "cannot load the recording module " + path.string() + ": " + (why ? why : "unknown error");
    }
    if (!kest::ObjectRuntime::shared().findClass(pellrec::kEntryClass))
        return "the library " + path.string() + " did not register " + pellrec::kEntryClass + " when loaded";
    setRate = reinterpret_cast<bool (*)(double)>(::dlsym(handle, "pell_setTargetSampleRate"));
    if (!setRate) return "the recording module " + path.string() + " exports no pell_setTargetSampleRate";
    return std::nullopt;
}

}  // namespace

struct LogRouting {
    // Module and platform log lines go to stderr only when PELL_LOG asks for them: a Node program's
    // stderr is its user's. The repeat-start line is also read by the watch of the logging thread.
    static void install() {
        const bool show = verbose();
        kest::setConsoleSink([show](const kest::LogEntry& entry) {
            if (RepeatStartWatch* watch = currentWatch; watch && entry.values.size() >= 2) {
                const std::string* label = entry.values[0].string();
                const bool* underWay = entry.values[1].boolean();
                if (label && underWay && *label == kRepeatStartLabel) watch->refused_ = *underWay;
            }
            if (show) std::fprintf(stderr, "pell-recording: %s\n", kest::formatLogEntry(entry).c_str());
        });
        kest::setPlatformLogSink([show](const std::string& line) {
            if (show) std::fprintf(stderr, "pell: %s\n", line.c_str());
        });
    }
};

std::optional<std::string> loadModule() {
    static std::once_flag once;
    static std::optional<std::string> failure;
    std::call_once(once, [] {
        LogRouting::install();
        failure = open();
    });
    return failure;
}

void setTargetSampleRate(double rate) {
    if (setRate) setRate(rate);
}

RepeatStartWatch::RepeatStartWatch() : outer_(currentWatch) { currentWatch = this; }
RepeatStartWatch::~RepeatStartWatch() { currentWatch = outer_; }

}  // namespace pellnode
