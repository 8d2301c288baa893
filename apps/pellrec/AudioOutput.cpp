#include "AudioOutput.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#if PELLREC_HAVE_SNDFILE
#include <sndfile.h>
#endif

namespace pellrec {

namespace {

std::string systemError(const std::string& what, int error) { return what + ": " + std::strerror(error); }

class RawOutput final : public AudioOutput {
public:
    RawOutput(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    ~RawOutput() override { close(); }

    std::optional<WriteError> write(const std::uint8_t* bytes, std::size_t size) override {
        while (size > 0) {
            const ssize_t n = ::write(fd_, bytes, size);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return WriteError{systemError("cannot write to " + where(), errno), errno == EPIPE};
            bytes += n;
            size -= static_cast<std::size_t>(n);
            written_ += static_cast<std::uint64_t>(n);
        }
        return std::nullopt;
    }

    std::optional<std::string> close() override {
        if (fd_ < 0 || path_ == "-") {
            fd_ = -1;
            return std::nullopt;
        }
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) return systemError("cannot finish " + path_, errno);
        return std::nullopt;
    }

    void discard() override {
        close();
        if (path_ != "-") ::unlink(path_.c_str());
    }

    std::uint64_t bytesWritten() const override { return written_; }
    std::string where() const override { return path_ == "-" ? "standard output" : path_; }

private:
    int fd_;
    std::string path_;
    std::uint64_t written_ = 0;
};

#if PELLREC_HAVE_SNDFILE
class WavOutput final : public AudioOutput {
public:
    WavOutput(SNDFILE* file, std::string path) : file_(file), path_(std::move(path)) {}
    ~WavOutput() override { close(); }

    std::optional<WriteError> write(const std::uint8_t* bytes, std::size_t size) override {
        samples_.resize(size / 2);
        for (std::size_t i = 0; i < samples_.size(); ++i)
            samples_[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
        const auto count = static_cast<sf_count_t>(samples_.size());
        if (sf_write_short(file_, samples_.data(), count) != count)
            return WriteError{"cannot write to " + path_ + ": " + sf_strerror(file_)};
        return std::nullopt;
    }

    std::optional<std::string> close() override {
        if (!file_) return std::nullopt;
        SNDFILE* file = file_;
        file_ = nullptr;
        if (sf_close(file) != 0) return "cannot finish " + path_ + ": " + sf_strerror(nullptr);
        return std::nullopt;
    }

    void discard() override {
        close();
        ::unlink(path_.c_str());
    }

    std::uint64_t bytesWritten() const override {
        std::error_code ec;
        const auto size = std::filesystem::file_size(path_, ec);
        return ec ? 0 : size;
    }
    std::string where() const override { return path_; }

private:
    SNDFILE* file_;
    std::string path_;
    std::vector<std::int16_t> samples_;
};
#endif

}  // namespace

std::variant<std::unique_ptr<AudioOutput>, std::string> AudioOutput::open(const std::string& path, OutputKind kind, int sampleRate) {
    if (kind == OutputKind::Raw) {
        if (path == "-") return std::unique_ptr<AudioOutput>(std::make_unique<RawOutput>(STDOUT_FILENO, path));
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return systemError("cannot write " + path, errno);
        return std::unique_ptr<AudioOutput>(std::make_unique<RawOutput>(fd, path));
    }
#if PELLREC_HAVE_SNDFILE
    SF_INFO info{};
    info.samplerate = sampleRate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    errno = 0;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) {
        // libsndfile's own text is vague about the usual causes; the system's is not.
        const int error = errno;
        return "cannot write " + path + ": " + (error ? std::strerror(error) : sf_strerror(nullptr));
    }
    // The header is brought up to date with every write, so even a killed run leaves a playable file.
    sf_command(file, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
    return std::unique_ptr<AudioOutput>(std::make_unique<WavOutput>(file, path));
#else
    (void)sampleRate;
    return "this build has no WAV writer (libsndfile); write .raw or - instead";
#endif
}

}  // namespace pellrec
