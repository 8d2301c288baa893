#include <dlfcn.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "RegistrationSupport.h"
#include "kest/Collections.h"
#include "kest/Foundation.h"
#include "kest/ObjectRuntime.h"
#include "kest/ZqZelBase.h"

namespace pell::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Loading the module registers its classes and runs its registration from the shipped config.json;
// unloading and loading it again registers nothing more, not even when the fresh copy is sent
// "load", and leaves no class behind that points into unmapped code.
TEST(ModuleLoad, RegistersTheShippedComponentsOnceAcrossUnloadAndReload) {
    kest::JxSDKEngine::resetRegistrations();
    kest::ZqZelBridge::resetRegistrations();
    LogCapture log;

    void* module = ::dlopen(PELL_MODULE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << ::dlerror();
    const auto expected = "pell-recording -> KestSDKModulesPellRecordingIndex";
    EXPECT_THAT(registeredComponents(), ElementsAre(expected));
    EXPECT_THAT(registeredHooks(), IsEmpty());
    EXPECT_THAT(log.lines(), ElementsAre("Success register component name:pell-recording class:KestSDKModulesPellRecordingIndex @1"));
    EXPECT_TRUE(kest::NSClassFromString("KestSDKModulesPellRecordingIndex"));
    EXPECT_TRUE(kest::NSBundle::bundleForClass("CorvelKestConfig"));
    EXPECT_TRUE(kest::ObjectRuntime::shared().send("CorvelKestConfig", "load").ok());
    EXPECT_EQ(log.lines().size(), 1u);

    ASSERT_EQ(::dlclose(module), 0);
    // Really unmapped, so that the next load makes a fresh copy with fresh statics.
    void* stillMapped = ::dlopen(PELL_MODULE_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    if (stillMapped) ::dlclose(stillMapped);
    ASSERT_EQ(stillMapped, nullptr) << "the module stayed mapped after its last dlclose";
    EXPECT_FALSE(kest::NSClassFromString("KestSDKModulesPellRecordingIndex")) << "a class outlived its library";

    module = ::dlopen(PELL_MODULE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << ::dlerror();
    EXPECT_TRUE(kest::NSClassFromString("KestSDKModulesPellRecordingIndex"));
    EXPECT_TRUE(kest::ObjectRuntime::shared().send("CorvelKestConfig", "load").ok());
    EXPECT_THAT(registeredComponents(), ElementsAre(expected));
    EXPECT_EQ(log.lines().size(), 1u);
    ::dlclose(module);
}

}  // namespace
}  // namespace pell::test
