#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kest/Collections.h"
#include "kest/RuntimeError.h"
#include "kest/Value.h"

// The host's side of the script API: callback handles that it implements itself, and the three
// messages of the entry class, sent by name through the object runtime.
namespace pell::host {

// The module's start record as read from its AudioStartRes; numbers with their text too.
struct ModuleStart {
    std::string recordId;
    double sampleRate = 0;
    std::string sampleRateText;
    double startTime = 0;
    std::string startTimeText;
};

// The module's error record as read from its StartAudioRecordFailImpl.
struct ModuleError {
    std::int64_t code = 0;
    std::string message;
    std::string subject;
};

// What the handles report to. started and failed run on whichever thread the module reports on
// (the caller's or the permission-answer thread); frame runs on the capture thread once per
// block and must not block.
class ModuleListener {
public:
    virtual ~ModuleListener() = default;
    virtual void started(const ModuleStart& report) noexcept = 0;
    virtual void frame(std::shared_ptr<const kest::ByteArray> pcm) noexcept = 0;
    virtual void failed(const ModuleError& report) noexcept = 0;
};

// An options object of the module with the handles set. The handles keep the listener alive,
// since the module may report after the host is done with the recording.
pell::Result<kest::ObjectRef> makeStartOptions(const std::shared_ptr<ModuleListener>& listener);

pell::Result<void> sendStart(const kest::ObjectRef& options);
pell::Result<void> sendStop();
// answer receives the permission answer once, on the module's answer thread.
pell::Result<void> sendPermissionRequest(std::function<void(bool)> answer);

}  // namespace pell::host
