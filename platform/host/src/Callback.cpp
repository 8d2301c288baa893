/*
 * Adapts a plain function object to the callback interface, so code that takes a KestCallback can
 * run it.
 */
#include "kest/Callback.h"

namespace kest {

namespace {
class FunctionCallback final : public KestCallback {
public:
    explicit FunctionCallback(Function function) : function_(std::move(function)) {}
    using KestCallback::call;
    // With an empty function the call does nothing.
    void call(CallArguments arguments) override { if (function_) function_(arguments); }

private:
    Function function_;
};
}  // namespace

std::shared_ptr<KestCallback> KestCallback::fromFunction(Function function) {
    return std::make_shared<FunctionCallback>(std::move(function));
}

}  // namespace kest
