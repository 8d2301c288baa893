#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <utility>

#include "kest/Value.h"

namespace kest {

// The arguments of a call: values the caller holds until the call returns. A call builds no
// container of its own, so one made for every captured block allocates nothing for its arguments.
using CallArguments = std::span<const Value>;

// A script function. The host turns each argument into a script value; nothing comes back.
// Which thread calls it is the caller's business: a handle makes no thread hop of its own.
class KestCallback : public NSObject {
public:
    using Function = std::function<void(CallArguments)>;

    // A handle that runs a native function in place of a script function (for hosts and tests).
    static std::shared_ptr<KestCallback> fromFunction(Function function);

    virtual void call(CallArguments arguments) = 0;
    // The arguments written at the call, held on the caller's stack.
    void call(std::initializer_list<Value> arguments) { call(CallArguments(arguments.begin(), arguments.size())); }
};

// The platform's shared callable object, the script-visible form of a native callback: it takes
// its arguments as a list of values in their platform object form.
class Block final : public NSObject {
public:
    using Function = std::function<void(CallArguments)>;
    explicit Block(Function function) : function_(std::move(function)) {}
    void invoke(CallArguments arguments) const { if (function_) function_(arguments); }
    void invoke(std::initializer_list<Value> arguments) const { invoke(CallArguments(arguments.begin(), arguments.size())); }

private:
    Function function_;
};

// A native callback of a fixed signature, held by reference: copying the field that holds it
// shares the callable.
template <class... Args>
class NativeCallback final : public NSObject {
public:
    using Function = std::function<void(Args...)>;
    explicit NativeCallback(Function function) : function_(std::move(function)) {}

    static std::shared_ptr<NativeCallback> make(Function function) {
        return std::make_shared<NativeCallback>(std::move(function));
    }

    void operator()(Args... args) const { if (function_) function_(std::forward<Args>(args)...); }

private:
    Function function_;
};

template <class... Args>
using NativeCallbackRef = std::shared_ptr<NativeCallback<Args...>>;

}  // namespace kest
