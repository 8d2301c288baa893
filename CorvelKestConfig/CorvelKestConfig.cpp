#include "CorvelKestConfig.h"

#include <memory>
#include <optional>
#include <string>

#include "kest/Collections.h"
#include "kest/ZqZelBase.h"

namespace pell {

namespace {
constexpr std::string_view kClassName = "CorvelKestConfig";
constexpr std::string_view kResourceName = "config.json";
}  // namespace

void CorvelKestConfig::load() {
    // The once-only state is the runtime's: a copy of this library loaded again after an unload
    // would start with a fresh flag of its own.
    kest::ObjectRuntime::shared().runOncePerProcess("CorvelKestConfig.load", [] {
        if (auto bundle = kest::NSBundle::bundleForClass(kClassName)) registerFrom(*bundle);
    });
}

void CorvelKestConfig::registerFrom(const kest::NSBundle& bundle) {
    auto path = bundle.pathForResource(kResourceName);
    if (!path) return;
    auto data = kest::NSData::dataWithContentsOfFile(*path);
    if (!data) return;
    registerFromData(*data);
}

void CorvelKestConfig::registerFromData(std::string_view data) {
    auto parsed = kest::NSJSONSerialization::JSONObjectWithData(data, kest::NSJSONSerialization::None);
    if (!parsed) return;
    auto top = parsed->as<kest::Dictionary>();
    if (!top) return;

    if (auto components = top->get("components").as<kest::Array>()) {
        for (const kest::Value& element : *components) {
            auto entry = element.as<kest::Dictionary>();
            if (!entry) continue;
            const std::optional<std::string> className = kest::JxConvert::NSString(entry->get("class"));
            const std::optional<std::string> name = kest::JxConvert::NSString(entry->get("name"));
            const std::optional<kest::Class> componentClass = className ? kest::NSClassFromString(*className) : std::nullopt;
            if (!name || !componentClass) continue;
            kest::JxSDKEngine::registerComponent(*name, *componentClass);
            // The class name as the file spelled it, not the class looked up.
            kest::NSLog("Success register component name:%@ class:%@", {*name, *className});
        }
    }

    // Present means present: a null value is handed on as it is.
    if (top->contains("hooksClass")) kest::ZqZelBridge::registerHookClass(top->get("hooksClass"));
}

kest::ClassDescription describeCorvelKestConfig() {
    auto description = kest::describeClass<CorvelKestConfig>(std::string(kClassName));
    description.load = [] { CorvelKestConfig::load(); };
    description.classMethods["load"] = [](const kest::Arguments&) -> pell::Result<kest::Value> {
        CorvelKestConfig::load();
        return kest::Value();
    };
    return description;
}

}  // namespace pell
