#include <atomic>
#include <future>
#include <memory>

#include "EngineFixture.h"
#include "av/AVAudioSession.h"
#include "kest/ZelError.h"

namespace pell::testing {
namespace {

using av::testing::ScriptedPlatform;
using av::testing::SessionCall;
using namespace std::chrono_literals;

// The callbacks of every recording of a test, in the order they came, each named after its
// recording: "A:start", "A:frame", "A:error 9010002".
class Timeline {
public:
    void add(std::string event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

// The options of one recording, whose callbacks log to the timeline and then run what the test
// put in its hooks: host code that starts or stops from inside a callback.
struct Recording {
    std::string name;
    Timeline& timeline;
    std::function<void()> atStart, atFrame, atError;

    StartAudioRecordOptionsRef options() {
        auto options = std::make_shared<StartAudioRecordOptions>();
        options->setOnStart(OnStartCallback::make([this](AudioStartResRef) {
            timeline.add(name + ":start");
            if (atStart) atStart();
        }));
        options->setOnFrame(OnFrameCallback::make([this](kest::Value) {
            timeline.add(name + ":frame");
            if (atFrame) atFrame();
        }));
        options->setOnError(OnErrorCallback::make([this](AudioErrorResRef error) {
            timeline.add(name + ":error " + (error->errCode() ? error->errCode()->description() : "?"));
            if (atError) atError();
        }));
        return options;
    }
};

// "C" sets the category, "A" activates, "D0" and "D1" deactivate without and with the
// notify-others option.
std::string render(const std::vector<SessionCall>& calls) {
    std::string out;
    for (const auto& call : calls) {
        if (!out.empty()) out += ' ';
        if (call.kind == SessionCall::SetCategory) out += "C";
        else out += call.active ? "A" : "D" + std::to_string(call.options);
    }
    return out;
}

class Lifecycle : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        platform->holdPermissionAnswers(true);
    }
    void TearDown() override {
        // The hooks refer to this fixture: nothing of it may run once it is gone.
        platform->holdPermissionAnswers(false);
        stopAudioRecord();
        EXPECT_TRUE(ScriptedPlatform::drainPermissionAnswers());
        EngineTest::TearDown();
    }

public:
    using EngineTest::platform;
    void start(Recording& recording) { startAudioRecord(recording.options()); }
    // Answers the oldest request held, waiting for it to be asked.
    void answer(bool granted) { EXPECT_TRUE(platform->releasePermissionAnswer(granted)); }
    void awaitCapture() { EXPECT_TRUE(eventually([&] { return platform->deviceStarted() && isRecording(); })); }
    bool block() { return platform->deliver({sine(1000, 48000, 1920)}); }
    // Every answer asked so far has been handled.
    void settle() {
        platform->holdPermissionAnswers(false);
        EXPECT_TRUE(ScriptedPlatform::drainPermissionAnswers());
    }

    Timeline timeline;
    Recording A{"A", timeline, {}, {}, {}};
    Recording B{"B", timeline, {}, {}, {}};
};

struct OrderRow {
    const char* name;
    std::function<void(Lifecycle&)> events;
    const char* sessionCalls;
    std::vector<std::string> callbacks;
    bool recordingAfter;  // isRecording, an engine and a node, and an active session
    bool framesMayBeLost = false;  // a block raced the stop: its frame may or may not have come
};

void PrintTo(const OrderRow& row, std::ostream* out) { *out << row.name; }

class EventOrder : public Lifecycle, public ::testing::WithParamInterface<OrderRow> {};

TEST_P(EventOrder, EndsCleanWithTheCallbacksItsRowSays) {
    const OrderRow& row = GetParam();
    row.events(*this);
    settle();

    EXPECT_EQ(render(platform->sessionCalls()), row.sessionCalls);
    auto seen = timeline.events();
    if (row.framesMayBeLost) std::erase(seen, "A:frame");
    EXPECT_EQ(seen, row.callbacks);
    EXPECT_EQ(isRecording(), row.recordingAfter);
    EXPECT_EQ(audioEngine() != nullptr, row.recordingAfter);
    EXPECT_EQ(inputNode() != nullptr, row.recordingAfter);
    EXPECT_EQ(av::AVAudioSession::sharedInstance()->isActive(), row.recordingAfter);
    EXPECT_EQ(platform->deviceStarted(), row.recordingAfter);
    if (!row.recordingAfter) {
        // Nothing of an ended start follows, whatever comes later.
        const auto before = timeline.events().size();
        EXPECT_FALSE(block());
        EXPECT_EQ(timeline.events().size(), before);
    }
}

using L = Lifecycle;

INSTANTIATE_TEST_SUITE_P(
    Rows, EventOrder,
    ::testing::Values(
        OrderRow{"GrantedThenStop",
                 [](L& fx) { fx.start(fx.A); fx.answer(true); fx.awaitCapture(); EXPECT_TRUE(fx.block()); stopAudioRecord(); },
                 "C A D0", {"A:start", "A:frame"}, false},
        OrderRow{"Refused", [](L& fx) { fx.start(fx.A); fx.answer(false); },
                 "C A D1", {"A:error 9010002"}, false},
        OrderRow{"SecondStartWhileTheFirstWaits", [](L& fx) { fx.start(fx.A); fx.start(fx.B); fx.answer(true); fx.awaitCapture(); },
                 "C A", {"A:start"}, true},
        // The session that the start activated is let go when its late answer comes.
        OrderRow{"GrantedAfterStop", [](L& fx) { fx.start(fx.A); stopAudioRecord(); fx.answer(true); },
                 "C A D1", {}, false},
        OrderRow{"RefusedAfterStop", [](L& fx) { fx.start(fx.A); stopAudioRecord(); fx.answer(false); },
                 "C A D1", {"A:error 9010002"}, false},
        // Unless a newer start holds it by then.
        OrderRow{"AnswerAfterStopWhileANewerStartWaits",
                 [](L& fx) { fx.start(fx.A); stopAudioRecord(); fx.start(fx.B); fx.answer(true); fx.answer(true); fx.awaitCapture(); },
                 "C A C A", {"B:start"}, true},
        OrderRow{"StopFromOnStart",
                 [](L& fx) { fx.A.atStart = [] { stopAudioRecord(); }; fx.start(fx.A); fx.answer(true); },
                 "C A D0", {"A:start"}, false},
        OrderRow{"StopFromOnFrame",
                 [](L& fx) {
                     // The drain ends as the stop begins on the capture thread: wait for that stop to return.
                     auto stopped = std::make_shared<std::atomic<bool>>(false);
                     fx.A.atFrame = [stopped] { stopAudioRecord(); stopped->store(true); };
                     fx.start(fx.A); fx.answer(true); fx.awaitCapture(); fx.block();
                     EXPECT_TRUE(eventually([&] { return stopped->load(); }));
                 },
                 "C A D0", {"A:start", "A:frame"}, false},
        OrderRow{"StopFromOnError",
                 [](L& fx) { fx.A.atError = [] { stopAudioRecord(); }; fx.start(fx.A); fx.answer(false); },
                 "C A D1", {"A:error 9010002"}, false},
        OrderRow{"StartFromOnStart",
                 [](L& fx) { fx.A.atStart = [&fx] { fx.start(fx.B); }; fx.start(fx.A); fx.answer(true); fx.awaitCapture(); },
                 "C A", {"A:start"}, true},
        OrderRow{"StopAndStartFromOnStart",
                 [](L& fx) {
                     fx.A.atStart = [&fx] { stopAudioRecord(); fx.start(fx.B); };
                     fx.start(fx.A); fx.answer(true); fx.answer(true); fx.awaitCapture();
                 },
                 "C A D0 C A", {"A:start", "B:start"}, true},
        OrderRow{"StartFromOnFrame",
                 [](L& fx) { fx.A.atFrame = [&fx] { fx.start(fx.B); }; fx.start(fx.A); fx.answer(true); fx.awaitCapture(); fx.block(); },
                 "C A", {"A:start", "A:frame"}, true},
        OrderRow{"StopAndStartFromOnFrame",
                 [](L& fx) {
                     fx.A.atFrame = [&fx] { stopAudioRecord(); fx.start(fx.B); };
                     fx.start(fx.A); fx.answer(true); fx.awaitCapture(); fx.block(); fx.answer(true);
                     EXPECT_TRUE(eventually([&fx] { return fx.timeline.events().size() == 3; }));
                     fx.awaitCapture(); fx.block();
                 },
                 "C A D0 C A", {"A:start", "A:frame", "B:start", "B:frame"}, true},
        OrderRow{"StartFromOnError",
                 [](L& fx) { fx.A.atError = [&fx] { fx.start(fx.B); }; fx.start(fx.A); fx.answer(false); fx.answer(true); fx.awaitCapture(); },
                 "C A D1 C A", {"A:error 9010002", "B:start"}, true},
        OrderRow{"TwoStartsFromTwoThreads",
                 [](L& fx) {
                     std::promise<void> go;
                     std::shared_future<void> ready = go.get_future().share();
                     std::thread first([&] { ready.wait(); fx.start(fx.A); });
                     std::thread second([&] { ready.wait(); fx.start(fx.A); });
                     go.set_value();
                     first.join();
                     second.join();
                     fx.answer(true);
                     fx.awaitCapture();
                 },
                 "C A", {"A:start"}, true},
        OrderRow{"StopRacingTheFirstBlock",
                 [](L& fx) {
                     fx.start(fx.A); fx.answer(true); fx.awaitCapture();
                     std::thread feeder([&fx] { fx.platform->deliver({sine(1000, 48000, 1920)}); });
                     stopAudioRecord();
                     const auto atStop = fx.timeline.events().size();
                     feeder.join();
                     EXPECT_EQ(fx.timeline.events().size(), atStop) << "a frame followed the stop";
                 },
                 "C A D0", {"A:start"}, false, true}),
    [](const auto& row) { return std::string(row.param.name); });

// Host code that takes its time in onStart holds neither a stop nor a start made meanwhile on
// another thread, and nothing of the start that the stop ended follows once onStart returns.
TEST_F(Lifecycle, StopAndStartDoNotWaitForABlockedOnStart) {
    platform->holdPermissionAnswers(false);
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    A.atStart = [&] {
        entered.set_value();
        released.wait_for(10s);
    };
    start(A);
    ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);

    std::chrono::steady_clock::duration stopTook{};
    auto stopped = std::async(std::launch::async, [&] {
        const auto began = std::chrono::steady_clock::now();
        stopAudioRecord();
        stopTook = std::chrono::steady_clock::now() - began;
    });
    // Not a measure of speed: a stop that waited for onStart would still be waiting.
    const bool stopReturned = stopped.wait_for(5s) == std::future_status::ready;
    auto started = std::async(std::launch::async, [&] { start(B); });
    const bool startReturned = started.wait_for(5s) == std::future_status::ready;
    release.set_value();
    ASSERT_TRUE(stopReturned) << "the stop waited for onStart";
    ASSERT_TRUE(startReturned) << "the start waited for onStart";
    RecordProperty("stopMicroseconds", std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(stopTook).count()));

    // B was admitted once the stop had ended A; its answer waited for A's handler to return.
    awaitCapture();
    EXPECT_TRUE(block());
    settle();
    EXPECT_EQ(timeline.events(), (std::vector<std::string>{"A:start", "B:start", "B:frame"}));
    EXPECT_EQ(render(platform->sessionCalls()), "C A D0 C A");
    EXPECT_EQ(platform->devicesOpened(), 2);
}

// A stop that comes while the engine is being started waits for that platform work, so the
// microphone is off once it returns.
TEST_F(Lifecycle, StopDuringTheEngineStartWaitsForItAndLeavesTheDeviceOff) {
    platform->holdPermissionAnswers(false);
    platform->holdDeviceStarts(true);
    start(A);
    ASSERT_TRUE(platform->waitForHeldDeviceStart());
    auto stopped = std::async(std::launch::async, [] { stopAudioRecord(); });
    // A stop that did not wait would be back long before.
    EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout) << "the stop returned while the device was starting";
    platform->holdDeviceStarts(false);
    ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(platform->deviceStarted());
    EXPECT_FALSE(isRecording());
    EXPECT_EQ(audioEngine(), nullptr);
    EXPECT_FALSE(av::AVAudioSession::sharedInstance()->isActive());
    settle();
    EXPECT_EQ(timeline.events(), std::vector<std::string>{"A:start"});
    EXPECT_EQ(render(platform->sessionCalls()), "C A D0");
}

// A start made while a late answer lets go of the session is neither refused as a duplicate nor
// undone by that release: it waits for the release, then activates the session.
TEST_F(Lifecycle, StartDuringALateAnswersReleaseWaitsForItAndRecords) {
    start(A);
    stopAudioRecord();
    platform->holdDeactivations(true);
    answer(true);
    ASSERT_TRUE(platform->waitForHeldDeactivation());
    auto started = std::async(std::launch::async, [&] { start(B); });
    EXPECT_EQ(started.wait_for(200ms), std::future_status::timeout) << "the start did not wait for the release";
    platform->holdDeactivations(false);
    ASSERT_EQ(started.wait_for(5s), std::future_status::ready);
    answer(true);
    awaitCapture();
    settle();
    EXPECT_EQ(render(platform->sessionCalls()), "C A D1 C A");
    EXPECT_EQ(timeline.events(), std::vector<std::string>{"B:start"});
    EXPECT_TRUE(av::AVAudioSession::sharedInstance()->isActive());
}

// A stop from the first frame, while the start's launch is still under way, returns at once and
// leaves the launch to end the capture. A block that comes meanwhile reaches the tap, and its
// start's ticket, ended by that stop, keeps it from onFrame. The blocks are delivered from the
// launching thread as it logs that the engine runs: inside the launch, before it has finished.
TEST_F(Lifecycle, BlockDeliveredWhileAStopFromOnFrameIsUnderWayReachesNoHandler) {
    platform->holdPermissionAnswers(false);
    std::atomic<bool> stopReturned{false};
    A.atFrame = [&] {
        stopAudioRecord();
        stopReturned = true;
    };
    std::atomic<bool> deliveredInsideTheLaunch{false};
    kest::LogSink previous;
    previous = kest::setConsoleSink([&](const kest::LogEntry& entry) {
        if (previous) previous(entry);
        const auto* label = entry.values.empty() ? nullptr : entry.values.front().string();
        if (!label || *label != "引擎确实处于运行状态") return;
        EXPECT_TRUE(block());  // onFrame stops
        EXPECT_TRUE(stopReturned.load());
        EXPECT_TRUE(block());  // after that stop returned
        deliveredInsideTheLaunch = true;
    });
    start(A);
    EXPECT_TRUE(eventually([&] { return deliveredInsideTheLaunch.load(); }));
    // The launch has ended the capture.
    EXPECT_TRUE(eventually([&] { return !platform->deviceStarted() && audioEngine() == nullptr; }));
    settle();
    kest::setConsoleSink(previous);
    EXPECT_EQ(timeline.events(), (std::vector<std::string>{"A:start", "A:frame"}));
    EXPECT_FALSE(isRecording());
    EXPECT_EQ(render(platform->sessionCalls()), "C A D0");
}

// A start from another thread while the module is held at a moment where a start is under way
// but not yet recording (its session set-up), or where a stop runs, is refused as a duplicate.
// The scripted platform holds the module there, so no timing decides what the row sees.
class StartAtAHeldMoment;

struct HeldMoment {
    const char* name;
    std::function<void(StartAtAHeldMoment&)> holdThere;  // returns with the module held at the moment
    std::function<void(StartAtAHeldMoment&)> release;    // lets it go and waits for what was held
    const char* sessionCalls;
    std::vector<std::string> callbacks;
    bool recordingAfter;
};

void PrintTo(const HeldMoment& row, std::ostream* out) { *out << row.name; }

class StartAtAHeldMoment : public Lifecycle, public ::testing::WithParamInterface<HeldMoment> {
public:
    std::future<void> pending;  // the held start or stop
};

TEST_P(StartAtAHeldMoment, IsRefusedAsADuplicate) {
    GetParam().holdThere(*this);
    auto second = std::async(std::launch::async, [this] { start(B); });
    // A refused start returns at once; an admitted one may wait on the held platform call.
    EXPECT_EQ(second.wait_for(5s), std::future_status::ready) << "the second start was admitted";
    GetParam().release(*this);
    second.wait();
    EXPECT_EQ(platform->permissionRequestCount(), 1);
    settle();

    const auto guards = console->withLabel("避免重复启动");
    ASSERT_EQ(guards.size(), 2u);
    ASSERT_TRUE(guards[1].values.at(1).boolean());
    EXPECT_TRUE(*guards[1].values.at(1).boolean()) << "the second start was admitted";
    EXPECT_EQ(render(platform->sessionCalls()), GetParam().sessionCalls);
    EXPECT_EQ(timeline.events(), GetParam().callbacks);
    EXPECT_EQ(isRecording(), GetParam().recordingAfter);
}

using Held = StartAtAHeldMoment;

INSTANTIATE_TEST_SUITE_P(
    Moments, StartAtAHeldMoment,
    ::testing::Values(
        HeldMoment{"WhileTheFirstStartSetsUpItsSession",
                   [](Held& fx) {
                       fx.platform->holdActivations(true);
                       fx.pending = std::async(std::launch::async, [&fx] { fx.start(fx.A); });
                       EXPECT_TRUE(fx.platform->waitForHeldActivation());
                   },
                   [](Held& fx) {
                       fx.platform->holdActivations(false);
                       fx.pending.wait();
                       fx.answer(true);
                       fx.awaitCapture();
                   },
                   "C A", {"A:start"}, true},
        // The engine failed to start (9010023), so nothing is recording while the stop that
        // releases it runs; the stop is held in its session deactivation.
        HeldMoment{"WhileAStopRuns",
                   [](Held& fx) {
                       fx.platform->failDeviceStart(platformError("the device is gone"));
                       fx.start(fx.A);
                       fx.answer(true);
                       EXPECT_TRUE(eventually([&fx] { return fx.timeline.events().size() == 2; }));
                       fx.platform->holdDeactivations(true);
                       fx.pending = std::async(std::launch::async, [] { stopAudioRecord(); });
                       EXPECT_TRUE(fx.platform->waitForHeldDeactivation());
                   },
                   [](Held& fx) {
                       fx.platform->holdDeactivations(false);
                       fx.pending.wait();
                   },
                   "C A D0", {"A:start", "A:error 9010023"}, false}),
    [](const auto& row) { return std::string(row.param.name); });

// A permission request that cannot be made is a failure to report, not a throw or a wedge.
struct RequestFailure {
    const char* name;
    std::function<void(ScriptedPlatform&, bool)> inject;  // on, then off again
};

void PrintTo(const RequestFailure& row, std::ostream* out) { *out << row.name; }

class PermissionRequestFailure : public Lifecycle, public ::testing::WithParamInterface<RequestFailure> {
protected:
    void preRequest() {
        preRequestRecordPermission(PermissionCallback::make([this](bool granted) {
            timeline.add(granted ? "pre:true" : "pre:false");
        }));
    }
};

TEST_P(PermissionRequestFailure, IsReportedAndLeavesTheModuleReady) {
    platform->holdPermissionAnswers(false);
    // No answer thread is left over from before, so the next request must make one.
    ASSERT_TRUE(ScriptedPlatform::drainPermissionAnswers());
    GetParam().inject(*platform, true);

    start(A);  // returns, throwing nothing
    preRequest();
    EXPECT_EQ(timeline.events(), (std::vector<std::string>{"A:error 9010002", "pre:false"}));
    EXPECT_FALSE(isRecording());
    const auto startLogged = console->find("报错了");
    ASSERT_TRUE(startLogged);
    EXPECT_TRUE(startLogged->values.at(1).as<kest::KestError>());
    const auto preLogged = console->find("预申请麦克风权限失败：");
    ASSERT_TRUE(preLogged);
    EXPECT_TRUE(preLogged->values.at(1).as<kest::KestError>());
    // Each let go of the session it activated.
    EXPECT_EQ(render(platform->sessionCalls()), "C A D1 C A D0");
    EXPECT_FALSE(av::AVAudioSession::sharedInstance()->isActive());

    GetParam().inject(*platform, false);
    start(B);
    awaitCapture();
    EXPECT_TRUE(block());
    preRequest();
    settle();
    // Neither failed request is answered later.
    EXPECT_EQ(timeline.events(), (std::vector<std::string>{"A:error 9010002", "pre:false", "B:start", "B:frame", "pre:true"}));
}

INSTANTIATE_TEST_SUITE_P(
    Causes, PermissionRequestFailure,
    ::testing::Values(RequestFailure{"NoAnswerThread", [](ScriptedPlatform& p, bool on) { p.failThreadCreation(on); }},
                      RequestFailure{"PlatformRefusesToAsk",
                                     [](ScriptedPlatform& p, bool on) {
                                         p.failPermissionRequests(on ? platformError("no one to ask") : nullptr);
                                     }}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace pell::testing
