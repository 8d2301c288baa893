/*
 * Drives an object runtime by names: a small C++ class is described with its messages and
 * properties, registered as part of a library, and then created, called and changed through
 * strings. The runtime is one shared instance, so registrations outlive a single test, and the
 * tests use class names of their own or unregister what they added. Calls that cannot succeed have
 * to return an error and leave the object untouched. The last tests cover the registration itself:
 * a clash of names, and the load hook across unregistering and registering again.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "kest/ObjectRuntime.h"

namespace {

using kest::Arguments;
using kest::ObjectRuntime;
using kest::Value;

// A small class registered by the tests: a constructor that takes a string, an instance message,
// a writable string property and a read-only one.
class Widget final : public kest::NSObject {
public:
    // The failure tests compare against these members after each call, and they expect serial to
    // be 7 still.
    std::string name = "unnamed";
    int serial = 7;
};

// Has no description, so an instance made directly in C++ is a receiver whose class the runtime
// does not know.
class Unregistered final : public kest::NSObject {};

// Counts the load hooks of all classes made by describeWidget(), so a test has to compare with the
// count it started from.
std::atomic<int> widgetLoads{0};

// Takes the class name as a parameter, so the same C++ type can be described under several names.
kest::ClassDescription describeWidget(std::string className) {
    auto d = kest::describeClass<Widget>(std::move(className));
    d.classMethods["initWithName:"] = [](const Arguments& args) -> pell::Result<Value> {
        // A missing argument and one of another kind both end up as a null pointer here, so one
        // check answers both with WrongArgument.
        const std::string* name = args.empty() ? nullptr : args[0].string();
        if (!name) return kest::runtimeError(kest::RuntimeErrorCode::WrongArgument, "initWithName: takes a string");
        auto w = std::make_shared<Widget>();
        w->name = *name;
        return Value(w);
    };
    d.instanceMethods["describe"] = [](kest::NSObject& o, const Arguments&) -> pell::Result<Value> {
        // The cast is unchecked: the handler relies on being called only with a Widget as its
        // receiver.
        return Value(static_cast<Widget&>(o).name);
    };
    // A getter and a setter. The setter checks the kind before it assigns, so a rejected value
    // leaves the old name in place.
    d.properties["name"] = {[](const kest::NSObject& o) { return Value(static_cast<const Widget&>(o).name); },
                            [](kest::NSObject& o, const Value& v) -> pell::Result<void> {
                                if (!v.string()) return kest::runtimeError(kest::RuntimeErrorCode::WrongArgument, "name takes a string");
                                static_cast<Widget&>(o).name = *v.string();
                                return {};
                            }};
    // The empty second entry is the missing setter, which makes the property read-only.
    d.properties["serial"] = {[](const kest::NSObject& o) { return Value(static_cast<const Widget&>(o).serial); }, {}};
    d.load = [] { ++widgetLoads; };
    return d;
}

class Runtime : public ::testing::Test {
protected:
    // This runs once for each suite, and RuntimeFailures inherits it, so it runs more than once in
    // a process. The static makes the registration happen only the first time; a second one would
    // fail because the class name is taken.
    static void SetUpTestSuite() {
        static const bool registered = [] {
            kest::LibraryDescription library{"host_tests.widgets", {}, {}};
            library.classes.push_back(describeWidget("HostTestsWidget"));
            return ObjectRuntime::shared().registerLibrary(std::move(library)).ok();
        }();
        ASSERT_TRUE(registered);
    }

    ObjectRuntime& runtime = ObjectRuntime::shared();

    // An ASSERT macro needs a function that returns void, so a failure is only recorded here and
    // null is returned. Callers assert on the result before they use it.
    kest::ObjectRef makeWidget(const std::string& name) {
        auto made = runtime.send("HostTestsWidget", "initWithName:", {name});
        EXPECT_TRUE(made.ok());
        return made.ok() ? made->object() : nullptr;
    }
};

TEST_F(Runtime, CallsClassAndInstanceMessagesAndPropertiesByName) {
    auto widget = makeWidget("mic");
    ASSERT_TRUE(widget);
    EXPECT_EQ(runtime.classOf(*widget), kest::Class{"HostTestsWidget"});

    auto described = runtime.send(widget, "describe");
    ASSERT_TRUE(described.ok());
    EXPECT_EQ(*described->string(), "mic");

    ASSERT_TRUE(runtime.setProperty(widget, "name", Value("renamed")).ok());
    auto name = runtime.getProperty(widget, "name");
    ASSERT_TRUE(name.ok());
    EXPECT_EQ(*name->string(), "renamed");
}

// Every row is a call that cannot succeed: it gets an error with a text, and the process goes on.
struct FailingCall {
    const char* name;
    // The rows are built before any fixture exists, so the runtime and the widget are passed in
    // when the call is made.
    std::function<pell::Result<Value>(ObjectRuntime&, const kest::ObjectRef& widget)> call;
};

// Runtime is already a test class, so only the parameter interface is added; TestWithParam would
// bring in a second ::testing::Test base.
class RuntimeFailures : public Runtime, public ::testing::WithParamInterface<FailingCall> {};

TEST_P(RuntimeFailures, ReturnAFailureInsteadOfEndingTheProcess) {
    auto widget = makeWidget("before");
    ASSERT_TRUE(widget);
    const auto result = GetParam().call(runtime, widget);
    ASSERT_FALSE(result.ok());
    EXPECT_FALSE(result.error().text.empty());
    // A failed call leaves the object as it was.
    EXPECT_EQ(static_cast<Widget&>(*widget).name, "before");
    EXPECT_EQ(static_cast<Widget&>(*widget).serial, 7);
}

// Gives property writes the result type that FailingCall needs. A write that succeeds by mistake
// becomes an empty value and fails the test's check for an error.
pell::Result<Value> asValue(const pell::Result<void>& e) {
    if (e.ok()) return Value();
    return e.error();
}

// Several rows are near misses: "describe:" differs from "describe" by its colon and "Name" from
// "name" by its case. Both must fail, so names have to match exactly.
INSTANTIATE_TEST_SUITE_P(
    Calls, RuntimeFailures,
    ::testing::Values(
        FailingCall{"UnknownClass", [](ObjectRuntime& r, const kest::ObjectRef&) { return r.send("NoSuchClass", "init"); }},
        FailingCall{"UnknownClassMessage",
                    [](ObjectRuntime& r, const kest::ObjectRef&) { return r.send("HostTestsWidget", "init"); }},
        FailingCall{"WrongArgumentType",
                    [](ObjectRuntime& r, const kest::ObjectRef&) {
                        return r.send("HostTestsWidget", "initWithName:", {Value(3)});
                    }},
        FailingCall{"MissingArgument",
                    [](ObjectRuntime& r, const kest::ObjectRef&) { return r.send("HostTestsWidget", "initWithName:"); }},
        FailingCall{"UnknownInstanceMessage",
                    [](ObjectRuntime& r, const kest::ObjectRef& w) { return r.send(w, "describe:"); }},
        FailingCall{"MessageToNothing", [](ObjectRuntime& r, const kest::ObjectRef&) { return r.send(kest::ObjectRef(), "describe"); }},
        FailingCall{"ReceiverOfNoRegisteredClass",
                    [](ObjectRuntime& r, const kest::ObjectRef&) {
                        return r.send(std::make_shared<Unregistered>(), "describe");
                    }},
        FailingCall{"MissingPropertyRead", [](ObjectRuntime& r, const kest::ObjectRef& w) { return r.getProperty(w, "Name"); }},
        FailingCall{"MissingPropertyWrite",
                    [](ObjectRuntime& r, const kest::ObjectRef& w) { return asValue(r.setProperty(w, "colour", Value("red"))); }},
        FailingCall{"ReadOnlyPropertyWrite",
                    [](ObjectRuntime& r, const kest::ObjectRef& w) { return asValue(r.setProperty(w, "serial", Value(8))); }},
        FailingCall{"WrongPropertyType",
                    [](ObjectRuntime& r, const kest::ObjectRef& w) { return asValue(r.setProperty(w, "name", Value(5))); }},
        FailingCall{"PropertyOfNothing", [](ObjectRuntime& r, const kest::ObjectRef&) { return r.getProperty(kest::ObjectRef(), "name"); }},
        FailingCall{"PropertyWriteToNothing",
                    [](ObjectRuntime& r, const kest::ObjectRef&) { return asValue(r.setProperty(kest::ObjectRef(), "name", Value("x"))); }}),
    [](const auto& p) { return std::string(p.param.name); });

// The free name comes first in the library and the taken one second. A registration that added
// classes one by one and stopped at the clash would leave the first behind, which the lookup would
// find.
TEST_F(Runtime, ALibraryWithATakenClassNameRegistersNothing) {
    kest::LibraryDescription clash{"host_tests.clash", {}, {}};
    clash.classes.push_back(describeWidget("HostTestsClashNew"));
    clash.classes.push_back(describeWidget("HostTestsWidget"));
    EXPECT_FALSE(runtime.registerLibrary(std::move(clash)).ok());
    EXPECT_FALSE(runtime.findClass("HostTestsClashNew"));
    // The class that was there first is still the one the runtime hands out.
    EXPECT_TRUE(makeWidget("still here"));
}

TEST_F(Runtime, LoadHookRunsOncePerProcessEvenAfterReRegistration) {
    // A name of its own for each run, so that a repeated run starts from a name never loaded.
    static int run = 0;
    const std::string className = "HostTestsReloaded" + std::to_string(run++);
    const int before = widgetLoads.load();
    // Registering takes the description over by move, so each registration gets a newly built one.
    auto describeLibrary = [&] {
        kest::LibraryDescription library{"host_tests.reloaded", "resources/dir", {}};
        library.classes.push_back(describeWidget(className));
        return library;
    };
    ASSERT_TRUE(runtime.registerLibrary(describeLibrary()).ok());
    EXPECT_EQ(widgetLoads.load(), before + 1);
    EXPECT_EQ(runtime.resourceDirectoryOf(className), std::filesystem::path("resources/dir"));

    // Unregistering removes the class from lookup and from calls by name, but not the memory that
    // its load hook has run: the count after the second registration is still one above the start.
    runtime.unregisterLibrary("host_tests.reloaded");
    EXPECT_FALSE(runtime.findClass(className));
    EXPECT_FALSE(runtime.send(className, "initWithName:", {Value("x")}).ok());

    ASSERT_TRUE(runtime.registerLibrary(describeLibrary()).ok());
    EXPECT_EQ(widgetLoads.load(), before + 1);
    EXPECT_TRUE(runtime.findClass(className));
    // Frees the library name, which is the same in each run, for a repeated run of this test.
    runtime.unregisterLibrary("host_tests.reloaded");
}

}  // namespace
