#include "av/AVAudioConverter.h"
#include "av/AVAudioEngine.h"
#include "av/AVAudioSession.h"
#include "engine/AudioRecorder.h"
#include "engine/CaptureTap.h"
#include "engine/RecorderState.h"
#include "engine/Sequencing.h"
#include "errors/AudioErrors.h"
#include "kest/Console.h"
#include "kest/Collections.h"
#include "kest/Math.h"
#include "kest/ZelError.h"

namespace pell {

namespace {

constexpr std::int64_t kPermissionDenied = 9010002;
constexpr std::int64_t kCaptureStartFailed = 9010023;
constexpr av::AVAudioFrameCount kTapBufferFrames = 2048;

void reportError(const StartAudioRecordOptions& options, std::int64_t code) {
    auto record = StartAudioRecordFailImpl::make(code);
    if (auto onError = options.onError()) (*onError)(record);
}

// The text of a fresh time reading, "_", and a whole random number below 10000.
std::string makeRecordId() {
    const kest::NumberRef time = kest::Date().getTime();
    const kest::NumberRef random = kest::Math.floor(kest::Math.random() * kest::NSNumber::numberWithLongLong(10000));
    return time->description() + "_" + random->description();
}

void startCapture(const StartAudioRecordOptionsRef& options) {
    // The engine and node stay in local hands: a stop on another thread may clear the variables.
    auto engine = std::make_shared<av::AVAudioEngine>();
    setAudioEngine(engine);
    auto node = engine->inputNode();
    setInputNode(node);
    const av::AVAudioFormatRef inputFormat = node->inputFormatForBus(0);
    const double hardwareRate = inputFormat ? inputFormat->sampleRate() : 0.0;
    kest::console.log("硬件原生采样率：", hardwareRate);
    setRecordStartTime(kest::Date().getTime());
    const std::string recordId = makeRecordId();

    const std::uint64_t epoch = sequencing::currentEpoch();
    if (auto onStart = options->onStart()) {
        auto entries = std::make_shared<kest::Dictionary>(std::initializer_list<kest::Dictionary::Entry>{
            {"recordId", recordId}, {"sampleRate", hardwareRate}, {"startTime", recordStartTime()}});
        (*onStart)(std::make_shared<AudioStartRes>(kest::KestJSONObject(kest::Value(entries))));
    }
    // onStart may have stopped the recording it announced.
    if (sequencing::currentEpoch() != epoch) return;

    auto outputFormat = av::AVAudioFormat::initWithCommonFormat(av::AVAudioPCMFormatInt16, targetSampleRate(),
                                                                inputFormat ? inputFormat->channelCount() : 0, false);
    // Making one converter here designs the rate pair's filter now, not in the first block.
    av::AVAudioConverter::initFromFormat(inputFormat, outputFormat);
    node->installTapOnBus(0, kTapBufferFrames, inputFormat, CaptureTap(inputFormat, outputFormat, options));

    kest::NSErrorRef error;
    if (!engine->startAndReturnError(&error)) {
        setIsRecording(false);
        // The caller has been told of a start: it must hear that no frames will come.
        reportError(*options, kCaptureStartFailed);
        return;
    }
    if (engine->isRunning()) kest::console.log("引擎确实处于运行状态");
    else kest::console.error("调用 start() 但引擎未运行");
    // A stop made from inside the first frames has already cleared the flag.
    if (sequencing::currentEpoch() == epoch) setIsRecording(true);
}

void answerPermission(bool granted, const std::shared_ptr<av::AVAudioSession>& session,
                      const StartAudioRecordOptionsRef& options, std::uint64_t askedInEpoch) {
    std::lock_guard lock(sequencing::lock());
    const bool stoppedSinceAsked = sequencing::currentEpoch() != askedInEpoch;
    if (granted) {
        // The caller stopped this start while it waited: the microphone stays closed.
        if (!stoppedSinceAsked) startCapture(options);
        return;
    }
    if (!stoppedSinceAsked) {
        kest::NSErrorRef ignored;
        session->setActive(false, av::AVAudioSessionSetActiveOptionNotifyOthersOnDeactivation, &ignored);
        setIsRecording(false);
    }
    reportError(*options, kPermissionDenied);
}

}  // namespace

void startAudioRecord(StartAudioRecordOptionsRef options) {
    if (!options) return;
    std::unique_lock lock(sequencing::lock(), std::defer_lock);
    // From inside onFrame, waiting could wait for a stop that is waiting for this capture thread;
    // a start that finds a stop under way is refused like any start of a running recording.
    const bool locked = CaptureTap::isDeliveringOnThisThread() ? lock.try_lock() : (lock.lock(), true);
    kest::console.log("避免重复启动", isRecording() || !locked);
    if (isRecording() || !locked) return;

    auto session = av::AVAudioSession::sharedInstance();
    kest::NSErrorRef error;
    if (!session->setCategory(av::AVAudioSessionCategoryRecord, &error) ||
        !session->setActive(true, av::AVAudioSessionSetActiveOptionsNone, &error)) {
        kest::console.log("报错了", kest::KestError::make(error));
        reportError(*options, kPermissionDenied);
        return;
    }
    setIsRecording(true);
    const std::uint64_t epoch = sequencing::currentEpoch();
    session->requestRecordPermission([session, options, epoch](bool granted) {
        answerPermission(granted, session, options, epoch);
    });
}

}  // namespace pell
