/*
 * Drives the module's stop call against a scripted platform and checks what it leaves behind: the
 * engine, the input node, the recording flag, the session calls and the console labels. The cases
 * differ in the state that stop finds, from nothing started, through a running capture or a failed
 * start, to an unanswered permission request or a call from inside a frame callback. A start
 * completes asynchronously, so a test waits for its report before stopping, unless the stop is
 * meant to overtake the permission answer.
 */
#include "EngineFixture.h"
#include "kest/ZelError.h"

namespace pell::testing {
namespace {

using av::testing::SessionCall;

class StopSequence : public EngineTest {
protected:
    // The condition adds 1 or 0, so a log holding one activation and one deactivation gives 1.
    std::size_t deactivations() const {
        std::size_t n = 0;
        for (const auto& c : platform->sessionCalls()) n += c.kind == SessionCall::SetActive && !c.active;
        return n;
    }
};

TEST_F(StopSequence, WithoutEngineOnlyLogsAndClearsTheFlag) {
    // Set by hand while no engine exists, so the clearing of the flag can be seen on its own.
    setIsRecording(true);
    stopAudioRecord();
    stopAudioRecord();  // the second stop of a pair finds nothing either
    EXPECT_EQ(console->labels(), (std::vector<std::string>{"停止音频采集", "停止音频采集"}));
    EXPECT_FALSE(isRecording());
    EXPECT_TRUE(platform->sessionCalls().empty());
}

TEST_F(StopSequence, RunningCaptureIsReleasedInOrder) {
    Reports reports;
    startRecording(reports);
    const auto startTime = recordStartTime();
    // The start has already logged. This count marks where the labels of stop begin, and the erase
    // below relies on one label per console entry.
    const std::size_t before = console->entries().size();
    stopAudioRecord();

    auto labels = console->labels();
    labels.erase(labels.begin(), labels.begin() + static_cast<long>(before));
    EXPECT_EQ(labels, (std::vector<std::string>{"停止音频采集", "移除音频回调"}));
    EXPECT_EQ(audioEngine(), nullptr);
    EXPECT_EQ(inputNode(), nullptr);
    EXPECT_FALSE(isRecording());
    EXPECT_FALSE(platform->deviceStarted());
    EXPECT_EQ(deactivations(), 1u);
    EXPECT_EQ(recordStartTime(), startTime);
    // No frame reaches the caller once stop has returned.
    EXPECT_FALSE(platform->deliver({sine(1000, 48000, 1920)}));
    EXPECT_EQ(reports.frameCount(), 0u);
}

TEST_F(StopSequence, EngineWithoutNodeIsStoppedButKept) {
    Reports reports;
    startRecording(reports);
    const auto engine = audioEngine();
    // Leaves stop an engine with no node, the state in which it stops the engine but neither drops
    // it nor deactivates the session.
    setInputNode(nullptr);
    stopAudioRecord();
    EXPECT_EQ(audioEngine(), engine);
    EXPECT_FALSE(engine->isRunning());
    EXPECT_FALSE(isRecording());
    EXPECT_EQ(deactivations(), 0u);
    // Stop kept the engine in the module's variable, so the test has to clear it rather than leave
    // it behind.
    setAudioEngine(nullptr);
}

TEST_F(StopSequence, AfterAFailedEngineStartReleasesTheTapAndSession) {
    platform->failDeviceStart(platformError("busy"));
    Reports reports;
    startAudioRecord(reports.options());
    // Stopping before the error arrives would test a stop that overtakes the start, not one that
    // follows its failure.
    ASSERT_TRUE(reports.waitFor([](const Reports& r) { return r.errorCount() == 1; }));
    stopAudioRecord();
    EXPECT_TRUE(console->find("移除音频回调"));
    EXPECT_EQ(deactivations(), 1u);
    EXPECT_EQ(audioEngine(), nullptr);
    EXPECT_EQ(inputNode(), nullptr);
}

TEST_F(StopSequence, FailedDeactivationIsLoggedAloneAndStateClearedAnyway) {
    Reports reports;
    startRecording(reports);
    auto error = platformError("deactivation refused");
    platform->failDeactivation(error);
    stopAudioRecord();

    // A local copy of the entries, which keeps the reference to the last one valid for the checks
    // below.
    const auto entries = console->entries();
    const auto& last = entries.back();
    EXPECT_EQ(last.level, kest::LogLevel::Log);
    ASSERT_EQ(last.values.size(), 1u);
    auto wrapped = last.values.front().as<kest::KestError>();
    ASSERT_TRUE(wrapped);
    EXPECT_EQ(wrapped->error(), error);
    EXPECT_EQ(audioEngine(), nullptr);
    EXPECT_EQ(inputNode(), nullptr);
    EXPECT_FALSE(isRecording());
}

TEST_F(StopSequence, GrantedAnswerAfterStopStartsNothing) {
    // Holding the answers lets stop run between the permission request and its answer.
    platform->holdPermissionAnswers(true);
    Reports reports;
    startAudioRecord(reports.options());
    stopAudioRecord();
    EXPECT_FALSE(isRecording());
    ASSERT_TRUE(platform->releasePermissionAnswer(true));
    // The next start is not refused as a duplicate, and its answer starts the capture.
    Reports next;
    startAudioRecord(next.options());
    ASSERT_TRUE(platform->releasePermissionAnswer(true));
    ASSERT_TRUE(next.waitFor([](const Reports& r) { return r.startCount() == 1; }));
    // Checked after the second capture has started: the grant that came after stop must still have
    // produced no start report, and the one device opened belongs to the second start.
    EXPECT_EQ(reports.startCount(), 0u);
    EXPECT_EQ(platform->devicesOpened(), 1);
}

TEST_F(StopSequence, RefusedAnswerAfterStopIsStillReported) {
    platform->holdPermissionAnswers(true);
    Reports reports;
    startAudioRecord(reports.options());
    stopAudioRecord();
    // Unlike a late grant, which is dropped silently, a late refusal must still reach the caller
    // as an error.
    ASSERT_TRUE(platform->releasePermissionAnswer(false));
    ASSERT_TRUE(reports.waitFor([](const Reports& r) { return r.errorCount() == 1; }));
    EXPECT_EQ(reports.firstErrorCode(), 9010002);
    EXPECT_FALSE(isRecording());
}

TEST_F(StopSequence, NeverCallsTheCallersStopOrFileCallbacks) {
    Reports reports;
    auto options = reports.options();
    // One counter serves all three callbacks, so zero at the end proves that none of them ran,
    // volume included.
    std::atomic<int> calls{0};
    options->setOnStop(OnStopCallback::make([&] { ++calls; }));
    options->setOnFile(OnFileCallback::make([&](AudioFileResRef) { ++calls; }));
    options->setOnVolume(OnVolumeCallback::make([&](kest::NumberRef) { ++calls; }));
    startAudioRecord(options);
    ASSERT_TRUE(reports.waitFor([](const Reports& r) { return r.startCount() == 1; }));
    ASSERT_TRUE(eventually([&] { return platform->deviceStarted(); }));
    ASSERT_TRUE(platform->deliver({sine(1000, 48000, 1920)}));
    stopAudioRecord();
    EXPECT_EQ(calls.load(), 0);
}

TEST_F(StopSequence, StopFromInsideOnFrameNeitherDeadlocksNorDeliversMore) {
    Reports reports;
    reports.onEachFrame = [] { stopAudioRecord(); };
    startRecording(reports);
    // Three times the samples the other tests deliver, so further frames could follow the first if
    // stop did not cut them off. The test does not wait for the delivery here, because the frame
    // callback itself calls stop.
    platform->deliverWithoutWaiting({sine(1000, 48000, 1920 * 3)});
    ASSERT_TRUE(eventually([] { return audioEngine() == nullptr; }));
    EXPECT_FALSE(isRecording());
    EXPECT_EQ(reports.frameCount(), 1u);
}

// The engine is stopped while its tap is still installed, and only when it reports running; an
// engine that does not run is let go, device and all, once the tap is gone and the state cleared.
struct StopOrderRow {
    const char* name;
    bool engineReportsRunning;
    bool tapInstalledAtDeviceStop;
};

// GoogleTest finds this by argument lookup and prints the row's name instead of its raw bytes.
void PrintTo(const StopOrderRow& row, std::ostream* out) { *out << row.name; }

class StopOrder : public StopSequence, public ::testing::WithParamInterface<StopOrderRow> {};

TEST_P(StopOrder, StopsTheDeviceBeforeTheTapGoesOnlyWhenItRuns) {
    platform->reportNotRunning(!GetParam().engineReportsRunning);
    Reports reports;
    // The installed tap is the options' only holder once the answer has been handled, so whether
    // they are still alive tells whether the tap is still installed.
    std::weak_ptr<StartAudioRecordOptions> heldByTheTap;
    {
        auto options = reports.options();
        heldByTheTap = options;
        startRecording(reports, std::move(options));
    }
    // The answer's handler may still hold the options. Until it is done, a live weak pointer would
    // not prove that the tap is installed.
    ASSERT_TRUE(av::testing::ScriptedPlatform::drainPermissionAnswers());
    ASSERT_FALSE(heldByTheTap.expired());

    std::atomic<int> deviceStops{0};
    std::atomic<bool> tapInstalled{false}, tapRemovalLogged{false};
    platform->observeDeviceStops([&] {
        ++deviceStops;
        tapInstalled = !heldByTheTap.expired();
        tapRemovalLogged = console->find("移除音频回调").has_value();
    });
    stopAudioRecord();
    // One device stop is expected in both rows; they differ in when it comes. Running gives tap
    // installed and removal not yet logged, NotRunning gives the reverse.
    ASSERT_EQ(deviceStops.load(), 1);
    EXPECT_EQ(tapInstalled.load(), GetParam().tapInstalledAtDeviceStop);
    EXPECT_EQ(tapRemovalLogged.load(), !GetParam().tapInstalledAtDeviceStop);
}

INSTANTIATE_TEST_SUITE_P(Engines, StopOrder,
                         ::testing::Values(StopOrderRow{"Running", true, true}, StopOrderRow{"NotRunning", false, false}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace pell::testing
