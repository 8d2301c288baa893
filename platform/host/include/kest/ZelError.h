/*
 * Defines two error objects that can both describe themselves as text. One carries a subject, a
 * code and a message, with optional data and a cause; the other wraps a platform error. Readers
 * that need only the three basic parts go through the abstract interface, which the first class
 * implements from its own fields. Those three parts can be replaced after construction, while data
 * and cause are set only by the constructor.
 */
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kest/KestJSONObject.h"
#include "kest/NSError.h"
#include "kest/Value.h"

namespace kest {

// The host's error interface: what script code sees of any error.
class IZelError {
public:
    virtual ~IZelError() = default;
    virtual const std::string& errSubject() const = 0;
    virtual NumberRef errCode() const = 0;
    virtual const std::string& errMsg() const = 0;
};

// The host's error base.
class ZelError : public NSObject, public virtual IZelError, public Describable {
public:
    // Leaves the code null, so readers of errCode() must allow for a missing number; description()
    // prints it as (absent).
    ZelError() = default;
    ZelError(std::string errSubject, NumberRef errCode, std::string errMsg, Value data = {},
             std::shared_ptr<KestJSONObject> cause = nullptr)
        : errSubject_(std::move(errSubject)), errCode_(std::move(errCode)), errMsg_(std::move(errMsg)),
          data_(std::move(data)), cause_(std::move(cause)) {}

    // Refers to the member itself: a later setErrSubject() changes what the caller sees, and the
    // error must outlive the reference.
    const std::string& errSubject() const override { return errSubject_; }
    NumberRef errCode() const override { return errCode_; }
    const std::string& errMsg() const override { return errMsg_; }
    void setErrSubject(std::string subject) { errSubject_ = std::move(subject); }
    void setErrCode(NumberRef code) { errCode_ = std::move(code); }
    void setErrMsg(std::string message) { errMsg_ = std::move(message); }

    const Value& data() const { return data_; }
    const std::shared_ptr<KestJSONObject>& cause() const { return cause_; }

    std::string description() const override;

private:
    std::string errSubject_;
    NumberRef errCode_;
    std::string errMsg_;
    Value data_;
    std::shared_ptr<KestJSONObject> cause_;
};

// A platform error wrapped for the console: a log line shows the platform's own domain, code and text.
class KestError final : public NSObject, public Describable {
public:
    explicit KestError(NSErrorRef error) : error_(std::move(error)) {}
    static std::shared_ptr<KestError> make(NSErrorRef error) { return std::make_shared<KestError>(std::move(error)); }

    const NSErrorRef& error() const { return error_; }
    std::string description() const override;

private:
    NSErrorRef error_;
};

}  // namespace kest
