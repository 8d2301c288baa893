#pragma once

#include <string>
#include <string_view>

#include "kest/NSError.h"

// The one error vocabulary of the audio platform. Every NSError the platform makes carries the
// domain of the layer that spoke ("av." and the layer's name) and a code from the table below;
// its description says what went wrong in words, with the underlying library's or the system's
// own code and text where there is one. The module's error catalogue is a separate thing: these
// errors reach it only as values to log.
namespace av {

enum class AudioErrorLayer {
    Session,    // "av.session": categories, activation, permission and its answer thread
    Engine,     // "av.engine": the engine, its input node and its capture thread
    Converter,  // "av.converter": the sample-rate and format converter
    Capture,    // "av.capture": the capture backends and the choice of device
    Platform,   // "av.platform": what the platform makes for every layer, its threads above all
};

// Stable codes, unique across layers; each belongs to one layer (audioErrorLayer).
enum class AudioErrorCode : long {
    // Capture
    BadDeviceString = 1,     // the device string (or its options) cannot be parsed
    DeviceNotFound = 2,      // an explicitly named device is not there
    NoCaptureDevice = 3,     // the machine has no capture device at all
    BackendUnavailable = 4,  // the backend the string names was not built in
    DeviceOpenFailed = 5,    // the device exists but cannot be opened in its format
    DeviceStartFailed = 6,   // the device could not be started
    FileUnreadable = 7,      // missing, unreadable or not an audio file
    FileMalformed = 8,       // an audio file whose format cannot be captured from
    AlreadyStarted = 9,      // start called on a device that is running
    NoServer = 10,           // no sound server is there to connect to
    ServerNotAnswering = 11, // a sound server is there but did not answer within the settings' bound
    // Engine
    EngineNoDevice = 101,          // the engine has no device to capture from
    EngineUnusableFormat = 102,    // the device reports a format nothing can be captured in
    EngineRestartFromTap = 103,    // start called from inside the engine's own tap
    // Converter
    ConverterFormatMismatch = 201,  // a buffer's format is not the one the converter was made for
    ConverterNoInput = 202,         // the input block reported data but gave no buffer
    // Session
    PermissionStateUnwritable = 301,  // the remembered permission answer cannot be changed
    PermissionStateUnreadable = 302,  // the remembered answer's file is not a small regular file
    // Platform
    NoThread = 401,  // a thread the platform needs (an answer, capture or device thread) cannot be made
};

AudioErrorLayer audioErrorLayer(AudioErrorCode code);
// "av.session", "av.engine", "av.converter", "av.capture" or "av.platform".
std::string_view audioErrorDomain(AudioErrorLayer layer);
// A short name for a code, for logs: "device not found".
std::string_view audioErrorText(AudioErrorCode code);

// The error for code in its layer's domain, described by detail.
kest::NSErrorRef makeAudioError(AudioErrorCode code, std::string detail);

}  // namespace av
