#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kest/KestJSONObject.h"
#include "kest/KeyedObject.h"
#include "kest/ObjectRuntime.h"
#include "records/RecordFields.h"

// filePath, fileSize, duration, format, endTime: type, names, the keyed set's check (RecordFields.h).
#define PELL_AUDIO_FILE_RES_FIELDS(FIELD)                                                     \
    FIELD(std::optional<std::string>, filePath, FilePath, ::pell::keyed::Check::AbsenceAllowed) \
    FIELD(kest::NumberRef, fileSize, FileSize, ::pell::keyed::Check::AbsenceAllowed)             \
    FIELD(kest::NumberRef, duration, Duration, ::pell::keyed::Check::AbsenceAllowed)             \
    FIELD(std::optional<std::string>, format, Format, ::pell::keyed::Check::AbsenceAllowed)     \
    FIELD(kest::NumberRef, endTime, EndTime, ::pell::keyed::Check::AbsenceAllowed)

namespace pell {

// A description of an audio file, the argument type of onFile. The module itself never makes one.
class AudioFileRes : public kest::NSObject, public kest::KestObject {
public:
    AudioFileRes() = default;
    explicit AudioFileRes(const kest::KestJSONObject& json);

    PELL_AUDIO_FILE_RES_FIELDS(PELL_RECORD_ACCESSORS)

    kest::Value kestGet(std::string_view key) const override;
    void kestSet(std::string_view key, const kest::Value& value) override;
    std::vector<kest::KestMirrorChild> kestMirror() const override;

private:
    PELL_RECORD_FIELDS(AudioFileRes, PELL_AUDIO_FILE_RES_FIELDS)
    PELL_AUDIO_FILE_RES_FIELDS(PELL_RECORD_MEMBER)
};

using AudioFileResRef = std::shared_ptr<AudioFileRes>;

// The class as the object runtime knows it: KestSDKModulesPellRecordingAudioFileRes.
kest::ClassDescription describeAudioFileRes();

}  // namespace pell
