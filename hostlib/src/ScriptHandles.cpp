/*
 * Carries recording requests to a script module by class and message name, and turns what the
 * module calls back with into plain C++ records. A caller first builds an options object whose
 * three handles each share ownership of the listener, then sends it with the start message. From
 * then on the module invokes the handles, and each one decodes its first argument and calls the
 * listener directly on the invoking thread. Failures to send or to set a property come back as a
 * Result, while malformed callback arguments become defaults or null.
 */
#include "ScriptHandles.h"

#include <cmath>
#include <typeinfo>

#include "kest/Callback.h"
#include "pell/host/Result.h"
#include "kest/ObjectRuntime.h"

namespace pell::host {

namespace {

constexpr const char* kEntryClass = "KestSDKModulesPellRecordingIndex";
constexpr const char* kOptionsClass = "KestSDKModulesPellRecordingStartAudioRecordOptionsJSONObject";

kest::ObjectRuntime& runtime() { return kest::ObjectRuntime::shared(); }

// A failed read and an absent property look the same to callers: both give an empty Value, so the
// readers below need no error path.
kest::Value property(const kest::ObjectRef& object, const char* name) {
    auto value = runtime().getProperty(object, name);
    return value ? *value : kest::Value();
}

// A number object's standard text, or "null" where there is none or it is not finite.
std::string numberText(const kest::NumberRef& number) {
    // Integers skip the finiteness test, so their value isn't put through a double; a NaN or
    // infinite number gives "null".
    if (!number || (!number->isInteger() && !std::isfinite(number->doubleValue()))) return "null";
    return number->description();
}

// Without a record the texts stay empty; with a record that lacks a number, that number is 0 and
// its text "null", so the text tells a missing rate from a real 0.
ModuleStart readStart(const kest::Value& argument) {
    ModuleStart report;
    const kest::ObjectRef record = argument.object();
    if (!record) return report;
    const kest::Value id = property(record, "recordId");
    if (const auto* text = id.string()) report.recordId = *text;
    const auto rate = property(record, "sampleRate").number();
    report.sampleRate = rate ? rate->doubleValue() : 0;
    report.sampleRateText = numberText(rate);
    const auto time = property(record, "startTime").number();
    report.startTime = time ? time->doubleValue() : 0;
    report.startTimeText = numberText(time);
    return report;
}

// Each field is read on its own, so one that is missing or of the wrong type keeps its default
// without losing the others. The subject may be of any type, as it is kept as a description.
ModuleError readError(const kest::Value& argument) {
    ModuleError report;
    const kest::ObjectRef record = argument.object();
    if (!record) return report;
    if (const auto code = property(record, "errCode").number()) report.code = code->longLongValue();
    const kest::Value message = property(record, "errMsg");
    if (const auto* text = message.string()) report.message = *text;
    const kest::Value subject = property(record, "errSubject");
    if (!subject.isNothing()) report.subject = subject.describe();
    return report;
}

kest::Value firstOf(kest::CallArguments arguments) { return arguments.empty() ? kest::Value() : arguments.front(); }

// The frame's byte array, or null for anything else. ByteArray is final: its exact type is
// compared, with no cast through the class hierarchy on the capture thread.
std::shared_ptr<const kest::ByteArray> byteArrayIn(kest::CallArguments arguments) {
    if (arguments.empty()) return nullptr;
    kest::ObjectRef object = arguments.front().object();
    if (!object) return nullptr;
    const kest::NSObject& target = *object;  // typeid of a named reference: clang warns on *object
    if (typeid(target) != typeid(kest::ByteArray)) return nullptr;
    // The exact type match above is what makes this unchecked cast valid.
    return std::static_pointer_cast<const kest::ByteArray>(std::move(object));
}

pell::Result<void> setHandle(const kest::ObjectRef& options, const char* name, kest::KestCallback::Function function) {
    return runtime().setProperty(options, name, kest::Value(kest::KestCallback::fromFunction(std::move(function))));
}

// Keeps the error and drops the value the message returned.
pell::Result<void> sent(const pell::Result<kest::Value>& result) {
    if (!result) return result.error();
    return {};
}

}  // namespace

pell::Result<kest::ObjectRef> makeStartOptions(const std::shared_ptr<ModuleListener>& listener) {
    auto made = runtime().send(kOptionsClass, "init");
    if (!made) return made.error();
    const kest::ObjectRef options = made->object();
    if (!options) return hostError(HostErrorCode::ModuleIncomplete, std::string(kOptionsClass) + " init gave no object");

    const std::shared_ptr<ModuleListener>& l = listener;
    const std::pair<const char*, kest::KestCallback::Function> handles[] = {
        {"onStart", [l](kest::CallArguments a) { l->started(readStart(firstOf(a))); }},
        {"onError", [l](kest::CallArguments a) { l->failed(readError(firstOf(a))); }},
        // The byte array is handed on as it came: no copy on the capture thread.
        {"onFrame", [l](kest::CallArguments a) { l->frame(byteArrayIn(a)); }},
    };
    // The first handle that can't be set ends the loop, so a partly filled options object is never
    // returned.
    for (const auto& [name, function] : handles)
        if (auto set = setHandle(options, name, function); !set) return set.error();
    return options;
}

pell::Result<void> sendStart(const kest::ObjectRef& options) {
    return sent(runtime().send(kEntryClass, "s_startAudioRecordByJs:", {kest::Value(options)}));
}

pell::Result<void> sendStop() { return sent(runtime().send(kEntryClass, "s_stopAudioRecordByJs")); }

pell::Result<void> sendPermissionRequest(std::function<void(bool)> answer) {
    auto handle = kest::KestCallback::fromFunction([answer = std::move(answer)](kest::CallArguments a) {
        const kest::Value v = firstOf(a);
        // An answer that is neither form, or a call with no arguments, counts as refused: answer
        // still runs, with false.
        const bool* b = v.boolean();
        // A boolean is what the module hands over; a number object would be the script's form.
        answer(b ? *b : (v.number() && v.number()->boolValue()));
    });
    return sent(runtime().send(kEntryClass, "s_preRequestRecordPermissionByJs:", {kest::Value(handle)}));
}

}  // namespace pell::host
