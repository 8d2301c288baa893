#include "records/AudioStartRes.h"

#include "records/KeyedRecord.h"

namespace pell {

AudioStartRes::AudioStartRes(const kest::KestJSONObject& json)
    : recordId_(keyed::stringFrom(json, "recordId")),
      sampleRate_(keyed::numberFrom(json, "sampleRate")),
      startTime_(keyed::numberFrom(json, "startTime")) {}

kest::Value AudioStartRes::kestGet(std::string_view key) const { return kest::kestSubscriptGetValue(key, *this); }

void AudioStartRes::kestSet(std::string_view key, const kest::Value& value) {
    if (key == "recordId")
        keyed::storeIfAccepted(kest::kestSubscriptCheckValue<std::string>(value), [this](auto v) { setRecordId(std::move(v)); });
    else if (key == "sampleRate")
        keyed::storeIfAccepted(kest::kestSubscriptCheckValueIfPresent<kest::NumberRef>(value), [this](auto v) { setSampleRate(std::move(v)); });
    else if (key == "startTime")
        keyed::storeIfAccepted(kest::kestSubscriptCheckValue<kest::NumberRef>(value), [this](auto v) { setStartTime(std::move(v)); });
}

std::vector<kest::KestMirrorChild> AudioStartRes::kestMirror() const {
    return {{"recordId", keyed::valueOf(recordId())}, {"sampleRate", keyed::valueOf(sampleRate())},
            {"startTime", keyed::valueOf(startTime())}};
}

kest::ClassDescription describeAudioStartRes() {
    using R = AudioStartRes;
    return keyed::describeKeyedRecord<R>("KestSDKModulesPellRecordingAudioStartRes",
                                         {keyed::stringProperty<R>("recordId", &R::recordId, &R::setRecordId),
                                          keyed::numberProperty<R>("sampleRate", &R::sampleRate, &R::setSampleRate),
                                          keyed::numberProperty<R>("startTime", &R::startTime, &R::setStartTime)});
}

}  // namespace pell
