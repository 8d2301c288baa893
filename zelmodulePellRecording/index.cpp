/*
 * Joins script calls to the recorder: messages arrive by name, their arguments are type-checked in
 * the message table, and the entry class passes them on. A start goes through nativeOptionsFor,
 * which builds a second options object whose callbacks look up the script handles at each report.
 * Those callbacks share ownership of the script-side options, which therefore live at least as
 * long as any of them.
 */
#include "index.h"

#include "kest/Collections.h"
#include "kest/KestJSONObject.h"

namespace pell {

namespace {

using Script = StartAudioRecordOptionsJSONObject;

// A native callback that calls, when invoked, whatever handle the member holds at that moment.
template <class Callback>
std::shared_ptr<Callback> forwardTo(const StartAudioRecordOptionsJSONObjectRef& options, Script::Handle (Script::*member)() const) {
    // The handle is copied into a local, so the one tested is the one called even if the member is
    // cleared meanwhile. For onStop the pack is empty and the handle gets no arguments.
    return Callback::make([options, member](auto... args) {
        if (auto handle = ((*options).*member)()) handle->call({kest::Value(args)...});
    });
}

std::shared_ptr<OnErrorCallback> forwardErrorsTo(const StartAudioRecordOptionsJSONObjectRef& options) {
    // Kept apart from forwardTo because the record must first be cast to NSObject. A null record
    // casts to null, and the handle is still called.
    return OnErrorCallback::make([options](AudioErrorResRef record) {
        // The handle receives the very record the engine built.
        if (auto handle = options->onError()) handle->call({kest::Value(std::dynamic_pointer_cast<kest::NSObject>(record))});
    });
}

}  // namespace

void preRequestRecordPermissionByJs(std::shared_ptr<kest::KestCallback> callback) {
    // The null test sits inside the callback, so permission is requested even when nobody wants
    // the answer.
    preRequestRecordPermission(PermissionCallback::make([callback](bool granted) {
        if (callback) callback->call({kest::Value(granted)});
    }));
}

StartAudioRecordOptionsRef nativeOptionsFor(const StartAudioRecordOptionsJSONObjectRef& options) {
    auto entries = std::make_shared<kest::Dictionary>();
    // Keys must equal the field names exactly, since the JSON constructor ignores others. This
    // value is read once, so setting it later on the script options does not reach the running
    // start.
    entries->set("autoStopDuration", kest::Value(options->autoStopDuration()));
    entries->set("onFrame", forwardTo<OnFrameCallback>(options, &Script::onFrame));
    entries->set("onVolume", forwardTo<OnVolumeCallback>(options, &Script::onVolume));
    entries->set("onStart", forwardTo<OnStartCallback>(options, &Script::onStart));
    entries->set("onError", forwardErrorsTo(options));
    entries->set("onStop", forwardTo<OnStopCallback>(options, &Script::onStop));
    entries->set("onFile", forwardTo<OnFileCallback>(options, &Script::onFile));
    return std::make_shared<StartAudioRecordOptions>(kest::KestJSONObject(kest::Value(entries)));
}

void startAudioRecordByJs(StartAudioRecordOptionsJSONObjectRef options) {
    // The message table already refuses null options; for direct callers a null start does nothing
    // and reports nothing.
    if (!options) return;
    startAudioRecord(nativeOptionsFor(options));
}

void stopAudioRecordByJs() { stopAudioRecord(); }

kest::ClassDescription describeKestSDKModulesPellRecordingIndex() {
    using Index = KestSDKModulesPellRecordingIndex;
    auto d = kest::describeClass<Index>("KestSDKModulesPellRecordingIndex");
    d.classMethods["init"] = [](const kest::Arguments&) -> pell::Result<kest::Value> {
        return kest::Value(std::make_shared<Index>());
    };
    d.classMethods["s_preRequestRecordPermissionByJs:"] = [](const kest::Arguments& args) -> pell::Result<kest::Value> {
        const kest::Value callback = args.empty() ? kest::Value() : args[0];
        auto handle = callback.as<kest::KestCallback>();
        // Only a real value of the wrong type is an error; null or no argument goes on with an
        // empty handle.
        if (!handle && !callback.isNothing())
            return kest::runtimeError(kest::RuntimeErrorCode::WrongArgument, "s_preRequestRecordPermissionByJs: takes a callback or null, not " + callback.describe());
        Index::s_preRequestRecordPermissionByJs(std::move(handle));
        return kest::Value();
    };
    d.classMethods["s_startAudioRecordByJs:"] = [](const kest::Arguments& args) -> pell::Result<kest::Value> {
        auto options = args.empty() ? nullptr : args[0].as<StartAudioRecordOptionsJSONObject>();
        if (!options) return kest::runtimeError(kest::RuntimeErrorCode::WrongArgument, "s_startAudioRecordByJs: takes a StartAudioRecordOptionsJSONObject");
        Index::s_startAudioRecordByJs(std::move(options));
        return kest::Value();
    };
    d.classMethods["s_stopAudioRecordByJs"] = [](const kest::Arguments&) -> pell::Result<kest::Value> {
        Index::s_stopAudioRecordByJs();
        return kest::Value();
    };
    return d;
}

}  // namespace pell
