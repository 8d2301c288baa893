/*
 * Gives the audio file record its behaviour from one field table, which drives the JSON
 * constructor, keyed set, mirror and script class alike.
 */
#include "records/AudioFileRes.h"

#include "records/KeyedRecord.h"

namespace pell {

AudioFileRes::AudioFileRes(const kest::KestJSONObject& json) { keyed::readJson(*this, json); }

kest::Value AudioFileRes::kestGet(std::string_view key) const { return kest::kestSubscriptGetValue(key, *this); }

// An absent or null value clears the field, as each one is AbsenceAllowed.
void AudioFileRes::kestSet(std::string_view key, const kest::Value& value) { keyed::setByKey(*this, key, value); }

std::vector<kest::KestMirrorChild> AudioFileRes::kestMirror() const { return keyed::mirror(*this); }

kest::ClassDescription describeAudioFileRes() {
    return keyed::describeKeyedRecord<AudioFileRes>("KestSDKModulesPellRecordingAudioFileRes");
}

}  // namespace pell
