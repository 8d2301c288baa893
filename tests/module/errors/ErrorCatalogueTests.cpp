/*
 * Pins the error catalogue and the records built from it: every code with its exact message, the
 * order of the entries, and the subject each record carries. A record looks up its subject and
 * message when it is constructed, so later changes to the module's two error variables reach new
 * records but not existing ones. Those variables are shared by the whole process, which is why
 * tests that change them use a fixture that restores them. The last test builds a record through
 * the object runtime by class name, as opposed to the C++ constructor used before it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "errors/AudioErrors.h"
#include "kest/ObjectRuntime.h"

namespace pell {
namespace {

using kest::NSNumber;

// A record can come into being only through the code constructor.
using Record = StartAudioRecordFailImpl;
static_assert(std::is_constructible_v<Record, kest::NumberRef>);
static_assert(!std::is_default_constructible_v<Record>);
static_assert(!std::is_constructible_v<Record, std::string, kest::NumberRef, std::string, kest::Value,
                                       std::shared_ptr<kest::KestJSONObject>>);
static_assert(!std::is_constructible_v<Record, std::string, kest::NumberRef, std::string>);
static_assert(!std::is_copy_constructible_v<Record>);
// The constructor is explicit: a number reference must not turn into a record by itself, for
// instance when passed as an argument.
static_assert(!std::is_convertible_v<kest::NumberRef, Record>);
static_assert(std::is_base_of_v<kest::ZelError, Record> && std::is_base_of_v<AudioErrorRes, Record>);
static_assert(std::is_base_of_v<kest::IZelError, AudioErrorRes>);

struct Entry {
    std::int64_t code;
    const char* message;
};

// The catalogue as it must read, byte for byte and in order.
const std::vector<Entry> kCatalogue = {
    {9010001, "麦克风权限未授予，请前往设置开启1"},
    {9010002, "麦克风权限被永久拒绝，请前往设置开启"},
    {9010003, "获取麦克风权限状态失败"},
    {9010010, "音频录制实例初始化失败"},
    {9010011, "音频录制实例未初始化，无法执行操作"},
    {9010012, "系统资源不足，无法创建音频录制实例"},
    {9010020, "音频采集读取数据失败"},
    {9010021, "音频采集被中断（麦克风被其他应用抢占）"},
    {9010022, "音频采集缓冲区无有效数据"},
    {9010023, "启动音频采集失败"},
    {9010030, "采集线程创建失败"},
    {9010031, "采集线程启动失败"},
    {9010032, "采集线程中断失败"},
    {9010033, "采集线程运行崩溃"},
    {9010040, "停止音频采集失败"},
    {9010041, "音频录制资源释放失败"},
    {9010042, "音频资源重复释放"},
    {9010043, "音频资源泄漏（未正常释放）"},
    {9010050, "当前设备不支持该采样率"},
    {9010051, "声道配置非法或不被支持"},
    {9010052, "音频格式非法或不被支持"},
    {9010053, "采集缓冲区大小低于系统最小值"},
    {9010054, "采集缓冲区大小配置非法"},
    {9010060, "麦克风被其他应用占用"},
    {9010061, "音频硬件故障"},
    {9010062, "系统资源不足，无法创建音频实例"},
    {9010063, "系统音频服务异常或未启动"},
    {9010070, "重复启动音频录制"},
    {9010071, "未在录制状态，无法执行停止/暂停操作"},
    {9010072, "音频数据缓冲区拷贝失败"},
    {9010080, "预留错误码"},
};

// Puts the module's error variables back as a test found them.
class ErrorVariables : public ::testing::Test {
protected:
    // The saved values are copies, so they stay as they were while a test edits or replaces the
    // live ones. GoogleTest runs TearDown after a failed assertion too, so the restore still
    // happens.
    void SetUp() override {
        savedSubject = ZelErrorSubject();
        savedCatalogue = AudioErrors();
    }
    void TearDown() override {
        setZelErrorSubject(savedSubject);
        setAudioErrors(savedCatalogue);
    }
    std::string savedSubject;
    AudioErrorCatalogue savedCatalogue;
};

class CatalogueEntries : public ::testing::TestWithParam<Entry> {};

TEST_P(CatalogueEntries, RecordCarriesSubjectCodeAndExactMessage) {
    const auto code = NSNumber::numberWithLongLong(GetParam().code);
    const Record record(code);
    EXPECT_EQ(record.errSubject(), "pell-recording");
    EXPECT_EQ(record.errCode(), code);  // the very number object it was built from
    EXPECT_EQ(record.errMsg(), GetParam().message);
}

// The lookup goes by numeric value, not by how the number is stored: 9010001.0 has to find the
// entry keyed by the integer 9010001. Codes of this size convert to double exactly.
TEST_P(CatalogueEntries, CodeBuiltAsADoubleFindsTheSameMessage) {
    const Record record(NSNumber::numberWithDouble(static_cast<double>(GetParam().code)));
    EXPECT_EQ(record.errMsg(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(AllCodes, CatalogueEntries, ::testing::ValuesIn(kCatalogue),
                         [](const auto& p) { return std::to_string(p.param.code); });

TEST(Catalogue, HoldsExactlyTheThirtyOneEntriesInOrder) {
    const AudioErrorCatalogue catalogue = AudioErrors();
    // Fatal on purpose, because the loop indexes kCatalogue in step with the live catalogue and a
    // longer one would run past its end.
    ASSERT_EQ(catalogue.size(), 31u);
    std::size_t i = 0;
    for (const auto& [code, message] : catalogue) {
        // Checked before the conversion, since longLongValue on a fractional key could hide the
        // fraction.
        ASSERT_TRUE(code->isInteger());
        EXPECT_EQ(code->longLongValue(), kCatalogue[i].code);
        EXPECT_EQ(message, kCatalogue[i].message);
        ++i;
    }
}

TEST(Catalogue, PermissionNotGrantedMessageEndsInTheDigitOne) {
    const std::string message = Record(NSNumber::numberWithLongLong(9010001)).errMsg();
    // Calling back() on an empty string is undefined, so the test must end here if the message is
    // missing.
    ASSERT_FALSE(message.empty());
    EXPECT_EQ(message.back(), '1');
    EXPECT_EQ(message, std::string("麦克风权限未授予，请前往设置开启") + "1");
}

TEST(Catalogue, CodesTheTableLacksGiveAnEmptyMessage) {
    // Covers zero, gaps between and after known codes, a negated code, a fraction and NaN.
    // 9010002.5 would find the message of 9010002 if the lookup truncated its key.
    const std::vector<kest::NumberRef> unknown = {
        NSNumber::numberWithLongLong(0),       NSNumber::numberWithLongLong(9010004),
        NSNumber::numberWithLongLong(9010009), NSNumber::numberWithLongLong(9010064),
        NSNumber::numberWithLongLong(9010081), NSNumber::numberWithLongLong(-9010002),
        NSNumber::numberWithDouble(9010002.5), NSNumber::numberWithDouble(std::nan(""))};
    for (const auto& code : unknown) {
        const Record record(code);
        EXPECT_EQ(record.errCode(), code);
        EXPECT_EQ(record.errSubject(), "pell-recording");
        EXPECT_EQ(record.errMsg(), "") << code->description();
    }
}

// A null code is not an error: the record is still built, with its subject, and returns the null
// code as given.
TEST(Catalogue, AMissingCodeObjectBuildsARecordWithAnEmptyMessage) {
    const Record record(nullptr);
    EXPECT_FALSE(record.errCode());
    EXPECT_EQ(record.errMsg(), "");
    EXPECT_EQ(record.errSubject(), "pell-recording");
}

TEST_F(ErrorVariables, ReplacedSubjectReachesOnlyLaterRecords) {
    const auto earlier = Record::make(9010002);
    setZelErrorSubject("other-module");
    const auto later = Record::make(9010002);
    EXPECT_EQ(earlier->errSubject(), "pell-recording");
    EXPECT_EQ(later->errSubject(), "other-module");
    // The subject and the catalogue are separate variables, so replacing the first leaves the
    // messages alone.
    EXPECT_EQ(later->errMsg(), "麦克风权限被永久拒绝，请前往设置开启");
}

TEST_F(ErrorVariables, RemovedEntryGivesLaterRecordsAnEmptyMessage) {
    const auto earlier = Record::make(9010061);
    // The key passed here is a new number object, so removal also matches by value. Of the 31
    // entries 30 remain, and the neighbouring code 9010060 keeps its message.
    modifyAudioErrors([](AudioErrorCatalogue& c) { c.remove(*NSNumber::numberWithLongLong(9010061)); });
    EXPECT_EQ(AudioErrors().size(), 30u);
    EXPECT_EQ(Record::make(9010061)->errMsg(), "");
    EXPECT_EQ(earlier->errMsg(), "音频硬件故障");
    EXPECT_EQ(Record::make(9010060)->errMsg(), "麦克风被其他应用占用");
}

TEST_F(ErrorVariables, ReplacedCatalogueReachesOnlyLaterRecords) {
    const auto earlier = Record::make(9010002);
    setAudioErrors(AudioErrorCatalogue::fromEntries({{9010002, "replaced"}}));
    EXPECT_EQ(Record::make(9010002)->errMsg(), "replaced");
    // Setting a catalogue replaces the whole table and does not merge: 9010001 is not among the
    // new entries, so its message is now empty.
    EXPECT_EQ(Record::make(9010001)->errMsg(), "");
    EXPECT_EQ(earlier->errMsg(), "麦克风权限被永久拒绝，请前往设置开启");
}

TEST(Catalogue, ConcurrentFirstUseGivesEveryThreadTheWholeCatalogue) {
    constexpr int kThreads = 16;
    std::atomic<int> ready{0};
    // Sized before the threads start. Each thread writes only the elements at its own index, so
    // the vectors need no lock.
    std::vector<std::vector<std::shared_ptr<Record>>> built(kThreads);
    std::vector<std::size_t> sizes(kThreads);
    std::vector<std::string> subjects(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // The counter acts as a starting gate: each thread spins until all 16 have arrived, so
            // their first accesses fall as close together as possible.
            ++ready;
            while (ready.load() < kThreads) std::this_thread::yield();
            // Half the threads touch the variables first, half build records first.
            if (t % 2) {
                sizes[t] = AudioErrors().size();
                subjects[t] = ZelErrorSubject();
            }
            for (const auto& entry : kCatalogue) built[t].push_back(Record::make(entry.code));
            if (!(t % 2)) {
                sizes[t] = AudioErrors().size();
                subjects[t] = ZelErrorSubject();
            }
        });
    // Joining makes the threads' writes visible here; the results must not be read before this.
    for (auto& thread : threads) thread.join();

    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(sizes[t], 31u);
        EXPECT_EQ(subjects[t], "pell-recording");
        ASSERT_EQ(built[t].size(), kCatalogue.size());
        for (std::size_t i = 0; i < kCatalogue.size(); ++i) {
            EXPECT_EQ(built[t][i]->errMsg(), kCatalogue[i].message);
            EXPECT_EQ(built[t][i]->errSubject(), "pell-recording");
        }
    }
}

TEST(ErrorRecordClass, IsBuiltFromACodeThroughTheRuntime) {
    auto& runtime = kest::ObjectRuntime::shared();
    const std::string name = "KestSDKModulesPellRecordingStartAudioRecordFailImpl";
    auto code = NSNumber::numberWithLongLong(9010080);
    auto made = runtime.send(name, "init:", {code});
    ASSERT_TRUE(made.ok());
    auto record = made->as<Record>();
    ASSERT_TRUE(record);
    // The runtime has to report the registered class name for the C++ object, not merely hand back
    // something that converts to Record.
    EXPECT_EQ(runtime.classOf(*record), kest::Class{name});
    EXPECT_EQ(*runtime.getProperty(record, "errMsg")->string(), "预留错误码");
    EXPECT_EQ(*runtime.getProperty(record, "errSubject")->string(), "pell-recording");
    EXPECT_EQ(runtime.getProperty(record, "errCode")->number(), code);

    // No other way in: neither a bare init nor a code of the wrong type.
    EXPECT_FALSE(runtime.send(name, "init").ok());
    // The text holds a valid code, but strings are not parsed into numbers, so the call fails
    // instead of building a record.
    EXPECT_FALSE(runtime.send(name, "init:", {kest::Value("9010080")}).ok());
    EXPECT_FALSE(runtime.send(name, "init:").ok());
}

}  // namespace
}  // namespace pell
