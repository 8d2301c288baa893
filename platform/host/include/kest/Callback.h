#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "kest/Value.h"

namespace kest {

// A script function. The host turns each argument into a script value; nothing comes back.
// Which thread calls it is the caller's business: a handle makes no thread hop of its own.
class KestCallback : public NSObject {
public:
    using Function = std::function<void(const std::vector<Value>&)>;

    // A handle that runs a native function in place of a script function (for hosts and tests).
    static std::shared_ptr<KestCallback> fromFunction(Function function);

    virtual void call(const std::vector<Value>& arguments) = 0;
};

// The platform's shared callable object, the script-visible form of a native callback: it takes
// its arguments as a list of values in their platform object form.
class Block final : public NSObject {
public:
    using Function = std::function<void(const std::vector<Value>&)>;
    explicit Block(Function function) : function_(std::move(function)) {}
    void invoke(const std::vector<Value>& arguments) const { if (function_) function_(arguments); }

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
