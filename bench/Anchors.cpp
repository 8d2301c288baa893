/*
 * Puts several resamplers behind one BlockConverter interface, so that the same blocks can be run
 * through each. makeConverter picks the class from a name in the form anchorList gives out. Ours,
 * SoxrFresh and Floor write a block's result straight into the output buffer; SoxrStream, Lsr and
 * Speex keep library state between blocks and pass their output through the per-channel queue in
 * Streaming. One converter object therefore serves one stream, fed in order. The library-backed
 * classes throw when their library refuses the settings.
 */
#include "Anchors.h"

#include <samplerate.h>
#include <soxr.h>
#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>
#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include "av/AVAudioConverter.h"
#include "av/ConversionTimeline.h"

namespace bench {
namespace {

using av::AVAudioPCMBuffer;

// Makes a new av converter per block, so whatever must carry over between blocks lives here: the
// timeline position and, for short blocks, the tail of the input.
class Ours final : public BlockConverter {
public:
    Ours(double inRate, double outRate, unsigned channels, bool primed)
        : from_(av::AVAudioFormat::initWithCommonFormat(av::AVAudioPCMFormatFloat32, inRate, channels, false)),
          to_(av::AVAudioFormat::initWithCommonFormat(av::AVAudioPCMFormatInt16, outRate, channels, false)),
          primed_(primed) {}
    std::size_t convert(const AVAudioPCMBuffer& block, const AVAudioPCMBuffer* previous, AVAudioPCMBuffer& out) override {
        // As the capture tap does: a new converter for every block, started where the block
        // before ended and primed with the audio before it (primed), or afresh.
        auto converter = av::AVAudioConverter::initFromFormat(from_, to_);
        if (primed_) {
            // The block before is enough unless the filter reaches further back (going down by
            // 1:48 and more, in short blocks); then the input's tail is kept, as the tap keeps it.
            if (!keepsTail_ && !previous) keepsTail_ = converter->primingFrameCount() > block.frameLength();
            // The past comes from the kept tail or from the previous block, not from both. On the
            // first block neither exists, so that block is converted unprimed.
            if (keepsTail_ && history_) converter->primeWithPrecedingInput(*history_);
            else if (!keepsTail_ && previous) converter->primeWithPrecedingInput(*previous);
            // The position is read before the timeline advances: this block starts at the frame
            // where the last one ended, and advancing by its length sets the start of the next.
            converter->setStreamPosition(timeline_.inputFrame(), timeline_.outputFrame());
            timeline_.advance(block.frameLength());
        }
        // Must be set before convertToBuffer, because the input_ callback reads it to find the
        // block.
        current_ = &block;
        converter->convertToBuffer(out, nullptr, input_);
        // Done after the conversion, so that the history used for a block ends just before it;
        // adding the block earlier would prime the converter with the very audio it is about to
        // convert.
        if (keepsTail_) remember(block, converter->primingFrameCount());
        return out.frameLength();
    }

private:
    av::AVAudioFormatRef from_, to_;
    bool primed_;
    // Built from from_ and to_, so it must stay declared after them: members are initialised in
    // declaration order.
    av::ConversionTimeline timeline_ = *av::ConversionTimeline::forRates(from_->sampleRate(), to_->sampleRate());
    const AVAudioPCMBuffer* current_ = nullptr;
    // The input's last frames, as many as the tap keeps, where the block before is too short.
    bool keepsTail_ = false;
    std::vector<std::vector<float>> tail_ = std::vector<std::vector<float>>(from_->channelCount());
    av::AVAudioPCMBufferRef history_;

    // Appends the block to each channel's tail, drops the oldest frames beyond the limit and
    // rebuilds history_ from what is left. With a limit of 1000, 900 frames held and 480 added
    // make 1380, so the first 380 go.
    void remember(const AVAudioPCMBuffer& block, std::size_t priming) {
        const std::size_t keep = std::max<std::size_t>(priming, av::AVAudioConverter::kLongestFilterFrames);
        for (std::size_t c = 0; c < tail_.size(); ++c) {
            auto& t = tail_[c];
            t.insert(t.end(), block.floatChannelData()[c], block.floatChannelData()[c] + block.frameLength());
            if (t.size() > keep) t.erase(t.begin(), t.end() - static_cast<std::ptrdiff_t>(keep));
        }
        history_ = av::AVAudioPCMBuffer::initWithPCMFormat(from_, static_cast<av::AVAudioFrameCount>(tail_[0].size()));
        history_->setFrameLength(static_cast<av::AVAudioFrameCount>(tail_[0].size()));
        for (std::size_t c = 0; c < tail_.size(); ++c) std::copy(tail_[c].begin(), tail_[c].end(), history_->floatChannelData()[c]);
    }
    // The block is not owned: hand it out through an aliasing pointer that owns nothing.
    av::AVAudioConverter::InputBlock input_ = [this](av::AVAudioPacketCount, av::AVAudioConverterInputStatus* status) {
        *status = av::AVAudioConverterInputStatus::HaveData;
        // Each request is answered with the same whole block. The pointer is good only during the
        // convert call that set current_, and the callback captures this, so the object must not
        // be copied or moved.
        return av::AVAudioPCMBufferRef(av::AVAudioPCMBufferRef(), const_cast<AVAudioPCMBuffer*>(current_));
    };
};

// A stream converter feeding fixed-size blocks: what it has not produced yet is missing from
// the block (frames held back), and what it produced beyond the block waits for the next one.
// The waiting frames are kept as 16-bit, as the block takes them.
class Streaming : public BlockConverter {
public:
    explicit Streaming(unsigned channels) : fifo_(channels) {}
    bool streams() const override { return true; }
    // Queues the new output, then hands out at most one block's worth from the front. With a
    // capacity of 160 and 150 frames queued, 150 are copied, 10 are zeroed and 150 is returned;
    // with 170 queued, 10 wait for the next call.
    std::size_t convert(const AVAudioPCMBuffer& block, const AVAudioPCMBuffer*, AVAudioPCMBuffer& out) override {
        const std::size_t capacity = out.frameCapacity();
        // More room than the block can take, so a converter that releases held-back frames in a
        // burst can still deliver them; the surplus stays in the queue.
        produce(block, capacity + 512);
        // Channel 0 speaks for all channels, so produce must append the same number of frames to
        // each.
        std::size_t n = std::min(capacity, fifo_[0].size());
        for (std::size_t c = 0; c < fifo_.size(); ++c) {
            std::int16_t* o = out.int16ChannelData()[c];
            std::copy_n(fifo_[c].begin(), n, o);
            // Clears the space beyond the reported length, so a reader of the full capacity finds
            // silence there instead of old samples.
            std::fill(o + n, o + capacity, std::int16_t{0});
            fifo_[c].erase(fifo_[c].begin(), fifo_[c].begin() + static_cast<std::ptrdiff_t>(n));
        }
        out.setFrameLength(static_cast<av::AVAudioFrameCount>(n));
        return n;
    }

protected:
    // Appends this block's output (at most `room` frames per channel) to fifo_.
    virtual void produce(const AVAudioPCMBuffer& block, std::size_t room) = 0;
    // Float output of a converter that has no 16-bit output of its own, rounded as ours rounds.
    void append(std::size_t channel, const float* samples, std::size_t count) {
        auto& f = fifo_[channel];
        const std::size_t at = f.size();
        f.resize(at + count);
        for (std::size_t i = 0; i < count; ++i) f[at + i] = toInt16(samples[i]);
    }
    std::vector<std::vector<std::int16_t>> fifo_;
};

// A name other than QQ, LQ, MQ or HQ selects the VHQ recipe.
soxr_quality_spec_t soxrQuality(const std::string& q) {
    const unsigned long recipe = q == "QQ" ? SOXR_QQ : q == "LQ" ? SOXR_LQ : q == "MQ" ? SOXR_MQ : q == "HQ" ? SOXR_HQ : SOXR_VHQ;
    return soxr_quality_spec(recipe, 0);
}

class SoxrStream final : public Streaming {
public:
    SoxrStream(double inRate, double outRate, unsigned channels, const std::string& q) : Streaming(channels), channels_(channels) {
        soxr_error_t error = nullptr;
        // 16-bit straight from soxr, undithered: its own rounding, as a user of it would take it.
        soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_INT16_S);
        io.flags |= SOXR_NO_DITHER;
        const soxr_quality_spec_t quality = soxrQuality(q);
        soxr_ = soxr_create(inRate, outRate, channels, &error, &io, &quality, nullptr);
        // soxr reports errors as a C string that is null on success, so it serves as both the test
        // and the message.
        if (error) throw std::runtime_error(error);
    }
    ~SoxrStream() override { soxr_delete(soxr_); }

private:
    void produce(const AVAudioPCMBuffer& block, std::size_t room) override {
        // These arrays hold 64 entries, so the channel count must not exceed that.
        std::int16_t* outs[64];
        std::size_t at[64];
        for (unsigned c = 0; c < channels_; ++c) {
            at[c] = fifo_[c].size();
            // soxr writes straight into the queue: each channel grows by the full room, and the
            // loop after the call cuts it back to what was made. With 10 frames waiting, a room of
            // 672 and 158 made, the size goes from 10 to 682 to 168. The output pointer is taken
            // after the resize, which may move the data.
            fifo_[c].resize(at[c] + room);
            outs[c] = fifo_[c].data() + at[c];
        }
        std::size_t done = 0, made = 0;
        soxr_process(soxr_, block.floatChannelData(), block.frameLength(), &done, outs, room, &made);
        for (unsigned c = 0; c < channels_; ++c) fifo_[c].resize(at[c] + made);
    }
    unsigned channels_;
    soxr_t soxr_ = nullptr;
};

// A new soxr for every block, flushed at the block's end: what a stateless per-block user gets.
class SoxrFresh final : public BlockConverter {
public:
    SoxrFresh(double inRate, double outRate, unsigned channels, const std::string& q)
        : in_(inRate), out_(outRate), channels_(channels), quality_(soxrQuality(q)) {}
    std::size_t convert(const AVAudioPCMBuffer& block, const AVAudioPCMBuffer*, AVAudioPCMBuffer& out) override {
        soxr_error_t error = nullptr;
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_INT16_S);
        soxr_io_spec_t noDither = io;
        noDither.flags |= SOXR_NO_DITHER;
        soxr_t s = soxr_create(in_, out_, channels_, &error, &noDither, &quality_, nullptr);
        if (error) throw std::runtime_error(error);
        const std::size_t capacity = out.frameCapacity();
        std::size_t done = 0, made = 0, more = 0;
        // Writes directly into the output buffer; made tells where the flushed frames must
        // continue.
        soxr_process(s, block.floatChannelData(), block.frameLength(), &done, const_cast<std::int16_t**>(out.int16ChannelData()), capacity, &made);
        std::int16_t* rest[64];
        for (unsigned c = 0; c < channels_; ++c) rest[c] = out.int16ChannelData()[c] + made;
        // A null input tells soxr that the stream has ended, so it gives out the frames its filter
        // still holds. They follow the first part and get only the space left: with a capacity of
        // 160 and 100 made, at most 60.
        soxr_process(s, nullptr, 0, nullptr, rest, capacity - made, &more);
        soxr_delete(s);
        out.setFrameLength(static_cast<av::AVAudioFrameCount>(made + more));
        return made + more;
    }

private:
    double in_, out_;
    unsigned channels_;
    soxr_quality_spec_t quality_;
};

class Lsr final : public Streaming {
public:
    Lsr(double inRate, double outRate, unsigned channels, int type) : Streaming(channels), channels_(channels), ratio_(outRate / inRate) {
        // The ratio is output over input, so 48000 to 16000 gives 1/3. It is checked before
        // src_new, which isn't given the ratio.
        if (!src_is_valid_ratio(ratio_)) throw std::runtime_error("libsamplerate converts by 1/256 to 256 only");
        int error = 0;
        src_ = src_new(type, static_cast<int>(channels), &error);
        if (!src_) throw std::runtime_error(src_strerror(error));
    }
    ~Lsr() override { src_delete(src_); }

private:
    void produce(const AVAudioPCMBuffer& block, std::size_t room) override {
        const std::size_t frames = block.frameLength();
        const float* in = block.floatChannelData()[0];
        if (channels_ > 1) {  // libsamplerate takes interleaved frames only
            interleaved_.resize(frames * channels_);
            for (std::size_t i = 0; i < frames; ++i)
                for (unsigned c = 0; c < channels_; ++c) interleaved_[i * channels_ + c] = block.floatChannelData()[c][i];
            in = interleaved_.data();
        }
        result_.resize(room * channels_);
        // Zeroed, so end_of_input stays 0 and libsamplerate treats the blocks as one continuing
        // stream.
        SRC_DATA d{};
        d.data_in = in;
        d.data_out = result_.data();
        d.input_frames = static_cast<long>(frames);
        d.output_frames = static_cast<long>(room);
        d.src_ratio = ratio_;
        src_process(src_, &d);
        // The output is interleaved as well: with two channels, frame 3 of channel 1 sits at 3 * 2
        // + 1 = 7. Only the frames reported as generated are queued, not the whole room.
        for (unsigned c = 0; c < channels_; ++c)
            for (long i = 0; i < d.output_frames_gen; ++i) fifo_[c].push_back(toInt16(result_[std::size_t(i) * channels_ + c]));
    }
    unsigned channels_;
    double ratio_;
    SRC_STATE* src_ = nullptr;
    std::vector<float> interleaved_, result_;
};

class Speex final : public Streaming {
public:
    Speex(double inRate, double outRate, unsigned channels, int quality) : Streaming(channels), channels_(channels) {
        int error = 0;
        // Speex takes whole-number rates, so a fraction in either rate is dropped here.
        st_ = speex_resampler_init(channels, static_cast<spx_uint32_t>(inRate), static_cast<spx_uint32_t>(outRate), quality, &error);
        if (!st_) throw std::runtime_error(speex_resampler_strerror(error));
    }
    ~Speex() override { speex_resampler_destroy(st_); }

private:
    void produce(const AVAudioPCMBuffer& block, std::size_t room) override {
        result_.resize(room);
        for (unsigned c = 0; c < channels_; ++c) {
            // Both lengths work in two directions: they go in as the frames offered and the room,
            // and come back as the frames consumed and written. They are set afresh for each
            // channel, and append relies on the returned outLen.
            spx_uint32_t inLen = block.frameLength(), outLen = static_cast<spx_uint32_t>(room);
            speex_resampler_process_float(st_, c, block.floatChannelData()[c], &inLen, result_.data(), &outLen);
            append(c, result_.data(), outLen);
        }
    }
    unsigned channels_;
    SpeexResamplerState* st_ = nullptr;
    std::vector<float> result_;
};

// No filter: each output frame is the input frame at or before its instant. The floor on cost.
class Floor final : public BlockConverter {
public:
    Floor(double inRate, double outRate) : in_(static_cast<std::uint64_t>(inRate)), out_(static_cast<std::uint64_t>(outRate)) {}
    std::size_t convert(const AVAudioPCMBuffer& block, const AVAudioPCMBuffer*, AVAudioPCMBuffer& out) override {
        const std::size_t capacity = out.frameCapacity(), frames = block.frameLength();
        // Rounds frames * out / in up: from 48000 to 16000, 480 frames give 160 and 481 give 161.
        // Rounding up still keeps the last index inside the block, since k < frames * out / in
        // means k * in / out < frames.
        const std::size_t n = std::min<std::size_t>(capacity, (frames * out_ + in_ - 1) / in_);
        for (std::size_t c = 0; c < block.format()->channelCount(); ++c) {
            const float* in = block.floatChannelData()[c];
            std::int16_t* o = out.int16ChannelData()[c];
            // Frame index k * in / out by whole steps and a remainder: no division per frame.
            std::size_t index = 0, rest = 0;
            // From 44100 to 16000 the whole step is 2 and the remainder 12100. At k = 2 the
            // remainder reaches 24200, so one extra step is taken and the index is 5, the floor of
            // 5.51. Both rest and part stay below out_, so one subtraction is enough.
            const std::size_t whole = in_ / out_, part = in_ % out_;
            for (std::size_t k = 0; k < n; ++k) {
                o[k] = toInt16(in[index]);
                index += whole;
                rest += part;
                if (rest >= out_) {
                    rest -= out_;
                    ++index;
                }
            }
        }
        out.setFrameLength(static_cast<av::AVAudioFrameCount>(n));
        return n;
    }

private:
    std::uint64_t in_, out_;
};

}  // namespace

// The names must be ones that makeConverter understands, so a new entry needs a matching branch
// there. The flag marks the two variants of the av converter; the others leave it false.
std::vector<AnchorSpec> anchorList() {
    std::vector<AnchorSpec> list{{"ours/primed", true}, {"ours/fresh", true}};
    for (const char* q : {"QQ", "LQ", "MQ", "HQ", "VHQ"}) list.push_back({std::string("soxr/") + q + "/stream"});
    for (const char* q : {"QQ", "LQ", "MQ", "HQ", "VHQ"}) list.push_back({std::string("soxr/") + q + "/fresh"});
    for (const char* t : {"sinc-best", "sinc-medium", "sinc-fastest", "linear"}) list.push_back({std::string("lsr/") + t});
    for (const char* q : {"q0", "q3", "q5", "q10"}) list.push_back({std::string("speex/") + q});
    list.push_back({"floor"});
    return list;
}

std::unique_ptr<BlockConverter> makeConverter(const std::string& name, double inRate, double outRate, unsigned channels) {
    if (name == "ours/primed") return std::make_unique<Ours>(inRate, outRate, channels, true);
    if (name == "ours/fresh") return std::make_unique<Ours>(inRate, outRate, channels, false);
    if (name == "floor") return std::make_unique<Floor>(inRate, outRate);
    if (name.rfind("soxr/", 0) == 0) {
        // Takes the text between the two slashes: in soxr/HQ/stream the second slash is at 7, so 2
        // characters from position 5 give HQ.
        const std::string q = name.substr(5, name.find('/', 5) - 5);
        if (name.size() > 6 && name.substr(name.size() - 6) == "stream") return std::make_unique<SoxrStream>(inRate, outRate, channels, q);
        // Any other ending under soxr/ gets the converter that starts anew for each block.
        return std::make_unique<SoxrFresh>(inRate, outRate, channels, q);
    }
    if (name == "lsr/sinc-best") return std::make_unique<Lsr>(inRate, outRate, channels, SRC_SINC_BEST_QUALITY);
    if (name == "lsr/sinc-medium") return std::make_unique<Lsr>(inRate, outRate, channels, SRC_SINC_MEDIUM_QUALITY);
    if (name == "lsr/sinc-fastest") return std::make_unique<Lsr>(inRate, outRate, channels, SRC_SINC_FASTEST);
    if (name == "lsr/linear") return std::make_unique<Lsr>(inRate, outRate, channels, SRC_LINEAR);
    // The digits after the q are the Speex quality, so speex/q10 gives 10; std::stoi throws if no
    // number follows.
    if (name.rfind("speex/q", 0) == 0) return std::make_unique<Speex>(inRate, outRate, channels, std::stoi(name.substr(7)));
    throw std::invalid_argument("unknown converter " + name);
}

}  // namespace bench
