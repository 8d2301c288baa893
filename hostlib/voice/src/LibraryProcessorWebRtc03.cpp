// The adapter for webrtc-audio-processing 0.3 (Debian 12), the only file that names its API: the
// plug-in libpellvoice-webrtc.so.
#include "LibraryProcessor.h"

#include <cstring>

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

namespace pell::voice {

namespace {

// Off falls in with Moderate here, but create() calls this only for a level other than Off, so a
// disabled suppressor never depends on that result.
webrtc::NoiseSuppression::Level levelFor(NoiseSuppression level) {
    switch (level) {
    case NoiseSuppression::Low: return webrtc::NoiseSuppression::kLow;
    case NoiseSuppression::High: return webrtc::NoiseSuppression::kHigh;
    case NoiseSuppression::VeryHigh: return webrtc::NoiseSuppression::kVeryHigh;
    case NoiseSuppression::Off:
    case NoiseSuppression::Moderate: break;
    }
    return webrtc::NoiseSuppression::kModerate;
}

const char* describe(int code) {
    switch (code) {
    case webrtc::AudioProcessing::kBadParameterError: return "bad parameter";
    case webrtc::AudioProcessing::kBadSampleRateError: return "bad sample rate";
    case webrtc::AudioProcessing::kBadDataLengthError: return "bad data length";
    case webrtc::AudioProcessing::kCreationFailedError: return "creation failed";
    case webrtc::AudioProcessing::kStreamParameterNotSetError: return "stream parameter not set";
    default: return "error";
    }
}

}  // namespace

// One object holds one library instance, which keeps its adaptive state from chunk to chunk. What
// analyzePlayback() is given serves as the echo reference for later processCapture() calls, so
// both must go to the same object.
class WebRtc03Processor final : public LibraryProcessor {
public:
    static pell::Result<std::unique_ptr<LibraryProcessor>> create(int sampleRate, const VoiceOptions& options);
    bool processCapture(std::int16_t* chunk, int echoDelayMs) override;
    bool analyzePlayback(const std::int16_t* chunk) override;
    bool lastChunkHasVoice() const override { return voiced_; }

private:
    std::unique_ptr<webrtc::AudioProcessing> apm_;
    webrtc::AudioFrame capture_;
    webrtc::AudioFrame playback_;
    std::size_t chunk_ = 0;
    bool echoCancellation_ = false;
    // Mirrors the condition that turns delay-agnostic mode off in create(); the two must stay in
    // agreement.
    bool delayGiven_ = false;
    // Changes only when a capture chunk succeeds. After a refusal it still holds the earlier
    // decision, so a caller must check processCapture()'s result first, as
    // VoiceStage::processChunk() does.
    bool voiced_ = false;
};

// Configures a new instance step by step and stops at the first nonzero code. The half-configured
// object is then freed with made, so a caller gets either a complete processor or an error naming
// the step.
pell::Result<std::unique_ptr<LibraryProcessor>> WebRtc03Processor::create(int sampleRate, const VoiceOptions& options) {
    auto made = std::make_unique<WebRtc03Processor>();
    webrtc::Config config;
    // The experimental gain controller drives an analog volume we do not have; the digital one
    // is configured below. The extended filter (128 ms instead of 48) copes with the delays of
    // desktop audio; delay-agnostic mode tracks the echo by itself when no delay is given.
    config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(!options.echoDelayMs.has_value()));
    made->apm_.reset(webrtc::AudioProcessing::Create(config));
    auto fail = [](const char* step, int code) {
        return pell::Error{kLibraryErrorDomain, code, std::string(step) + ": " + describe(code) + " (" + std::to_string(code) + ")"};
    };
    if (!made->apm_) return fail("create", webrtc::AudioProcessing::kCreationFailedError);
    webrtc::AudioProcessing& apm = *made->apm_;
    using Layout = webrtc::AudioProcessing::ChannelLayout;
    // Capture input, capture output and playback share one rate and are mono, which lets
    // processCapture() write its result back over the same number of samples.
    if (int rc = apm.Initialize(sampleRate, sampleRate, sampleRate, Layout::kMono, Layout::kMono, Layout::kMono))
        return fail("initialize", rc);

    if (int rc = apm.high_pass_filter()->Enable(options.highPass)) return fail("high-pass", rc);
    if (options.noiseSuppression != NoiseSuppression::Off) {
        if (int rc = apm.noise_suppression()->set_level(levelFor(options.noiseSuppression))) return fail("noise suppression level", rc);
        if (int rc = apm.noise_suppression()->Enable(true)) return fail("noise suppression", rc);
    }
    if (options.autoGain) {
        webrtc::GainControl& agc = *apm.gain_control();
        if (int rc = agc.set_mode(webrtc::GainControl::kAdaptiveDigital)) return fail("gain mode", rc);
        if (int rc = agc.set_target_level_dbfs(3)) return fail("gain target", rc);
        if (int rc = agc.set_compression_gain_db(9)) return fail("gain compression", rc);
        if (int rc = agc.enable_limiter(true)) return fail("gain limiter", rc);
        if (int rc = agc.Enable(true)) return fail("gain", rc);
    }
    if (options.echoCancellation) {
        webrtc::EchoCancellation& aec = *apm.echo_cancellation();
        // With drift compensation on, the library would want a drift figure before every capture
        // chunk, and processCapture() supplies none.
        if (int rc = aec.enable_drift_compensation(false)) return fail("echo drift", rc);
        if (int rc = aec.set_suppression_level(webrtc::EchoCancellation::kModerateSuppression)) return fail("echo suppression", rc);
        if (int rc = aec.Enable(true)) return fail("echo cancellation", rc);
    }
    if (options.activity) {
        // The low setting passes less noise off as speech, at the cost of missing some faint
        // speech.
        if (int rc = apm.voice_detection()->set_likelihood(webrtc::VoiceDetection::kLowLikelihood)) return fail("voice likelihood", rc);
        if (int rc = apm.voice_detection()->Enable(true)) return fail("voice detection", rc);
    }

    // A hundred chunks make a second, so 48000 Hz gives 480 samples and 8000 Hz gives 80.
    // VoiceStage derives its chunk length the same way, and the copies below rely on the two being
    // equal.
    made->chunk_ = static_cast<std::size_t>(sampleRate / 100);
    for (webrtc::AudioFrame* frame : {&made->capture_, &made->playback_}) {
        frame->sample_rate_hz_ = sampleRate;
        frame->num_channels_ = 1;
        frame->samples_per_channel_ = made->chunk_;
    }
    made->echoCancellation_ = options.echoCancellation;
    made->delayGiven_ = options.echoDelayMs.has_value();
    return std::unique_ptr<LibraryProcessor>(std::move(made));
}

// Works on capture_ and copies back only after success, which is what leaves a refused chunk as it
// came. The delay has to be set before ProcessStream(), since it applies to the chunk about to be
// processed.
bool WebRtc03Processor::processCapture(std::int16_t* chunk, int echoDelayMs) {
    std::memcpy(capture_.data_, chunk, chunk_ * sizeof(std::int16_t));
    capture_.samples_per_channel_ = chunk_;
    // The frame is reused, so the activity mark from the previous chunk is cleared before the
    // library sees it.
    capture_.vad_activity_ = webrtc::AudioFrame::kVadUnknown;
    // The canceller wants a delay for every chunk, even when it estimates its own.
    if (echoCancellation_) apm_->set_stream_delay_ms(delayGiven_ ? echoDelayMs : 0);
    const int rc = apm_->ProcessStream(&capture_);
    // Warnings (a delay out of range, clamped) still process the chunk.
    if (rc != webrtc::AudioProcessing::kNoError && rc != webrtc::AudioProcessing::kBadStreamParameterWarning) return false;
    // Without the activity option the detector is not enabled, and the decision is then false.
    voiced_ = apm_->voice_detection()->is_enabled() && apm_->voice_detection()->stream_has_voice();
    std::memcpy(chunk, capture_.data_, chunk_ * sizeof(std::int16_t));
    return true;
}

// The library takes a frame it may write to, so the const chunk is copied first. Unlike in
// processCapture(), a warning counts as failure here.
bool WebRtc03Processor::analyzePlayback(const std::int16_t* chunk) {
    std::memcpy(playback_.data_, chunk, chunk_ * sizeof(std::int16_t));
    playback_.samples_per_channel_ = chunk_;
    return apm_->ProcessReverseStream(&playback_) == webrtc::AudioProcessing::kNoError;
}

}  // namespace pell::voice

// C linkage keeps the name unmangled so that dlsym() can find it, and default visibility exports
// it even when the plug-in is built with hidden symbols.
extern "C" __attribute__((visibility("default"))) const pell::voice::LibraryPlugin* pell_voice_library_plugin() {
    // Static storage keeps the table valid after the return, because the opener holds on to the
    // pointer.
    static const pell::voice::LibraryPlugin plugin{&pell::voice::WebRtc03Processor::create};
    return &plugin;
}
