/*
 * Checks resource lookup in a bundle directory, the class registration that leads to such a
 * directory, whole-file reads, and the formatting and delivery of platform log lines. The lookup
 * and file tests share a fixture that builds a small tree in a temporary directory, with one file
 * placed outside the resource directory as a target for names that climb out. Registered libraries
 * and the log sink outlive a single test, so the tests that change them unregister the library or
 * put the earlier sink back.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "RegistrationSupport.h"
#include "kest/Collections.h"
#include "kest/Foundation.h"
#include "kest/ObjectRuntime.h"

namespace pell::test {
namespace {

using ::testing::ElementsAre;

class ResourceLookup : public ::testing::Test {
protected:
    void SetUp() override {
        // With an empty root, "resources" would become a path relative to the working directory,
        // so setup stops before creating anything.
        ASSERT_FALSE(root_.path().empty());
        resources_ = root_.path() / "resources";
        std::filesystem::create_directories(resources_ / "sub");
        root_.write("resources/config.json", "{}");
        root_.write("resources/data.bin", "x");
        root_.write("resources/sub/inner.json", "{}");
        root_.write("outside.json", "{}");
    }
    TempDir root_;
    std::filesystem::path resources_;
};

TEST_F(ResourceLookup, FindsRegularFilesOfTheDirectoryOnly) {
    const kest::NSBundle bundle(resources_);
    EXPECT_EQ(bundle.pathForResource("config.json"), resources_ / "config.json");
    // The type is joined to the name with a dot, so this asks for the same file as the line above.
    EXPECT_EQ(bundle.pathForResource("config", "json"), resources_ / "config.json");
    EXPECT_EQ(bundle.pathForResource("data", "bin"), resources_ / "data.bin");

    const std::string absolute = (resources_ / "config.json").string();
    struct Miss {
        std::string_view name;
        std::optional<std::string_view> type;
    };
    // Several misses name a file that does exist: the absolute path and "../resources/config.json"
    // both lead to config.json, and "config" with type "json/../config.json" would normalise to
    // it. The last name has an explicit length of 16 (11 characters, a zero byte, 4 more); read as
    // a C string it would end at "config.json" and be found.
    for (const Miss& miss : std::initializer_list<Miss>{
             {"missing.json", std::nullopt}, {"config", std::nullopt}, {"config", "txt"},
             {"sub", std::nullopt},                 // a directory
             {"sub/inner.json", std::nullopt},       // not in the directory itself
             {"../outside.json", std::nullopt}, {"..", std::nullopt}, {".", std::nullopt},
             {"../resources/config.json", std::nullopt},
             {"..", "json"}, {"config", "json/../config.json"}, {"", std::nullopt}, {"", "json"},
             {absolute, std::nullopt},
             {std::string_view("config.json\0.txt", 16), std::nullopt}}) {
        EXPECT_EQ(bundle.pathForResource(miss.name, miss.type), std::nullopt)
            << std::string(miss.name) << " type " << std::string(miss.type.value_or("-"));
    }
}

TEST_F(ResourceLookup, BundleForClassIsTheResourceDirectoryOfItsLibrary) {
    struct Probe : kest::NSObject {};
    kest::LibraryDescription library;
    library.name = "pell-foundation-test";
    library.resourceDirectory = resources_;
    library.classes.push_back(kest::describeClass<Probe>("PellFoundationProbe"));
    // The rest of the test depends on this registration. The library is moved in, so the later
    // removal goes by its name.
    ASSERT_TRUE(kest::ObjectRuntime::shared().registerLibrary(std::move(library)).ok());

    auto bundle = kest::NSBundle::bundleForClass("PellFoundationProbe");
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->resourcePath(), resources_);
    EXPECT_EQ(kest::NSClassFromString("PellFoundationProbe"), kest::Class{"PellFoundationProbe"});

    // The runtime is shared, so the library is taken out again; after that neither the bundle nor
    // the class may be found by name.
    kest::ObjectRuntime::shared().unregisterLibrary("pell-foundation-test");
    EXPECT_FALSE(kest::NSBundle::bundleForClass("PellFoundationProbe"));
    EXPECT_FALSE(kest::NSClassFromString("PellFoundationProbe"));
    EXPECT_FALSE(kest::NSClassFromString(""));
}

TEST_F(ResourceLookup, FileDataIsTheWholeFileUpToTheLimit) {
    // The length keeps the zero bytes: 14 written out plus the literal's own terminator make 15.
    // Without it the string would end at its first byte and be empty.
    const std::string binary("\0\xFF\xC0 not text\n\0", 15);
    EXPECT_EQ(kest::NSData::dataWithContentsOfFile(root_.write("binary", binary)), binary);
    // An empty file gives an empty string, which is distinct from the nullopt of a failed read.
    EXPECT_EQ(kest::NSData::dataWithContentsOfFile(root_.write("empty", "")), std::string());

    // Past one read chunk, so the limit is checked across chunks rather than once.
    std::string atLimit(kest::NSData::kMaximumFileSize, 'a');
    // A last byte unlike the others makes the comparison check the content of the tail as well as
    // the length.
    atLimit.back() = 'z';
    auto read = kest::NSData::dataWithContentsOfFile(root_.write("at-limit", atLimit));
    ASSERT_TRUE(read);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both huge strings on a mismatch.
    EXPECT_TRUE(*read == atLimit);
    // One byte over the limit gives no data at all, not the first part of the file.
    EXPECT_EQ(kest::NSData::dataWithContentsOfFile(root_.write("over-limit", atLimit + "!")), std::nullopt);

    EXPECT_EQ(kest::NSData::dataWithContentsOfFile(root_.path() / "missing"), std::nullopt);
    EXPECT_EQ(kest::NSData::dataWithContentsOfFile(resources_ / "sub"), std::nullopt);
}

struct FormatCase {
    const char* format;
    std::vector<kest::Value> arguments;
    std::string expected;
};

TEST(PlatformLog, FormatReplacesEachPlaceholderWithTheNextArgument) {
    auto dictionary = std::make_shared<kest::Dictionary>(std::initializer_list<kest::Dictionary::Entry>{{"k", 1}});
    // Surplus arguments are dropped, and a placeholder with none left prints "(null)", as an
    // absent value does, while Null prints "null". Only "%@" and "%%" are special: "%d", "% %" and
    // a final "%" stay as written. Inserted text is not scanned again, so an argument "%@ %%"
    // comes out unchanged. The dictionary case takes its expected text from description(), so it
    // fixes only that the formatter uses it.
    const std::vector<FormatCase> cases = {
        {"Success register component name:%@ class:%@", {"pell-a", "PellTestComponentA"},
         "Success register component name:pell-a class:PellTestComponentA"},
        {"no placeholders", {"ignored"}, "no placeholders"},
        {"%@%@", {"a", "b", "extra"}, "ab"},
        {"one %@ two %@", {"x"}, "one x two (null)"},
        {"%@", {}, "(null)"},
        {"%@|%@|%@|%@|%@", {12, 1.5, true, kest::Null{}, kest::Value()}, "12|1.5|true|null|(null)"},
        {"%@", {dictionary}, dictionary->description()},
        {"100%% sure, %@", {"yes"}, "100% sure, yes"},
        {"%d %s % %", {"unused"}, "%d %s % %"},
        {"ends in %", {}, "ends in %"},
        {"a string is not a format: %@", {"%@ %%"}, "a string is not a format: %@ %%"},
    };
    for (const auto& c : cases) EXPECT_EQ(kest::formatLogLine(c.format, c.arguments), c.expected) << c.format;
}

TEST(PlatformLog, DefaultSinkWritesPrefixedLinesToStandardError) {
    // An empty sink selects the default one, which adds the "pell: " prefix and the newline to
    // each line.
    auto previous = kest::setPlatformLogSink({});
    ::testing::internal::CaptureStderr();
    kest::NSLog("Success register component name:%@ class:%@", {"pell-a", "A"});
    kest::NSLog("second");
    const std::string written = ::testing::internal::GetCapturedStderr();
    kest::setPlatformLogSink(previous);
    EXPECT_EQ(written, "pell: Success register component name:pell-a class:A\npell: second\n");
}

TEST(PlatformLog, SettingASinkHandsBackTheOneItReplaced) {
    std::vector<std::string> first, second;
    auto original = kest::setPlatformLogSink([&](const std::string& line) { first.push_back(line); });
    auto replaced = kest::setPlatformLogSink([&](const std::string& line) { second.push_back(line); });
    kest::NSLog("to second");
    // The replaced sink is still callable directly, and this line goes to it without passing
    // through the installed one.
    replaced("through the handed-back sink");
    // Both test sinks refer to local vectors, so neither may stay installed after the test
    // returns.
    kest::setPlatformLogSink(original);
    EXPECT_THAT(first, ElementsAre("through the handed-back sink"));
    EXPECT_THAT(second, ElementsAre("to second"));
}

// Swapping the sink while other threads log: every line reaches exactly one of the sinks, and the
// swap races with nothing (the thread sanitizer build checks the latter).
TEST(PlatformLog, SinkSwapWhileLoggingLosesNoLine) {
    // Relaxed increments are enough, because the totals are read only after the joins.
    std::atomic<int> inA{0}, inB{0};
    kest::PlatformLogSink a = [&](const std::string&) { inA.fetch_add(1, std::memory_order_relaxed); };
    kest::PlatformLogSink b = [&](const std::string&) { inB.fetch_add(1, std::memory_order_relaxed); };
    auto original = kest::setPlatformLogSink(a);

    constexpr int kThreads = 4, kLines = 2000;
    // Counts the loggers still at work; each lowers it after its last line, so the swapping goes
    // on for as long as lines may arrive.
    std::atomic<int> running{kThreads};
    std::vector<std::thread> loggers;
    for (int t = 0; t < kThreads; ++t)
        loggers.emplace_back([&] {
            for (int i = 0; i < kLines; ++i) kest::NSLog("line %@", {i});
            running.fetch_sub(1);
        });
    // Starts with b because a is already installed, so the first pass is a real change.
    for (bool useA = false; running.load() > 0; useA = !useA) kest::setPlatformLogSink(useA ? a : b);
    for (auto& thread : loggers) thread.join();
    kest::setPlatformLogSink(original);

    // The sum must be 4 x 2000 = 8000: a lost line would lower it, and one delivered to both sinks
    // would raise it.
    EXPECT_EQ(inA.load() + inB.load(), kThreads * kLines);
}

}  // namespace
}  // namespace pell::test
