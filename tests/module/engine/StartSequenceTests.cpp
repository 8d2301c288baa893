/*
 * Follows startAudioRecord from the guard against a second start, through session preparation and
 * the permission answer, to a running engine, and checks what is reported at each point where it
 * can stop. Session failures are reported on the caller's thread, later outcomes on the thread
 * that delivers the answer, so those tests wait or poll before they compare. Each test scripts the
 * platform before it calls start. The recording flag is shared by the tests, so those that raise
 * it by hand also lower it.
 */
#include <regex>

#include "EngineFixture.h"
#include "kest/ZelError.h"

namespace pell::testing {
namespace {

using av::testing::SessionCall;

class StartSequence : public EngineTest {};

TEST_F(StartSequence, RefusesASecondStartWithoutTouchingTheSession) {
    // Raising the flag directly stands in for a running recording, with no engine or session
    // involved.
    setIsRecording(true);
    Reports reports;
    startAudioRecord(reports.options());

    const auto entry = console->find("避免重复启动");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->level, kest::LogLevel::Log);
    ASSERT_EQ(entry->values.size(), 2u);
    // The second logged value is the flag as the guard saw it.
    EXPECT_TRUE(*entry->values[1].boolean());
    EXPECT_TRUE(platform->sessionCalls().empty());
    EXPECT_EQ(platform->permissionRequestCount(), 0);
    EXPECT_EQ(reports.startCount() + reports.errorCount(), 0u);
    setIsRecording(false);
}

// The guard logs the flag on each start, so false then true shows that the first start raised it
// before its permission answer arrived. The refused start reports nothing to its own callbacks.
TEST_F(StartSequence, RefusesAStartMadeWhileTheFirstAwaitsItsAnswer) {
    platform->holdPermissionAnswers(true);
    Reports first, second;
    startAudioRecord(first.options());
    startAudioRecord(second.options());
    ASSERT_TRUE(platform->releasePermissionAnswer(true));
    ASSERT_TRUE(first.waitFor([](const Reports& r) { return r.startCount() == 1; }));

    std::vector<bool> guardValues;
    for (const auto& e : console->entries())
        if (e.values.front().describe() == "避免重复启动") guardValues.push_back(*e.values[1].boolean());
    EXPECT_EQ(guardValues, (std::vector<bool>{false, true}));
    EXPECT_EQ(platform->permissionRequestCount(), 1);
    EXPECT_EQ(second.startCount() + second.errorCount(), 0u);
}

// A session that cannot be prepared is reported on the caller's thread, before start returns.
struct SessionFailure {
    const char* name;
    // When false, the activation is the step that fails.
    bool categoryFails;
};

class SessionFailures : public EngineTest, public ::testing::WithParamInterface<SessionFailure> {};

TEST_P(SessionFailures, ReportPermissionErrorOnTheCallersThread) {
    auto error = platformError("session refused");
    if (GetParam().categoryFails) platform->failSetCategory(error);
    else platform->failActivation(error);
    Reports reports;
    startAudioRecord(reports.options());

    ASSERT_EQ(reports.errorCount(), 1u);
    EXPECT_EQ(reports.errorThread, std::this_thread::get_id());
    EXPECT_EQ(reports.firstErrorCode(), 9010002);
    EXPECT_EQ(reports.errors.front()->errMsg(), "麦克风权限被永久拒绝，请前往设置开启");
    // A failed start must leave the flag down, or the guard would turn away the next one.
    EXPECT_FALSE(isRecording());
    EXPECT_EQ(platform->permissionRequestCount(), 0);

    const auto entry = console->find("报错了");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->level, kest::LogLevel::Log);
    // The platform's own error goes to the log only; the caller gets the module's code and
    // message.
    auto wrapped = entry->values.at(1).as<kest::KestError>();
    ASSERT_TRUE(wrapped);
    EXPECT_EQ(wrapped->error(), error);
    // The session is left as the failed step left it: never deactivated.
    for (const auto& call : platform->sessionCalls()) EXPECT_FALSE(call.kind == SessionCall::SetActive && !call.active);
}

INSTANTIATE_TEST_SUITE_P(Steps, SessionFailures,
                         ::testing::Values(SessionFailure{"category", true}, SessionFailure{"activation", false}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(StartSequence, RefusedPermissionDeactivatesAndReportsOnTheAnswerThread) {
    platform->setPermissionAnswer(false);
    platform->failDeactivation(platformError("busy"));  // swallowed on this path
    Reports reports;
    startAudioRecord(reports.options());
    ASSERT_TRUE(reports.waitFor([](const Reports& r) { return r.errorCount() == 1; }));

    EXPECT_EQ(reports.firstErrorCode(), 9010002);
    EXPECT_EQ(reports.errorThread, platform->answerThread());
    EXPECT_NE(reports.errorThread, std::this_thread::get_id());
    EXPECT_FALSE(isRecording());
    EXPECT_EQ(audioEngine(), nullptr);
    // Permission is settled before any engine is built, so a refusal opens no device.
    EXPECT_EQ(platform->devicesOpened(), 0);
    // Nothing is drained between the error report and this read, so the test relies on the session
    // being deactivated before the error is reported.
    const auto calls = platform->sessionCalls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2].kind, SessionCall::SetActive);
    EXPECT_FALSE(calls[2].active);
    EXPECT_EQ(calls[2].options, 1u);  // notify others on deactivation
    EXPECT_EQ(reports.startCount(), 0u);
    // The failed deactivation must not produce the warning that the pre-request logs in the same
    // situation.
    EXPECT_FALSE(console->find("预申请后停用音频会话失败："));
}

TEST_F(StartSequence, GrantedStartReportsTheHardwareRateAndStartTime) {
    // Differs from the default target rate of 16000, so reporting the target in place of the
    // hardware rate would be noticed.
    platform->setHardwareFormat(44100.0, 1);
    Reports reports;
    startRecording(reports);

    const auto& report = reports.starts.front();
    ASSERT_TRUE(report->sampleRate());
    EXPECT_EQ(report->sampleRate()->doubleValue(), 44100.0);
    ASSERT_TRUE(report->startTime());
    EXPECT_EQ(report->startTime(), recordStartTime());
    ASSERT_TRUE(report->recordId());
    std::smatch parts;
    // The id is two runs of digits joined by an underscore, the second below 10000: 123_9999
    // passes and 123_10000 does not.
    ASSERT_TRUE(std::regex_match(*report->recordId(), parts, std::regex("([0-9]+)_([0-9]+)"))) << *report->recordId();
    EXPECT_LT(std::stoll(parts[2]), 10000);
    EXPECT_EQ(reports.startThread, platform->answerThread());
    EXPECT_TRUE(isRecording());
    EXPECT_NE(audioEngine(), nullptr);
    EXPECT_NE(inputNode(), nullptr);

    const auto rate = console->find("硬件原生采样率：");
    ASSERT_TRUE(rate);
    EXPECT_EQ(rate->values.at(1).number()->doubleValue(), 44100.0);
    const auto running = console->find("引擎确实处于运行状态");
    ASSERT_TRUE(running);
    // This line carries its label and no further value.
    EXPECT_EQ(running->values.size(), 1u);
}

TEST_F(StartSequence, WithoutOnStartTheCaptureStillStarts) {
    Reports reports;
    auto options = reports.options();
    options->setOnStart(nullptr);
    startAudioRecord(options);
    // Without onStart there is no start report to wait for, so the device itself is polled.
    ASSERT_TRUE(eventually([&] { return platform->deviceStarted(); }));
    ASSERT_TRUE(platform->deliver({sine(1000, 48000, 1920)}));
    // Read with no wait, so the test relies on the frame having been handled by the time deliver
    // returns.
    EXPECT_EQ(reports.frameCount(), 1u);
}

// The start report goes out before the engine is started, so a caller can get onStart and then an
// error for the same recording.
TEST_F(StartSequence, EngineThatCannotStartIsReportedAfterOnStart) {
    platform->failDeviceStart(platformError("device busy"));
    Reports reports;
    startAudioRecord(reports.options());
    ASSERT_TRUE(reports.waitFor([](const Reports& r) { return r.errorCount() == 1; }));

    EXPECT_EQ(reports.startCount(), 1u);
    EXPECT_EQ(reports.firstErrorCode(), 9010023);
    EXPECT_EQ(reports.errors.front()->errMsg(), "启动音频采集失败");
    EXPECT_FALSE(isRecording());
    // Engine, node and the installed tap stay until a stop; the session stays active.
    EXPECT_NE(audioEngine(), nullptr);
    EXPECT_NE(inputNode(), nullptr);
    EXPECT_TRUE(av::AVAudioSession::sharedInstance()->isActive());

    // A following start builds a new engine.
    platform->failDeviceStart(nullptr);
    // Kept for comparison, because the next start replaces the module's engine.
    const auto failed = audioEngine();
    Reports again;
    startRecording(again);
    EXPECT_NE(audioEngine(), failed);
    // The attempt that failed to start had opened its device too, so it counts as the first of the
    // two.
    EXPECT_EQ(platform->devicesOpened(), 2);
}

TEST_F(StartSequence, MissingDeviceGivesZeroRateThenCaptureStartError) {
    platform->failDeviceOpen(platformError("no such device"));
    Reports reports;
    startAudioRecord(reports.options());
    ASSERT_TRUE(reports.waitFor([](const Reports& r) { return r.errorCount() == 1; }));
    ASSERT_EQ(reports.startCount(), 1u);
    // With no device the start report still goes out, carrying a rate of zero; the failure itself
    // follows as an error.
    EXPECT_EQ(reports.starts.front()->sampleRate()->doubleValue(), 0.0);
    EXPECT_EQ(reports.firstErrorCode(), 9010023);
    EXPECT_FALSE(isRecording());
}

// A start that returns without error is taken as success: an engine that then is not running is
// logged as an error, but the caller gets no error and the flag stays up.
TEST_F(StartSequence, EngineThatStartsButDoesNotRunStillCountsAsRecording) {
    platform->reportNotRunning(true);
    Reports reports;
    startAudioRecord(reports.options());
    ASSERT_TRUE(eventually([&] { return console->find("调用 start() 但引擎未运行").has_value(); }));
    EXPECT_EQ(console->find("调用 start() 但引擎未运行")->level, kest::LogLevel::Error);
    // Polled separately, as the log line may be seen before the flag is.
    ASSERT_TRUE(eventually([] { return isRecording(); }));
    EXPECT_EQ(reports.errorCount(), 0u);
}

TEST_F(StartSequence, StartStopStartOnOneModule) {
    for (int round = 0; round < 3; ++round) {
        // New in each round, so the frame count is 1 every time and does not add up.
        Reports reports;
        startRecording(reports);
        ASSERT_TRUE(platform->deliver({sine(1000, 48000, 1920)}));
        EXPECT_EQ(reports.frameCount(), 1u);
        // Frames arrive on a thread that is neither the test's nor the one that delivered the
        // permission answer.
        EXPECT_NE(reports.frameThread, std::this_thread::get_id());
        EXPECT_NE(reports.frameThread, platform->answerThread());
        stopAudioRecord();
        // Checked without waiting, so the stop must lower the flag before it returns; otherwise
        // the next round's start would be refused.
        EXPECT_FALSE(isRecording());
    }
    // One device per round: a stopped recording's device is not used again.
    EXPECT_EQ(platform->devicesOpened(), 3);
}

}  // namespace
}  // namespace pell::testing
