/*
 * Runs starts, stops and arriving audio blocks against one another to check the order the module
 * keeps. The stress test has several threads start and stop while a feeder delivers, then checks
 * that a final stop leaves the module idle. Two other tests park the frame handler on a pair of
 * atomic flags, so a tap call is known to be running when the stop is issued.
 */
#include <atomic>
#include <random>
#include <stdexcept>

#include "EngineFixture.h"
#include "av/AVAudioSession.h"

namespace pell::testing {
namespace {

class Concurrency : public EngineTest {};

// Several threads start and stop while blocks keep arriving. Nothing may tear: once the last stop
// has returned, no callback follows and the module is idle.
struct StressRow {
    const char* name;
    int rounds;                        // per thread
    bool randomOrder;                  // one stop to five starts, at random; else the threads alternate
    std::chrono::microseconds onStartSleep, onFrameSleep;  // at most, drawn per call
};

void PrintTo(const StressRow& row, std::ostream* out) { *out << row.name; }

class Stress : public EngineTest, public ::testing::WithParamInterface<StressRow> {};

TEST_P(Stress, StartsAndStopsFromManyThreadsWhileBlocksFlow) {
    const StressRow row = GetParam();
    constexpr int kThreads = 4;
    std::atomic<bool> finished{false};
    std::atomic<int> lateCallbacks{0}, starts{0}, frames{0};
    // A zero limit returns first because the remainder below would divide by zero. The generator
    // is per thread, so concurrent callbacks share no random state. A limit of 2000 gives 0 to
    // 1999 microseconds.
    auto sleepUpTo = [](std::chrono::microseconds most) {
        if (most.count() == 0) return;
        thread_local std::minstd_rand random(std::hash<std::thread::id>{}(std::this_thread::get_id()));
        std::this_thread::sleep_for(std::chrono::microseconds(random() % most.count()));
    };

    auto options = std::make_shared<StartAudioRecordOptions>();
    options->setOnStart(OnStartCallback::make([&](AudioStartResRef) {
        if (finished) ++lateCallbacks;
        ++starts;
        sleepUpTo(row.onStartSleep);
    }));
    options->setOnFrame(OnFrameCallback::make([&](kest::Value v) {
        if (finished) ++lateCallbacks;
        ++frames;
        EXPECT_TRUE(v.as<kest::ByteArray>());
        sleepUpTo(row.onFrameSleep);
    }));
    options->setOnError(OnErrorCallback::make([&](AudioErrorResRef) { if (finished) ++lateCallbacks; }));

    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
        const auto block = sine(1000, 48000, 960);
        // The feeder runs on past the last stop, so there are still blocks from which a late frame
        // could arise.
        while (feeding) {
            platform->deliverWithoutWaiting({block});
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t)
        workers.emplace_back([&, t] {
            std::minstd_rand random(static_cast<unsigned>(t + 1));
            for (int round = 0; round < row.rounds; ++round) {
                // In random order a remainder of 0, one draw in six, is a stop. In the alternating
                // order threads 0 and 2 start in round 0 while 1 and 3 stop, and they swap in
                // round 1.
                const bool start = row.randomOrder ? random() % 6 != 0 : (round + t) % 2 == 0;
                if (start) startAudioRecord(options);
                else stopAudioRecord();
                if (row.randomOrder) std::this_thread::sleep_for(std::chrono::microseconds(random() % 4000));
            }
        });
    for (auto& w : workers) w.join();
    stopAudioRecord();
    // Set after the last stop has returned: callbacks that run before that are legitimate and must
    // not count as late.
    finished = true;
    // Give a stray answer or block every chance to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    feeding = false;
    feeder.join();

    EXPECT_EQ(lateCallbacks.load(), 0);
    EXPECT_FALSE(isRecording());
    EXPECT_EQ(audioEngine(), nullptr);
    EXPECT_FALSE(platform->deviceStarted());
    EXPECT_FALSE(av::AVAudioSession::sharedInstance()->isActive());
    // Recorded for the report without an expectation, since the counts depend on thread timing.
    RecordProperty("starts", starts.load());
    RecordProperty("frames", frames.load());
}

using std::chrono::microseconds;
INSTANTIATE_TEST_SUITE_P(
    Orders, Stress,
    ::testing::Values(StressRow{"AlternatingQuickCallbacks", 500, false, microseconds(0), microseconds(0)},
                      StressRow{"RandomWithSleepingCallbacks", 150, true, microseconds(2000), microseconds(1000)}),
    [](const auto& row) { return std::string(row.param.name); });

// The stop waits for the running tap call, and that call makes a start. If the start waited for
// the stop in turn, neither could finish and the join would hang. The start made there must also
// leave nothing recording.
TEST_F(Concurrency, StartFromInsideOnFrameWhileAStopWaitsDoesNotDeadlock) {
    Reports reports;
    std::atomic<bool> inTap{false}, release{false};
    reports.onEachFrame = [&] {
        inTap = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        startAudioRecord(reports.options());  // the stop on the other thread holds the sequence
    };
    startRecording(reports);
    // A delivery that waited would block here, since the handler spins until release is set
    // further down.
    platform->deliverWithoutWaiting({sine(1000, 48000, 1920)});
    ASSERT_TRUE(eventually([&] { return inTap.load(); }));
    std::thread stopper([] { stopAudioRecord(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release = true;
    stopper.join();
    EXPECT_FALSE(isRecording());
    EXPECT_EQ(audioEngine(), nullptr);
}

TEST_F(Concurrency, OnFrameThatThrowsLosesItsBlockNotTheProcess) {
    Reports reports;
    // Reports counts the frame before it runs this hook, so two counted frames show that the
    // handler ran again after the first throw.
    reports.onEachFrame = [] { throw std::runtime_error("host code failed"); };
    startRecording(reports);
    ASSERT_TRUE(platform->deliver({sine(1000, 48000, 1920)}));
    ASSERT_TRUE(platform->deliver({sine(1000, 48000, 1920)}));
    EXPECT_EQ(reports.frameCount(), 2u);
    EXPECT_TRUE(isRecording());
}

TEST_F(Concurrency, StopOnAnotherThreadWaitsForTheRunningTapCall) {
    Reports reports;
    std::atomic<bool> inTap{false}, release{false};
    reports.onEachFrame = [&] {
        inTap = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    startRecording(reports);
    platform->deliverWithoutWaiting({sine(1000, 48000, 1920)});
    ASSERT_TRUE(eventually([&] { return inTap.load(); }));

    std::atomic<bool> releasedBeforeStopReturned{false};
    std::thread stopper([&] {
        stopAudioRecord();
        // Read straight after the stop returns: had it come back during the 50 ms pause, release
        // would still be false.
        releasedBeforeStopReturned = release.load();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release = true;
    stopper.join();
    // The stop could only return once the tap call it waited for had been let go.
    EXPECT_TRUE(releasedBeforeStopReturned.load());
    EXPECT_EQ(reports.frameCount(), 1u);
}

}  // namespace
}  // namespace pell::testing
