#pragma once

#include <node_api.h>

#include <memory>

#include "napi.h"
#include "pell/ThreadSafety.h"

// One permission request in flight: the module's answer arrives on the platform's answer thread
// and is handed to the script's function on the JavaScript thread that asked.
namespace pellnode {

class PermissionAsk final : public std::enable_shared_from_this<PermissionAsk> {
public:
    // JavaScript thread.
    static std::shared_ptr<PermissionAsk> create(Napi::Env env, Napi::Function callback);
    // Any thread; only the first answer counts. Dropped once the request is abandoned.
    void answer(bool granted);
    // JavaScript thread: the function will not be called.
    void abandon();
    // Abandons every request of an environment that is going away.
    static void abandonAllOf(napi_env env);

private:
    PermissionAsk() = default;
    static void callJs(napi_env env, napi_value callback, void* context, void* data);
    static void finalize(napi_env env, void* data, void* hint);

    napi_env env_ = nullptr;
    pell::contracts::ThreadRole jsThread_{"the permission request's JavaScript thread"};
    // Serialises the answer against the request's release and finalisation.
    pell::Mutex gate_;
    napi_threadsafe_function tsfn_ PELL_GUARDED_BY(gate_) = nullptr;
};

}  // namespace pellnode
