#include "records/StartAudioRecordOptions.h"

#include "records/KeyedRecord.h"

namespace pell {

namespace {
template <class Callback>
std::shared_ptr<Callback> callbackFrom(const kest::KestJSONObject& json, std::string_view key) {
    return json.get(key).as<Callback>();
}
}  // namespace

StartAudioRecordOptions::StartAudioRecordOptions(const kest::KestJSONObject& json)
    : autoStopDuration_(keyed::numberFrom(json, "autoStopDuration")),
      onFrame_(callbackFrom<OnFrameCallback>(json, "onFrame")),
      onVolume_(callbackFrom<OnVolumeCallback>(json, "onVolume")),
      onStart_(callbackFrom<OnStartCallback>(json, "onStart")),
      onError_(callbackFrom<OnErrorCallback>(json, "onError")),
      onStop_(callbackFrom<OnStopCallback>(json, "onStop")),
      onFile_(callbackFrom<OnFileCallback>(json, "onFile")) {}

kest::Value StartAudioRecordOptions::kestGet(std::string_view key) const {
    return kest::kestSubscriptGetValue(key, *this);
}

void StartAudioRecordOptions::kestSet(std::string_view key, const kest::Value& value) {
    using kest::kestSubscriptCheckValueIfPresent;
    auto store = [&](auto checked, auto setter) { keyed::storeIfAccepted(checked, [&](auto v) { (this->*setter)(std::move(v)); }); };
    using S = StartAudioRecordOptions;
    if (key == "autoStopDuration") store(kestSubscriptCheckValueIfPresent<kest::NumberRef>(value), &S::setAutoStopDuration);
    else if (key == "onFrame") store(kestSubscriptCheckValueIfPresent<std::shared_ptr<OnFrameCallback>>(value), &S::setOnFrame);
    else if (key == "onVolume") store(kestSubscriptCheckValueIfPresent<std::shared_ptr<OnVolumeCallback>>(value), &S::setOnVolume);
    else if (key == "onStart") store(kestSubscriptCheckValueIfPresent<std::shared_ptr<OnStartCallback>>(value), &S::setOnStart);
    else if (key == "onError") store(kestSubscriptCheckValueIfPresent<std::shared_ptr<OnErrorCallback>>(value), &S::setOnError);
    else if (key == "onStop") store(kestSubscriptCheckValueIfPresent<std::shared_ptr<OnStopCallback>>(value), &S::setOnStop);
    else if (key == "onFile") store(kestSubscriptCheckValueIfPresent<std::shared_ptr<OnFileCallback>>(value), &S::setOnFile);
}

std::vector<kest::KestMirrorChild> StartAudioRecordOptions::kestMirror() const {
    return {{"autoStopDuration", keyed::valueOf(autoStopDuration())}, {"onFrame", keyed::valueOf(onFrame())},
            {"onVolume", keyed::valueOf(onVolume())},                 {"onStart", keyed::valueOf(onStart())},
            {"onError", keyed::valueOf(onError())},                   {"onStop", keyed::valueOf(onStop())},
            {"onFile", keyed::valueOf(onFile())}};
}

namespace {

using R = StartAudioRecordOptions;

// A Block that calls the native callback, or null for an absent callback.
template <class Callback, class Call>
kest::Value asBlock(const std::shared_ptr<Callback>& callback, Call call) {
    if (!callback) return kest::Value(kest::Null{});
    return kest::Value(std::make_shared<kest::Block>([callback, call](const std::vector<kest::Value>& args) {
        call(*callback, args.empty() ? kest::Value() : args.front());
    }));
}

// A native callback that calls the Block with the argument in its platform object form.
template <class Callback>
kest::Expected<std::shared_ptr<Callback>> fromBlock(const kest::Value& value, const std::string& name) {
    if (value.isNothing()) return std::shared_ptr<Callback>();
    auto block = value.as<kest::Block>();
    if (!block) return kest::Failure{name + " takes a block or null, not " + value.describe()};
    return Callback::make([block](auto... args) { block->invoke({kest::Value(args)...}); });
}

template <class Callback, class Call>
keyed::ScriptProperty<R> callbackProperty(std::string name, std::shared_ptr<Callback> (R::*get)() const,
                                          void (R::*set)(std::shared_ptr<Callback>), Call call) {
    return {name, [get, call](const R& r) { return asBlock((r.*get)(), call); },
            [set, name](R& r, const kest::Value& v) -> kest::Expected<void> {
                auto callback = fromBlock<Callback>(v, name);
                if (!callback) return callback.failure();
                (r.*set)(*callback);
                return {};
            }};
}

// The platform object form of a keyed-get result: callbacks as Blocks.
kest::Value toScript(const kest::Value& v) {
    if (auto c = v.as<OnFrameCallback>()) return asBlock(c, [](auto& f, const kest::Value& a) { f(a); });
    if (auto c = v.as<OnVolumeCallback>()) return asBlock(c, [](auto& f, const kest::Value& a) { f(a.number()); });
    if (auto c = v.as<OnStartCallback>()) return asBlock(c, [](auto& f, const kest::Value& a) { f(a.as<AudioStartRes>()); });
    if (auto c = v.as<OnErrorCallback>())
        return asBlock(c, [](auto& f, const kest::Value& a) { f(std::dynamic_pointer_cast<AudioErrorRes>(a.object())); });
    if (auto c = v.as<OnStopCallback>()) return asBlock(c, [](auto& f, const kest::Value&) { f(); });
    if (auto c = v.as<OnFileCallback>()) return asBlock(c, [](auto& f, const kest::Value& a) { f(a.as<AudioFileRes>()); });
    return v;
}

}  // namespace

kest::ClassDescription describeStartAudioRecordOptions() {
    return keyed::describeKeyedRecord<R>(
        "KestSDKModulesPellRecordingStartAudioRecordOptions",
        {keyed::numberProperty<R>("autoStopDuration", &R::autoStopDuration, &R::setAutoStopDuration),
         callbackProperty<OnFrameCallback>("onFrame", &R::onFrame, &R::setOnFrame, [](auto& f, const kest::Value& a) { f(a); }),
         callbackProperty<OnVolumeCallback>("onVolume", &R::onVolume, &R::setOnVolume,
                                            [](auto& f, const kest::Value& a) { f(a.number()); }),
         callbackProperty<OnStartCallback>("onStart", &R::onStart, &R::setOnStart,
                                           [](auto& f, const kest::Value& a) { f(a.as<AudioStartRes>()); }),
         callbackProperty<OnStopCallback>("onStop", &R::onStop, &R::setOnStop, [](auto& f, const kest::Value&) { f(); }),
         callbackProperty<OnFileCallback>("onFile", &R::onFile, &R::setOnFile,
                                          [](auto& f, const kest::Value& a) { f(a.as<AudioFileRes>()); })},
        toScript);
}

}  // namespace pell
