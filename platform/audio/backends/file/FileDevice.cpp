#include "file/FileDevice.h"

#include <sndfile.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>

#include "BackendSupport.h"
#include "av/AVAudioFormat.h"
#include "file/StreamRelay.h"
#include "paced/PacedDevice.h"

namespace av {

namespace {


// The rates the engine's converter is designed for, as for the generated sources.
constexpr int kMinimumRate = 1000;
constexpr int kMaximumRate = 768000;

kest::NSErrorRef fileError(AudioErrorCode code, const std::filesystem::path& path, const std::string& text) {
    return makeAudioError(code, "file source " + path.string() + ": " + text);
}

struct SndfileCloser {
    void operator()(SNDFILE* file) const { sf_close(file); }
};
using SndfileRef = std::unique_ptr<SNDFILE, SndfileCloser>;

// What libsndfile noted while it read the header: a WAV whose data chunk promises more than the
// file holds is read up to the file's end, and only its log says the file was cut short.
// Its line reads "data : 288000 (should be 99956)".
bool headerPromisesMore(SNDFILE* file) {
    char log[8192] = {};
    sf_command(file, SFC_GET_LOG_INFO, log, sizeof log);
    for (const char* line = log; *line;) {
        unsigned long long promised = 0, held = 0;
        if (std::sscanf(line, "data : %llu (should be %llu)", &promised, &held) == 2 && promised > held) return true;
        const char* next = std::strchr(line, '\n');
        if (!next) break;
        line = next + 1;
    }
    return false;
}

// Frames an unpaced source reads from a regular file at a time: large reads, so that the system
// calls per block (a read and libsndfile's seeks around it) are few; about 32 KiB whatever the
// channel count, beyond which larger reads save little and cost resident memory. A paced source,
// and any pipe or device, reads one block at a time, so that what is still being written is
// handed over as it comes.
std::size_t unpacedReadFrames(std::uint32_t channels) { return std::max<std::size_t>(1024, (std::size_t{1} << 13) / channels); }

class FileSource final : public PacedSource {
public:
    FileSource(SndfileRef file, std::unique_ptr<StreamRelay> relay, const SF_INFO& info, bool loop, std::size_t readFrames)
        : file_(std::move(file)),
          relay_(std::move(relay)),
          channels_(static_cast<std::uint32_t>(info.channels)),
          loop_(loop),
          // Some formats (Ogg, FLAC without a total) do not say how long they are.
          declaredFrames_(info.frames > 0 && info.frames != SF_COUNT_MAX ? info.frames : 0),
          cutShort_(headerPromisesMore(file_.get())),
          chunkFrames_(readFrames),
          chunk_(chunkFrames_ * channels_) {}

    std::uint32_t render(float* const* channels, std::uint32_t frames) noexcept override {
        std::uint32_t done = 0;
        while (done < frames && !ended_) {
            if (chunkAt_ < chunkFill_) {
                const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(frames - done, chunkFill_ - chunkAt_));
                deinterleave(channels, done, n);
                done += n;
                continue;
            }
            const sf_count_t got = sf_readf_float(file_.get(), chunk_.data(), static_cast<sf_count_t>(chunkFrames_));
            // A decoder that lost its way may find it again further on: everything it still
            // decodes is kept, and the first error is what the end reports.
            if (const int error = sf_error(file_.get()); error != SF_ERR_NO_ERROR && readError_ == SF_ERR_NO_ERROR) readError_ = error;
            if (got > 0) {
                chunkFill_ = static_cast<std::size_t>(got);
                chunkAt_ = 0;
                framesThisPass_ += got;
            } else if (readError_ != SF_ERR_NO_ERROR) {
                end_ = End::ReadError;
                ended_ = true;
            } else {
                endPass();
            }
        }
        return done;
    }

    std::string endReason() const override {
        switch (end_) {
            case End::ReadError: return std::string("read error: ") + sf_error_number(readError_);
            case End::CutShort:
                return declaredFrames_ > framesRead_
                           ? "the file is cut short or damaged: " + std::to_string(framesRead_) + " of its " +
                                 std::to_string(declaredFrames_) + " frames could be read"
                           : "the file is cut short: its header promises more audio than it holds";
            case End::NothingDecoded: return "no audio could be decoded from the file";
            case End::CannotRewind: return "end of file (cannot rewind to loop)";
            case End::EndOfFile: break;
        }
        return readError_ != SF_ERR_NO_ERROR ? std::string("read error: ") + sf_error_number(readError_) : "end of file";
    }

    void cancel() noexcept override {
        if (relay_) relay_->cancel();
    }

    bool failed() const override { return readError_ != SF_ERR_NO_ERROR || (end_ != End::EndOfFile && end_ != End::CannotRewind); }

    void restart() noexcept override {
        sf_seek(file_.get(), 0, SEEK_SET);
        chunkFill_ = chunkAt_ = 0;
        ended_ = false;
        readError_ = SF_ERR_NO_ERROR;
        end_ = End::EndOfFile;
        framesThisPass_ = 0;
        framesRead_ = 0;
    }

private:
    enum class End { EndOfFile, CannotRewind, ReadError, CutShort, NothingDecoded };

    // The file's end, reached with no read error: a whole file loops, anything else ends.
    void endPass() noexcept {
        framesRead_ = framesThisPass_;
        framesThisPass_ = 0;
        if (framesRead_ == 0) {
            end_ = End::NothingDecoded;
        } else if (cutShort_ || (declaredFrames_ > 0 && framesRead_ < declaredFrames_)) {
            end_ = End::CutShort;
        } else if (loop_ && sf_seek(file_.get(), 0, SEEK_SET) >= 0) {
            return;
        } else {
            end_ = loop_ ? End::CannotRewind : End::EndOfFile;
        }
        ended_ = true;
    }

    void deinterleave(float* const* channels, std::uint32_t at, std::uint32_t frames) noexcept {
        const float* in = chunk_.data() + chunkAt_ * channels_;
        for (std::uint32_t c = 0; c < channels_; ++c) {
            float* out = channels[c] + at;
            for (std::uint32_t i = 0; i < frames; ++i) out[i] = in[std::size_t{i} * channels_ + c];
        }
        chunkAt_ += frames;
    }

    SndfileRef file_;
    // After file_: stopped and joined before libsndfile lets go of the end it reads.
    std::unique_ptr<StreamRelay> relay_;
    const std::uint32_t channels_;
    const bool loop_;
    const sf_count_t declaredFrames_;  // 0 when the file does not say
    const bool cutShort_;
    const std::size_t chunkFrames_;
    std::vector<float> chunk_;   // interleaved frames read ahead, made once
    std::size_t chunkFill_ = 0;  // frames in chunk_
    std::size_t chunkAt_ = 0;    // the next of them to hand out
    bool ended_ = false;
    int readError_ = SF_ERR_NO_ERROR;
    End end_ = End::EndOfFile;
    sf_count_t framesThisPass_ = 0;
    sf_count_t framesRead_ = 0;  // in the last whole pass
};

}  // namespace

pell::Result<FilePlayback, kest::NSErrorRef> parseFilePlayback(std::string_view text) {
    FilePlayback playback;
    const auto query = text.rfind('?');
    const std::string_view path = text.substr(0, query);
    const std::string_view options = query == std::string_view::npos ? std::string_view{} : text.substr(query + 1);
    if (path.empty()) return makeAudioError(AudioErrorCode::BadDeviceString, "file source: no path after \"file:\"");
    playback.path = std::filesystem::path(std::string(path));

    const auto list = backend::parseOptionList(options);
    if (!list.ok()) return makeAudioError(AudioErrorCode::BadDeviceString, "file source: " + list.error());
    for (const auto& [key, value] : list.value()) {
        if (key == "speed") {
            if (!backend::parseNumber(value, playback.speed) || playback.speed < 0 || playback.speed > 1000) {
                return makeAudioError(AudioErrorCode::BadDeviceString,
                                    "file source: speed must be a number from 0 (unpaced) to 1000, not \"" + value + "\"");
            }
        } else if (key == "loop") {
            if (!backend::parseFlag(value, playback.loop)) {
                return makeAudioError(AudioErrorCode::BadDeviceString, "file source: loop must be 0 or 1, not \"" + value + "\"");
            }
        } else if (key == "live") {
            if (!backend::parseFlag(value, playback.live)) {
                return makeAudioError(AudioErrorCode::BadDeviceString, "file source: live must be 0 or 1, not \"" + value + "\"");
            }
        } else {
            return makeAudioError(AudioErrorCode::BadDeviceString, "file source: unknown option \"" + key + "\" (speed, loop, live)");
        }
    }
    if (playback.live && playback.speed == 0)
        return makeAudioError(AudioErrorCode::BadDeviceString, "file source: live needs a pace (speed above 0): a microphone has one");
    return playback;
}

CaptureDeviceOrError openFileDevice(const FilePlayback& playback, std::shared_ptr<PacingClock> clock) {
    std::error_code ec;
    const auto status = std::filesystem::status(playback.path, ec);
    if (!std::filesystem::exists(status)) return fileError(AudioErrorCode::FileUnreadable, playback.path, "no such file");
    if (std::filesystem::is_directory(status)) return fileError(AudioErrorCode::FileUnreadable, playback.path, "is a directory");

    SF_INFO info{};
    SndfileRef file;
    std::unique_ptr<StreamRelay> relay;
    if (std::filesystem::is_regular_file(status)) {
        file.reset(sf_open(playback.path.c_str(), SFM_READ, &info));
    } else {
        // A FIFO or a device: read through a relay, so that neither opening nor reading it can
        // block for ever.
        auto opened = StreamRelay::open(playback.path);
        if (!opened) return fileError(AudioErrorCode::FileUnreadable, playback.path, "cannot be opened: " + opened.error().text);
        relay = std::move(opened).value();
        file.reset(sf_open_fd(relay->takeReadEnd(), SFM_READ, &info, SF_TRUE));
        if (!file && relay->timedOut())
            return fileError(AudioErrorCode::FileUnreadable, playback.path, "nothing came through it within " +
                             std::to_string(StreamRelay::kOpenWait.count()) + " s");
    }
    if (!file) {
        // sf_strerror(nullptr) is libsndfile's text for the failed open.
        return fileError(AudioErrorCode::FileUnreadable, playback.path, std::string("cannot be read as audio: ") + sf_strerror(nullptr));
    }
    if (info.channels <= 0 || static_cast<long long>(info.channels) > AVAudioFormat::kMaximumChannelCount) {
        return fileError(AudioErrorCode::FileMalformed, playback.path,
                         std::to_string(info.channels) + " channels (1 to " + std::to_string(AVAudioFormat::kMaximumChannelCount) + " can be captured)");
    }
    if (info.samplerate < kMinimumRate || info.samplerate > kMaximumRate) {
        return fileError(AudioErrorCode::FileMalformed, playback.path,
                         "sample rate " + std::to_string(info.samplerate) + " Hz is not from 1 kHz to 768 kHz");
    }
    if (info.frames <= 0) return fileError(AudioErrorCode::FileMalformed, playback.path, "holds no audio frames");
    if (playback.loop && !info.seekable) return fileError(AudioErrorCode::FileMalformed, playback.path, "cannot loop: the file is not seekable");

    const CaptureFormat format{static_cast<double>(info.samplerate), static_cast<std::uint32_t>(info.channels)};
    const std::uint32_t blockFrames = PacedDevice::defaultBlockFrames(format.sampleRate);
    const std::size_t readFrames = playback.speed == 0 && !relay ? unpacedReadFrames(format.channelCount) : blockFrames;
    char detail[160];
    std::snprintf(detail, sizeof detail, " (%d Hz, %d ch%s%s)", info.samplerate, info.channels, playback.loop ? ", looping" : "",
                  playback.speed == 1.0 ? "" : playback.speed == 0 ? ", unpaced" : ", sped up");
    return std::make_unique<PacedDevice>("file: " + playback.path.string() + detail, format,
                                         std::make_unique<FileSource>(std::move(file), std::move(relay), info, playback.loop, readFrames),
                                         PacingOptions{playback.speed, blockFrames, std::move(clock), !playback.live});
}

}  // namespace av
