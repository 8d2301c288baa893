#pragma once

#include <functional>
#include <memory>

#include "kest/Callback.h"
#include "kest/NSNumber.h"
#include "kest/ObjectRuntime.h"
#include "records/RecordFields.h"

// The seven members, named and ordered as StartAudioRecordOptions's; not a keyed record, so no
// keyed-set check (RecordFields.h).
#define PELL_START_AUDIO_RECORD_OPTIONS_JSON_OBJECT_FIELDS(FIELD)                                  \
    FIELD(kest::NumberRef, autoStopDuration, AutoStopDuration, ::pell::keyed::Check::None)         \
    FIELD(std::shared_ptr<kest::KestCallback>, onFrame, OnFrame, ::pell::keyed::Check::None)        \
    FIELD(std::shared_ptr<kest::KestCallback>, onVolume, OnVolume, ::pell::keyed::Check::None)      \
    FIELD(std::shared_ptr<kest::KestCallback>, onStart, OnStart, ::pell::keyed::Check::None)        \
    FIELD(std::shared_ptr<kest::KestCallback>, onError, OnError, ::pell::keyed::Check::None)        \
    FIELD(std::shared_ptr<kest::KestCallback>, onStop, OnStop, ::pell::keyed::Check::None)          \
    FIELD(std::shared_ptr<kest::KestCallback>, onFile, OnFile, ::pell::keyed::Check::None)

namespace pell {

// The options object that script code hands to the start operation: the same seven members as
// StartAudioRecordOptions, with script callback handles. Not a keyed record; members are reached
// only through their accessors. No accessor takes a lock: script code writing a member while the
// engine reports is not synchronised with the bridge reading it.
class StartAudioRecordOptionsJSONObject : public kest::NSObject {
public:
    using Handle = std::shared_ptr<kest::KestCallback>;

    PELL_START_AUDIO_RECORD_OPTIONS_JSON_OBJECT_FIELDS(PELL_RECORD_ACCESSORS)

private:
    PELL_RECORD_FIELDS(StartAudioRecordOptionsJSONObject, PELL_START_AUDIO_RECORD_OPTIONS_JSON_OBJECT_FIELDS)
    PELL_START_AUDIO_RECORD_OPTIONS_JSON_OBJECT_FIELDS(PELL_RECORD_MEMBER)
};

using StartAudioRecordOptionsJSONObjectRef = std::shared_ptr<StartAudioRecordOptionsJSONObject>;

// KestSDKModulesPellRecordingStartAudioRecordOptionsJSONObject: seven properties and init.
kest::ClassDescription describeStartAudioRecordOptionsJSONObject();

}  // namespace pell
