#include "engine/RecorderState.h"

#include <atomic>
#include <cmath>
#include <utility>

#include "pell/ThreadSafety.h"

namespace pell {

namespace {

// A shared reference read and replaced under a mutex of its own.
template <class T>
class Guarded {
public:
    explicit Guarded(T initial = {}) : value_(std::move(initial)) {}
    T get() const {
        MutexLock lock(mutex_);
        return value_;
    }
    void set(T value) {
        T released;
        {
            MutexLock lock(mutex_);
            released = std::exchange(value_, std::move(value));
        }
        // The old value is released unlocked: an engine's destruction stops its capture thread.
    }

private:
    mutable Mutex mutex_;
    T value_ PELL_GUARDED_BY(mutex_);
};

std::atomic<bool> recording{false};
std::atomic<double> outputRate{16000.0};
Guarded<std::shared_ptr<av::AVAudioEngine>> engineVariable;
Guarded<std::shared_ptr<av::AVAudioInputNode>> nodeVariable;
Guarded<kest::NumberRef> startTimeVariable;

}  // namespace

bool isRecording() { return recording.load(); }
void setIsRecording(bool value) { recording.store(value); }

std::shared_ptr<av::AVAudioEngine> audioEngine() { return engineVariable.get(); }
void setAudioEngine(std::shared_ptr<av::AVAudioEngine> engine) { engineVariable.set(std::move(engine)); }

std::shared_ptr<av::AVAudioInputNode> inputNode() { return nodeVariable.get(); }
void setInputNode(std::shared_ptr<av::AVAudioInputNode> node) { nodeVariable.set(std::move(node)); }

double targetSampleRate() { return outputRate.load(); }
void setTargetSampleRate(double rate) { outputRate.store(rate); }

kest::NumberRef channels() {
    static const kest::NumberRef one = kest::NSNumber::numberWithLongLong(1);
    return one;
}

kest::NumberRef recordStartTime() { return startTimeVariable.get(); }
void setRecordStartTime(kest::NumberRef time) { startTimeVariable.set(std::move(time)); }

}  // namespace pell

namespace {
// The converter is designed for output rates in this range, and a WAV header holds a whole rate.
constexpr double kLowestHostRate = 1000;
constexpr double kHighestHostRate = 384000;
}  // namespace

extern "C" {
double pell_targetSampleRate() { return pell::targetSampleRate(); }
bool pell_setTargetSampleRate(double rate) {
    // Written so that NaN fails every comparison and is refused.
    if (!(rate >= kLowestHostRate && rate <= kHighestHostRate) || rate != std::floor(rate)) return false;
    pell::setTargetSampleRate(rate);
    return true;
}
}
