#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kest/ObjectRuntime.h"
#include "kest/Value.h"

// Stand-ins for the platform's Foundation pieces: bundles of resources, file data, JSON,
// class lookup by name and the platform log.
namespace kest {

// The resources of one loaded library: its resource directory.
class NSBundle {
public:
    explicit NSBundle(std::filesystem::path resourcePath) : resourcePath_(std::move(resourcePath)) {}

    // The bundle of the library that registered the class, or nothing for an unknown class.
    static std::optional<NSBundle> bundleForClass(std::string_view className);

    // The path of a regular file named name (with "." and type appended when type is given) in
    // the resource directory, or nothing. A name that would leave the directory finds nothing.
    std::optional<std::filesystem::path> pathForResource(std::string_view name, std::optional<std::string_view> type = std::nullopt) const;
    const std::filesystem::path& resourcePath() const { return resourcePath_; }

private:
    std::filesystem::path resourcePath_;
};

class NSData {
public:
    // Files larger than this are not read: no resource of ours comes near it, and the limit bounds
    // what a hostile file can make the JSON reader build.
    static constexpr std::size_t kMaximumFileSize = 1u << 20;

    // The whole file, or nothing when it cannot be read or exceeds kMaximumFileSize.
    static std::optional<std::string> dataWithContentsOfFile(const std::filesystem::path& path);
};

class NSJSONSerialization {
public:
    // Arrays and objects nested deeper than this make the data invalid.
    static constexpr int kMaximumDepth = 64;
    enum ReadingOptions : unsigned { None = 0, FragmentsAllowed = 1u << 2 };

    // Parses JSON text (RFC 8259, UTF-8). Objects become Dictionary, arrays Array, numbers
    // NSNumber (integers as integers while they fit in 64 bits), true/false bool, null Null.
    // Without FragmentsAllowed the top level must be an object or an array. Invalid data, invalid
    // UTF-8, nesting beyond kMaximumDepth or a number out of the double range give nothing.
    static std::optional<Value> JSONObjectWithData(std::string_view data, unsigned options = None);
};

// The class of that name in the process, or nothing.
std::optional<Class> NSClassFromString(std::string_view name);

// Writes one line to the platform log: each %@ in format is replaced by the text of the next
// argument (strings as they are, other values in their readable form); %% is a percent sign.
void NSLog(std::string_view format, const std::vector<Value>& arguments = {});
// The text NSLog would write for format and arguments, without the log's prefix.
std::string formatLogLine(std::string_view format, const std::vector<Value>& arguments);

// Where platform log lines go; the default writes "pell: <line>" to stderr. An empty function
// restores the default. Returns the sink it replaced. Called on the logging thread.
using PlatformLogSink = std::function<void(const std::string& line)>;
PlatformLogSink setPlatformLogSink(PlatformLogSink sink);

}  // namespace kest
