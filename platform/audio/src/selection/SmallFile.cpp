/*
 * Reads a whole file into memory only if it is a regular file within a size limit. The result has
 * three forms: text on success, a problem when something is there but unusable, and neither when
 * no file exists. The checks use the open descriptor, not the path, so they apply to the very file
 * that is then read.
 */
#include "selection/SmallFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace av {

namespace {

std::string kindOf(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISDIR(mode)) return "a directory";
    return "not a regular file";
}

}  // namespace

SmallFileRead readSmallFile(const std::filesystem::path& path, std::size_t maxBytes) {
    SmallFileRead result;
    // The problem starts with the path, so a caller can put its own words in front.
    const std::string where = path.string() + " ";
    // Without O_NONBLOCK, opening a FIFO that has no writer would wait before fstat could reject
    // it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno != ENOENT && errno != ENOTDIR) result.problem = where + "cannot be opened: " + std::strerror(errno);
        return result;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        result.problem = where + "cannot be examined: " + std::strerror(errno);
    } else if (!S_ISREG(info.st_mode)) {
        result.problem = where + "is " + kindOf(info.st_mode) + ", not a regular file";
    } else if (static_cast<std::uintmax_t>(info.st_size) > maxBytes) {
        result.problem = where + "holds " + std::to_string(info.st_size) + " bytes, more than the " + std::to_string(maxBytes) + " it may";
    } else {
        // One byte more than allowed, in case the file grew since fstat.
        std::string text(maxBytes + 1, '\0');
        std::size_t got = 0;
        for (ssize_t n = 0; got < text.size(); got += static_cast<std::size_t>(n)) {
            n = ::read(fd, text.data() + got, text.size() - got);
            if (n < 0 && errno == EINTR) {
                // The loop's step still adds n to got after continue, so the -1 must become 0.
                n = 0;
                continue;
            }
            if (n <= 0) {
                if (n < 0) result.problem = where + "cannot be read: " + std::strerror(errno);
                break;
            }
        }
        // With a limit of 4096 the buffer holds 4097 bytes; filling the last one proves the file
        // too long.
        if (result.problem.empty() && got > maxBytes) result.problem = where + "holds more than the " + std::to_string(maxBytes) + " bytes it may";
        if (result.problem.empty()) {
            text.resize(got);
            result.text = std::move(text);
        }
    }
    ::close(fd);
    return result;
}

}  // namespace av
