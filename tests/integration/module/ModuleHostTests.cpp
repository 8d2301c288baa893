/*
 * Exercises the module purely from outside, as a loaded library on a scripted audio platform. One
 * test follows the classes through load, recording, unload and reload; the other checks the
 * exported answer about whether a start was admitted. Both release the callbacks, options and
 * reports that involve module code before they unload the library.
 */
#include <gtest/gtest.h>

#include "ModuleHost.h"
#include "av/testing/ScriptedPlatform.h"
#include "kest/ZqZelBase.h"
#include "support/Signals.h"

namespace pelltest {
namespace {

// Loads the library, drives a whole recording through the message names, unloads it and loads it
// again: the classes come and go with the library, and its registration runs once per process.
TEST(ModuleAsLibrary, HostDrivesARecordingByMessageNames) {
    auto& runtime = kest::ObjectRuntime::shared();
    // Shows that the class found after loading came with the library, so the test needs a process
    // in which the library is not loaded yet.
    ASSERT_FALSE(runtime.findClass(ModuleHost::kEntryClass));

    ModuleHost host;
    ASSERT_TRUE(host.load()) << host.error();
    ASSERT_TRUE(runtime.findClass(ModuleHost::kEntryClass));
    for (const char* name : {"KestSDKModulesPellRecordingAudioStartRes", "KestSDKModulesPellRecordingAudioFileRes",
                             "KestSDKModulesPellRecordingStartAudioRecordOptions", ModuleHost::kOptionsClass,
                             "KestSDKModulesPellRecordingStartAudioRecordFailImpl"})
        EXPECT_TRUE(runtime.findClass(name)) << name;
    const auto registered = kest::JxSDKEngine::registeredComponents();
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_EQ(registered.front().second.name, ModuleHost::kEntryClass);

    av::testing::ScriptedPlatform platform;
    // Whatever the handles were given is the module's code: released before the library goes.
    auto recorded = std::make_unique<Handles>();
    Handles& handles = *recorded;

    ASSERT_TRUE(ModuleHost::send("s_preRequestRecordPermissionByJs:", {kest::Value(handles.record("permission"))}));
    ASSERT_TRUE(handles.waitFor("permission", 1));
    EXPECT_TRUE(*handles.calls("permission").front().arguments.at(0).boolean());

    auto options = makeOptions(handles);
    ASSERT_TRUE(options);
    ASSERT_TRUE(ModuleHost::send("s_startAudioRecordByJs:", {kest::Value(options)}));
    ASSERT_TRUE(handles.waitFor("onStart", 1));
    {
        // The enclosing block drops this report, an object made by the module, well before the
        // library is unloaded.
        const auto report = handles.calls("onStart").front().arguments.at(0).object();
        EXPECT_EQ(runtime.getProperty(report, "sampleRate")->number()->doubleValue(), 48000.0);
        EXPECT_TRUE(runtime.getProperty(report, "recordId")->string());
    }

    // Polls at most 50 times 10 ms, half a second, for the device to start, then goes on either
    // way.
    for (int i = 0; i < 50 && !platform.deviceStarted(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // 5760 samples at 48 kHz are 120 ms of sound, enough for three frames of 1920 input samples;
    // at 16 kHz each becomes 1920 / 3 = 640 samples.
    ASSERT_TRUE(platform.deliver({sine(1000, 48000, 1920 * 3)}));
    ASSERT_TRUE(handles.waitFor("onFrame", 3));
    for (const auto& frame : handles.calls("onFrame")) EXPECT_EQ(samplesOf(frame.arguments.at(0)).size(), 640u);
    ASSERT_TRUE(ModuleHost::send("s_stopAudioRecordByJs"));
    EXPECT_TRUE(handles.calls("onStop").empty());
    EXPECT_TRUE(handles.calls("onError").empty());

    // A message the class does not have, or a wrong argument, is an error value.
    EXPECT_FALSE(ModuleHost::send("s_startAudioRecordByJs:", {kest::Value(42)}));
    EXPECT_FALSE(ModuleHost::send("s_noSuchMessage"));

    recorded.reset();
    // The options' class belongs to the library too, so releasing the object after dlclose could
    // run unmapped code.
    options.reset();
    host.unload();
    std::printf("[ measured ] library %s after dlclose\n", ModuleHost::mapped() ? "still mapped" : "unmapped");
    // dlclose only drops a reference and the loader may keep the library mapped, so the class has
    // to be gone only if the unmapping really happened.
    if (!ModuleHost::mapped()) {
        EXPECT_FALSE(runtime.findClass(ModuleHost::kEntryClass));
    }

    ASSERT_TRUE(host.load()) << host.error();
    EXPECT_TRUE(runtime.findClass(ModuleHost::kEntryClass));
    EXPECT_EQ(kest::JxSDKEngine::registeredComponents().size(), 1u) << "the registration ran again";
    host.unload();
}

// A host learns whether its start was admitted from what the module exports beside the script
// API; toward script code a repeated start stays silent.
TEST(ModuleAsLibrary, WhetherAStartWasAdmittedIsExportedForHosts) {
    ModuleHost host;
    ASSERT_TRUE(host.load()) << host.error();
    // dlsym returns an untyped pointer and nothing checks this signature, so it must change
    // together with the exported function.
    auto admitted = reinterpret_cast<int (*)()>(host.symbol("pell_lastStartAdmitted"));
    ASSERT_NE(admitted, nullptr);
    av::testing::ScriptedPlatform platform;
    {
        Handles first, second;
        auto firstOptions = makeOptions(first), secondOptions = makeOptions(second);
        ASSERT_TRUE(firstOptions && secondOptions);
        int beforeAnyStart = 0;
        // A fresh thread has made no start, so it gets -1 even if an earlier test already started
        // a recording on the main thread.
        std::thread([&] { beforeAnyStart = admitted(); }).join();
        EXPECT_EQ(beforeAnyStart, -1);

        ASSERT_TRUE(ModuleHost::send("s_startAudioRecordByJs:", {kest::Value(firstOptions)}));
        EXPECT_EQ(admitted(), 1);
        ASSERT_TRUE(first.waitFor("onStart", 1));
        // The send succeeds although the recording is refused; only the exported function tells
        // the two apart.
        ASSERT_TRUE(ModuleHost::send("s_startAudioRecordByJs:", {kest::Value(secondOptions)}));
        EXPECT_EQ(admitted(), 0);
        int otherThread = 0;
        std::thread([&] { otherThread = admitted(); }).join();
        EXPECT_EQ(otherThread, -1) << "each thread hears of its own starts";

        ASSERT_TRUE(ModuleHost::send("s_stopAudioRecordByJs"));
        ASSERT_TRUE(av::testing::ScriptedPlatform::drainPermissionAnswers());
        EXPECT_TRUE(second.calls("onStart").empty());
        EXPECT_TRUE(second.calls("onError").empty());
        // The options refused before are admitted now, so the refusal came from the running
        // recording and not from the object.
        ASSERT_TRUE(ModuleHost::send("s_startAudioRecordByJs:", {kest::Value(secondOptions)}));
        EXPECT_EQ(admitted(), 1);
        ASSERT_TRUE(ModuleHost::send("s_stopAudioRecordByJs"));
        // Nothing waited for this start's onStart, so its permission answer may be outstanding; it
        // must come through before the handles and the library go.
        ASSERT_TRUE(av::testing::ScriptedPlatform::drainPermissionAnswers());
    }
    host.unload();
}

}  // namespace
}  // namespace pelltest
