#pragma once

#include <memory>

namespace pell::host {

class ModuleLibrary;
class RecordingCore;

// Stops the module for core when core holds it, and ends core either way. Any thread.
void stopRecording(const std::shared_ptr<RecordingCore>& core);
// Stops the module's recording, whichever core holds it, as the script API's stop does.
void stopModule(ModuleLibrary& library);

}  // namespace pell::host
