#include "AudioOutput.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace pellrec {

namespace {

std::string systemError(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// The WAV header: RIFF, a JUNK chunk that holds the place of RF64's ds64 chunk, fmt and the data
// chunk's head. Growing past 4 GiB rewrites the tags and sizes in place; the audio never moves.
namespace wav {
constexpr std::size_t kHeaderBytes = 80;
// ds64 holds the RIFF size, the data size and the sample count, 8 bytes each, from kDs64Sizes.
constexpr std::size_t kFormTag = 0, kRiffSize = 4, kPlaceTag = 12, kDs64Sizes = 20, kDataSize = 76;
constexpr std::uint32_t kUnknownSize = 0xFFFFFFFFu;

void put16(std::uint8_t* at, std::uint16_t v) {
    at[0] = static_cast<std::uint8_t>(v);
    at[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put64(std::uint8_t* at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::array<std::uint8_t, kHeaderBytes> header(int sampleRate, std::uint32_t riffSize, std::uint32_t dataSize) {
    std::array<std::uint8_t, kHeaderBytes> h{};
    std::memcpy(&h[0], "RIFF", 4);
    put32(&h[kRiffSize], riffSize);
    std::memcpy(&h[8], "WAVE", 4);
    std::memcpy(&h[kPlaceTag], "JUNK", 4);
    put32(&h[16], 28);
    std::memcpy(&h[48], "fmt ", 4);
    put32(&h[52], 16);
    put16(&h[56], 1);  // integer PCM
    put16(&h[58], 1);  // mono
    put32(&h[60], static_cast<std::uint32_t>(sampleRate));
    put32(&h[64], static_cast<std::uint32_t>(sampleRate) * 2);
    put16(&h[68], 2);
    put16(&h[70], 16);
    std::memcpy(&h[72], "data", 4);
    put32(&h[kDataSize], dataSize);
    return h;
}
}  // namespace wav

class FileOutput final : public AudioOutput {
public:
    FileOutput(int fd, std::string path, OutputKind kind, int sampleRate, OutputOptions options, bool created, bool regular)
        : fd_(fd), path_(std::move(path)), wav_(kind == OutputKind::Wav), sampleRate_(sampleRate), riffLimit_(options.riffLimit),
          created_(created), regular_(regular) {}
    ~FileOutput() override { close(); }

    std::optional<WriteError> write(const std::uint8_t* bytes, std::size_t size) override {
        if (fd_ < 0) return WriteError{"cannot write to " + where() + ": it is closed"};
        if (!begun_) {
            if (auto error = begin()) return error;
        }
        int error = 0;
        dataBytes_ += writeAll(bytes, size, &error);
        if (error) {
            // A sample cut in half is noise; the file keeps only whole ones.
            if (dataBytes_ % 2 != 0 && regular_ && ::ftruncate(fd_, static_cast<off_t>(headerBytes() + dataBytes_ - 1)) == 0) --dataBytes_;
            updateHeader();
            return WriteError{systemError("cannot write to " + where(), error), error == EPIPE};
        }
        if (auto headerError = updateHeader()) return WriteError{*headerError};
        return std::nullopt;
    }

    std::optional<std::string> close() override {
        if (fd_ < 0) return std::nullopt;
        std::optional<std::string> problem;
        // A new WAV that got no audio is still a WAV.
        if (!begun_ && created_ && wav_) {
            if (auto error = begin()) problem = error->message;
        }
        const int fd = fd_;
        fd_ = -1;
        if (fd == STDOUT_FILENO) return problem;
        if (::close(fd) != 0 && !problem) problem = systemError("cannot finish " + path_, errno);
        return problem;
    }

    void discard() override {
        close();
        if (created_) ::unlink(path_.c_str());
    }

    std::uint64_t bytesWritten() const override { return headerBytes() + dataBytes_; }
    std::string where() const override { return path_ == "-" ? "standard output" : path_; }

private:
    std::uint64_t headerBytes() const { return begun_ && wav_ ? wav::kHeaderBytes : 0; }

    // The first write: an old file is emptied only now, and a WAV gets its header.
    std::optional<WriteError> begin() {
        begun_ = true;
        if (regular_ && !created_ && path_ != "-" && ::ftruncate(fd_, 0) != 0)
            return WriteError{systemError("cannot write to " + where(), errno)};
        if (!wav_) return std::nullopt;
        // A pipe cannot be rewritten later: its header says "unknown size", as streamed WAVs do.
        const auto h = regular_ ? wav::header(sampleRate_, wav::kHeaderBytes - 8, 0)
                                : wav::header(sampleRate_, wav::kUnknownSize, wav::kUnknownSize);
        int error = 0;
        if (writeAll(h.data(), h.size(), &error) != h.size()) {
            if (regular_) (void)::ftruncate(fd_, 0);
            return WriteError{systemError("cannot write to " + where(), error), error == EPIPE};
        }
        return std::nullopt;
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

    std::optional<std::string> updateHeader() {
        if (!wav_ || !regular_ || !begun_) return std::nullopt;
        const std::uint64_t riff = wav::kHeaderBytes - 8 + dataBytes_;
        std::uint8_t four[4];
        bool ok = true;
        if (!rf64_ && riff > riffLimit_) {
            rf64_ = true;
            ok = pwriteAll(reinterpret_cast<const std::uint8_t*>("RF64"), 4, wav::kFormTag) &&
                 pwriteAll(reinterpret_cast<const std::uint8_t*>("ds64"), 4, wav::kPlaceTag);
            wav::put32(four, wav::kUnknownSize);
            ok = ok && pwriteAll(four, 4, wav::kRiffSize) && pwriteAll(four, 4, wav::kDataSize);
        }
        if (rf64_) {
            std::uint8_t sizes[24];
            wav::put64(sizes, riff);
            wav::put64(sizes + 8, dataBytes_);
            wav::put64(sizes + 16, dataBytes_ / 2);
            ok = ok && pwriteAll(sizes, sizeof sizes, wav::kDs64Sizes);
        } else {
            wav::put32(four, static_cast<std::uint32_t>(riff));
            ok = ok && pwriteAll(four, 4, wav::kRiffSize);
            wav::put32(four, static_cast<std::uint32_t>(dataBytes_));
            ok = ok && pwriteAll(four, 4, wav::kDataSize);
        }
        if (!ok) return systemError("cannot update the header of " + path_, errno);
        return std::nullopt;
    }

    bool pwriteAll(const std::uint8_t* bytes, std::size_t size, std::size_t at) {
        while (size > 0) {
            const ssize_t n = ::pwrite(fd_, bytes, size, static_cast<off_t>(at));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            bytes += n;
            at += static_cast<std::size_t>(n);
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    int fd_;
    const std::string path_;
    const bool wav_;
    const int sampleRate_;
    const std::uint64_t riffLimit_;
    const bool created_;   // this run made the file; only then may it remove it
    const bool regular_;   // a regular file, whose header and length can be rewritten
    bool begun_ = false;   // the first write has happened
    bool rf64_ = false;
    std::uint64_t dataBytes_ = 0;
};

}  // namespace

std::variant<std::unique_ptr<AudioOutput>, OpenError> AudioOutput::open(const std::string& path, OutputKind kind, int sampleRate,
                                                                        OutputOptions options) {
    if (path == "-") {
        struct stat st {};
        const bool regular = ::fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode);
        // A WAV on a redirected standard output cannot have its sizes rewritten by position:
        // standard output may be appended to.
        return std::unique_ptr<AudioOutput>(
            std::make_unique<FileOutput>(STDOUT_FILENO, path, kind, sampleRate, options, false, regular && kind == OutputKind::Raw));
    }
    // Non-blocking only to open: a FIFO without a reader is an error now, not a hang.
    const int flags = O_WRONLY | O_CLOEXEC | O_NONBLOCK;
    bool created = true;
    int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0644);
    if (fd < 0 && errno == EEXIST && !options.exclusive) {
        created = false;
        fd = ::open(path.c_str(), flags);
    }
    if (fd < 0) {
        const int error = errno;
        if (error == ENXIO) return OpenError{"cannot write " + path + ": a FIFO that nobody reads"};
        return OpenError{systemError("cannot write " + path, error), error == EEXIST && options.exclusive};
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        const int error = errno;
        ::close(fd);
        if (created) ::unlink(path.c_str());
        return OpenError{systemError("cannot write " + path, error)};
    }
    return std::unique_ptr<AudioOutput>(std::make_unique<FileOutput>(fd, path, kind, sampleRate, options, created, S_ISREG(st.st_mode)));
}

}  // namespace pellrec
