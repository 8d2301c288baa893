#include "CorvelKestConfig.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "RegistrationSupport.h"
#include "kest/Collections.h"
#include "kest/Foundation.h"
#include "kest/ObjectRuntime.h"
#include "kest/ZqZelBase.h"

namespace pell::test {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

struct PellTestComponentA : kest::NSObject {};
struct PellTestComponentB : kest::NSObject {};
struct TestEntryClass : kest::NSObject {};

// The classes the fixture files name, registered for the whole run as a library of their own.
class TestClasses : public ::testing::Environment {
public:
    void SetUp() override {
        kest::LibraryDescription library;
        library.name = "pell-registration-test-classes";
        library.resourceDirectory = fixture("missing-file");
        library.classes.push_back(kest::describeClass<PellTestComponentA>("PellTestComponentA"));
        library.classes.push_back(kest::describeClass<PellTestComponentB>("PellTestComponentB"));
        auto registered = kest::ObjectRuntime::shared().registerLibrary(std::move(library));
        ASSERT_TRUE(registered.ok()) << registered.error().text;
    }
    void TearDown() override { kest::ObjectRuntime::shared().unregisterLibrary("pell-registration-test-classes"); }
};
[[maybe_unused]] const auto* const testClasses = ::testing::AddGlobalTestEnvironment(new TestClasses);

std::string logLine(const std::string& name, const std::string& className, std::size_t registeredSoFar) {
    return "Success register component name:" + name + " class:" + className + " @" + std::to_string(registeredSoFar);
}

class Registrations : public ::testing::Test {
protected:
    void SetUp() override {
        kest::JxSDKEngine::resetRegistrations();
        kest::ZqZelBridge::resetRegistrations();
    }
    void TearDown() override {
        kest::JxSDKEngine::resetRegistrations();
        kest::ZqZelBridge::resetRegistrations();
    }

    // The log lines the registered components should have produced, each right after its own
    // registration.
    static std::vector<std::string> expectedLog(const std::vector<std::pair<std::string, std::string>>& components) {
        std::vector<std::string> lines;
        for (const auto& [name, className] : components) lines.push_back(logLine(name, className, lines.size() + 1));
        return lines;
    }

    LogCapture log_;
};

struct Row {
    const char* resourceDirectory;
    std::vector<std::pair<std::string, std::string>> components;  // name, class
    std::vector<std::string> hooks;                                // as render() writes them
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.resourceDirectory; }

class RegistrationFromFixture : public Registrations, public ::testing::WithParamInterface<Row> {};

TEST_P(RegistrationFromFixture, RegistersWhatTheFileListsAndSkipsTheRest) {
    const Row& row = GetParam();
    CorvelKestConfig::registerFrom(kest::NSBundle(fixture(row.resourceDirectory)));

    std::vector<std::string> components;
    for (const auto& [name, className] : row.components) components.push_back(name + " -> " + className);
    EXPECT_THAT(registeredComponents(), ElementsAreArray(components));
    EXPECT_THAT(log_.lines(), ElementsAreArray(expectedLog(row.components)));
    EXPECT_THAT(registeredHooks(), ElementsAreArray(row.hooks));
}

const std::pair<std::string, std::string> kA{"pell-a", "PellTestComponentA"};
const std::pair<std::string, std::string> kB{"pell-b", "PellTestComponentB"};

INSTANTIATE_TEST_SUITE_P(FailureTable, RegistrationFromFixture, ::testing::Values(
    // Nothing at all is registered.
    Row{"no-such-directory", {}, {}},
    Row{"missing-file", {}, {}},          // only other.json, which is never read
    Row{"config-is-directory", {}, {}},   // config.json is a directory
    Row{"empty-file", {}, {}},
    Row{"not-json", {}, {}},              // the closing brace is missing
    Row{"invalid-utf8", {}, {}},          // an overlong '/' inside a name
    Row{"too-deep", {}, {}},              // an ignored key nested 65 deep still spoils the file
    Row{"top-level-array", {}, {}},
    Row{"top-level-string", {}, {}},
    // Components missing or of the wrong kind; "hooksClass" is still handed on.
    Row{"only-hooks-class", {}, {"\"PellTestHooks\""}},
    Row{"components-object", {}, {"\"PellTestHooks\""}},
    // Elements skipped one by one; the ones after them still count.
    Row{"unknown-class-between", {kA, kB}, {}},
    Row{"non-object-elements", {kB}, {}},
    Row{"missing-name", {kB}, {}},
    Row{"missing-class", {kB}, {}}
));

INSTANTIATE_TEST_SUITE_P(Accepted, RegistrationFromFixture, ::testing::Values(
    Row{"null-hooks-class", {kA}, {"null"}},
    Row{"file-order", {kB, kA}, {"\"PellTestHooks\""}},
    // Names that are numbers or booleans convert to text; the hook value is handed on as parsed.
    Row{"converted-values",
        {{"12", "PellTestComponentA"}, {"true", "PellTestComponentA"}, {"1.5", "PellTestComponentB"},
         {"\xC3\xA9t\xC3\xA9 \xF0\x9F\x8E\x99", "PellTestComponentB"}},
        {"{classes:[\"PellTestHooks\",2]}"}},
    // The last of a repeated key wins.
    Row{"duplicate-keys", {kB}, {"\"PellTestHooksLast\""}},
    Row{"deepest-allowed", {kA}, {}}
));

TEST_F(Registrations, HookValueIsHandedOnAsTheParsedObjectItself) {
    CorvelKestConfig::registerFromData(R"({"hooksClass": {"name": "PellTestHooks"}})");
    auto hooks = kest::ZqZelBridge::registeredHookClasses();
    ASSERT_EQ(hooks.size(), 1u);
    auto hook = hooks[0].as<kest::Dictionary>();
    ASSERT_TRUE(hook);
    EXPECT_EQ(render(hook->get("name")), "\"PellTestHooks\"");
}

TEST_F(Registrations, FileSizeLimitAppliesBeforeParsing) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string config = R"({"components": [{"class": "PellTestComponentA", "name": "pell-a"}]})";
    std::string atLimit = config;
    atLimit.resize(kest::NSData::kMaximumFileSize, ' ');

    dir.write("config.json", atLimit);
    CorvelKestConfig::registerFrom(kest::NSBundle(dir.path()));
    EXPECT_THAT(registeredComponents(), ElementsAreArray({"pell-a -> PellTestComponentA"}));

    kest::JxSDKEngine::resetRegistrations();
    dir.write("config.json", atLimit + " ");
    CorvelKestConfig::registerFrom(kest::NSBundle(dir.path()));
    EXPECT_THAT(registeredComponents(), IsEmpty());
}

// The module's own config.json: every component it lists resolves to a class and registers. The
// entry class stands in here; the module's library test checks the same against the real classes.
TEST_F(Registrations, ShippedConfigRegistersTheEntryClassAndNoHook) {
    const std::filesystem::path resources = PELL_MODULE_RESOURCES;
    kest::LibraryDescription library;
    library.name = "pell-registration-test-entry";
    library.resourceDirectory = resources;
    library.classes.push_back(kest::describeClass<TestEntryClass>("KestSDKModulesPellRecordingIndex"));
    ASSERT_TRUE(kest::ObjectRuntime::shared().registerLibrary(std::move(library)).ok());

    auto data = kest::NSData::dataWithContentsOfFile(resources / "config.json");
    ASSERT_TRUE(data);
    auto parsed = kest::NSJSONSerialization::JSONObjectWithData(*data);
    ASSERT_TRUE(parsed && parsed->as<kest::Dictionary>());
    auto listed = parsed->as<kest::Dictionary>()->get("components").as<kest::Array>();
    ASSERT_TRUE(listed);

    auto bundle = kest::NSBundle::bundleForClass("KestSDKModulesPellRecordingIndex");
    ASSERT_TRUE(bundle);
    CorvelKestConfig::registerFrom(*bundle);
    kest::ObjectRuntime::shared().unregisterLibrary("pell-registration-test-entry");

    EXPECT_THAT(registeredComponents(), ElementsAreArray({"pell-recording -> KestSDKModulesPellRecordingIndex"}));
    EXPECT_EQ(registeredComponents().size(), listed->size());
    EXPECT_THAT(log_.lines(), ElementsAreArray({logLine("pell-recording", "KestSDKModulesPellRecordingIndex", 1)}));
    EXPECT_THAT(registeredHooks(), IsEmpty());
}

// load() runs once per process, so each of these runs in a process of its own: the child prints
// what was registered and the parent compares it.
std::string summary(const LogCapture& log) {
    std::string out = "components:";
    for (const auto& c : registeredComponents()) out += " [" + c + "]";
    out += " hooks:";
    for (const auto& h : registeredHooks()) out += " " + h;
    out += " log:";
    for (const auto& line : log.lines()) out += " [" + line + "]";
    return out;
}

const std::string kLoadFixtureSummary =
    "components: [pell-a -> PellTestComponentA] [pell-b -> PellTestComponentB] hooks: \"PellTestHooks\" log: [" +
    logLine("pell-a", "PellTestComponentA", 1) + "] [" + logLine("pell-b", "PellTestComponentB", 2) + "]";

kest::LibraryDescription moduleLibrary(kest::ClassDescription registrationClass) {
    kest::LibraryDescription library;
    library.name = "pell-registration-test-module";
    library.resourceDirectory = fixture("load");
    library.classes.push_back(std::move(registrationClass));
    return library;
}

// What a child process prints and exits with; the parent matches the printed text.
[[noreturn]] void reportAndExit(const std::string& report) {
    std::fprintf(stderr, "%s\n", report.c_str());
    std::exit(0);
}

std::string loadThroughTheRuntimeThenTriggerAgain(const LogCapture& log) {
    auto& runtime = kest::ObjectRuntime::shared();
    bool registered = runtime.registerLibrary(moduleLibrary(describeCorvelKestConfig())).ok();
    const std::string first = summary(log);
    CorvelKestConfig::load();
    const bool sent = runtime.send("CorvelKestConfig", "load").ok();
    // Unloading and loading the library again must not register twice either.
    runtime.unregisterLibrary("pell-registration-test-module");
    registered = runtime.registerLibrary(moduleLibrary(describeCorvelKestConfig())).ok() && registered;
    return "registered:" + std::to_string(registered) + " sent:" + std::to_string(sent) + "\nfirst " + first +
           "\nlater " + summary(log);
}

std::string loadFromTwoThreadsAtOnce(const LogCapture& log) {
    // The class without its load hook, so that the two threads make the first trigger.
    const bool registered =
        kest::ObjectRuntime::shared().registerLibrary(moduleLibrary(kest::describeClass<CorvelKestConfig>("CorvelKestConfig"))).ok();
    std::latch start(2);
    auto trigger = [&start] {
        start.arrive_and_wait();
        CorvelKestConfig::load();
    };
    std::thread first(trigger);
    std::thread second(trigger);
    first.join();
    second.join();
    return "registered:" + std::to_string(registered) + "\n" + summary(log);
}

using CorvelKestConfigLoad = Registrations;

TEST_F(CorvelKestConfigLoad, LibraryRegistrationRunsItOnceAndLaterTriggersChangeNothing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(reportAndExit(loadThroughTheRuntimeThenTriggerAgain(log_)), ::testing::ExitedWithCode(0),
                ::testing::AllOf(::testing::HasSubstr("registered:1 sent:1\n"),
                                 ::testing::HasSubstr("first " + kLoadFixtureSummary + "\n"),
                                 ::testing::HasSubstr("later " + kLoadFixtureSummary + "\n")));
}

TEST_F(CorvelKestConfigLoad, TwoThreadsTriggeringTheFirstLoadRegisterOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(reportAndExit(loadFromTwoThreadsAtOnce(log_)), ::testing::ExitedWithCode(0),
                ::testing::AllOf(::testing::HasSubstr("registered:1\n"), ::testing::HasSubstr(kLoadFixtureSummary + "\n")));
}

}  // namespace
}  // namespace pell::test
