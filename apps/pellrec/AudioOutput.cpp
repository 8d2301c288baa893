#include "AudioOutput.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "TestHooks.h"

namespace pellrec {

namespace {

std::string systemError(const std::string& what, int error) { return what + ": " + std::strerror(error); }

struct OpenedFile {
    int fd = -1;
    bool created = false;  // this open made the file
    bool regular = false;  // its header and length can be rewritten
};

pell::Result<OpenedFile, OpenError> openFile(const std::string& path, const OutputOptions& options) {
    // Non-blocking only to open: a FIFO without a reader is an error now, not a hang.
    const int flags = O_WRONLY | O_CLOEXEC | O_NONBLOCK;
    OpenedFile file{.created = true};
    file.fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0644);
    if (file.fd < 0 && errno == EEXIST && !options.exclusive) {
        file.created = false;
        file.fd = ::open(path.c_str(), flags);
    }
    if (file.fd < 0) {
        const int error = errno;
        if (error == ENXIO) return OpenError{"cannot write " + path + ": a FIFO that nobody reads"};
        return OpenError{systemError("cannot write " + path, error), error == EEXIST && options.exclusive};
    }
    struct stat st {};
    const char* refusal = nullptr;
    int error = 0;
    if (::fstat(file.fd, &st) != 0 || ::fcntl(file.fd, F_SETFL, ::fcntl(file.fd, F_GETFL) & ~O_NONBLOCK) != 0) error = errno;
    else if (::isatty(file.fd) && !options.allowTerminal) refusal = "it is a terminal, and audio there is only noise";
    if (error || refusal) {
        ::close(file.fd);
        if (file.created) ::unlink(path.c_str());
        return OpenError{refusal ? "will not write " + path + ": " + refusal : systemError("cannot write " + path, error)};
    }
    file.regular = S_ISREG(st.st_mode);
    return file;
}

class FileOutput final : public AudioOutput {
public:
    FileOutput(OpenedFile file, std::string path, OutputKind kind, int sampleRate, OutputOptions options)
        : fd_(file.fd), firstPath_(path), path_(std::move(path)), wav_(kind == OutputKind::Wav), sampleRate_(sampleRate),
          options_(options), partBytes_(std::max<std::uint64_t>(2, options.partBytes & ~std::uint64_t{1})),
          created_(file.created), regular_(file.regular) {}
    ~FileOutput() override { close(); }

    std::optional<WriteError> write(const std::uint8_t* bytes, std::size_t size) override {
        if (fd_ < 0) return WriteError{"cannot write to " + current() + ": it is closed"};
        if (!begun_) {
            if (auto error = begin()) return error;
        }
        const std::size_t asked = size;
        while (size > 0) {
            // Only a WAV that can be rewritten has sizes to outgrow; a pipe's says "unknown".
            const std::uint64_t room = wav_ && regular_ ? partBytes_ - dataBytes_ : size;
            if (room == 0) {
                if (auto error = nextPart()) return error;
                continue;
            }
            const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(size, room));
            int error = 0;
            const std::size_t written = writeAll(bytes, chunk, &error);
            dataBytes_ += written;
            if (error) {
                // A sample cut in half is noise; the file keeps only whole ones.
                if (dataBytes_ % 2 != 0 && regular_ && ::ftruncate(fd_, static_cast<off_t>(headerBytes() + dataBytes_ - 1)) == 0) --dataBytes_;
                updateHeader();
                const std::uint64_t kept = (asked - size + written) & ~std::uint64_t{1};
                return WriteError{systemError("cannot write to " + current(), error), error == EPIPE, kept};
            }
            if (auto headerError = updateHeader()) return WriteError{*headerError};
            bytes += chunk;
            size -= chunk;
        }
        return std::nullopt;
    }

    std::optional<std::string> close() override {
        if (fd_ < 0) return std::nullopt;
        std::optional<std::string> problem;
        // A new WAV that got no audio is still a WAV.
        if (!begun_ && created_ && wav_) {
            if (auto error = begin()) problem = error->message;
        }
        const int fd = std::exchange(fd_, -1);
        if (fd == STDOUT_FILENO) return problem;
        if (::close(fd) != 0 && !problem) problem = systemError("cannot finish " + path_, errno);
        return problem;
    }

    void discard() override {
        close();
        if (created_) ::unlink(path_.c_str());
    }

    std::uint64_t bytesWritten() const override { return finishedPartsBytes_ + headerBytes() + dataBytes_; }
    std::string where() const override {
        if (part_ == 1) return current();
        return firstPath_ + " to " + path_ + " (" + std::to_string(part_) + " files)";
    }
    int sampleRate() const override { return sampleRate_; }

private:
    std::string current() const { return path_ == "-" ? "standard output" : path_; }
    std::uint64_t headerBytes() const { return begun_ && wav_ ? wav::kHeaderBytes : 0; }

    // The first write to a file: an old file is emptied only now, and a WAV gets its header.
    std::optional<WriteError> begin() {
        begun_ = true;
        if (regular_ && !created_ && path_ != "-" && ::ftruncate(fd_, 0) != 0)
            return WriteError{systemError("cannot write to " + current(), errno)};
        if (!wav_) return std::nullopt;
        // A pipe cannot be rewritten later: its header says "unknown size", as streamed WAVs do.
        const auto h = regular_ ? wav::header(sampleRate_, 0) : wav::streamingHeader(sampleRate_);
        int error = 0;
        if (writeAll(h.data(), h.size(), &error) != h.size()) {
            if (regular_) (void)::ftruncate(fd_, 0);
            return WriteError{systemError("cannot write to " + current(), error), error == EPIPE};
        }
        return std::nullopt;
    }

    // The current file is full (its header already true): the recording goes on in the next.
    std::optional<WriteError> nextPart() {
        const std::string next = wav::partPath(firstPath_, part_ + 1);
        auto opened = openFile(next, options_);
        if (!opened) return WriteError{"cannot go on past " + path_ + ": " + opened.error().message};
        if (::close(fd_) != 0) {
            ::close(opened->fd);
            return WriteError{systemError("cannot finish " + path_, errno)};
        }
        finishedPartsBytes_ += headerBytes() + dataBytes_;
        const OpenedFile& file = opened.value();
        fd_ = file.fd;
        path_ = next;
        ++part_;
        created_ = file.created;
        regular_ = file.regular;
        begun_ = false;
        dataBytes_ = 0;
        return begin();
    }

    std::size_t writeAll(const std::uint8_t* bytes, std::size_t size, int* error) {
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::write(fd_, bytes + done, size - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                *error = errno;
                break;
            }
            if (n == 0) {
                *error = EIO;
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        return done;
    }

    // After the audio, so that a run killed in between leaves a header that is short of the
    // file rather than past it.
    std::optional<std::string> updateHeader() {
        if (!wav_ || !regular_ || !begun_) return std::nullopt;
        const auto h = wav::header(sampleRate_, dataBytes_);
        const std::uint8_t* bytes = h.data();
        std::size_t size = h.size();
        off_t at = 0;
        while (size > 0) {
            const ssize_t n = ::pwrite(fd_, bytes, size, at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return systemError("cannot update the header of " + path_, n < 0 ? errno : EIO);
            bytes += n;
            at += n;
            size -= static_cast<std::size_t>(n);
        }
        return std::nullopt;
    }

    int fd_;
    const std::string firstPath_;
    std::string path_;  // the file being written: firstPath_, or a part after it
    const bool wav_;
    const int sampleRate_;
    const OutputOptions options_;
    const std::uint64_t partBytes_;
    bool created_;  // this run made the current file; only then may it remove it
    bool regular_;  // a regular file, whose header and length can be rewritten
    bool begun_ = false;  // the first write to the current file has happened
    unsigned part_ = 1;
    std::uint64_t dataBytes_ = 0;  // audio in the current file
    std::uint64_t finishedPartsBytes_ = 0;
};

}  // namespace

OutputOptions outputOptionsFor(const RecordOptions& options) {
    OutputOptions out;
    out.allowTerminal = options.toTerminal;
    if (const auto bytes = wavPartBytesForTests()) out.partBytes = std::min<std::uint64_t>(*bytes, wav::kMaxDataBytes);
    return out;
}

pell::Result<std::unique_ptr<AudioOutput>, OpenError> AudioOutput::open(const std::string& path, OutputKind kind, int sampleRate,
                                                                        OutputOptions options) {
    if (path == "-") {
        if (::isatty(STDOUT_FILENO) && !options.allowTerminal)
            return OpenError{"will not write audio to standard output: it is a terminal; pipe it to a program (pellrec record -o - | ...), "
                             "or add --to-terminal"};
        struct stat st {};
        const bool regular = ::fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode);
        // A WAV on a redirected standard output cannot have its sizes rewritten by position:
        // standard output may be appended to.
        const OpenedFile out{.fd = STDOUT_FILENO, .created = false, .regular = regular && kind == OutputKind::Raw};
        return std::unique_ptr<AudioOutput>(std::make_unique<FileOutput>(out, path, kind, sampleRate, options));
    }
    auto opened = openFile(path, options);
    if (!opened) return opened.error();
    return std::unique_ptr<AudioOutput>(std::make_unique<FileOutput>(opened.value(), path, kind, sampleRate, options));
}

}  // namespace pellrec
