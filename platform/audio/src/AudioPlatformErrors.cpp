/*
 * Maps audio error codes to a layer and a text through one table, and builds errors from them.
 * makeAudioError goes from code to layer to domain, so callers give just the code and a detail.
 */
#include "av/AudioPlatformErrors.h"

namespace av {

namespace {

struct AudioErrorEntry {
    AudioErrorCode code;
    AudioErrorLayer layer;
    std::string_view text;
};

using enum AudioErrorCode;
using enum AudioErrorLayer;

// A code without a row here is reported in the engine's domain with the generic text. The first
// match wins, so a second row for a code would have no effect.
constexpr AudioErrorEntry kAudioErrors[] = {
    {BadDeviceString, Capture, "bad device string"},
    {DeviceNotFound, Capture, "device not found"},
    {NoCaptureDevice, Capture, "no capture device"},
    {BackendUnavailable, Capture, "backend not built in"},
    {DeviceOpenFailed, Capture, "device cannot be opened"},
    {DeviceStartFailed, Capture, "device cannot be started"},
    {FileUnreadable, Capture, "file cannot be read"},
    {FileMalformed, Capture, "file cannot be captured from"},
    {AlreadyStarted, Capture, "device already started"},
    {NoServer, Capture, "no sound server"},
    {ServerNotAnswering, Capture, "sound server does not answer"},
    {EngineNoDevice, Engine, "no device to capture from"},
    {EngineUnusableFormat, Engine, "device format unusable"},
    {EngineRestartFromTap, Engine, "engine started from its own tap"},
    {ConverterFormatMismatch, Converter, "buffer format does not match the converter"},
    {ConverterNoInput, Converter, "input block gave no buffer"},
    {PermissionStateUnwritable, Session, "permission state cannot be changed"},
    {PermissionStateUnreadable, Session, "permission state cannot be read"},
    {NoThread, Platform, "no thread"},
};

// The pointer refers to the static table and stays valid; null means the code has no row.
const AudioErrorEntry* find(AudioErrorCode code) {
    for (const auto& entry : kAudioErrors) {
        if (entry.code == code) return &entry;
    }
    return nullptr;
}

}  // namespace

AudioErrorLayer audioErrorLayer(AudioErrorCode code) {
    const auto* entry = find(code);
    return entry ? entry->layer : Engine;
}

std::string_view audioErrorDomain(AudioErrorLayer layer) {
    switch (layer) {
        case Session: return "av.session";
        case Engine: return "av.engine";
        case Converter: return "av.converter";
        case Capture: return "av.capture";
        case Platform: return "av.platform";
    }
    // Reached by a value outside the cases above; the same domain as audioErrorLayer's fallback
    // leads to.
    return "av.engine";
}

std::string_view audioErrorText(AudioErrorCode code) {
    const auto* entry = find(code);
    return entry ? entry->text : "unknown audio platform error";
}

// NoThread, for example, is in the Platform layer, so its error has the domain av.platform and the
// enum's number as its code. The table's text is not put in the error; audioErrorText gives it
// separately.
kest::NSErrorRef makeAudioError(AudioErrorCode code, std::string detail) {
    return kest::NSError::make(std::string(audioErrorDomain(audioErrorLayer(code))), static_cast<long>(code), std::move(detail));
}

}  // namespace av
