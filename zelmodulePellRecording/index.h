#pragma once

#include <memory>

#include "engine/AudioRecorder.h"
#include "kest/Callback.h"
#include "kest/ObjectRuntime.h"
#include "records/StartAudioRecordOptionsJSONObject.h"

// What script code reaches: the script-facing functions, which turn script callback handles
// into native callbacks, and the entry class through which the host calls them by message name.
namespace pell {

// The handle, when present, receives one boolean per call: the permission answer.
void preRequestRecordPermissionByJs(std::shared_ptr<kest::KestCallback> callback);

// Starts a recording whose reports reach the handles of options. Each report reads its handle
// from options when it is made, so a handle set or cleared after the start takes effect at the
// next report of that kind.
void startAudioRecordByJs(StartAudioRecordOptionsJSONObjectRef options);

void stopAudioRecordByJs();

// The entry class. It has no state; its class operations only forward.
class KestSDKModulesPellRecordingIndex : public kest::NSObject {
public:
    static void s_preRequestRecordPermissionByJs(std::shared_ptr<kest::KestCallback> callback) {
        preRequestRecordPermissionByJs(std::move(callback));
    }
    static void s_startAudioRecordByJs(StartAudioRecordOptionsJSONObjectRef options) {
        startAudioRecordByJs(std::move(options));
    }
    static void s_stopAudioRecordByJs() { stopAudioRecordByJs(); }
};

// The entry class as the object runtime knows it, with its three class messages and init.
kest::ClassDescription describeKestSDKModulesPellRecordingIndex();

// The options the bridge builds for startAudioRecord from the script-side options.
StartAudioRecordOptionsRef nativeOptionsFor(const StartAudioRecordOptionsJSONObjectRef& options);

}  // namespace pell
