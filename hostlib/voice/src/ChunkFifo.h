#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace pell::voice {

// Cuts frames of any length into the library's 10 ms chunks. Frames that are whole chunks are
// processed in place with no delay. From the first frame that is not, the output lags the input
// by one chunk less one sample, the least lag that always has a whole frame's worth of processed
// samples ready: the silence of that lag goes out once, then every sample in order. Storage is
// made by the constructor: the pending partial chunk and at most a lag and a chunk of output.
class ChunkFifo {
public:
    explicit ChunkFifo(std::size_t chunk) : chunk_(chunk), pending_(chunk), ready_(2 * chunk) {}

    // Output samples by which the output lags the input.
    std::size_t lag() const { return lag_; }

    // Runs processChunk(std::int16_t*) on each chunk the frame completes, and writes the output
    // back into the frame.
    template <class ProcessChunk>
    void pass(std::span<std::int16_t> frame, ProcessChunk&& processChunk) {
        if (lag_ == 0 && frame.size() % chunk_ == 0) {
            for (std::size_t at = 0; at < frame.size(); at += chunk_) processChunk(frame.data() + at);
            return;
        }
        if (lag_ == 0) {
            lag_ = chunk_ - 1;
            std::memset(ready_.data(), 0, lag_ * sizeof(std::int16_t));
            readyCount_ = lag_;
        }
        std::size_t in = 0;
        std::size_t out = 0;
        while (in < frame.size()) {
            in += fill(frame.subspan(in));
            if (pendingCount_ == chunk_) {
                processChunk(pending_.data());
                std::memcpy(ready_.data() + readyCount_, pending_.data(), chunk_ * sizeof(std::int16_t));
                readyCount_ += chunk_;
                pendingCount_ = 0;
            }
            out += emit(frame.subspan(out, in - out));
        }
        assert(out == frame.size());
    }

    // Runs analyseChunk(const std::int16_t*) on each chunk the frame completes; the frame is not touched.
    template <class AnalyseChunk>
    void observe(std::span<const std::int16_t> frame, AnalyseChunk&& analyseChunk) {
        std::size_t in = 0;
        while (in < frame.size()) {
            in += fill(frame.subspan(in));
            if (pendingCount_ == chunk_) {
                analyseChunk(static_cast<const std::int16_t*>(pending_.data()));
                pendingCount_ = 0;
            }
        }
    }

private:
    std::size_t fill(std::span<const std::int16_t> from) {
        const std::size_t take = std::min(chunk_ - pendingCount_, from.size());
        std::memcpy(pending_.data() + pendingCount_, from.data(), take * sizeof(std::int16_t));
        pendingCount_ += take;
        return take;
    }
    std::size_t emit(std::span<std::int16_t> to) {
        const std::size_t give = std::min(readyCount_, to.size());
        std::memcpy(to.data(), ready_.data(), give * sizeof(std::int16_t));
        std::memmove(ready_.data(), ready_.data() + give, (readyCount_ - give) * sizeof(std::int16_t));
        readyCount_ -= give;
        return give;
    }

    const std::size_t chunk_;
    std::vector<std::int16_t> pending_;
    std::size_t pendingCount_ = 0;
    std::vector<std::int16_t> ready_;  // processed, not yet written out
    std::size_t readyCount_ = 0;
    std::size_t lag_ = 0;
};

}  // namespace pell::voice
