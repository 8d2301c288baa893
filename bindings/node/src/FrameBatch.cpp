/*
 * Packs frames for one call into JavaScript. add copies a frame's bytes into the slab and its
 * numbers into a table row, arguments prepares the call, and cursor tells afterwards how far it
 * got. clear() resets only the frame count, not slabUsed_, so later frames never overwrite bytes
 * already handed out. The raw data pointers are good only while the references hold their buffers,
 * so reset drops both together.
 */
#include "FrameBatch.h"

#include <algorithm>
#include <cstring>

namespace pellnode {

bool FrameBatch::ensureTable(napi_env env) {
    if (table_) return true;
    napi_value buffer = nullptr, table = nullptr;
    void* data = nullptr;
    if (napi_create_arraybuffer(env, kTableLength * sizeof(double), &data, &buffer) != napi_ok ||
        napi_create_typedarray(env, napi_float64_array, kTableLength, buffer, 0, &table) != napi_ok ||
        napi_create_reference(env, table, 1, &table_) != napi_ok)
        return false;
    tableData_ = static_cast<double*>(data);
    std::fill_n(tableData_, kTableLength, 0.0);
    return true;
}

bool FrameBatch::newSlab(napi_env env, std::size_t bytes) {
    napi_value slab = nullptr;
    void* data = nullptr;
    napi_ref ref = nullptr;
    // The old slab is replaced only once both steps succeed, so a failure leaves it usable.
    if (napi_create_arraybuffer(env, bytes, &data, &slab) != napi_ok || napi_create_reference(env, slab, 1, &ref) != napi_ok) return false;
    if (slab_) napi_delete_reference(env, slab_);
    slab_ = ref;
    slabData_ = static_cast<std::uint8_t*>(data);
    slabBytes_ = bytes;
    slabUsed_ = 0;
    return true;
}

bool FrameBatch::add(napi_env env, const pell::host::Frame& frame) {
    if (count_ == kCapacity || !ensureTable(env)) return false;
    // With 65000 of 65536 bytes used, a 1280-byte frame does not fit. If frames are waiting, the
    // caller must flush them and add again.
    if (!slab_ || slabBytes_ - slabUsed_ < frame.bytes) {
        // The frames of the batch are in the slab in use: one call hands out views on one slab.
        if (count_ > 0 || !newSlab(env, std::max(kSlabBytes, frame.bytes))) return false;
    }
    if (frame.bytes > 0) std::memcpy(slabData_ + slabUsed_, frame.data, frame.bytes);
    // The third frame, with count_ at 2, starts at double 12.
    double* row = tableData_ + count_ * kFields;
    row[kOffset] = double(slabUsed_);
    row[kBytes] = double(frame.bytes);
    row[kIndex] = double(frame.index);
    row[kPosition] = double(frame.position);
    row[kCaptureTime] = double(frame.capturedAtNs);
    row[kArrivedAt] = double(frame.arrivedAtNs);
    slabUsed_ += frame.bytes;
    ++count_;
    return true;
}

bool FrameBatch::arguments(napi_env env, std::size_t first, napi_value (&args)[4]) {
    if (!table_ || !slab_) return false;
    tableData_[kCursorSlot] = double(first);
    tableData_[kClosedSlot] = 0;
    return napi_get_reference_value(env, slab_, &args[0]) == napi_ok && args[0] &&
           napi_create_uint32(env, std::uint32_t(first), &args[1]) == napi_ok &&
           napi_create_uint32(env, std::uint32_t(count_), &args[2]) == napi_ok &&
           napi_get_reference_value(env, table_, &args[3]) == napi_ok && args[3];
}

std::size_t FrameBatch::cursor() const {
    const double at = tableData_ ? tableData_[kCursorSlot] : 0;
    // JavaScript writes this slot, so a value out of range, or NaN, becomes count_, which ends the
    // caller's loop.
    return at >= 0 && at < double(count_) ? std::size_t(at) : count_;
}

void FrameBatch::markClosed() {
    if (tableData_) tableData_[kClosedSlot] = 1;
}

void FrameBatch::reset(napi_env env) {
    if (table_) napi_delete_reference(env, table_);
    if (slab_) napi_delete_reference(env, slab_);
    table_ = slab_ = nullptr;
    tableData_ = nullptr;
    slabData_ = nullptr;
    slabBytes_ = slabUsed_ = count_ = 0;
}

}  // namespace pellnode
