#pragma once

#include <optional>
#include <string>

// The recording module as this binding's host reaches it: its shared library opened at run time,
// which registers its classes with the object runtime, and its log lines. Process-wide: every
// JavaScript environment (the main thread and each worker) shares the one loaded module.
namespace pellnode {

// Loads the module once per process: the library named by PELL_MODULE_PATH (a file, or a
// directory holding it), else the one beside this addon. Nothing on success, else why it failed.
// Any thread; later calls return the first call's answer.
std::optional<std::string> loadModule();

// The module's output rate, through the C accessors it exports. Only after a successful load.
void setTargetSampleRate(double rate);

// Watches the module's log lines on the calling thread for the duration of one start: the
// module logs whether it refused the start as a repeat before it does anything else.
class RepeatStartWatch {
public:
    RepeatStartWatch();
    ~RepeatStartWatch();
    RepeatStartWatch(const RepeatStartWatch&) = delete;
    RepeatStartWatch& operator=(const RepeatStartWatch&) = delete;

    // Whether the start made while this watch lived was refused because one was under way.
    bool refused() const { return refused_; }

private:
    friend struct LogRouting;
    bool refused_ = false;
    RepeatStartWatch* outer_;
};

}  // namespace pellnode
