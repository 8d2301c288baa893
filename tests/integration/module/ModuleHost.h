/*
 * Gives the module tests what surrounds the library in a real host: loading and unloading, message
 * sending, and script callbacks whose calls can be inspected. A test loads the library, builds an
 * options object whose members are recording callbacks, sends it with a start message and then
 * waits on the recorder. The library has to be loaded before either step, because both reach its
 * classes by name through the shared object runtime. The recorder's call list is guarded by a
 * mutex, as calls may come from other threads.
 */
#pragma once

#include <dlfcn.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kest/Callback.h"
#include "kest/Collections.h"
#include "kest/ObjectRuntime.h"

namespace pelltest {

// A host as a framework would be one: it loads the module's library at run time and reaches it
// only by class and message names through the object runtime.
class ModuleHost {
public:
    static constexpr const char* kEntryClass = "KestSDKModulesPellRecordingIndex";
    static constexpr const char* kOptionsClass = "KestSDKModulesPellRecordingStartAudioRecordOptionsJSONObject";

    bool load() {
        // RTLD_NOW makes an unresolved symbol fail here, with a message, and not at some later
        // call.
        handle_ = dlopen(PELL_MODULE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (!handle_) error_ = dlerror();
        return handle_ != nullptr;
    }
    void unload() {
        if (handle_) dlclose(handle_);
        handle_ = nullptr;
    }
    // Whether the library is still mapped into the process.
    static bool mapped() {
        // RTLD_NOLOAD yields a handle only if the library is already resident. That handle counts
        // as a reference, so it is closed again; otherwise the probe itself would keep the library
        // mapped.
        void* probe = dlopen(PELL_MODULE_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
        if (probe) dlclose(probe);
        return probe != nullptr;
    }
    const std::string& error() const { return error_; }
    void* symbol(const char* name) const { return handle_ ? dlsym(handle_, name) : nullptr; }

    static pell::Result<kest::Value> send(const char* message, const kest::Arguments& args = {}) {
        return kest::ObjectRuntime::shared().send(kEntryClass, message, args);
    }

private:
    void* handle_ = nullptr;
    std::string error_;
};

// Script callback handles that record their calls.
class Handles {
public:
    std::shared_ptr<kest::KestCallback> record(const std::string& name) {
        // The callback holds a plain pointer to this object, which must therefore outlive every
        // call made to it.
        return kest::KestCallback::fromFunction([this, name](kest::CallArguments args) {
            std::lock_guard lock(mutex_);
            calls_.push_back({name, {args.begin(), args.end()}, std::this_thread::get_id()});
            changed_.notify_all();
        });
    }

    struct Call {
        std::string name;
        std::vector<kest::Value> arguments;
        std::thread::id thread;
    };

    std::vector<Call> calls(const std::string& name) const {
        std::lock_guard lock(mutex_);
        std::vector<Call> matching;
        for (const auto& c : calls_)
            if (c.name == name) matching.push_back(c);
        return matching;
    }

    bool waitFor(const std::string& name, std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        // The count is a total since construction: waiting for 1 and then for 61 needs only 60
        // more calls.
        return changed_.wait_for(lock, timeout, [&] {
            std::size_t n = 0;
            for (const auto& c : calls_) n += c.name == name;
            return n >= count;
        });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Call> calls_;
};

// A script-side options object with a recording handle on every member.
inline kest::ObjectRef makeOptions(Handles& handles) {
    auto& runtime = kest::ObjectRuntime::shared();
    auto made = runtime.send(ModuleHost::kOptionsClass, "init");
    if (!made) return nullptr;
    kest::ObjectRef options = made->object();
    for (const char* member : {"onFrame", "onStart", "onError", "onStop", "onVolume", "onFile"})
        runtime.setProperty(options, member, kest::Value(handles.record(member)));
    return options;
}

}  // namespace pelltest
