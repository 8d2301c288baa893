#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kest/KestJSONObject.h"
#include "kest/KeyedObject.h"
#include "kest/ObjectRuntime.h"

namespace pell {

// A description of an audio file, the argument type of onFile. The module itself never makes one.
class AudioFileRes : public kest::NSObject, public kest::KestObject {
public:
    AudioFileRes() = default;
    explicit AudioFileRes(const kest::KestJSONObject& json);

    virtual const std::optional<std::string>& filePath() const { return filePath_; }
    virtual void setFilePath(std::optional<std::string> value) { filePath_ = std::move(value); }
    virtual void modifyFilePath(const std::function<void(std::optional<std::string>&)>& change) { change(filePath_); }

    virtual kest::NumberRef fileSize() const { return fileSize_; }
    virtual void setFileSize(kest::NumberRef value) { fileSize_ = std::move(value); }
    virtual void modifyFileSize(const std::function<void(kest::NumberRef&)>& change) { change(fileSize_); }

    virtual kest::NumberRef duration() const { return duration_; }
    virtual void setDuration(kest::NumberRef value) { duration_ = std::move(value); }
    virtual void modifyDuration(const std::function<void(kest::NumberRef&)>& change) { change(duration_); }

    virtual const std::optional<std::string>& format() const { return format_; }
    virtual void setFormat(std::optional<std::string> value) { format_ = std::move(value); }
    virtual void modifyFormat(const std::function<void(std::optional<std::string>&)>& change) { change(format_); }

    virtual kest::NumberRef endTime() const { return endTime_; }
    virtual void setEndTime(kest::NumberRef value) { endTime_ = std::move(value); }
    virtual void modifyEndTime(const std::function<void(kest::NumberRef&)>& change) { change(endTime_); }

    kest::Value kestGet(std::string_view key) const override;
    void kestSet(std::string_view key, const kest::Value& value) override;
    std::vector<kest::KestMirrorChild> kestMirror() const override;

private:
    std::optional<std::string> filePath_;
    kest::NumberRef fileSize_;
    kest::NumberRef duration_;
    std::optional<std::string> format_;
    kest::NumberRef endTime_;
};

using AudioFileResRef = std::shared_ptr<AudioFileRes>;

// The class as the object runtime knows it: KestSDKModulesPellRecordingAudioFileRes.
kest::ClassDescription describeAudioFileRes();

}  // namespace pell
