// The adapter for webrtc-audio-processing 0.3 (Debian 12), the only file that names its API.
#include "LibraryProcessor.h"

#include <cstring>

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

namespace pell::voice {

namespace {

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

struct LibraryProcessor::Impl {
    std::unique_ptr<webrtc::AudioProcessing> apm;
    webrtc::AudioFrame capture;
    webrtc::AudioFrame playback;
    std::size_t chunk = 0;
    bool echoCancellation = false;
    bool delayGiven = false;
    bool voiced = false;
};

LibraryProcessor::LibraryProcessor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LibraryProcessor::~LibraryProcessor() = default;

const char* LibraryProcessor::libraryName() { return "webrtc-audio-processing 0.3"; }

pell::Result<std::unique_ptr<LibraryProcessor>> LibraryProcessor::create(int sampleRate, const VoiceOptions& options) {
    auto impl = std::make_unique<Impl>();
    webrtc::Config config;
    // The experimental gain controller drives an analog volume we do not have; the digital one
    // is configured below. The extended filter (128 ms instead of 48) copes with the delays of
    // desktop audio; delay-agnostic mode tracks the echo by itself when no delay is given.
    config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(!options.echoDelayMs.has_value()));
    impl->apm.reset(webrtc::AudioProcessing::Create(config));
    auto fail = [](const char* step, int code) {
        return pell::Error{kLibraryErrorDomain, code, std::string(step) + ": " + describe(code) + " (" + std::to_string(code) + ")"};
    };
    if (!impl->apm) return fail("create", webrtc::AudioProcessing::kCreationFailedError);
    webrtc::AudioProcessing& apm = *impl->apm;
    using Layout = webrtc::AudioProcessing::ChannelLayout;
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
        if (int rc = aec.enable_drift_compensation(false)) return fail("echo drift", rc);
        if (int rc = aec.set_suppression_level(webrtc::EchoCancellation::kModerateSuppression)) return fail("echo suppression", rc);
        if (int rc = aec.Enable(true)) return fail("echo cancellation", rc);
    }
    if (options.activity) {
        if (int rc = apm.voice_detection()->set_likelihood(webrtc::VoiceDetection::kLowLikelihood)) return fail("voice likelihood", rc);
        if (int rc = apm.voice_detection()->Enable(true)) return fail("voice detection", rc);
    }

    impl->chunk = static_cast<std::size_t>(sampleRate / 100);
    for (webrtc::AudioFrame* frame : {&impl->capture, &impl->playback}) {
        frame->sample_rate_hz_ = sampleRate;
        frame->num_channels_ = 1;
        frame->samples_per_channel_ = impl->chunk;
    }
    impl->echoCancellation = options.echoCancellation;
    impl->delayGiven = options.echoDelayMs.has_value();
    return std::unique_ptr<LibraryProcessor>(new LibraryProcessor(std::move(impl)));
}

bool LibraryProcessor::processCapture(std::int16_t* chunk, int echoDelayMs) {
    Impl& impl = *impl_;
    std::memcpy(impl.capture.data_, chunk, impl.chunk * sizeof(std::int16_t));
    impl.capture.samples_per_channel_ = impl.chunk;
    impl.capture.vad_activity_ = webrtc::AudioFrame::kVadUnknown;
    // The canceller wants a delay for every chunk, even when it estimates its own.
    if (impl.echoCancellation) impl.apm->set_stream_delay_ms(impl.delayGiven ? echoDelayMs : 0);
    const int rc = impl.apm->ProcessStream(&impl.capture);
    // Warnings (a delay out of range, clamped) still process the chunk.
    if (rc != webrtc::AudioProcessing::kNoError && rc != webrtc::AudioProcessing::kBadStreamParameterWarning) return false;
    impl.voiced = impl.apm->voice_detection()->is_enabled() && impl.apm->voice_detection()->stream_has_voice();
    std::memcpy(chunk, impl.capture.data_, impl.chunk * sizeof(std::int16_t));
    return true;
}

bool LibraryProcessor::analyzePlayback(const std::int16_t* chunk) {
    Impl& impl = *impl_;
    std::memcpy(impl.playback.data_, chunk, impl.chunk * sizeof(std::int16_t));
    impl.playback.samples_per_channel_ = impl.chunk;
    return impl.apm->ProcessReverseStream(&impl.playback) == webrtc::AudioProcessing::kNoError;
}

bool LibraryProcessor::lastChunkHasVoice() const { return impl_->voiced; }

}  // namespace pell::voice
