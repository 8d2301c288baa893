#pragma once

#include <optional>
#include <string>

// Checks on the files a recording names, made before any of them is opened.
namespace pellrec {

// Whether two names reach the same file: the same file system object when both exist (so links,
// "./" and ".." are seen through), else the same absolute path once "." and ".." are resolved.
bool sameFile(const std::string& a, const std::string& b);

struct RecordPaths {
    std::optional<std::string> output;  // a file name; "-" and none are not files
    std::optional<std::string> events;
    std::optional<std::string> input;   // the file the source reads
};

// The first pair of these that is one file, as the line that refuses the run; nothing when all
// differ. Writing either output over the input, or the two outputs over each other, destroys
// what the user has.
std::optional<std::string> conflictingPaths(const RecordPaths& paths);

// Whether an output that is open under this name ("-": standard output) is a regular file, which
// nobody reads as it grows, rather than a pipe, a terminal or a device that a reader waits on.
bool isRegularFile(const std::string& output);

}  // namespace pellrec
