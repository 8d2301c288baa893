/*
 * Helpers shared by the registration tests: they turn registry contents and values into comparable
 * text, record platform log lines, and provide fixture paths and temporary files. The log recorder
 * and the temporary directory undo their effect in their destructors, so a test that stops early
 * leaves nothing behind.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kest/Collections.h"
#include "kest/Foundation.h"
#include "kest/ZqZelBase.h"

namespace pell::test {

// The base directory is a macro that the build must define.
inline std::filesystem::path fixture(std::string_view name) {
    return std::filesystem::path(PELL_REGISTRATION_FIXTURES) / name;
}

// A value written out with its kind visible: strings quoted, so "null" and null differ.
inline std::string render(const kest::Value& value) {
    // The kinds are tried in turn and the first match wins. An array of 1, "a" and null gives
    // [1,"a",null]; nested containers are handled by recursion.
    if (value.isAbsent()) return "absent";
    if (value.isNull()) return "null";
    // The pointer says whether the value is a boolean at all; testing the flag itself here would
    // send false on to the later kinds.
    if (auto* flag = value.boolean()) return *flag ? "true" : "false";
    if (auto number = value.number()) return number->description();
    if (auto* text = value.string()) return "\"" + *text + "\"";
    if (auto array = value.as<kest::Array>()) {
        std::string out = "[";
        // The text starts as one bracket, so a length above 1 means an element was already written
        // and a comma is due.
        for (const auto& element : *array) out += (out.size() > 1 ? "," : "") + render(element);
        return out + "]";
    }
    if (auto dictionary = value.as<kest::Dictionary>()) {
        std::string out = "{";
        for (const auto& [key, member] : *dictionary) out += (out.size() > 1 ? "," : "") + key + ":" + render(member);
        return out + "}";
    }
    // Objects of any other class, such as a byte array, share this one word and cannot be told
    // apart by it.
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
class LogCapture {
public:
    LogCapture() {
        // The sink keeps a pointer to this object, which is why copying is deleted. The sink that
        // was set before is kept so the destructor can put it back, so nested captures must end in
        // reverse order.
        previous_ = kest::setPlatformLogSink([this](const std::string& line) {
            std::lock_guard lock(mutex_);
            // A line "x" written when two components are registered is stored as "x @2".
            lines_.push_back(line + " @" + std::to_string(kest::JxSDKEngine::registeredComponents().size()));
        });
    }
    ~LogCapture() { kest::setPlatformLogSink(previous_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    // Mutable so that the const lines() can lock it while another thread may be logging.
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    kest::PlatformLogSink previous_;
};

// A directory of its own under the system's temporary directory, removed with its contents.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "pell-registration-XXXXXX").string();
        // mkdtemp writes the chosen name over the X characters, so it needs the string's own
        // buffer. On failure path_ stays empty.
        if (::mkdtemp(pattern.data())) path_ = pattern;
    }
    ~TempDir() {
        std::error_code error;
        // The overload with an error code does not throw for file system errors, which matters
        // inside a destructor.
        if (!path_.empty()) std::filesystem::remove_all(path_, error);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path write(const std::string& name, std::string_view contents) const {
        std::filesystem::path file = path_ / name;
        // The stream is a temporary, closed at the end of this statement, so the contents have
        // been handed over before the path is returned. Binary mode keeps line ends as given.
        std::ofstream(file, std::ios::binary).write(contents.data(), static_cast<std::streamsize>(contents.size()));
        return file;
    }

private:
    std::filesystem::path path_;
};

}  // namespace pell::test
