#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "av/config/AudioPlatform.h"
#include "paced/PacingClock.h"
#include "pell/Result.h"

namespace av {

// A sound file as a capture device, at the file's own rate and channel count.
//   file:PATH[?speed=FACTOR&loop=1&live=1]
// Options follow the last "?"; a path that itself holds a "?" is written with a "?" after it
// ("file:/srv/why?.wav?"). speed 1 (the default) is real time, 0 is unpaced (as fast as the
// engine drains it). Without loop the device ends at the end of the file ("end of file"). A
// file waits for a consumer that falls behind; live makes it behave as a microphone instead,
// which cannot wait and loses what finds no room.
struct FilePlayback {
    std::filesystem::path path;
    double speed = 1.0;
    bool loop = false;
    bool live = false;
};

// Parses what follows "file:" in a device string.
pell::Result<FilePlayback, kest::NSErrorRef> parseFilePlayback(std::string_view text);

// Opens and checks the file: any format libsndfile reads, 1 to 64 channels, a rate from 1 kHz to
// 768 kHz and at least one frame. Anything else is an error saying what is wrong. A null clock
// is the steady clock.
CaptureDeviceOrError openFileDevice(const FilePlayback& playback, std::shared_ptr<PacingClock> clock = nullptr);

}  // namespace av
