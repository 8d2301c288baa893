#pragma once

#include <node_api.h>

#include <cstddef>
#include <cstdint>

#include "pell/host/Reports.h"

// The frames of one delivery, made ready for a single call into JavaScript: their bytes side by
// side in a slab (an ArrayBuffer that frame Buffers are views on), their numbers in a table of
// doubles that JavaScript reads in place. A slab is filled once, front to back, and never
// written again where a frame has been handed out; once full it is let go, and lives on as long
// as a view on it does. So a frame costs a copy of its bytes into memory JavaScript already has,
// and no object is made for it on the native side.
//
// The table has kFields doubles a frame (kOffset...kArrivedAt) and two slots after the last
// frame's: kCursorSlot, the frame JavaScript is handing out (after a handler threw, the rest of
// the batch is handed out from the one after it), and kClosedSlot, non-zero once the recording
// has been closed during the call (no further frame of it is handed out).
//
// JavaScript thread only; the references are released by reset(), which needs a live environment.
namespace pellnode {

class FrameBatch {
public:
    static constexpr std::size_t kFields = 6;
    enum Field : std::size_t { kOffset, kBytes, kIndex, kPosition, kCaptureTime, kArrivedAt };
    // Frames a batch holds at most: more ready at once go in several calls.
    static constexpr std::size_t kCapacity = 64;
    static constexpr std::size_t kCursorSlot = kCapacity * kFields;
    static constexpr std::size_t kClosedSlot = kCursorSlot + 1;
    static constexpr std::size_t kTableLength = kClosedSlot + 1;
    // About 50 frames of 40 ms at 16 kHz; a frame larger than a slab gets a slab of its own size.
    static constexpr std::size_t kSlabBytes = 64 * 1024;

    FrameBatch() = default;
    FrameBatch(const FrameBatch&) = delete;
    FrameBatch& operator=(const FrameBatch&) = delete;

    // False when it is full, or the frame does not fit in the slab beside frames not yet handed
    // out (hand them out first), or the environment refused memory.
    bool add(napi_env env, const pell::host::Frame& frame);
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    // The arguments of the call that hands the batch out: (slab, first, count, table).
    bool arguments(napi_env env, std::size_t first, napi_value (&args)[4]);
    // The frame JavaScript was handing out when the call ended.
    std::size_t cursor() const;
    // The frames have been handed out (or given up); the slab goes on with the next ones.
    void clear() { count_ = 0; }
    // Tells the call under way that the recording has been closed.
    void markClosed();
    void reset(napi_env env);

private:
    bool ensureTable(napi_env env);
    bool newSlab(napi_env env, std::size_t bytes);

    napi_ref table_ = nullptr;
    double* tableData_ = nullptr;
    napi_ref slab_ = nullptr;
    std::uint8_t* slabData_ = nullptr;
    std::size_t slabBytes_ = 0;
    std::size_t slabUsed_ = 0;
    std::size_t count_ = 0;
};

}  // namespace pellnode
