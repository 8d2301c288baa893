#include "RecordingControl.h"

#include "ModuleLibrary.h"
#include "RecordingCore.h"
#include "ScriptHandles.h"

namespace pell::host {

void stopRecording(const std::shared_ptr<RecordingCore>& core) {
    if (core->closed()) return;
    ModuleLibrary& library = *core->library();
    pell::MutexLock lock(library.control);
    if (library.current() == core) {
        // Once the module's stop returns, no handle of this recording runs.
        sendStop();
        library.setCurrent(nullptr);
    }
    core->close(EndReason::Stopped, {});
}

void stopModule(ModuleLibrary& library) {
    pell::MutexLock lock(library.control);
    sendStop();
    if (auto core = library.current()) core->close(EndReason::Stopped, {});
    library.setCurrent(nullptr);
}

}  // namespace pell::host
