#pragma once

#include <functional>
#include <memory>

#include "errors/AudioErrors.h"
#include "kest/Callback.h"
#include "kest/KestJSONObject.h"
#include "kest/KeyedObject.h"
#include "kest/ObjectRuntime.h"
#include "records/AudioFileRes.h"
#include "records/AudioStartRes.h"
#include "records/RecordFields.h"

namespace pell {

// The native callbacks of a recording, each held by reference.
using OnFrameCallback = kest::NativeCallback<kest::Value>;
using OnVolumeCallback = kest::NativeCallback<kest::NumberRef>;
using OnStartCallback = kest::NativeCallback<AudioStartResRef>;
using OnErrorCallback = kest::NativeCallback<AudioErrorResRef>;
using OnStopCallback = kest::NativeCallback<>;
using OnFileCallback = kest::NativeCallback<AudioFileResRef>;

// autoStopDuration and the six callbacks: type, names, the keyed set's check and whether the
// field is a script-visible property (RecordFields.h). onError is not: its argument type has no
// script form.
#define PELL_START_AUDIO_RECORD_OPTIONS_FIELDS(FIELD)                                                             \
    FIELD(kest::NumberRef, autoStopDuration, AutoStopDuration, ::pell::keyed::Check::IfPresent)                   \
    FIELD(std::shared_ptr<::pell::OnFrameCallback>, onFrame, OnFrame, ::pell::keyed::Check::IfPresent)            \
    FIELD(std::shared_ptr<::pell::OnVolumeCallback>, onVolume, OnVolume, ::pell::keyed::Check::IfPresent)         \
    FIELD(std::shared_ptr<::pell::OnStartCallback>, onStart, OnStart, ::pell::keyed::Check::IfPresent)            \
    FIELD(std::shared_ptr<::pell::OnErrorCallback>, onError, OnError, ::pell::keyed::Check::IfPresent,            \
          ::pell::keyed::Script::Hidden)                                                                          \
    FIELD(std::shared_ptr<::pell::OnStopCallback>, onStop, OnStop, ::pell::keyed::Check::IfPresent)               \
    FIELD(std::shared_ptr<::pell::OnFileCallback>, onFile, OnFile, ::pell::keyed::Check::IfPresent)

// The options of startAudioRecord. The engine reads onStart and onError on the start's threads
// and onFrame on the capture thread, each at the moment it reports; the other members are
// carried for the caller and never acted on.
class StartAudioRecordOptions : public kest::NSObject, public kest::KestObject {
public:
    StartAudioRecordOptions() = default;
    // Takes the seven keys; an entry holding nothing, or a value of another type than its
    // field's, leaves that field absent.
    explicit StartAudioRecordOptions(const kest::KestJSONObject& json);

    PELL_START_AUDIO_RECORD_OPTIONS_FIELDS(PELL_RECORD_ACCESSORS)

    kest::Value kestGet(std::string_view key) const override;
    void kestSet(std::string_view key, const kest::Value& value) override;
    std::vector<kest::KestMirrorChild> kestMirror() const override;

private:
    PELL_RECORD_FIELDS(StartAudioRecordOptions, PELL_START_AUDIO_RECORD_OPTIONS_FIELDS)
    PELL_START_AUDIO_RECORD_OPTIONS_FIELDS(PELL_RECORD_MEMBER)
};

using StartAudioRecordOptionsRef = std::shared_ptr<StartAudioRecordOptions>;

// The class as the object runtime knows it: KestSDKModulesPellRecordingStartAudioRecordOptions.
// Every field but onError is a property; a callback reads as a Block that calls the native
// callback, and a Block written stores a native callback that calls the Block.
kest::ClassDescription describeStartAudioRecordOptions();

}  // namespace pell
