#pragma once

#include <memory>

#include "av/AVAudioEngine.h"
#include "av/AVAudioInputNode.h"
#include "kest/NSNumber.h"

// The module-wide recorder state: one recording at a time. Each variable is read and written
// through its accessors, which are safe to call from any thread; a get returns the value as it
// is now, so a sequence that needs one value throughout reads it once.
namespace pell {

bool isRecording();
void setIsRecording(bool value);

std::shared_ptr<av::AVAudioEngine> audioEngine();
void setAudioEngine(std::shared_ptr<av::AVAudioEngine> engine);

std::shared_ptr<av::AVAudioInputNode> inputNode();
void setInputNode(std::shared_ptr<av::AVAudioInputNode> node);

// The output rate in Hz, 16000 until outside code changes it; read by every start and, per
// block, by the capture tap of a recording already running.
double targetSampleRate();
void setTargetSampleRate(double rate);

// The integer 1, made on first access; the engine never reads it.
kest::NumberRef channels();

// The start time of the latest granted start, kept after a stop.
kest::NumberRef recordStartTime();
void setRecordStartTime(kest::NumberRef time);

}  // namespace pell

// The output rate for hosts that load the module at run time and look symbols up by name. The
// setter takes what pellrec's --rate and the binding's targetSampleRate take, a whole number of
// Hz from 1000 to 384000, and returns true; anything else (a fraction, NaN, 4.2e9) is refused:
// it returns false and the rate stays as it was.
extern "C" {
double pell_targetSampleRate();
bool pell_setTargetSampleRate(double rate);
}
