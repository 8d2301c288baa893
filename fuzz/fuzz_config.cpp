// Any bytes as the module's config.json: the JSON reader, the kind tests and the registration calls
// must take every input without a crash, a hang or undefined behaviour, and stay consistent with
// each other.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "CorvelKestConfig.h"
#include "kest/Collections.h"
#include "kest/Foundation.h"
#include "kest/ObjectRuntime.h"
#include "kest/ZqZelBase.h"

namespace {

struct FuzzComponentA : kest::NSObject {};
struct FuzzComponentB : kest::NSObject {};

std::size_t logLines = 0;

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The class names of the seed corpus, so that inputs reach the registration calls.
    kest::LibraryDescription library;
    library.name = "pell-fuzz-classes";
    library.classes.push_back(kest::describeClass<FuzzComponentA>("PellTestComponentA"));
    library.classes.push_back(kest::describeClass<FuzzComponentB>("PellTestComponentB"));
    check(kest::ObjectRuntime::shared().registerLibrary(std::move(library)).ok());
    kest::setPlatformLogSink([](const std::string&) { ++logLines; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    logLines = 0;
    pell::CorvelKestConfig::registerFromData(text);
    const auto components = kest::JxSDKEngine::registeredComponents();
    const auto hooks = kest::ZqZelBridge::registeredHookClasses();

    // Fragments take the scalar paths a config file cannot reach at its top level.
    const auto strict = kest::NSJSONSerialization::JSONObjectWithData(text);
    const auto fragment = kest::NSJSONSerialization::JSONObjectWithData(text, kest::NSJSONSerialization::FragmentsAllowed);
    // Anything the strict reading accepts, the lenient one accepts too, and it is a container.
    check(!strict || (fragment && (strict->as<kest::Dictionary>() || strict->as<kest::Array>())));
    // Only an object registers anything; one log line per component; at most one hook per file.
    check(strict || (components.empty() && hooks.empty()));
    check(components.empty() || (strict && strict->as<kest::Dictionary>()));
    check(logLines == components.size());
    check(hooks.size() <= 1);

    kest::JxSDKEngine::resetRegistrations();
    kest::ZqZelBridge::resetRegistrations();
    return 0;
}
