#pragma once

#include <memory>
#include <string>

#include "kest/Value.h"

namespace kest {

// A platform error: what a failing platform call reports. The domain and code are the platform's
// own; the description is the text a log should show, as the OS gave it where there is one.
class NSError final : public NSObject, public Describable {
public:
    NSError(std::string domain, long code, std::string localizedDescription)
        : domain_(std::move(domain)), code_(code), localizedDescription_(std::move(localizedDescription)) {}

    static std::shared_ptr<NSError> make(std::string domain, long code, std::string text) {
        return std::make_shared<NSError>(std::move(domain), code, std::move(text));
    }

    const std::string& domain() const { return domain_; }
    long code() const { return code_; }
    const std::string& localizedDescription() const { return localizedDescription_; }
    std::string description() const override;

private:
    std::string domain_;
    long code_;
    std::string localizedDescription_;
};

using NSErrorRef = std::shared_ptr<NSError>;

}  // namespace kest
