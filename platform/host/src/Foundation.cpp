#include "kest/Foundation.h"

#include <cstdio>
#include <fstream>
#include <memory>
#include <system_error>

#include "JsonReader.h"
#include "pell/ThreadSafety.h"

namespace kest {

std::optional<NSBundle> NSBundle::bundleForClass(std::string_view className) {
    auto directory = ObjectRuntime::shared().resourceDirectoryOf(className);
    if (!directory) return std::nullopt;
    return NSBundle(std::move(*directory));
}

std::optional<std::filesystem::path> NSBundle::pathForResource(std::string_view name, std::optional<std::string_view> type) const {
    std::string fileName(name);
    if (type) (fileName += '.') += *type;
    // Resource names may come from outside input: only a plain file name of this directory is
    // looked up, never a path that climbs out of it.
    if (name.empty() || fileName.find('/') != std::string::npos || fileName.find('\0') != std::string::npos ||
        fileName.find("..") != std::string::npos)
        return std::nullopt;
    std::filesystem::path path = resourcePath_ / fileName;
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
    return path;
}

std::optional<std::string> NSData::dataWithContentsOfFile(const std::filesystem::path& path) {
    std::error_code error;
    // Only regular files: a pipe or device could block or never end.
    if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    // Read in bounded chunks rather than trusting the size on disk, which may change under us.
    std::string data;
    char chunk[64 * 1024];
    while (file) {
        file.read(chunk, sizeof chunk);
        const auto got = static_cast<std::size_t>(file.gcount());
        if (data.size() + got > kMaximumFileSize) return std::nullopt;
        data.append(chunk, got);
    }
    if (file.bad()) return std::nullopt;
    return data;
}

std::optional<Value> NSJSONSerialization::JSONObjectWithData(std::string_view data, unsigned options) {
    return json::read(data, kMaximumDepth, (options & FragmentsAllowed) != 0);
}

std::optional<Class> NSClassFromString(std::string_view name) { return ObjectRuntime::shared().findClass(name); }

std::string formatLogLine(std::string_view format, const std::vector<Value>& arguments) {
    std::string line;
    line.reserve(format.size());
    std::size_t next = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && i + 1 < format.size()) {
            if (format[i + 1] == '@') {
                ++i;
                // Like the platform's log, an argument that is not there, or holds nothing, reads "(null)".
                if (next >= arguments.size() || arguments[next].isAbsent()) line += "(null)";
                else if (auto* text = arguments[next].string()) line += *text;
                else line += arguments[next].describe();
                ++next;
                continue;
            }
            if (format[i + 1] == '%') {
                ++i;
                line += '%';
                continue;
            }
        }
        line += format[i];
    }
    return line;
}

namespace {

struct PlatformLog {
    pell::Mutex mutex;
    std::shared_ptr<const PlatformLogSink> sink PELL_GUARDED_BY(mutex);  // empty: the default sink
};

PlatformLog& platformLog() {
    // Never destroyed: any thread may log while the process exits.
    static PlatformLog* const log = new PlatformLog;
    return *log;
}

void writeToStandardError(const std::string& line) {
    // One write per line, so lines from different threads do not interleave.
    const std::string text = "pell: " + line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace

PlatformLogSink setPlatformLogSink(PlatformLogSink sink) {
    auto replacement = sink ? std::make_shared<const PlatformLogSink>(std::move(sink)) : nullptr;
    std::shared_ptr<const PlatformLogSink> previous;
    {
        pell::MutexLock lock(platformLog().mutex);
        previous = std::exchange(platformLog().sink, std::move(replacement));
    }
    if (!previous) return writeToStandardError;
    return *previous;
}

void NSLog(std::string_view format, const std::vector<Value>& arguments) {
    const std::string line = formatLogLine(format, arguments);
    std::shared_ptr<const PlatformLogSink> sink;
    {
        pell::MutexLock lock(platformLog().mutex);
        sink = platformLog().sink;
    }
    // Called without the lock, so a sink may itself log or swap the sink.
    if (sink) (*sink)(line);
    else writeToStandardError(line);
}

}  // namespace kest
