#pragma once

#include <functional>
#include <memory>
#include <string>

#include "kest/Collections.h"
#include "kest/KestJSONObject.h"
#include "kest/ObjectRuntime.h"
#include "kest/ZelError.h"
#include "pell/ModuleErrorCodes.h"

namespace pell {

using AudioErrorCatalogue = kest::NumberDictionary<std::string>;

// The module's error subject, "pell-recording" until outside code replaces it. Built on first
// use, exactly once even when first used from several threads at once.
std::string ZelErrorSubject();
void setZelErrorSubject(std::string subject);

// The catalogue of codes and their messages, built on first use like the subject. Records read
// it when they are built, so a replaced catalogue affects only later records.
AudioErrorCatalogue AudioErrors();
void setAudioErrors(AudioErrorCatalogue catalogue);
// Changes the catalogue in place, atomically with respect to other readers and writers.
void modifyAudioErrors(const std::function<void(AudioErrorCatalogue&)>& change);

// What the module's callbacks receive as an error: the host's error interface, nothing more.
class AudioErrorRes : public virtual kest::IZelError {};

using AudioErrorResRef = std::shared_ptr<AudioErrorRes>;

// An error record: subject, code and the catalogue's message for the code (empty for a code the
// catalogue lacks). It can only be built from a code.
class StartAudioRecordFailImpl final : public kest::ZelError, public AudioErrorRes {
public:
    explicit StartAudioRecordFailImpl(kest::NumberRef errCode);

    StartAudioRecordFailImpl() = delete;
    StartAudioRecordFailImpl(std::string, kest::NumberRef, std::string, kest::Value, std::shared_ptr<kest::KestJSONObject>) = delete;

    static std::shared_ptr<StartAudioRecordFailImpl> make(std::int64_t code) {
        return std::make_shared<StartAudioRecordFailImpl>(kest::NSNumber::numberWithLongLong(code));
    }
    static std::shared_ptr<StartAudioRecordFailImpl> make(ModuleErrorCode code) { return make(codeOf(code)); }
};

}  // namespace pell

namespace pell {
// KestSDKModulesPellRecordingStartAudioRecordFailImpl: init: with the code, and its three
// members as read-only properties.
kest::ClassDescription describeStartAudioRecordFailImpl();
}  // namespace pell
