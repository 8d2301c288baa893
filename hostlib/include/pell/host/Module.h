#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pell/host/RecordingOptions.h"
#include "pell/host/Recording.h"
#include "pell/host/Result.h"

// The host library: the recording module's client side, written once for every host.
//
//   auto module = pell::host::Module::load();
//   auto recording = module->record({.device = "tone"});
//   while (auto report = recording->next(std::chrono::seconds(1))) ...
namespace pell::host {

class ModuleLibrary;

// The recording module, loaded into the process once. Copies share the one module.
class Module {
public:
    // Loads the module: from path when given (a file, or a directory holding it), else the one
    // PELL_MODULE_PATH names, else the one beside this library (as installed and as built).
    // Loading registers the module once per process; a second load gives the same module, and
    // an error when it names another file. Any thread.
    static Result<Module> load(const std::filesystem::path& path = {});

    const std::filesystem::path& path() const;

    // Asks for microphone permission; answer gets the answer once, on the module's
    // permission-answer thread (it must not block for long). An error when the module could not
    // be asked at all.
    Result<void> requestPermission(std::function<void(bool granted)> answer) const;

    // Starts a recording. An error when the options are invalid (nothing is changed then) or a
    // recording of the module is under way (AlreadyRecording; toward script code the module
    // ignores a second start silently, and so does nothing here but return the error). A
    // recording whose end was reported but which was not stopped is stopped first.
    Result<Recording> record(RecordingOptions options = {}) const;

    // Stops the module's recording, whichever host object started it, as the script API's stop
    // does. Any thread but a FrameProcessor's.
    void stop() const;

    double targetSampleRate() const;
    // The rate for the next recording; out of 1000..384000 or not whole is an error.
    Result<void> setTargetSampleRate(double rate) const;

    // Where the module's and the platform's log lines go, instead of standard error; empty
    // silences them. Any thread.
    static void setLogSink(std::function<void(std::string_view line)> sink);

private:
    explicit Module(std::shared_ptr<ModuleLibrary> library) : library_(std::move(library)) {}
    std::shared_ptr<ModuleLibrary> library_;
};

}  // namespace pell::host
