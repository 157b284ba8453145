// A bounded ring for exactly one producing and one consuming thread, without
// locks. One slot is kept free to tell a full ring from an empty one, so a
// ring of N slots holds at most N - 1 elements. The producer owns the tail,
// the consumer the head; each publishes its index with release and reads the
// other's with acquire, so an element is complete before the other side sees
// it.
#ifndef QB_LOCKLESSQUEUE_H
#define QB_LOCKLESSQUEUE_H

#include <array>
#include <atomic>
#include <cstddef>
#include <utility>

template <typename T, size_t N>
class LocklessQueue_SPSC {
    static_assert(N >= 2, "a ring needs a free slot besides its elements");

public:
    static constexpr size_t kCapacity = N - 1;

    // Producer: stores the element; false (and the element left with the
    // caller) when the ring is full.
    bool push(T& element) {
        const size_t tail = tail_.load(std::memory_order_relaxed);
        const size_t next = sNext(tail);
        if (next == head_.load(std::memory_order_acquire)) {
            return false;
        }
        slots_[tail] = std::move(element);
        tail_.store(next, std::memory_order_release);
        return true;
    }

    // Consumer: takes the oldest element; false when the ring is empty.
    bool pop(T& element) {
        const size_t head = head_.load(std::memory_order_relaxed);
        if (head == tail_.load(std::memory_order_acquire)) {
            return false;
        }
        element = std::move(slots_[head]);
        head_.store(sNext(head), std::memory_order_release);
        return true;
    }

    // Elements waiting; exact on either side's own thread when the other is idle.
    size_t size() const {
        const size_t head = head_.load(std::memory_order_acquire);
        const size_t tail = tail_.load(std::memory_order_acquire);
        return tail >= head ? tail - head : N - head + tail;
    }

    bool empty() const { return size() == 0; }

private:
    static size_t sNext(size_t index) { return index + 1 == N ? 0 : index + 1; }

    std::array<T, N> slots_{};
    alignas(64) std::atomic<size_t> head_{0};
    alignas(64) std::atomic<size_t> tail_{0};
};

#endif
