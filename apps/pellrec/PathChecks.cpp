/*
 * Compares the file names a recording is given by asking the file system, and words the refusal
 * when two of them meet. conflictingPaths tries the pairs in a fixed order and returns at the
 * first hit; it relies on sameFile, which compares resolved names when neither file exists yet.
 * Nothing is opened or created here.
 */
#include "PathChecks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace pellrec {

namespace {

std::filesystem::path resolved(const std::string& name) {
    std::error_code ec;
    // Dots go first, so out/../a.wav becomes a.wav even where out does not exist; links in the
    // part that exists are followed next.
    const auto absolute = std::filesystem::absolute(name, ec).lexically_normal();
    auto path = std::filesystem::weakly_canonical(absolute, ec);
    return ec ? absolute : path;
}

// /dev/null and the like: writing two things there loses nothing of the user's.
bool isDevice(const std::string& name) {
    struct stat st {};
    return ::stat(name.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

}  // namespace

bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    const bool aExists = ::stat(a.c_str(), &sa) == 0;
    const bool bExists = ::stat(b.c_str(), &sb) == 0;
    if (aExists && bExists) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    if (aExists != bExists) return false;
    // Neither exists yet: a.wav and ./a.wav would be created as one file, so the names decide.
    return resolved(a) == resolved(b);
}

std::optional<std::string> conflictingPaths(const RecordPaths& paths) {
    const auto isFile = [](const std::optional<std::string>& p) { return p && !p->empty() && *p != "-"; };
    if (isFile(paths.output) && isFile(paths.input) && sameFile(*paths.output, *paths.input))
        return "the output " + *paths.output + " is the input file " + *paths.input + ": recording would destroy it";
    if (isFile(paths.events) && isFile(paths.input) && sameFile(*paths.events, *paths.input))
        return "the events file " + *paths.events + " is the input file " + *paths.input + ": recording would destroy it";
    if (paths.events == "-" && paths.output == "-") return "the events and the audio cannot both go to standard output";
    // Testing the output alone is enough: if sameFile holds, the events go to that same device.
    if (isFile(paths.events) && isFile(paths.output) && !isDevice(*paths.output) && sameFile(*paths.events, *paths.output))
        return "the events file " + *paths.events + " is the output " + *paths.output + ": name two different files";
    return std::nullopt;
}

bool isRegularFile(const std::string& output) {
    struct stat st {};
    // fstat sees what the shell attached to standard output: a regular file after "> a.wav", a
    // pipe after "| sox".
    const int status = output == "-" ? ::fstat(STDOUT_FILENO, &st) : ::stat(output.c_str(), &st);
    return status == 0 && S_ISREG(st.st_mode);
}

}  // namespace pellrec
