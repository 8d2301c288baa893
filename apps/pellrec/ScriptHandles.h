#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kest/Collections.h"
#include "kest/RuntimeError.h"
#include "kest/Value.h"

// The app's side of the script API: callback handles it implements itself, and the three
// messages of the entry class, sent by name through the object runtime.
namespace pellrec {

// The start report as read from the module's AudioStartRes. Numbers keep their text form too,
// so tools see exactly what the module reported.
struct StartReport {
    std::string recordId;
    double sampleRate = 0;
    kest::NumberRef sampleRateNumber;
    kest::NumberRef startTime;
};

// An error record as read from the module's StartAudioRecordFailImpl.
struct ErrorReport {
    std::int64_t code = 0;
    std::string message;
    std::string subject;
};

// What the recording's handles report to. onStart and onError run on whichever thread the
// module reports on (the caller's or the permission-answer thread); onFrame runs on the capture
// thread once per block and must not block or do file I/O.
class RecordingListener {
public:
    virtual ~RecordingListener() = default;
    virtual void started(const StartReport& report) = 0;
    virtual void frame(std::shared_ptr<const kest::ByteArray> pcm) noexcept = 0;
    virtual void failed(const ErrorReport& report) = 0;
    // A handle the module is not known to call (onVolume, onStop, onFile), by its name.
    virtual void other(const std::string& handle) = 0;
};

// An options object of the module with this app's handles set. The handles keep the listener
// alive, since the module may report after the app is done with the recording.
pell::Result<kest::ObjectRef> makeStartOptions(const std::shared_ptr<RecordingListener>& listener);

pell::Result<void> sendStart(const kest::ObjectRef& options);
pell::Result<void> sendStop();
// answer receives the permission answer once, on the module's answer thread.
pell::Result<void> sendPermissionRequest(std::function<void(bool)> answer);

}  // namespace pellrec
