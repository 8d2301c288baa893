#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "pell/WakeSignal.h"

// A bounded single-producer single-consumer queue: the capture thread pushes, the host's thread
// pops. tryPush never blocks, allocates or frees: a full queue refuses the item and the caller
// counts it as dropped. pushWaiting waits for room instead, for a source that can wait rather than
// lose audio. Items are moved out on pop, so whatever they own is released on the consumer's
// thread.
namespace pell::host {

template <class T>
class FrameQueue {
public:
    explicit FrameQueue(std::size_t capacity) : slots_(capacity ? capacity : 1) {}

    // Producer only. False when the queue is full or closed. wakeConsumer false leaves a waiting
    // consumer asleep, for a producer that batches: a later push or close wakes it.
    bool tryPush(T&& item, bool wakeConsumer = true) noexcept {
        if (closed_.load(std::memory_order_acquire)) return false;
        const std::size_t tail = tail_.load(std::memory_order_relaxed);
        const std::size_t held = tail - head_.load(std::memory_order_acquire);
        if (held == slots_.size()) return false;
        slots_[tail % slots_.size()] = std::move(item);
        tail_.store(tail + 1, std::memory_order_release);
        if (held + 1 > mostHeld_.load(std::memory_order_relaxed)) mostHeld_.store(held + 1, std::memory_order_relaxed);
        if (wakeConsumer) wake();
        return true;
    }

    // Producer only. Whether a push now would find room; once true it stays so until the next push.
    bool hasRoom() const noexcept {
        return tail_.load(std::memory_order_relaxed) - head_.load(std::memory_order_acquire) < slots_.size();
    }

    // Producer only. Waits for room; false, the item not taken, once the queue is closed or
    // releaseWaiting has been called.
    bool pushWaiting(T&& item) noexcept {
        for (;;) {
            const std::uint32_t seen = popped_.current();
            if (released_.load(std::memory_order_acquire)) return false;
            if (tryPush(std::move(item))) return true;
            if (closed_.load(std::memory_order_acquire)) return false;
            popped_.waitPast(seen);
        }
    }

    // Ends every wait for room, now and later, without closing the queue: a consumer about to
    // stop the producer lets it return first. Any thread.
    void releaseWaiting() noexcept {
        released_.store(true, std::memory_order_release);
        popped_.post();
    }
    bool waitingReleased() const noexcept { return released_.load(std::memory_order_acquire); }

    // Consumer only. Waits for an item; nothing once the queue is closed and empty.
    std::optional<T> pop() {
        for (;;) {
            const std::uint32_t seen = pushed_.current();
            if (auto item = tryPop()) return item;
            if (closed_.load(std::memory_order_acquire)) return std::nullopt;
            pushed_.waitPast(seen);
        }
    }

    // Consumer only. The oldest item, left in place, or null when the queue is empty right now.
    const T* peek() const {
        const std::size_t head = head_.load(std::memory_order_relaxed);
        if (tail_.load(std::memory_order_acquire) == head) return nullptr;
        return &slots_[head % slots_.size()];
    }

    // Consumer only. The oldest item, or nothing when the queue is empty right now.
    std::optional<T> tryPop() {
        const std::size_t head = head_.load(std::memory_order_relaxed);
        if (tail_.load(std::memory_order_acquire) == head) return std::nullopt;
        T item = std::move(slots_[head % slots_.size()]);
        slots_[head % slots_.size()] = T{};
        head_.store(head + 1, std::memory_order_release);
        popped_.post();
        return item;
    }

    // Consumer only. Items pushed so far and not yet popped; every one of them can be popped.
    std::size_t size() const {
        return tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_relaxed);
    }
    std::size_t capacity() const { return slots_.size(); }
    // The most items the queue has held at once, as the producer saw it. Any thread.
    std::size_t mostHeld() const { return mostHeld_.load(std::memory_order_relaxed); }

    // Refuses further pushes; pop returns what is left, then nothing. Any thread.
    void close() noexcept {
        closed_.store(true, std::memory_order_release);
        wake();
        popped_.post();
    }

    bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }

private:
    void wake() noexcept { pushed_.post(); }

    std::vector<T> slots_;
    std::atomic<std::size_t> head_{0};  // next slot to pop; written by the consumer
    std::atomic<std::size_t> tail_{0};  // next slot to fill; written by the producer
    std::atomic<std::size_t> mostHeld_{0};  // written by the producer
    pell::WakeSignal pushed_;  // posted by every push and by close
    pell::WakeSignal popped_;  // posted by every pop, close and releaseWaiting, for a producer waiting for room
    std::atomic<bool> closed_{false};
    std::atomic<bool> released_{false};
};

}  // namespace pell::host
