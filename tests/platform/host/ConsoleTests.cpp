/*
 * Checks which entries a console call produces, the thread its sink runs on, how sinks are
 * swapped, and the text the default sink writes. The fixture installs a sink that records entries
 * and thread ids, so a test logs and then reads the vectors. Those reads take no lock: by then the
 * logging calls have returned or their thread has been joined.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "kest/Console.h"
#include "kest/NSError.h"
#include "kest/ZelError.h"

namespace {

// Captures console entries for the life of the fixture and restores the sink it replaced.
class ConsoleSink : public ::testing::Test {
protected:
    void SetUp() override {
        previous = kest::setConsoleSink([this](const kest::LogEntry& entry) {
            // One lock covers both appends, so an index means the same call in entries and in
            // threads.
            std::lock_guard lock(mutex);
            entries.push_back(entry);
            threads.push_back(std::this_thread::get_id());
        });
    }
    // The fixture's sink captures this, so it must not stay installed once the fixture is gone.
    void TearDown() override { kest::setConsoleSink(previous); }

    std::mutex mutex;
    std::vector<kest::LogEntry> entries;
    std::vector<std::thread::id> threads;
    kest::LogSink previous;
};

TEST_F(ConsoleSink, CapturesOneEntryPerCallWithItsLevelAndValuesInOrder) {
    auto error = kest::KestError::make(kest::NSError::make("domain", 7, "text"));
    kest::console.log("预申请麦克风权限结果：", true);
    kest::console.warn("label", error);
    // A default Value is absent while one made from Null is null; the two must stay
    // distinguishable in the entry.
    kest::console.error("a", 1.5, kest::Value(), kest::Value(kest::Null{}));
    kest::console.log();

    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].level, kest::LogLevel::Log);
    ASSERT_EQ(entries[0].values.size(), 2u);
    EXPECT_EQ(*entries[0].values[0].string(), "预申请麦克风权限结果：");
    EXPECT_TRUE(*entries[0].values[1].boolean());

    EXPECT_EQ(entries[1].level, kest::LogLevel::Warn);
    EXPECT_EQ(entries[1].values.at(1).as<kest::KestError>(), error);

    EXPECT_EQ(entries[2].level, kest::LogLevel::Error);
    ASSERT_EQ(entries[2].values.size(), 4u);
    EXPECT_DOUBLE_EQ(entries[2].values[1].number()->doubleValue(), 1.5);
    EXPECT_TRUE(entries[2].values[2].isAbsent());
    EXPECT_TRUE(entries[2].values[3].isNull());

    EXPECT_TRUE(entries[3].values.empty());
}

TEST_F(ConsoleSink, RunsOnTheLoggingThread) {
    std::thread::id logger;
    std::thread t([&] {
        // Written on the new thread and read by the test only after join, which orders the two
        // accesses.
        logger = std::this_thread::get_id();
        kest::console.log("from another thread");
    });
    t.join();
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads[0], logger);
}

TEST_F(ConsoleSink, ReplacingTheSinkHandsBackTheOneItReplaced) {
    int second = 0;
    kest::LogSink mine = kest::setConsoleSink([&](const kest::LogEntry&) { ++second; });
    kest::console.log("to the second sink");
    EXPECT_EQ(second, 1);
    EXPECT_TRUE(entries.empty());

    // Puts the fixture's sink back, and with it drops the one that refers to the local counter.
    kest::setConsoleSink(mine);
    kest::console.log("back to the first");
    EXPECT_EQ(second, 1);
    EXPECT_EQ(entries.size(), 1u);
}

TEST_F(ConsoleSink, EmptySinkRestoresTheDefaultReadableLineOnStderr) {
    kest::setConsoleSink({});
    ::testing::internal::CaptureStderr();
    kest::console.warn("停用失败：", kest::KestError::make(kest::NSError::make("dom", 3, "busy")), 16000.0);
    const std::string written = ::testing::internal::GetCapturedStderr();
    // Strings appear without quotes, the error in its own description, and 16000.0 without a
    // fraction.
    EXPECT_EQ(written, "[warn] 停用失败： Error Domain=dom Code=3 \"busy\" 16000\n");
    EXPECT_TRUE(entries.empty());
}

TEST(ConsoleFormat, ShowsLevelThenEachValue) {
    EXPECT_EQ(kest::formatLogEntry({kest::LogLevel::Error, {kest::Value("x"), kest::Value(), kest::Value(false)}}),
              "[error] x (absent) false");
    EXPECT_EQ(kest::formatLogEntry({kest::LogLevel::Log, {}}), "[log]");
}

}  // namespace
