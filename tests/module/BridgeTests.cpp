/*
 * Checks the layer that connects script handles to the recorder's native callbacks, from single
 * calls up to whole recordings. A test puts recording handles into a script options object, drives
 * it through nativeOptionsFor, the ByJs functions or runtime messages, and then looks at which
 * handle was called, with which objects and on which thread. The fixture's platform plays the
 * audio session, the permission prompt and the device, and its console keeps the log lines that
 * are counted. Permission answers can come after the call returns, so tests wait for a handle or
 * drain the answers before they count, and wait for capture before they deliver blocks.
 */
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ModuleSupport.h"
#include "engine/AudioRecorder.h"
#include "engine/RecorderState.h"
#include "errors/AudioErrors.h"
#include "index.h"
#include "kest/Collections.h"

namespace pell::moduletest {
namespace {

using kest::NSNumber;
using kest::Null;
using kest::Value;
using Script = StartAudioRecordOptionsJSONObject;

// The name the runtime finds the entry class by; messages are sent to it as strings, so a renamed
// class fails here at run time and not at compile time.
constexpr const char* kIndex = "KestSDKModulesPellRecordingIndex";
// Expected both when the user refuses and when the session cannot be prepared, so a script cannot
// tell the two apart by this text.
const char* const kPermissionRefused = "麦克风权限被永久拒绝，请前往设置开启";

// ---- The permission pre-request ----

class PreRequestByJs : public ModuleTest {};

// One case: what the platform would answer, whether setting the session's category fails first,
// and the boolean the handle must get.
struct PermissionRow {
    const char* name;
    bool answer;
    bool categoryFails;
    bool expected;
};

class PreRequestByJsAnswers : public ModuleTest, public ::testing::WithParamInterface<PermissionRow> {};

TEST_P(PreRequestByJsAnswers, HandleReceivesTheAnswerAsOneBoolean) {
    const auto& row = GetParam();
    platform->setPermissionAnswer(row.answer);
    if (row.categoryFails) platform->failSetCategory(platformError("no"));
    HandleCalls calls;
    preRequestRecordPermissionByJs(calls.handle());
    ASSERT_TRUE(calls.waitForCount(1));
    // Waiting stops at the first call; draining lets the outstanding answers finish, so that a
    // second report would show in the exact count below.
    ASSERT_TRUE(drainPermissionAnswers());

    const auto received = calls.calls();
    ASSERT_EQ(received.size(), 1u);
    ASSERT_EQ(received[0].arguments.size(), 1u);
    // Establishes that the argument is a boolean at all before the next line dereferences it.
    ASSERT_TRUE(received[0].arguments[0].boolean());
    EXPECT_EQ(*received[0].arguments[0].boolean(), row.expected);
}

// The last row pairs a granting answer with a failing category and expects false: the failure
// decides, whatever the user would have said.
INSTANTIATE_TEST_SUITE_P(Answers, PreRequestByJsAnswers,
                         ::testing::Values(PermissionRow{"Granted", true, false, true},
                                           PermissionRow{"Refused", false, false, false},
                                           PermissionRow{"SessionNotPrepared", true, true, false}),
                         [](const auto& p) { return std::string(p.param.name); });

// A null handle leaves out only the report. The session is still used in three calls, the last of
// which deactivates it, and the result is still logged.
TEST_F(PreRequestByJs, WithoutAHandleTheWholeSequenceStillRuns) {
    preRequestRecordPermissionByJs(nullptr);
    ASSERT_TRUE(drainPermissionAnswers());
    const auto calls = platform->sessionCalls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_FALSE(calls[2].active);
    EXPECT_EQ(console->withLabel("预申请麦克风权限结果：").size(), 1u);
}

TEST_F(PreRequestByJs, EntryClassMessageTakesAHandleOrNothing) {
    auto& runtime = kest::ObjectRuntime::shared();
    HandleCalls calls;
    ASSERT_TRUE(runtime.send(kIndex, "s_preRequestRecordPermissionByJs:", {calls.handle()}).ok());
    ASSERT_TRUE(calls.waitForCount(1));
    EXPECT_TRUE(*calls.calls()[0].arguments.at(0).boolean());

    ASSERT_TRUE(runtime.send(kIndex, "s_preRequestRecordPermissionByJs:", {Value(Null{})}).ok());
    ASSERT_TRUE(runtime.send(kIndex, "s_preRequestRecordPermissionByJs:").ok());
    ASSERT_TRUE(drainPermissionAnswers());
    // Three sends, with a handle, with Null and with no argument, each log one result, while the
    // handle stays at the single call from the first send.
    EXPECT_EQ(console->withLabel("预申请麦克风权限结果：").size(), 3u);
    EXPECT_EQ(calls.count(), 1u);
}

// A string, a number and a byte array are each turned down as arguments before the sequence
// begins, which the empty session log and the zero permission requests show.
TEST_F(PreRequestByJs, EntryClassMessageRefusesAnotherValueWithoutTouchingTheSession) {
    auto& runtime = kest::ObjectRuntime::shared();
    for (const Value& wrong : {Value("callback"), Value(1), Value(std::make_shared<kest::ByteArray>())})
        EXPECT_FALSE(runtime.send(kIndex, "s_preRequestRecordPermissionByJs:", {wrong}).ok()) << wrong.describe();
    EXPECT_TRUE(platform->sessionCalls().empty());
    EXPECT_EQ(platform->permissionRequestCount(), 0);
}

// ---- The native options the bridge builds ----

TEST(NativeOptions, OptionsWithoutHandlesStillCarrySixPresentCallbacksAndNoDuration) {
    // The callbacks exist even with nothing to call, because a handle may be set on the script
    // object after the native options were built.
    auto script = std::make_shared<Script>();
    const auto options = nativeOptionsFor(script);
    ASSERT_TRUE(options);
    EXPECT_FALSE(options->autoStopDuration());
    // The dynamic getter must agree with the typed one: no duration reads as absent.
    EXPECT_TRUE(options->kestGet("autoStopDuration").isAbsent());
    ASSERT_TRUE(options->onFrame() && options->onVolume() && options->onStart() && options->onError() &&
                options->onStop() && options->onFile());
    // With no handle to call, each is a silent no-op.
    (*options->onFrame())(Value(std::make_shared<kest::ByteArray>()));
    (*options->onVolume())(NSNumber::numberWithDouble(0.1));
    (*options->onStart())(std::make_shared<AudioStartRes>());
    (*options->onError())(StartAudioRecordFailImpl::make(9010002));
    (*options->onStop())();
    (*options->onFile())(std::make_shared<AudioFileRes>());
}

// Building the options takes the duration once. The script's later values, 1 and then null, must
// not reach options that already hold the 30.5 object; this is unlike the handles, which are
// looked up at each report.
TEST(NativeOptions, DurationIsCarriedAsTheSameObjectAndReadOnlyOnce) {
    auto script = std::make_shared<Script>();
    auto duration = NSNumber::numberWithDouble(30.5);
    script->setAutoStopDuration(duration);
    const auto options = nativeOptionsFor(script);
    EXPECT_EQ(options->autoStopDuration(), duration);
    script->setAutoStopDuration(NSNumber::numberWithLongLong(1));
    script->setAutoStopDuration(nullptr);
    EXPECT_EQ(options->autoStopDuration(), duration);
}

// Each native callback hands its argument, unchanged, to the handle of its own member only.
struct Forwarding {
    const char* name;
    // The setter doubles as the row's identity: the test compares it with the full list to decide
    // which member gets the watched handle.
    void (Script::*set)(Script::Handle);
    // Calls the native callback; returns the values the handle must receive.
    std::function<std::vector<Value>(const StartAudioRecordOptions&)> call;
};

class NativeOptionsForwarding : public ::testing::TestWithParam<Forwarding> {};

TEST_P(NativeOptionsForwarding, HandleOfThatMemberReceivesTheSameObjects) {
    auto script = std::make_shared<Script>();
    HandleCalls mine, others;
    const std::vector<void (Script::*)(Script::Handle)> all = {&Script::setOnFrame, &Script::setOnVolume,
                                                               &Script::setOnStart, &Script::setOnError,
                                                               &Script::setOnStop,  &Script::setOnFile};
    // Fills all six members, the one under test with its own recorder and the other five with a
    // shared one. For the OnVolume row, a report that strays to onFrame or onStop would raise
    // others above 0.
    for (auto set : all) ((*script).*set)(set == GetParam().set ? mine.handle() : others.handle());
    const auto options = nativeOptionsFor(script);

    const std::vector<Value> sent = GetParam().call(*options);

    // No wait is needed here or below: the native callback calls the handle before it returns, on
    // the same thread, as the last check confirms.
    EXPECT_EQ(others.count(), 0u);
    const auto received = mine.calls();
    ASSERT_EQ(received.size(), 1u);
    ASSERT_EQ(received[0].arguments.size(), sent.size());
    // Compares by same, not by content, so an equal copy of the argument would not do.
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(received[0].arguments[i].same(sent[i]));
    EXPECT_EQ(received[0].thread, std::this_thread::get_id());
}

INSTANTIATE_TEST_SUITE_P(
    Members, NativeOptionsForwarding,
    ::testing::Values(
        Forwarding{"OnFrameByteArrayNotCopied", &Script::setOnFrame,
                   [](const StartAudioRecordOptions& o) {
                       // The array is made here and handed back after the call, so that the test
                       // can compare the received object with the very one that was sent.
                       auto bytes = std::make_shared<kest::ByteArray>(std::vector<std::uint8_t>{0x34, 0x12, 0xFE, 0xFF});
                       (*o.onFrame())(Value(bytes));
                       return std::vector<Value>{Value(bytes)};
                   }},
        Forwarding{"OnVolume", &Script::setOnVolume,
                   [](const StartAudioRecordOptions& o) {
                       auto n = NSNumber::numberWithDouble(0.75);
                       (*o.onVolume())(n);
                       return std::vector<Value>{Value(n)};
                   }},
        Forwarding{"OnStart", &Script::setOnStart,
                   [](const StartAudioRecordOptions& o) {
                       auto report = std::make_shared<AudioStartRes>();
                       (*o.onStart())(report);
                       return std::vector<Value>{Value(report)};
                   }},
        Forwarding{"OnErrorTheVeryRecord", &Script::setOnError,
                   [](const StartAudioRecordOptions& o) {
                       auto record = StartAudioRecordFailImpl::make(9010002);
                       (*o.onError())(record);
                       return std::vector<Value>{Value(record)};
                   }},
        Forwarding{"OnStopWithNoArguments", &Script::setOnStop,
                   [](const StartAudioRecordOptions& o) {
                       (*o.onStop())();
                       // An empty list means that the handle must be called with no arguments at
                       // all, not with a null one.
                       return std::vector<Value>{};
                   }},
        Forwarding{"OnFile", &Script::setOnFile,
                   [](const StartAudioRecordOptions& o) {
                       auto file = std::make_shared<AudioFileRes>();
                       (*o.onFile())(file);
                       return std::vector<Value>{Value(file)};
                   }}),
    [](const auto& p) { return std::string(p.param.name); });

// Five reports through one set of options: the first reaches nobody, the second goes to first, the
// next two to second, and the last, after the handle is cleared, to nobody again. That gives
// counts of 1 and 2.
TEST(NativeOptions, EachReportReadsTheHandleAtTheMomentItIsMade) {
    auto script = std::make_shared<Script>();
    const auto options = nativeOptionsFor(script);
    auto report = [&] { (*options->onFrame())(Value(std::make_shared<kest::ByteArray>())); };

    report();  // no handle yet: reaches nobody
    HandleCalls first, second;
    script->setOnFrame(first.handle());
    report();
    script->setOnFrame(second.handle());
    report();
    report();
    script->setOnFrame(nullptr);
    report();
    EXPECT_EQ(first.count(), 1u);
    EXPECT_EQ(second.count(), 2u);
}

// The caller may drop its script object as soon as the native options exist, so these have to own
// it; otherwise a later report would have no handle to look up.
TEST(NativeOptions, KeepTheScriptOptionsAlive) {
    auto script = std::make_shared<Script>();
    HandleCalls calls;
    script->setOnError(calls.handle());
    std::weak_ptr<Script> watched = script;
    auto options = nativeOptionsFor(script);
    script.reset();
    ASSERT_FALSE(watched.expired());
    (*options->onError())(StartAudioRecordFailImpl::make(9010023));
    EXPECT_EQ(calls.count(), 1u);
    options.reset();
    // Releasing the options also frees the script object, so the two do not keep each other alive
    // in a cycle.
    EXPECT_TRUE(watched.expired());
}

// ---- Starts through the bridge ----

class StartByJs : public ModuleTest {
protected:
    // The handles of one start, each recorded apart.
    struct Handles {
        // One recorder for each member, so that a report sent to the wrong handle shows in a count
        // of its own.
        HandleCalls onFrame, onVolume, onStart, onError, onStop, onFile;
        void attachTo(Script& script) const {
            script.setOnFrame(onFrame.handle());
            script.setOnVolume(onVolume.handle());
            script.setOnStart(onStart.handle());
            script.setOnError(onError.handle());
            script.setOnStop(onStop.handle());
            script.setOnFile(onFile.handle());
        }
    };

    // Both conditions are needed before a block is delivered: the recording flag alone does not
    // show that the device runs. A failed assertion here leaves only this helper, not the test
    // that called it.
    void waitUntilCapturing() {
        ASSERT_TRUE(eventually([&] { return isRecording() && platform->deviceStarted(); }));
    }
};

// Follows a refusal from the platform's answer to the script: one record, with its code, text and
// subject, delivered on the thread that gave the answer.
TEST_F(StartByJs, RefusedPermissionHandsTheErrorHandleTheRecordTheEngineBuilt) {
    platform->setPermissionAnswer(false);
    auto script = std::make_shared<Script>();
    Handles handles;
    handles.attachTo(*script);

    startAudioRecordByJs(script);
    ASSERT_TRUE(handles.onError.waitForCount(1));
    // Read before the drain, so that it still names the thread that answered this start.
    const std::thread::id answerThread = platform->answerThread();  // the drain may have its own
    ASSERT_TRUE(drainPermissionAnswers());

    const auto calls = handles.onError.calls();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].arguments.size(), 1u);
    // The error record object itself, not a copy of its fields.
    auto record = calls[0].arguments[0].as<StartAudioRecordFailImpl>();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->errCode()->longLongValue(), 9010002);
    EXPECT_EQ(record->errMsg(), kPermissionRefused);
    EXPECT_EQ(record->errSubject(), "pell-recording");
    EXPECT_EQ(calls[0].thread, answerThread);
    EXPECT_FALSE(isRecording());

    // Stopping after a refused start must be harmless and silent; the sum of the other five counts
    // covers both the refusal and this stop.
    stopAudioRecordByJs();
    EXPECT_EQ(handles.onStart.count() + handles.onFrame.count() + handles.onStop.count() + handles.onVolume.count() +
                  handles.onFile.count(),
              0u);
}

TEST_F(StartByJs, UnpreparedSessionReportsOnTheCallersThreadBeforeTheCallReturns) {
    platform->failActivation(platformError("busy"));
    auto script = std::make_shared<Script>();
    Handles handles;
    handles.attachTo(*script);
    startAudioRecordByJs(script);

    // Read without waiting on purpose: with the session not activated there is no answer to wait
    // for, so the error must already have been reported when the call returned.
    const auto calls = handles.onError.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
    EXPECT_EQ(calls[0].arguments.at(0).as<StartAudioRecordFailImpl>()->errMsg(), kPermissionRefused);
    // The text is that of a refusal although the user was never asked.
    EXPECT_EQ(platform->permissionRequestCount(), 0);
}

TEST_F(StartByJs, ErrorHandleReplacedWhileTheAnswerIsAwaitedGetsTheReport) {
    // Holding the answer keeps the start pending, which gives the test a sure moment to swap the
    // handle before the report is made.
    platform->holdPermissionAnswers(true);
    auto script = std::make_shared<Script>();
    HandleCalls before, after;
    script->setOnError(before.handle());
    startAudioRecordByJs(script);
    script->setOnError(after.handle());
    ASSERT_TRUE(platform->releasePermissionAnswer(false));
    ASSERT_TRUE(after.waitForCount(1));
    EXPECT_EQ(before.count(), 0u);
    EXPECT_EQ(after.calls()[0].arguments.at(0).as<StartAudioRecordFailImpl>()->errCode()->longLongValue(), 9010002);
}

// The start report looks its handle up late too: none is set when the call is made, and the one
// set while the answer is held gets the report.
TEST_F(StartByJs, StartHandleSetAfterTheCallReceivesTheStartReport) {
    platform->holdPermissionAnswers(true);
    auto script = std::make_shared<Script>();
    startAudioRecordByJs(script);
    HandleCalls onStart;
    script->setOnStart(onStart.handle());
    ASSERT_TRUE(platform->releasePermissionAnswer(true));
    ASSERT_TRUE(onStart.waitForCount(1));
    // The report can come before the device runs, so capture is awaited separately.
    waitUntilCapturing();

    const auto calls = onStart.calls();
    ASSERT_EQ(calls[0].arguments.size(), 1u);
    auto report = calls[0].arguments[0].as<AudioStartRes>();
    ASSERT_TRUE(report);
    ASSERT_TRUE(report->recordId() && report->sampleRate() && report->startTime());
    // This is the rate of the device, not that of the frames given to the script, which are 16
    // kHz.
    EXPECT_EQ(report->sampleRate()->doubleValue(), 48000.0);
    EXPECT_EQ(report->startTime(), recordStartTime());
    EXPECT_EQ(calls[0].thread, platform->answerThread());
    stopAudioRecordByJs();
}

// Without handles the engine still runs in full: it logs the hardware rate, takes a block and
// stops on request.
TEST_F(StartByJs, OptionsWithNoHandleAtAllStillStartTheRecording) {
    auto script = std::make_shared<Script>();
    startAudioRecordByJs(script);
    waitUntilCapturing();
    EXPECT_EQ(console->withLabel("硬件原生采样率：").size(), 1u);
    EXPECT_TRUE(platform->deliver(oneTapBlock()));
    stopAudioRecordByJs();
    EXPECT_FALSE(isRecording());
}

// Four blocks are delivered, and a handle is in place for the second and third only, so it must be
// called exactly twice. The recording is not restarted in between.
TEST_F(StartByJs, FrameHandleSetOrClearedDuringTheRecordingTakesEffectAtTheNextBlock) {
    auto script = std::make_shared<Script>();
    Handles handles;
    handles.attachTo(*script);
    // Cleared before the start, so the recorder from attachTo must still be at 0 at the end.
    script->setOnFrame(nullptr);
    startAudioRecordByJs(script);
    ASSERT_TRUE(handles.onStart.waitForCount(1));
    waitUntilCapturing();

    ASSERT_TRUE(platform->deliver(oneTapBlock()));  // reaches no script function
    HandleCalls frames;
    script->setOnFrame(frames.handle());
    ASSERT_TRUE(platform->deliver(oneTapBlock()));
    ASSERT_TRUE(platform->deliver(oneTapBlock()));
    script->setOnFrame(nullptr);
    ASSERT_TRUE(platform->deliver(oneTapBlock()));

    const auto calls = frames.calls();
    ASSERT_EQ(calls.size(), 2u);
    for (const auto& call : calls) {
        ASSERT_EQ(call.arguments.size(), 1u);
        auto bytes = call.arguments[0].as<kest::ByteArray>();
        ASSERT_TRUE(bytes);
        // Two bytes a sample, so 1280 bytes for each block.
        EXPECT_EQ(bytes->size(), 2u * 640u);  // 1920 frames at 48 kHz are 640 at 16 kHz
        // Frames come on a thread of their own, neither the test's nor the one that answered the
        // permission request, so a script function must not count on either.
        EXPECT_NE(call.thread, std::this_thread::get_id());
        EXPECT_NE(call.thread, platform->answerThread());
    }
    EXPECT_EQ(handles.onFrame.count(), 0u);

    stopAudioRecordByJs();
    // A stop that the script asks for itself is not reported back through onStop.
    EXPECT_EQ(handles.onStop.count(), 0u);
    EXPECT_EQ(handles.onError.count(), 0u);
    EXPECT_EQ(handles.onVolume.count() + handles.onFile.count(), 0u);
}

// The duration is taken when the start builds its options. Writing 0 over the 1 while recording
// must not end the capture or hold back the two blocks.
TEST_F(StartByJs, ChangingTheDurationAfterTheStartChangesNothing) {
    auto script = std::make_shared<Script>();
    script->setAutoStopDuration(NSNumber::numberWithLongLong(1));
    HandleCalls frames;
    script->setOnFrame(frames.handle());
    startAudioRecordByJs(script);
    waitUntilCapturing();
    script->setAutoStopDuration(NSNumber::numberWithLongLong(0));
    ASSERT_TRUE(platform->deliver(oneTapBlock()));
    ASSERT_TRUE(platform->deliver(oneTapBlock()));
    EXPECT_EQ(frames.count(), 2u);
    EXPECT_TRUE(isRecording());
    stopAudioRecordByJs();
}

// A pre-request uses the same audio session as the running recording, and here its final
// deactivation is made to fail. The script must still get true, the failure must end as a warning,
// and the engine must go on undisturbed.
TEST_F(StartByJs, PreRequestDuringARecordingAsksAgainAndLeavesTheRecordingRunning) {
    auto script = std::make_shared<Script>();
    HandleCalls frames;
    script->setOnFrame(frames.handle());
    startAudioRecordByJs(script);
    waitUntilCapturing();
    const auto engine = audioEngine();
    // The start has made session calls of its own; this mark lets the checks below look at the
    // pre-request's three alone.
    const auto callsBefore = platform->sessionCalls().size();

    platform->failDeactivation(platformError("in use by the recording"));
    HandleCalls answer;
    preRequestRecordPermissionByJs(answer.handle());
    ASSERT_TRUE(answer.waitForCount(1));
    EXPECT_TRUE(*answer.calls()[0].arguments.at(0).boolean());

    const auto calls = platform->sessionCalls();
    ASSERT_EQ(calls.size(), callsBefore + 3);
    // Of those three calls, the second activates the session and the third tries to deactivate it.
    EXPECT_TRUE(calls[callsBefore + 1].active);
    EXPECT_FALSE(calls[callsBefore + 2].active);
    const auto warnings = console->withLabel("预申请后停用音频会话失败：");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, kest::LogLevel::Warn);

    EXPECT_TRUE(isRecording());
    // The same engine object as before, so the recording was not quietly torn down and started
    // again.
    EXPECT_EQ(audioEngine(), engine);
    ASSERT_TRUE(platform->deliver(oneTapBlock()));
    EXPECT_EQ(frames.count(), 1u);
    // Lifts the failure before the stop, so that it applies to the pre-request only.
    platform->failDeactivation(nullptr);
    stopAudioRecordByJs();
}

// Goes the way a script does: the options object is made by an init message and filled by property
// name, and the start and stop are messages as well, so no typed setter or direct function call is
// involved.
TEST_F(StartByJs, WholeRecordingThroughTheEntryClassMessages) {
    auto& runtime = kest::ObjectRuntime::shared();
    auto made = runtime.send("KestSDKModulesPellRecordingStartAudioRecordOptionsJSONObject", "init");
    ASSERT_TRUE(made.ok());
    const kest::ObjectRef script = made->object();
    HandleCalls onStart, onFrame, onStop;
    ASSERT_TRUE(runtime.setProperty(script, "onStart", Value(onStart.handle())).ok());
    ASSERT_TRUE(runtime.setProperty(script, "onFrame", Value(onFrame.handle())).ok());
    ASSERT_TRUE(runtime.setProperty(script, "onStop", Value(onStop.handle())).ok());

    ASSERT_TRUE(runtime.send(kIndex, "s_startAudioRecordByJs:", {script}).ok());
    ASSERT_TRUE(onStart.waitForCount(1));
    waitUntilCapturing();
    ASSERT_TRUE(platform->deliver(oneTapBlock(0.5f)));
    ASSERT_EQ(onFrame.count(), 1u);
    EXPECT_TRUE(onFrame.calls()[0].arguments.at(0).as<kest::ByteArray>());

    ASSERT_TRUE(runtime.send(kIndex, "s_stopAudioRecordByJs").ok());
    EXPECT_FALSE(isRecording());
    // A stop also lets go of the engine, not just of the recording flag.
    EXPECT_FALSE(audioEngine());
    EXPECT_EQ(onStop.count(), 0u);
    // A stop with nothing recording is accepted and reports nothing either.
    ASSERT_TRUE(runtime.send(kIndex, "s_stopAudioRecordByJs").ok());
    EXPECT_EQ(onStop.count(), 0u);
    EXPECT_EQ(onStart.count(), 1u);
}

// Four bad starts: no argument, Null, the native options class in place of the script's, and the
// message name without its colon. Each must fail before the session is touched.
TEST_F(StartByJs, EntryClassRefusesAStartWithoutScriptOptions) {
    auto& runtime = kest::ObjectRuntime::shared();
    EXPECT_FALSE(runtime.send(kIndex, "s_startAudioRecordByJs:").ok());
    EXPECT_FALSE(runtime.send(kIndex, "s_startAudioRecordByJs:", {Value(Null{})}).ok());
    EXPECT_FALSE(runtime.send(kIndex, "s_startAudioRecordByJs:", {Value(std::make_shared<StartAudioRecordOptions>())}).ok());
    EXPECT_FALSE(runtime.send(kIndex, "s_startAudioRecordByJs").ok());
    EXPECT_TRUE(platform->sessionCalls().empty());
    EXPECT_FALSE(isRecording());
}

// A message is matched by its exact name: leaving out the s_ prefix, or the colon that stands for
// the argument, makes it unknown.
TEST(EntryClass, HasAnInitAndForwardsOnlyItsThreeMessages) {
    auto& runtime = kest::ObjectRuntime::shared();
    auto made = runtime.send(kIndex, "init");
    ASSERT_TRUE(made.ok());
    ASSERT_TRUE(made->as<KestSDKModulesPellRecordingIndex>());
    EXPECT_EQ(runtime.classOf(*made->object()), kest::Class{kIndex});
    EXPECT_FALSE(runtime.send(kIndex, "startAudioRecordByJs:").ok());
    EXPECT_FALSE(runtime.send(kIndex, "s_preRequestRecordPermissionByJs").ok());
}

}  // namespace
}  // namespace pell::moduletest
