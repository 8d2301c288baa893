#include "av/AVAudioEngine.h"
#include "av/AVAudioSession.h"
#include "engine/AudioRecorder.h"
#include "engine/CaptureTap.h"
#include "engine/RecorderState.h"
#include "engine/StartAdmissionNote.h"
#include "engine/Sequencing.h"
#include "engine/StopSequence.h"
#include "errors/AudioErrors.h"
#include "kest/Collections.h"
#include "kest/Console.h"
#include "kest/Math.h"
#include "kest/ZelError.h"

namespace pell {

namespace {

using sequencing::Ticket;
using SessionRef = std::shared_ptr<av::AVAudioSession>;

constexpr av::AVAudioFrameCount kTapBufferFrames = 2048;

void reportError(const StartAudioRecordOptions& options, ModuleErrorCode code) {
    auto record = StartAudioRecordFailImpl::make(code);
    if (auto onError = options.onError()) (*onError)(record);
}

void deactivateNotifyingOthers(av::AVAudioSession& session) {
    kest::NSErrorRef ignored;
    session.setActive(false, av::AVAudioSessionSetActiveOptionNotifyOthersOnDeactivation, &ignored);
}

// The text of a fresh time reading, "_", and a whole random number below 10000.
std::string makeRecordId() {
    const kest::NumberRef time = kest::Date().getTime();
    const kest::NumberRef random = kest::Math.floor(kest::Math.random() * kest::NSNumber::numberWithLongLong(10000));
    return time->description() + "_" + random->description();
}

std::shared_ptr<AudioStartRes> makeStartReport(const std::string& recordId, double hardwareRate) {
    auto entries = std::make_shared<kest::Dictionary>(std::initializer_list<kest::Dictionary::Entry>{
        {"recordId", recordId}, {"sampleRate", hardwareRate}, {"startTime", recordStartTime()}});
    return std::make_shared<AudioStartRes>(kest::KestJSONObject(kest::Value(entries)));
}

// The answer for a start that a stop ended while it waited: nothing starts, and the session it
// activated is let go unless a newer start has taken it since.
void answerEndedStart(bool granted, const SessionRef& session, const StartAudioRecordOptions& options, Ticket ticket) {
    if (auto work = sequencing::workOnEndedStartsSession(ticket)) deactivateNotifyingOthers(*session);
    if (!granted) reportError(options, ModuleErrorCode::PermissionDenied);
}

void answerRefused(const SessionRef& session, const StartAudioRecordOptionsRef& options, Ticket ticket) {
    {
        const auto work = sequencing::workWhileLive(ticket);
        if (!work) return answerEndedStart(false, session, *options, ticket);
        deactivateNotifyingOthers(*session);
        sequencing::endRecording(ticket);
    }
    reportError(*options, ModuleErrorCode::PermissionDenied);
}

void answerGranted(const SessionRef& session, const StartAudioRecordOptionsRef& options, Ticket ticket) {
    if (!sequencing::isLive(ticket)) return answerEndedStart(true, session, *options, ticket);
    // The engine and node stay in local hands: a stop on another thread may clear the variables.
    auto engine = std::make_shared<av::AVAudioEngine>();
    const auto node = engine->inputNode();
    if (!sequencing::publishEngine(ticket, engine, node)) return answerEndedStart(true, session, *options, ticket);

    const av::AVAudioFormatRef inputFormat = node->inputFormatForBus(0);
    const double hardwareRate = inputFormat ? inputFormat->sampleRate() : 0.0;
    kest::console.log("硬件原生采样率：", hardwareRate);
    setRecordStartTime(kest::Date().getTime());
    const std::string recordId = makeRecordId();
    if (auto onStart = options->onStart()) {
        auto report = makeStartReport(recordId, hardwareRate);
        // From here on a stop releases the engine published above.
        if (!sequencing::isLive(ticket)) return;
        (*onStart)(report);
    }

    auto launch = sequencing::launchWhileLive(ticket);
    if (!launch) return;  // stopped during onStart
    auto outputFormat = av::AVAudioFormat::initWithCommonFormat(av::AVAudioPCMFormatInt16, targetSampleRate(),
                                                                inputFormat ? inputFormat->channelCount() : 0, false);
    // The tap's constructor designs the rate pair's filter now, not in the first block.
    node->installTapOnBus(0, kTapBufferFrames, inputFormat,
                          [tap = CaptureTap(inputFormat, outputFormat, options), ticket](
                              const av::AVAudioPCMBufferRef& buffer, const av::AVAudioTime& when) mutable {
                              const sequencing::TapScope scope;
                              if (sequencing::isLive(ticket)) tap(buffer, when);
                          });

    kest::NSErrorRef error;
    const bool started = engine->startAndReturnError(&error);
    if (started) {
        if (engine->isRunning()) kest::console.log("引擎确实处于运行状态");
        else kest::console.error("调用 start() 但引擎未运行");
    }
    if (!sequencing::finishLaunch(ticket, started)) {
        // A stop from inside the first frames ended this start while it launched, and left the
        // capture to it.
        releaseCapture(engine, node);
        return;
    }
    launch->end();
    // The caller has been told of a start: it must hear that no frames will come.
    if (!started && sequencing::isLive(ticket)) reportError(*options, ModuleErrorCode::CaptureStartFailed);
}

}  // namespace

void startAudioRecord(StartAudioRecordOptionsRef options) {
    if (!options) return noteStartAdmission(false);
    auto admission = sequencing::admitStart();
    noteStartAdmission(admission.has_value());
    kest::console.log("避免重复启动", !admission);
    if (!admission) return;
    const Ticket ticket = admission->ticket;

    auto session = av::AVAudioSession::sharedInstance();
    kest::NSErrorRef error;
    if (!session->setCategory(av::AVAudioSessionCategoryRecord, &error) ||
        !session->setActive(true, av::AVAudioSessionSetActiveOptionsNone, &error)) {
        sequencing::endRecording(ticket);
        admission->setup.end();
        kest::console.log("报错了", kest::KestError::make(error));
        reportError(*options, ModuleErrorCode::PermissionDenied);
        return;
    }
    sequencing::beginRecording(ticket);
    const bool asked = session->requestRecordPermission(
        [session, options, ticket](bool granted) {
            if (granted) answerGranted(session, options, ticket);
            else answerRefused(session, options, ticket);
        },
        &error);
    if (asked) return;
    // No answer will come: the start ends here, as a refused one does.
    deactivateNotifyingOthers(*session);
    sequencing::endRecording(ticket);
    admission->setup.end();
    kest::console.log("报错了", kest::KestError::make(error));
    reportError(*options, ModuleErrorCode::PermissionDenied);
}

}  // namespace pell
