/*
 * Runs each captured frame through the voice stage and decides which audio is handed on for
 * writing. While it waits for speech, process() holds back a short stretch of recent audio; the
 * first start event releases that audio from the start on, and later frames pass straight through.
 * Once speech has been absent for the requested time, a flag is set and the wakeup posted, and
 * further frames yield nothing. Positions and silences are counted in samples of the capture, so
 * the timing follows the audio and not a clock.
 */
#include "VoiceGate.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#if PELLREC_HAVE_SNDFILE
#include <sndfile.h>
#endif

namespace pellrec {

namespace {

// Audio kept while waiting for speech: a start is declared a little after it began.
constexpr double kRecentSeconds = 0.5;
// Room made at creation for frames up to this long, so frames do not allocate.
constexpr double kFrameSeconds = 0.5;

std::string seconds(std::uint64_t samples, int rate) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(samples) / rate);
    return text;
}

}  // namespace

// A sound file that is being played while pellrec records, fed to the echo canceller in step
// with the capture: each frame's duration of it, at its own rate and channel count.
class VoiceGate::EchoReference {
public:
#if PELLREC_HAVE_SNDFILE
    // Fails with a message for the user. sf_strerror takes null here because a failed open leaves
    // no handle to ask.
    static pell::Result<std::unique_ptr<EchoReference>, std::string> open(const std::string& path) {
        SF_INFO info{};
        SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
        if (!file) return "cannot read the echo reference \"" + path + "\": " + sf_strerror(nullptr);
        return std::unique_ptr<EchoReference>(new EchoReference(file, info));
    }
    ~EchoReference() { sf_close(file_); }

    void feed(pell::voice::VoiceStage& stage, std::size_t captureSamples, int captureRate) {
        // The fraction of a frame left over is carried to the next call, so rounding never adds up
        // to drift. With 256 samples captured at 16000 Hz and a file at 44100 Hz, 705.6 frames are
        // owed: 705 are read and 0.6 kept, then 706.2 are owed and 706 read.
        owed_ += static_cast<double>(captureSamples) * rate_ / captureRate;
        const auto frames = static_cast<sf_count_t>(std::floor(owed_));
        owed_ -= static_cast<double>(frames);
        const std::size_t wanted = static_cast<std::size_t>(frames) * channels_;
        if (buffer_.size() < wanted) buffer_.resize(wanted);
        const sf_count_t read = sf_readf_short(file_, buffer_.data(), frames);
        // Near the file's end fewer frames than asked for may come, and only those are fed; after
        // it nothing is.
        if (read > 0) stage.feedPlayback(std::span(buffer_).first(static_cast<std::size_t>(read) * channels_), rate_, channels_);
    }

private:
    // The buffer starts with room for one second of the file, so feed() grows it only for a longer
    // stretch.
    EchoReference(SNDFILE* file, const SF_INFO& info)
        : file_(file), rate_(info.samplerate), channels_(info.channels), buffer_(static_cast<std::size_t>(info.samplerate) * info.channels) {}
    SNDFILE* file_;
    int rate_;
    int channels_;
    double owed_ = 0;
    std::vector<std::int16_t> buffer_;
#else
    // Without libsndfile any echo reference is an error, so create() fails instead of recording
    // without the cancellation asked for.
    static pell::Result<std::unique_ptr<EchoReference>, std::string> open(const std::string&) {
        return std::string("--echo-reference needs libsndfile, which this pellrec was built without");
    }
    void feed(pell::voice::VoiceStage&, std::size_t, int) {}
#endif
};

// Any failure comes back as text, before a gate exists. terminal must not be null, as it is used
// unchecked; wakeup may be.
pell::Result<std::unique_ptr<VoiceGate>, std::string> VoiceGate::create(const VoiceRequest& request, int rate,
                                                                       std::shared_ptr<Terminal> terminal,
                                                                       std::shared_ptr<Wakeup> wakeup) {
    pell::voice::VoiceOptions options;
    // A name that the lookup does not know selects Moderate.
    if (request.noiseSuppression)
        options.noiseSuppression = pell::voice::noiseSuppressionNamed(*request.noiseSuppression).value_or(pell::voice::NoiseSuppression::Moderate);
    options.autoGain = request.autoGain;
    options.highPass = request.highPass;
    options.echoCancellation = request.echoReference.has_value();
    options.echoDelayMs = request.echoDelayMs;
    options.activity = request.activity;
    if (request.hangoverMs) options.activityHangoverMs = *request.hangoverMs;
    auto made = pell::voice::VoiceStage::create(rate, options);
    if (!made) return made.error().text;
    std::unique_ptr<EchoReference> echo;
    if (request.echoReference) {
        auto opened = EchoReference::open(*request.echoReference);
        if (!opened) return opened.error();
        echo = std::move(opened).value();
    }
    return std::unique_ptr<VoiceGate>(new VoiceGate(request, rate, std::move(made).value(), std::move(echo), std::move(terminal), std::move(wakeup)));
}

VoiceGate::VoiceGate(const VoiceRequest& request, int rate, std::unique_ptr<pell::voice::VoiceStage> stage,
                     std::unique_ptr<EchoReference> echo, std::shared_ptr<Terminal> terminal, std::shared_ptr<Wakeup> wakeup)
    : request_(request),
      rate_(rate),
      stage_(std::move(stage)),
      echo_(std::move(echo)),
      terminal_(std::move(terminal)),
      wakeup_(std::move(wakeup)),
      recentLimit_(static_cast<std::size_t>(rate * kRecentSeconds)),
      waiting_(request.startOnSpeech) {
    const auto frame = static_cast<std::size_t>(rate * kFrameSeconds);
    samples_.reserve(frame);
    // Two bytes per sample, for a frame plus the recent audio: 32000 bytes at 16000 Hz.
    out_.reserve(2 * (frame + static_cast<std::size_t>(rate * kRecentSeconds)));
    if (waiting_) recent_.reserve(recentLimit_ + frame);
}

VoiceGate::~VoiceGate() = default;

std::string VoiceGate::description() const {
    std::string text;
    auto add = [&text](const std::string& part) { text += (text.empty() ? "" : ", ") + part; };
    if (request_.highPass) add("high-pass");
    if (request_.noiseSuppression) add("noise suppression " + *request_.noiseSuppression);
    if (request_.autoGain) add("auto gain");
    if (request_.echoReference) add("echo cancellation");
    if (request_.activity) add(std::to_string(segments()) + " speech segments");
    return text;
}

// The returned span views out_, so it holds only until the next call.
std::span<const std::uint8_t> VoiceGate::process(std::span<const std::uint8_t> frame) {
    out_.clear();
    // Past the silence limit the recording is ending: what still comes is not written.
    if (silenceReached()) return out_;
    const std::size_t count = frame.size() / 2;
    samples_.resize(count);
    // Samples arrive as little-endian byte pairs: 0x34 0x12 becomes 0x1234, and 0xFF 0xFF becomes
    // -1.
    for (std::size_t i = 0; i < count; ++i)
        samples_[i] = static_cast<std::int16_t>(frame[2 * i] | (frame[2 * i + 1] << 8));
    // The playback of the same duration goes in ahead of the frame, so the stage has it when it
    // processes the capture.
    if (echo_) echo_->feed(*stage_, count, rate_);
    processed_ += count;
    // Remembered because heard() may clear waiting_: the frame that brings the start is already
    // covered by recent_, and appending samples_ as well would write it twice.
    const bool wasWaiting = waiting_;
    if (wasWaiting) keepRecent(samples_);
    for (const pell::voice::SpeechEvent& event : stage_->process(samples_)) heard(event);
    if (wasWaiting) {
        // Still waiting, or the start has just been heard: then out_ holds the audio from it on.
        return out_;
    }
    append(samples_);
    if (request_.stopAfterSilence && !stage_->speaking() && !silenceReached()) {
        // The min keeps the unsigned subtraction from wrapping if the end lies past what was
        // processed. At 16000 Hz with a limit of 2 s, an end at 48000 stops the recording once
        // processed_ reaches 80000.
        const std::uint64_t quiet = processed_ - std::min(quietSince_, processed_);
        if (static_cast<double>(quiet) >= *request_.stopAfterSilence * rate_) {
            // Set before the post, so that a thread woken by it finds the flag. The frame that
            // reaches the limit is still returned.
            silenceReached_.store(true, std::memory_order_release);
            terminal_->info("pellrec: " + seconds(quiet, rate_) + " without speech; stopping");
            if (wakeup_) wakeup_->post();
        }
    }
    return out_;
}

void VoiceGate::keepRecent(std::span<const std::int16_t> samples) {
    // A frame at least as long as the limit replaces everything kept, by its own newest part.
    if (samples.size() >= recentLimit_) {
        recent_.assign(samples.end() - static_cast<std::ptrdiff_t>(recentLimit_), samples.end());
        return;
    }
    const std::size_t total = recent_.size() + samples.size();
    // Only the overflow leaves, oldest first: with a limit of 8000, 7900 kept and 160 new, 60 are
    // dropped.
    const std::size_t excess = total > recentLimit_ ? total - recentLimit_ : 0;
    recent_.erase(recent_.begin(), recent_.begin() + static_cast<std::ptrdiff_t>(excess));
    recent_.insert(recent_.end(), samples.begin(), samples.end());
}

void VoiceGate::heard(const pell::voice::SpeechEvent& event) {
    using Kind = pell::voice::SpeechEvent::Kind;
    if (event.kind == Kind::Start) {
        segments_.fetch_add(1, std::memory_order_relaxed);
        terminal_->info("pellrec: speech started at " + seconds(event.position, rate_));
        if (waiting_) {
            // The recent audio ends where the stage's output is now; write it from the start on.
            const std::uint64_t back = std::min<std::uint64_t>(processed_ - std::min(event.position, processed_), recent_.size());
            append(std::span(recent_).last(static_cast<std::size_t>(back)));
            waiting_ = false;
            recent_ = {};
        }
    } else {
        terminal_->info("pellrec: speech ended at " + seconds(event.position, rate_));
        // Silence is measured from the event's position, not from the frame in which it was
        // reported.
        quietSince_ = event.position;
    }
}

void VoiceGate::append(std::span<const std::int16_t> samples) {
    for (std::int16_t s : samples) {
        // Going through the unsigned type keeps the bit pattern, so -2 is written as 0xFE 0xFF,
        // the byte order process() reads.
        const auto u = static_cast<std::uint16_t>(s);
        out_.push_back(static_cast<std::uint8_t>(u & 0xFF));
        out_.push_back(static_cast<std::uint8_t>(u >> 8));
    }
}

}  // namespace pellrec
