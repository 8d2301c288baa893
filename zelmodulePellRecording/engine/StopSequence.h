#pragma once

#include <memory>

#include "av/AVAudioEngine.h"
#include "av/AVAudioInputNode.h"

namespace pell {

// The release of a capture, as a stop makes it: stops the engine if it runs, removes the tap,
// deactivates the session (a failure is logged) and clears the engine and node variables.
void releaseCapture(const std::shared_ptr<av::AVAudioEngine>& engine, const std::shared_ptr<av::AVAudioInputNode>& node);

}  // namespace pell
