#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kest/KestJSONObject.h"
#include "kest/KeyedObject.h"
#include "kest/ObjectRuntime.h"

namespace pell {

// What a recording that has just started reports to onStart: its id, the hardware sample rate
// in Hz and the start time.
class AudioStartRes : public kest::NSObject, public kest::KestObject {
public:
    AudioStartRes() = default;
    // Takes "recordId", "sampleRate" and "startTime"; a missing or mistyped entry leaves its field absent.
    explicit AudioStartRes(const kest::KestJSONObject& json);

    virtual const std::optional<std::string>& recordId() const { return recordId_; }
    virtual void setRecordId(std::optional<std::string> value) { recordId_ = std::move(value); }
    virtual void modifyRecordId(const std::function<void(std::optional<std::string>&)>& change) { change(recordId_); }

    virtual kest::NumberRef sampleRate() const { return sampleRate_; }
    virtual void setSampleRate(kest::NumberRef value) { sampleRate_ = std::move(value); }
    virtual void modifySampleRate(const std::function<void(kest::NumberRef&)>& change) { change(sampleRate_); }

    virtual kest::NumberRef startTime() const { return startTime_; }
    virtual void setStartTime(kest::NumberRef value) { startTime_ = std::move(value); }
    virtual void modifyStartTime(const std::function<void(kest::NumberRef&)>& change) { change(startTime_); }

    kest::Value kestGet(std::string_view key) const override;
    void kestSet(std::string_view key, const kest::Value& value) override;
    std::vector<kest::KestMirrorChild> kestMirror() const override;

private:
    std::optional<std::string> recordId_;
    kest::NumberRef sampleRate_;
    kest::NumberRef startTime_;
};

using AudioStartResRef = std::shared_ptr<AudioStartRes>;

// The class as the object runtime knows it: KestSDKModulesPellRecordingAudioStartRes.
kest::ClassDescription describeAudioStartRes();

}  // namespace pell
