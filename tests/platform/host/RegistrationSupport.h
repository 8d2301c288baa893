#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kest/Collections.h"
#include "kest/Foundation.h"
#include "kest/ZqZelBase.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace pell::test {

inline std::filesystem::path fixture(std::string_view name) {
    return std::filesystem::path(PELL_REGISTRATION_FIXTURES) / name;
}

// A value written out with its kind visible: strings quoted, so "null" and null differ.
inline std::string render(const kest::Value& value) {
    if (value.isAbsent()) return "absent";
    if (value.isNull()) return "null";
    if (auto* flag = value.boolean()) return *flag ? "true" : "false";
    if (auto number = value.number()) return number->description();
    if (auto* text = value.string()) return "\"" + *text + "\"";
    if (auto array = value.as<kest::Array>()) {
        std::string out = "[";
        for (const auto& element : *array) out += (out.size() > 1 ? "," : "") + render(element);
        return out + "]";
    }
    if (auto dictionary = value.as<kest::Dictionary>()) {
        std::string out = "{";
        for (const auto& [key, member] : *dictionary) out += (out.size() > 1 ? "," : "") + key + ":" + render(member);
        return out + "}";
    }
    return "object";
}

inline std::vector<std::string> registeredComponents() {
    std::vector<std::string> out;
    for (const auto& [name, componentClass] : kest::JxSDKEngine::registeredComponents())
        out.push_back(name + " -> " + componentClass.name);
    return out;
}

inline std::vector<std::string> registeredHooks() {
    std::vector<std::string> out;
    for (const auto& hook : kest::ZqZelBridge::registeredHookClasses()) out.push_back(render(hook));
    return out;
}

// Captures platform log lines, each with the number of components registered when it was written,
// which shows whether a line follows its own registration at once.
class LogCapture : public pelltest::LogCapture {
public:
    LogCapture()
        : pelltest::LogCapture([](const std::string& line) {
              return line + " @" + std::to_string(kest::JxSDKEngine::registeredComponents().size());
          }) {}
};

using pelltest::TempDir;

}  // namespace pell::test
