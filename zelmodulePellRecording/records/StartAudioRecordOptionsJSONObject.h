#pragma once

#include <functional>
#include <memory>

#include "kest/Callback.h"
#include "kest/NSNumber.h"
#include "kest/ObjectRuntime.h"

namespace pell {

// The options object that script code hands to the start operation: the same seven members as
// StartAudioRecordOptions, with script callback handles. Not a keyed record; members are reached
// only through their accessors. No accessor takes a lock: script code writing a member while the
// engine reports is not synchronised with the bridge reading it.
class StartAudioRecordOptionsJSONObject : public kest::NSObject {
public:
    using Handle = std::shared_ptr<kest::KestCallback>;

    virtual kest::NumberRef autoStopDuration() const { return autoStopDuration_; }
    virtual void setAutoStopDuration(kest::NumberRef value) { autoStopDuration_ = std::move(value); }
    virtual void modifyAutoStopDuration(const std::function<void(kest::NumberRef&)>& change) { change(autoStopDuration_); }

#define PELL_HANDLE_FIELD(name, Name)                                                                 \
    virtual Handle name() const { return name##_; }                                                  \
    virtual void set##Name(Handle value) { name##_ = std::move(value); }                             \
    virtual void modify##Name(const std::function<void(Handle&)>& change) { change(name##_); }
    PELL_HANDLE_FIELD(onFrame, OnFrame)
    PELL_HANDLE_FIELD(onVolume, OnVolume)
    PELL_HANDLE_FIELD(onStart, OnStart)
    PELL_HANDLE_FIELD(onError, OnError)
    PELL_HANDLE_FIELD(onStop, OnStop)
    PELL_HANDLE_FIELD(onFile, OnFile)
#undef PELL_HANDLE_FIELD

private:
    kest::NumberRef autoStopDuration_;
    Handle onFrame_, onVolume_, onStart_, onError_, onStop_, onFile_;
};

using StartAudioRecordOptionsJSONObjectRef = std::shared_ptr<StartAudioRecordOptionsJSONObject>;

// KestSDKModulesPellRecordingStartAudioRecordOptionsJSONObject: seven properties and init.
kest::ClassDescription describeStartAudioRecordOptionsJSONObject();

}  // namespace pell
