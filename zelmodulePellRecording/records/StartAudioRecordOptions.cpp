/*
 * Ties the native recording options to the shared field-table templates for JSON, keyed access,
 * mirroring and script use.
 */
#include "records/StartAudioRecordOptions.h"

#include "records/KeyedRecord.h"

namespace pell {

StartAudioRecordOptions::StartAudioRecordOptions(const kest::KestJSONObject& json) { keyed::readJson(*this, json); }

kest::Value StartAudioRecordOptions::kestGet(std::string_view key) const {
    return kest::kestSubscriptGetValue(key, *this);
}

// Null is refused and the old value stays; the script message turns null into absent first, so
// there it clears.
void StartAudioRecordOptions::kestSet(std::string_view key, const kest::Value& value) {
    keyed::setByKey(*this, key, value);
}

std::vector<kest::KestMirrorChild> StartAudioRecordOptions::kestMirror() const { return keyed::mirror(*this); }

kest::ClassDescription describeStartAudioRecordOptions() {
    return keyed::describeKeyedRecord<StartAudioRecordOptions>("KestSDKModulesPellRecordingStartAudioRecordOptions");
}

}  // namespace pell
