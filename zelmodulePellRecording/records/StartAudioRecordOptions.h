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

namespace pell {

// The native callbacks of a recording, each held by reference.
using OnFrameCallback = kest::NativeCallback<kest::Value>;
using OnVolumeCallback = kest::NativeCallback<kest::NumberRef>;
using OnStartCallback = kest::NativeCallback<AudioStartResRef>;
using OnErrorCallback = kest::NativeCallback<AudioErrorResRef>;
using OnStopCallback = kest::NativeCallback<>;
using OnFileCallback = kest::NativeCallback<AudioFileResRef>;

// The options of startAudioRecord. The engine reads onStart and onError on the start's threads
// and onFrame on the capture thread, each at the moment it reports; the other members are
// carried for the caller and never acted on.
class StartAudioRecordOptions : public kest::NSObject, public kest::KestObject {
public:
    StartAudioRecordOptions() = default;
    // Takes the seven keys; an entry holding nothing, or a value of another type than its
    // field's, leaves that field absent.
    explicit StartAudioRecordOptions(const kest::KestJSONObject& json);

#define PELL_OPTIONS_FIELD(Type, name, Name)                                                           \
    virtual std::shared_ptr<Type> name() const { return name##_; }                                  \
    virtual void set##Name(std::shared_ptr<Type> value) { name##_ = std::move(value); }             \
    virtual void modify##Name(const std::function<void(std::shared_ptr<Type>&)>& change) { change(name##_); }

    virtual kest::NumberRef autoStopDuration() const { return autoStopDuration_; }
    virtual void setAutoStopDuration(kest::NumberRef value) { autoStopDuration_ = std::move(value); }
    virtual void modifyAutoStopDuration(const std::function<void(kest::NumberRef&)>& change) { change(autoStopDuration_); }
    PELL_OPTIONS_FIELD(OnFrameCallback, onFrame, OnFrame)
    PELL_OPTIONS_FIELD(OnVolumeCallback, onVolume, OnVolume)
    PELL_OPTIONS_FIELD(OnStartCallback, onStart, OnStart)
    PELL_OPTIONS_FIELD(OnErrorCallback, onError, OnError)
    PELL_OPTIONS_FIELD(OnStopCallback, onStop, OnStop)
    PELL_OPTIONS_FIELD(OnFileCallback, onFile, OnFile)
#undef PELL_OPTIONS_FIELD

    kest::Value kestGet(std::string_view key) const override;
    void kestSet(std::string_view key, const kest::Value& value) override;
    std::vector<kest::KestMirrorChild> kestMirror() const override;

private:
    kest::NumberRef autoStopDuration_;
    std::shared_ptr<OnFrameCallback> onFrame_;
    std::shared_ptr<OnVolumeCallback> onVolume_;
    std::shared_ptr<OnStartCallback> onStart_;
    std::shared_ptr<OnErrorCallback> onError_;
    std::shared_ptr<OnStopCallback> onStop_;
    std::shared_ptr<OnFileCallback> onFile_;
};

using StartAudioRecordOptionsRef = std::shared_ptr<StartAudioRecordOptions>;

// The class as the object runtime knows it: KestSDKModulesPellRecordingStartAudioRecordOptions.
// Every field but onError is a property; a callback reads as a Block that calls the native
// callback, and a Block written stores a native callback that calls the Block.
kest::ClassDescription describeStartAudioRecordOptions();

}  // namespace pell
