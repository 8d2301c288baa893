#include "RecordingControl.h"

#include "ModuleLibrary.h"
#include "RecordingCore.h"
#include "ScriptHandles.h"

namespace pell::host {

void stopRecording(const std::shared_ptr<RecordingCore>& core) {
    if (core->closed()) return;
    // A frame waiting for the host's room returns, so that the module's stop need not wait for it.
    core->releaseWaitingFrame();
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
    const auto core = library.current();
    if (core) core->releaseWaitingFrame();
    sendStop();
    if (core) core->close(EndReason::Stopped, {});
    library.setCurrent(nullptr);
}

}  // namespace pell::host
