/*
 * Carries one yes-or-no answer from any thread to a script's function through an N-API thread-safe
 * function. The request is entered in a process-wide list when created; the answer queues a single
 * call and gives the function up, the script runs on the JavaScript thread, and finalisation takes
 * the request off the list. The request's gate and the list's mutex are never held together.
 */
#include "PermissionAsk.h"

#include <algorithm>
#include <vector>

namespace pellnode {

namespace {

struct PendingAsks {
    pell::Mutex mutex;
    std::vector<std::shared_ptr<PermissionAsk>> asks PELL_GUARDED_BY(mutex);
};

PendingAsks& pending() {
    static auto* requests = new PendingAsks;  // native threads may outlive exit
    return *requests;
}

void forget(const PermissionAsk* ask) {
    auto& p = pending();
    pell::MutexLock lock(p.mutex);
    std::erase_if(p.asks, [ask](const auto& a) { return a.get() == ask; });
}

}  // namespace

std::shared_ptr<PermissionAsk> PermissionAsk::create(Napi::Env env, Napi::Function callback) {
    std::shared_ptr<PermissionAsk> ask(new PermissionAsk);
    ask->env_ = env;
    ask->jsThread_.bindToCurrentThread();
    napi_value name = Napi::String::New(env, "pell-recording permission");
    {
        // Nobody else knows the request yet; the lock is for the analysis, which cannot tell.
        pell::MutexLock lock(ask->gate_);
        // Queue size 0 means no limit, and the thread count of 1 is the one that answer() gives
        // back.
        if (napi_create_threadsafe_function(env, callback, nullptr, name, 0, 1, ask.get(), &PermissionAsk::finalize, ask.get(),
                                            &PermissionAsk::callJs, &ask->tsfn_) != napi_ok)
            throw Napi::Error::New(env, "cannot create the permission request's thread-safe function");
    }
    auto& p = pending();
    pell::MutexLock lock(p.mutex);
    // N-API holds only a raw pointer to the request; this reference keeps it alive while it is
    // listed.
    p.asks.push_back(ask);
    return ask;
}

// The first answer nulls tsfn_ under the gate, so a second returns at the check. A refusal travels
// as 1, which callJs compares with 2 and passes on as false.
void PermissionAsk::answer(bool granted) {
    pell::MutexLock lock(gate_);
    if (!tsfn_) return;
    // The answer travels as the data pointer itself: nothing to allocate or free.
    napi_call_threadsafe_function(tsfn_, reinterpret_cast<void*>(granted ? 2 : 1), napi_tsfn_nonblocking);
    // A plain release lets the call queued above run before finalisation; an abort would discard
    // it.
    napi_release_threadsafe_function(tsfn_, napi_tsfn_release);
    tsfn_ = nullptr;
}

void PermissionAsk::abandon() {
    jsThread_.assertCurrent();
    {
        pell::MutexLock lock(gate_);
        if (tsfn_) napi_release_threadsafe_function(tsfn_, napi_tsfn_abort);
        tsfn_ = nullptr;
    }
    forget(this);
}

void PermissionAsk::abandonAllOf(napi_env env) {
    std::vector<std::shared_ptr<PermissionAsk>> mine;
    {
        auto& p = pending();
        pell::MutexLock lock(p.mutex);
        // Copied out first, because abandon() takes this mutex again and erases from this list.
        for (const auto& ask : p.asks)
            if (ask->env_ == env) mine.push_back(ask);
    }
    for (auto& ask : mine) ask->abandon();
}

void PermissionAsk::callJs(napi_env env, napi_value callback, void*, void* data) {
    // Both are null when the queue is emptied during teardown, when no script can run.
    if (!env || !callback) return;
    napi_value granted, undefined, result;
    napi_get_boolean(env, reinterpret_cast<std::intptr_t>(data) == 2, &granted);
    napi_get_undefined(env, &undefined);
    if (napi_call_function(env, undefined, callback, 1, &granted, &result) == napi_pending_exception) {
        napi_value thrown;
        // No JavaScript caller waits for this exception, so it is cleared and raised as uncaught.
        napi_get_and_clear_last_exception(env, &thrown);
        napi_fatal_exception(env, thrown);
    }
}

void PermissionAsk::finalize(napi_env, void* data, void*) {
    auto* ask = static_cast<PermissionAsk*>(data);
    {
        // This scope ends before forget(), which may destroy the gate along with the request.
        pell::MutexLock lock(ask->gate_);
        ask->tsfn_ = nullptr;
    }
    forget(ask);  // may destroy the request: nothing of it is touched after this
}

}  // namespace pellnode
