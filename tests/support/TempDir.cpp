/*
 * Makes a uniquely named directory, fills it on request and deletes it at the end.
 */
#include "support/TempDir.h"

#include <stdlib.h>

#include <fstream>

namespace pelltest {

TempDir::TempDir(std::string_view prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    // mkdtemp replaces the Xs in pattern itself, so pattern then holds the real name.
    if (::mkdtemp(pattern.data())) path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code error;
    if (!path_.empty()) std::filesystem::remove_all(path_, error);
}

std::filesystem::path TempDir::write(const std::string& name, std::string_view contents) const {
    std::filesystem::path file = path_ / name;
    // The temporary stream closes as this statement ends, so the contents are flushed before the
    // path is returned.
    std::ofstream(file, std::ios::binary).write(contents.data(), static_cast<std::streamsize>(contents.size()));
    return file;
}

}  // namespace pelltest
