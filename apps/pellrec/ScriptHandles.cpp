/*
 * Builds the options object through which the module reports a recording, and sends the entry
 * class its start, stop and permission messages by name. Each handle set on that object turns the
 * module's loosely typed arguments into a plain report and passes it to the listener, on whichever
 * thread the module made the call. makeStartOptions comes first, and its object goes to sendStart.
 * A message that cannot be sent comes back as an error, while a record field that cannot be read
 * just keeps its default.
 */
#include "ScriptHandles.h"

#include "ModuleLoader.h"
#include "kest/Callback.h"
#include "kest/ObjectRuntime.h"

namespace pellrec {

namespace {

constexpr const char* kOptionsClass = "KestSDKModulesPellRecordingStartAudioRecordOptionsJSONObject";

kest::ObjectRuntime& runtime() { return kest::ObjectRuntime::shared(); }

// A failed read and an absent value look the same to callers: both give an empty Value, so one
// missing field does not spoil the rest of a report.
kest::Value property(const kest::ObjectRef& object, const char* name) {
    auto value = runtime().getProperty(object, name);
    return value ? *value : kest::Value();
}

StartReport readStartReport(const kest::Value& argument) {
    StartReport report;
    const kest::ObjectRef record = argument.object();
    if (!record) return report;
    const kest::Value id = property(record, "recordId");
    if (const auto* text = id.string()) report.recordId = *text;
    report.sampleRateNumber = property(record, "sampleRate").number();
    // Without a number under sampleRate the reference is null and sampleRate stays 0, so 0 means
    // that no rate was reported.
    if (report.sampleRateNumber) report.sampleRate = report.sampleRateNumber->doubleValue();
    report.startTime = property(record, "startTime").number();
    return report;
}

ErrorReport readErrorReport(const kest::Value& argument) {
    ErrorReport report;
    const kest::ObjectRef record = argument.object();
    if (!record) return report;
    // An absent or non-numeric errCode leaves the code at 0.
    if (const auto code = property(record, "errCode").number()) report.code = code->longLongValue();
    const kest::Value message = property(record, "errMsg");
    if (const auto* text = message.string()) report.message = *text;
    const kest::Value subject = property(record, "errSubject");
    // The subject may be of any type, so its description is kept instead of only accepting a
    // string.
    if (!subject.isNothing()) report.subject = subject.describe();
    return report;
}

kest::Value firstOf(const std::vector<kest::Value>& arguments) { return arguments.empty() ? kest::Value() : arguments.front(); }

pell::Result<void> setHandle(const kest::ObjectRef& options, const char* name, kest::KestCallback::Function function) {
    return runtime().setProperty(options, name, kest::Value(kest::KestCallback::fromFunction(std::move(function))));
}

// Drops the reply's value and keeps only whether sending failed.
pell::Result<void> sent(const pell::Result<kest::Value>& result) {
    if (!result) return result.error();
    return {};
}

}  // namespace

pell::Result<kest::ObjectRef> makeStartOptions(const std::shared_ptr<RecordingListener>& listener) {
    auto made = runtime().send(kOptionsClass, "init");
    if (!made) return made.error();
    const kest::ObjectRef options = made->object();
    if (!options) return kest::runtimeError(kest::RuntimeErrorCode::UnknownMessage, std::string(kOptionsClass) + " init gave no object");

    // Capturing l by value copies the shared_ptr, although l is a reference, so every handle owns
    // a share of the listener.
    const std::shared_ptr<RecordingListener>& l = listener;
    const std::pair<const char*, kest::KestCallback::Function> handles[] = {
        {"onStart", [l](const std::vector<kest::Value>& a) { l->started(readStartReport(firstOf(a))); }},
        {"onError", [l](const std::vector<kest::Value>& a) { l->failed(readErrorReport(firstOf(a))); }},
        // The byte array is handed on as it came: no copy on the capture thread.
        {"onFrame", [l](const std::vector<kest::Value>& a) { l->frame(firstOf(a).as<kest::ByteArray>()); }},
        {"onVolume", [l](const std::vector<kest::Value>&) { l->other("onVolume"); }},
        {"onStop", [l](const std::vector<kest::Value>&) { l->other("onStop"); }},
        {"onFile", [l](const std::vector<kest::Value>&) { l->other("onFile"); }},
    };
    // The first handle that cannot be set ends the setup, so a caller never gets options with some
    // handles missing.
    for (const auto& [name, function] : handles)
        if (auto set = setHandle(options, name, function); !set) return set.error();
    return options;
}

// Success means only that the message was sent; how the start went arrives through onStart or
// onError.
pell::Result<void> sendStart(const kest::ObjectRef& options) {
    return sent(runtime().send(kEntryClass, "s_startAudioRecordByJs:", {kest::Value(options)}));
}

pell::Result<void> sendStop() { return sent(runtime().send(kEntryClass, "s_stopAudioRecordByJs")); }

pell::Result<void> sendPermissionRequest(std::function<void(bool)> answer) {
    auto handle = kest::KestCallback::fromFunction([answer = std::move(answer)](const std::vector<kest::Value>& a) {
        // With no argument, or one that is neither boolean nor number, the answer is false.
        const kest::Value v = firstOf(a);
        const bool* b = v.boolean();
        // A boolean is what the module hands over; a number object would be the script's form.
        answer(b ? *b : (v.number() && v.number()->boolValue()));
    });
    return sent(runtime().send(kEntryClass, "s_preRequestRecordPermissionByJs:", {kest::Value(handle)}));
}

}  // namespace pellrec
