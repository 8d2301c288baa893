#include "records/AudioFileRes.h"

#include "records/KeyedRecord.h"

namespace pell {

AudioFileRes::AudioFileRes(const kest::KestJSONObject& json)
    : filePath_(keyed::stringFrom(json, "filePath")),
      fileSize_(keyed::numberFrom(json, "fileSize")),
      duration_(keyed::numberFrom(json, "duration")),
      format_(keyed::stringFrom(json, "format")),
      endTime_(keyed::numberFrom(json, "endTime")) {}

kest::Value AudioFileRes::kestGet(std::string_view key) const { return kest::kestSubscriptGetValue(key, *this); }

void AudioFileRes::kestSet(std::string_view key, const kest::Value& value) {
    using kest::kestSubscriptCheckValue;
    if (key == "filePath")
        keyed::storeIfAccepted(kestSubscriptCheckValue<std::string>(value), [this](auto v) { setFilePath(std::move(v)); });
    else if (key == "fileSize")
        keyed::storeIfAccepted(kestSubscriptCheckValue<kest::NumberRef>(value), [this](auto v) { setFileSize(std::move(v)); });
    else if (key == "duration")
        keyed::storeIfAccepted(kestSubscriptCheckValue<kest::NumberRef>(value), [this](auto v) { setDuration(std::move(v)); });
    else if (key == "format")
        keyed::storeIfAccepted(kestSubscriptCheckValue<std::string>(value), [this](auto v) { setFormat(std::move(v)); });
    else if (key == "endTime")
        keyed::storeIfAccepted(kestSubscriptCheckValue<kest::NumberRef>(value), [this](auto v) { setEndTime(std::move(v)); });
}

std::vector<kest::KestMirrorChild> AudioFileRes::kestMirror() const {
    return {{"filePath", keyed::valueOf(filePath())}, {"fileSize", keyed::valueOf(fileSize())},
            {"duration", keyed::valueOf(duration())}, {"format", keyed::valueOf(format())},
            {"endTime", keyed::valueOf(endTime())}};
}

kest::ClassDescription describeAudioFileRes() {
    using R = AudioFileRes;
    return keyed::describeKeyedRecord<R>("KestSDKModulesPellRecordingAudioFileRes",
                                         {keyed::stringProperty<R>("filePath", &R::filePath, &R::setFilePath),
                                          keyed::numberProperty<R>("fileSize", &R::fileSize, &R::setFileSize),
                                          keyed::numberProperty<R>("duration", &R::duration, &R::setDuration),
                                          keyed::stringProperty<R>("format", &R::format, &R::setFormat),
                                          keyed::numberProperty<R>("endTime", &R::endTime, &R::setEndTime)});
}

}  // namespace pell
