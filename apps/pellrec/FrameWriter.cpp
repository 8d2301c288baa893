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
      measureLevels_(options.measureLevels),
      process_(std::move(options.process)) {
    // A batch within these sizes allocates nothing.
    batch_.reserve(kBatchBytes);
    batchFrames_.reserve(256);
}

Frame::Frame(std::shared_ptr<const kest::ByteArray> pcm, double arrived) : time(arrived) {
    if (!pcm) return;
    bytes = std::span<const std::uint8_t>(pcm->bytes());
    owner = std::move(pcm);
}

Frame::Frame(const pell::host::Frame& frame, double arrived, std::optional<double> capturedAt)
    : owner(frame.owner), bytes(frame.data, frame.bytes), time(arrived), position(frame.position), captured(capturedAt) {}

FrameWriter::~FrameWriter() { finish(); }

void FrameWriter::start(FrameFeed& feed) {
    feed_ = &feed;
    thread_ = std::thread([this] { run(); });
}

bool FrameWriter::waitWritten(std::chrono::steady_clock::time_point deadline) {
    pell::MutexLock lock(writtenMutex_);
    return lock.waitUntil(writtenChanged_, deadline, [this] { return written_.load(); });
}

std::optional<std::string> FrameWriter::finish() {
    if (finished_) return finishError_;
    finished_ = true;
    close();
    if (thread_.joinable()) thread_.join();
    finishError_ = output_->close();
    return finishError_;
}

void FrameWriter::abandon() {
    if (finished_ || written_.load()) return;
    finished_ = abandoned_ = true;
    close();
    // It still uses the output and the feed: they must outlive it, which the exit that follows ensures.
    thread_.detach();
}

void FrameWriter::run() {
    pell::nameThisThread("pellrec writer");
    // False past the limit or a failed write: the run is ending, and frames are only released.
    bool taking = true;
    const std::function<void(const Frame&)> take = [this, &taking](const Frame& frame) { taking = taking && gather(frame); };
    for (;;) {
        // Read before looking: a wake or a close from here on ends the wait below at once.
        const std::uint32_t seen = ready_.current();
        const bool closing = closing_.load(std::memory_order_acquire);
        // Everything ready by now goes out together.
        feed_->deliverReady(take, true);
        flush();
        taking = taking && !limitReached() && !failed();
        if (closing) break;
        ready_.waitPast(seen);
    }
    // Told under the lock: once a waiter has seen written_, this thread no longer touches the
    // writer or the feed, which an abandoned writer's owner may then destroy.
    pell::MutexLock lock(writtenMutex_);
    written_.store(true);
    writtenChanged_.notify_all();
}

bool FrameWriter::gather(const Frame& frame) {
    const std::span<const std::uint8_t> received = frame.bytes;
    const std::uint64_t before = samples_.load(std::memory_order_relaxed) + batch_.size() / 2;
    if (events_) events_->frame(received_, received.size(), before, frame.position, frame.time, frame.captured);
    ++received_;
    const std::span<const std::uint8_t> bytes = process_ ? process_(received) : received;
    if (bytes.empty()) return true;
    std::size_t size = bytes.size() & ~std::size_t{1};
    if (sampleLimit_) size = std::min<std::uint64_t>(size, (*sampleLimit_ - before) * 2);
    if (!batch_.empty() && batch_.size() + size > kBatchBytes) {
        flush();
        if (failed()) return false;
    }
    batch_.insert(batch_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
    batchFrames_.push_back(size);
    batched_.store(batchFrames_.size(), std::memory_order_release);
    return !(sampleLimit_ && before + size / 2 >= *sampleLimit_);
}

void FrameWriter::flush() {
    if (batchFrames_.empty()) return;
    const std::uint64_t before = samples_.load(std::memory_order_relaxed);
    if (auto error = output_->write(batch_.data(), batch_.size())) {
        // What the output kept is in the file, and so in the counts: the frames it holds whole,
        // and the samples of the one it cut.
        std::uint64_t whole = 0;
        for (std::size_t frames = 0; frames < batchFrames_.size() && whole + batchFrames_[frames] <= error->keptBytes; ++frames) {
            whole += batchFrames_[frames];
            frames_.fetch_add(1, std::memory_order_relaxed);
        }
        samples_.store(before + error->keptBytes / 2, std::memory_order_relaxed);
        failure_ = std::move(*error);
        failed_.store(true, std::memory_order_release);
        if (wakeup_) wakeup_->post();
    } else {
        if (measureLevels_) meter_.add(batch_.data(), batch_.size());
        frames_.fetch_add(batchFrames_.size(), std::memory_order_relaxed);
        samples_.store(before + batch_.size() / 2, std::memory_order_relaxed);
        if (sampleLimit_ && before + batch_.size() / 2 >= *sampleLimit_) {
            limitReached_.store(true, std::memory_order_release);
            if (wakeup_) wakeup_->post();
        }
    }
    batch_.clear();
    batchFrames_.clear();
    batched_.store(0, std::memory_order_release);
}

}  // namespace pellrec
