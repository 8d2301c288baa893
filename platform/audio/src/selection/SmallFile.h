#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace av {

// A file named by a setting or the environment, read without trusting what is there: /dev/zero,
// a FIFO nobody writes or a huge file must neither fill memory nor block the reader.
struct SmallFileRead {
    // Nothing when no file is at the path.
    std::optional<std::string> text;
    // Set when something is at the path but is not a regular file of at most the limit, or
    // cannot be read; says what it is.
    std::string problem;
};

// Opens path without waiting (O_NONBLOCK), takes it only if it is a regular file of at most
// maxBytes, and reads it whole.
SmallFileRead readSmallFile(const std::filesystem::path& path, std::size_t maxBytes);

}  // namespace av
