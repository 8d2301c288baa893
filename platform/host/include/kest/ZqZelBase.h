#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kest/ObjectRuntime.h"
#include "kest/Value.h"

// The host framework's engine-side services: conversions and the registries that a host reads.
namespace kest {

class JxConvert {
public:
    // The string form of a value: a string as it is, a number in its standard text form, a bool
    // as "true" or "false"; nothing for absent, null and every other kind.
    static std::optional<std::string> NSString(const Value& value);
};

// The host's component registry, in registration order.
class JxSDKEngine {
public:
    static void registerComponent(const std::string& name, const Class& componentClass);
    static std::vector<std::pair<std::string, Class>> registeredComponents();
    static void resetRegistrations();  // for hosts and tests that start over
};

// The host's hook classes, as the configuration files gave them.
class ZqZelBridge {
public:
    static void registerHookClass(const Value& hookClass);
    static std::vector<Value> registeredHookClasses();
    static void resetRegistrations();
};

}  // namespace kest
