#pragma once

#include <filesystem>
#include <memory>

#include "pell/ThreadSafety.h"
#include "pell/host/Result.h"

namespace pell::host {

class RecordingCore;

// The module's shared library, opened once per process (loading registers its classes with the
// object runtime), its exported C accessors, and which recording of this library holds the
// module now: the module records one at a time.
class ModuleLibrary {
public:
    static Result<std::shared_ptr<ModuleLibrary>> load(const std::filesystem::path& requested);

    const std::filesystem::path& path() const { return path_; }
    // False, keeping the rate, for one the module does not take.
    bool setTargetSampleRate(double rate) const { return setRate_(rate); }
    double targetSampleRate() const { return getRate_(); }
    // Whether the latest start sent on this thread was admitted.
    bool lastStartAdmitted() const { return admitted_() == 1; }
    // Whether the module would ignore a start now, whichever host holds it.
    bool startWouldBeIgnored() const { return wouldIgnore_() == 1; }

    // Start and stop, one at a time, so that a stop cannot slip in between a recording's
    // admission here and the module's.
    mutable pell::Mutex control;
    std::shared_ptr<RecordingCore> current() const PELL_REQUIRES(control) { return current_.lock(); }
    void setCurrent(const std::shared_ptr<RecordingCore>& core) PELL_REQUIRES(control) { current_ = core; }

    // The module's file where none is named: PELL_MODULE_PATH, else beside this library.
    static std::filesystem::path defaultPath();

private:
    ModuleLibrary() = default;

    // Never closed: the module's threads and objects may outlive any host object.
    void* handle_ = nullptr;
    std::filesystem::path path_;
    bool (*setRate_)(double) = nullptr;
    double (*getRate_)() = nullptr;
    int (*admitted_)() = nullptr;
    int (*wouldIgnore_)() = nullptr;
    std::weak_ptr<RecordingCore> current_ PELL_GUARDED_BY(control);
};

}  // namespace pell::host
