// A minimal C++ host of the recording module (docs/host-guide.md tells each step). It loads the
// module at run time, asks for microphone permission, records one second from the built-in tone,
// stops, lets go of everything the module made, unloads the module and exits.
//
//   c++ -std=c++20 minimal-host.cpp $(pkg-config --cflags --libs pell-recording) -o minimal-host
//   ./minimal-host "$(pkg-config --variable=module pell-recording)"
// or with CMake's find_package(PellRecording), as examples/CMakeLists.txt does.
#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "av/config/AudioPlatform.h"
#include "kest/Callback.h"
#include "kest/Collections.h"
#include "kest/ObjectRuntime.h"

namespace {

constexpr const char* kEntry = "KestSDKModulesPellRecordingIndex";
constexpr const char* kOptions = "KestSDKModulesPellRecordingStartAudioRecordOptionsJSONObject";

// What the callbacks report. They run on the module's threads (permission answer, capture), so
// everything here is guarded and the main thread waits on the condition.
struct Reports {
    std::mutex mutex;
    std::condition_variable changed;
    int permission = -1;  // -1 until the answer, then 0 or 1
    double hardwareRate = 0;
    std::size_t bytes = 0;
    long long errorCode = 0;

    template <class F>
    void update(F change) {
        std::lock_guard lock(mutex);
        change();
        changed.notify_all();
    }
    template <class P>
    bool waitFor(P done) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), done);
    }
};

kest::Value property(const kest::ObjectRef& record, const char* name) {
    auto value = kest::ObjectRuntime::shared().getProperty(record, name);
    return value ? *value : kest::Value();
}

std::shared_ptr<kest::KestCallback> handle(kest::KestCallback::Function function) { return kest::KestCallback::fromFunction(std::move(function)); }
kest::Value first(kest::CallArguments args) { return args.empty() ? kest::Value() : args.front(); }

// One recording; every object the module makes is released before this returns.
bool record(kest::ObjectRuntime& runtime, const std::shared_ptr<Reports>& reports) {
    runtime.send(kEntry, "s_preRequestRecordPermissionByJs:", {kest::Value(handle([reports](kest::CallArguments args) {
                     const kest::Value answer = first(args);
                     const bool* granted = answer.boolean();
                     reports->update([&] { reports->permission = granted && *granted; });
                 }))});
    if (!reports->waitFor([&] { return reports->permission >= 0; }) || reports->permission == 0) return false;

    auto made = runtime.send(kOptions, "init");
    if (!made || !made->object()) return false;
    const kest::ObjectRef options = made->object();
    runtime.setProperty(options, "onStart", kest::Value(handle([reports](kest::CallArguments args) {
        const auto rate = property(first(args).object(), "sampleRate").number();  // an AudioStartRes
        reports->update([&] { reports->hardwareRate = rate ? rate->doubleValue() : 0; });
    })));
    runtime.setProperty(options, "onFrame", kest::Value(handle([reports](kest::CallArguments args) {
        const auto pcm = first(args).as<kest::ByteArray>();  // 16-bit little-endian mono samples
        reports->update([&] { reports->bytes += pcm ? pcm->size() : 0; });
    })));
    runtime.setProperty(options, "onError", kest::Value(handle([reports](kest::CallArguments args) {
        const auto code = property(first(args).object(), "errCode").number();  // a StartAudioRecordFailImpl
        reports->update([&] { reports->errorCode = code ? code->longLongValue() : -1; });
    })));

    if (!runtime.send(kEntry, "s_startAudioRecordByJs:", {kest::Value(options)})) return false;
    const bool heard = reports->waitFor([&] { return reports->bytes >= 2 * 16000 || reports->errorCode != 0; });
    // Once the stop returns, no callback of this recording runs any more.
    runtime.send(kEntry, "s_stopAudioRecordByJs");
    return heard && reports->errorCode == 0;
}

}  // namespace

#ifndef MINIMAL_HOST_MODULE
#define MINIMAL_HOST_MODULE "libzelmodulePellRecording.so"
#endif

int main(int argc, char** argv) {
    const char* library = argc > 1 ? argv[1] : MINIMAL_HOST_MODULE;
    // The host chooses the source, before the module opens one.
    av::AudioSettings settings;
    settings.device = "tone:440";
    av::AudioPlatform::shared().setSettings(settings);

    void* module = dlopen(library, RTLD_NOW | RTLD_LOCAL);  // registers the module's classes
    if (!module) {
        std::fprintf(stderr, "minimal-host: cannot load %s: %s\n", library, dlerror());
        return 1;
    }
    auto& runtime = kest::ObjectRuntime::shared();
    auto reports = std::make_shared<Reports>();
    const bool recorded = record(runtime, reports);
    std::printf("permission %s, hardware rate %.0f Hz, %zu bytes of PCM, error %lld\n", reports->permission == 1 ? "granted" : "refused",
                reports->hardwareRate, reports->bytes, reports->errorCode);

    dlclose(module);  // unregisters the classes; nothing of the module's code is held any more
    if (runtime.findClass(kEntry)) std::fprintf(stderr, "minimal-host: the module is still registered after unloading\n");
    return recorded && !runtime.findClass(kEntry) ? 0 : 1;
}
