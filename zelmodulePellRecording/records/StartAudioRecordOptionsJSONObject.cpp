#include "records/StartAudioRecordOptionsJSONObject.h"

#include "records/KeyedRecord.h"

namespace pell {

namespace {
using J = StartAudioRecordOptionsJSONObject;

keyed::ScriptProperty<J> handleProperty(std::string name, J::Handle (J::*get)() const, void (J::*set)(J::Handle)) {
    return {name, [get](const J& o) { auto h = (o.*get)(); return h ? kest::Value(h) : kest::Value(kest::Null{}); },
            [set, name](J& o, const kest::Value& v) -> kest::Expected<void> {
                if (v.isNothing()) (o.*set)(nullptr);
                else if (auto h = v.as<kest::KestCallback>()) (o.*set)(std::move(h));
                else return kest::Failure{name + " takes a callback handle or null, not " + v.describe()};
                return {};
            }};
}
}  // namespace

kest::ClassDescription describeStartAudioRecordOptionsJSONObject() {
    auto d = kest::describeClass<J>("KestSDKModulesPellRecordingStartAudioRecordOptionsJSONObject");
    keyed::addProperties<J>(d, {
        keyed::numberProperty<J>("autoStopDuration", &J::autoStopDuration, &J::setAutoStopDuration),
        handleProperty("onFrame", &J::onFrame, &J::setOnFrame),
        handleProperty("onVolume", &J::onVolume, &J::setOnVolume),
        handleProperty("onStart", &J::onStart, &J::setOnStart),
        handleProperty("onError", &J::onError, &J::setOnError),
        handleProperty("onStop", &J::onStop, &J::setOnStop),
        handleProperty("onFile", &J::onFile, &J::setOnFile)});
    d.classMethods["init"] = [](const kest::Arguments&) -> kest::Expected<kest::Value> {
        return kest::Value(std::make_shared<J>());
    };
    return d;
}

}  // namespace pell
