#include "PermissionAsk.h"

#include <algorithm>
#include <vector>

namespace pellnode {

namespace {

std::mutex pendingMutex;
std::vector<std::shared_ptr<PermissionAsk>>& pending() {
    static auto* asks = new std::vector<std::shared_ptr<PermissionAsk>>;  // native threads may outlive exit
    return *asks;
}

void forget(const PermissionAsk* ask) {
    std::lock_guard lock(pendingMutex);
    std::erase_if(pending(), [ask](const auto& p) { return p.get() == ask; });
}

}  // namespace

std::shared_ptr<PermissionAsk> PermissionAsk::create(Napi::Env env, Napi::Function callback) {
    std::shared_ptr<PermissionAsk> ask(new PermissionAsk);
    ask->env_ = env;
    napi_value name = Napi::String::New(env, "pell-recording permission");
    if (napi_create_threadsafe_function(env, callback, nullptr, name, 0, 1, ask.get(), &PermissionAsk::finalize, ask.get(),
                                        &PermissionAsk::callJs, &ask->tsfn_) != napi_ok)
        throw Napi::Error::New(env, "cannot create the permission request's thread-safe function");
    std::lock_guard lock(pendingMutex);
    pending().push_back(ask);
    return ask;
}

void PermissionAsk::answer(bool granted) {
    std::lock_guard lock(gate_);
    if (!tsfn_) return;
    // The answer travels as the data pointer itself: nothing to allocate or free.
    napi_call_threadsafe_function(tsfn_, reinterpret_cast<void*>(granted ? 2 : 1), napi_tsfn_nonblocking);
    napi_release_threadsafe_function(tsfn_, napi_tsfn_release);
    tsfn_ = nullptr;
}

void PermissionAsk::abandon() {
    {
        std::lock_guard lock(gate_);
        if (tsfn_) napi_release_threadsafe_function(tsfn_, napi_tsfn_abort);
        tsfn_ = nullptr;
    }
    forget(this);
}

void PermissionAsk::abandonAllOf(napi_env env) {
    std::vector<std::shared_ptr<PermissionAsk>> mine;
    {
        std::lock_guard lock(pendingMutex);
        for (const auto& ask : pending())
            if (ask->env_ == env) mine.push_back(ask);
    }
    for (auto& ask : mine) ask->abandon();
}

void PermissionAsk::callJs(napi_env env, napi_value callback, void*, void* data) {
    if (!env || !callback) return;
    napi_value granted, undefined, result;
    napi_get_boolean(env, reinterpret_cast<std::intptr_t>(data) == 2, &granted);
    napi_get_undefined(env, &undefined);
    if (napi_call_function(env, undefined, callback, 1, &granted, &result) == napi_pending_exception) {
        napi_value thrown;
        napi_get_and_clear_last_exception(env, &thrown);
        napi_fatal_exception(env, thrown);
    }
}

void PermissionAsk::finalize(napi_env, void* data, void*) {
    auto* ask = static_cast<PermissionAsk*>(data);
    {
        std::lock_guard lock(ask->gate_);
        ask->tsfn_ = nullptr;
    }
    forget(ask);  // may destroy the request: nothing of it is touched after this
}

}  // namespace pellnode
