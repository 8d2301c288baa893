#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace pelltest {

// A fresh directory under the system's temporary directory, removed with everything in it.
// path() is empty if the directory could not be made.
class TempDir {
public:
    // The directory is named prefix-XXXXXX, so a leftover says which tests made it.
    explicit TempDir(std::string_view prefix = "pell-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    // Writes contents, as bytes, to the file name within the directory; the file's path.
    std::filesystem::path write(const std::string& name, std::string_view contents) const;

private:
    std::filesystem::path path_;
};

}  // namespace pelltest
