/*
 * Builds the start record's JSON reading, keyed access, mirror and script class from its single
 * field table.
 */
#include "records/AudioStartRes.h"

#include "records/KeyedRecord.h"

namespace pell {

AudioStartRes::AudioStartRes(const kest::KestJSONObject& json) { keyed::readJson(*this, json); }

kest::Value AudioStartRes::kestGet(std::string_view key) const { return kest::kestSubscriptGetValue(key, *this); }

// Null clears recordId and startTime but is refused for sampleRate, whose check is IfPresent.
void AudioStartRes::kestSet(std::string_view key, const kest::Value& value) { keyed::setByKey(*this, key, value); }

std::vector<kest::KestMirrorChild> AudioStartRes::kestMirror() const { return keyed::mirror(*this); }

kest::ClassDescription describeAudioStartRes() {
    return keyed::describeKeyedRecord<AudioStartRes>("KestSDKModulesPellRecordingAudioStartRes");
}

}  // namespace pell
