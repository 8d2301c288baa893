#include "FrameWriter.h"

#include <algorithm>
#include <utility>

#include "pell/ThreadName.h"

namespace pellrec {

FrameWriter::FrameWriter(std::unique_ptr<AudioOutput> output, EventLog* events, Options options)
    : output_(std::move(output)),
      events_(events),
      sampleLimit_(options.sampleLimit),
      wakeup_(std::move(options.wakeup)),
      batchSamples_(options.batchSamples),
      measureLevels_(options.measureLevels),
      queue_(options.queueFrames),
      thread_([this] { run(); }) {}

FrameWriter::~FrameWriter() { finish(); }

bool FrameWriter::push(Frame frame) noexcept {
    if (!frame.pcm) return true;
    const std::uint64_t samples = frame.pcm->bytes().size() / 2;
    pushedSamples_ += samples;
    unwokenSamples_ += samples;
    const bool wake = unwokenSamples_ >= batchSamples_ || (sampleLimit_ && pushedSamples_ >= *sampleLimit_);
    if (queue_.tryPush(std::move(frame), wake)) {
        if (wake) unwokenSamples_ = 0;
        return true;
    }
    droppedSamples_.fetch_add(samples, std::memory_order_relaxed);
    dropped_.fetch_add(1, std::memory_order_release);
    return false;
}

std::optional<std::string> FrameWriter::finish() {
    if (finished_) return finishError_;
    finished_ = true;
    queue_.close();
    if (thread_.joinable()) thread_.join();
    finishError_ = output_->close();
    return finishError_;
}

void FrameWriter::run() {
    pell::nameThisThread("pellrec writer");
    while (auto frame = queue_.pop()) {
        take(*frame);
        // What else is queued goes out in the same write, with one header update.
        while (pending_.size() < kMostBytesPerWrite) {
            auto more = queue_.tryPop();
            if (!more) break;
            take(*more);
        }
        flush();
    }
}

void FrameWriter::take(const Frame& frame) {
    // Past the limit or a failed write, frames are only released: the run is ending.
    if (failed() || (sampleLimit_ && taken_ >= *sampleLimit_)) return;
    const auto& bytes = frame.pcm->bytes();
    std::size_t size = bytes.size() & ~std::size_t{1};
    if (sampleLimit_) size = std::min<std::uint64_t>(size, (*sampleLimit_ - taken_) * 2);

    if (events_) events_->frame(received_, bytes.size(), taken_, frame.time);
    ++received_;
    pending_.insert(pending_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
    if (measureLevels_) meter_.add(bytes.data(), size);
    ++pendingFrames_;
    taken_ += size / 2;
}

void FrameWriter::flush() {
    if (pendingFrames_ == 0) return;
    const std::uint64_t frames = std::exchange(pendingFrames_, 0);
    auto error = output_->write(pending_.data(), pending_.size());
    pending_.clear();
    if (error) {
        failure_ = std::move(*error);
        failed_.store(true, std::memory_order_release);
        if (wakeup_) wakeup_->post();
        return;
    }
    frames_.fetch_add(frames, std::memory_order_relaxed);
    samples_.store(taken_, std::memory_order_relaxed);
    if (sampleLimit_ && taken_ >= *sampleLimit_) {
        limitReached_.store(true, std::memory_order_release);
        if (wakeup_) wakeup_->post();
    }
}

}  // namespace pellrec
