#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kest/KestJSONObject.h"
#include "kest/KeyedObject.h"
#include "kest/ObjectRuntime.h"
#include "records/RecordFields.h"

// recordId, sampleRate, startTime: type, names, the keyed set's check (RecordFields.h).
#define PELL_AUDIO_START_RES_FIELDS(FIELD)                                                      \
    FIELD(std::optional<std::string>, recordId, RecordId, ::pell::keyed::Check::AbsenceAllowed) \
    FIELD(kest::NumberRef, sampleRate, SampleRate, ::pell::keyed::Check::IfPresent)            \
    FIELD(kest::NumberRef, startTime, StartTime, ::pell::keyed::Check::AbsenceAllowed)

namespace pell {

// What a recording that has just started reports to onStart: its id, the hardware sample rate
// in Hz and the start time.
class AudioStartRes : public kest::NSObject, public kest::KestObject {
public:
    AudioStartRes() = default;
    // Takes "recordId", "sampleRate" and "startTime"; a missing or mistyped entry leaves its field absent.
    explicit AudioStartRes(const kest::KestJSONObject& json);

    PELL_AUDIO_START_RES_FIELDS(PELL_RECORD_ACCESSORS)

    kest::Value kestGet(std::string_view key) const override;
    void kestSet(std::string_view key, const kest::Value& value) override;
    std::vector<kest::KestMirrorChild> kestMirror() const override;

private:
    PELL_RECORD_FIELDS(AudioStartRes, PELL_AUDIO_START_RES_FIELDS)
    PELL_AUDIO_START_RES_FIELDS(PELL_RECORD_MEMBER)
};

using AudioStartResRef = std::shared_ptr<AudioStartRes>;

// The class as the object runtime knows it: KestSDKModulesPellRecordingAudioStartRes.
kest::ClassDescription describeAudioStartRes();

}  // namespace pell
