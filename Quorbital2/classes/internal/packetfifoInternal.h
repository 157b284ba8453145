// The FIFO records and their process-wide directory. Only the FIFO unit and
// white-box tests see them; everyone else names FIFOs by id.
#ifndef QB_PACKETFIFOINTERNAL_H
#define QB_PACKETFIFOINTERNAL_H

#include "packetfifo.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

struct aPacketDeleter {
    void operator()(aPacket* packet) const { aPacket_Destroy(&packet); }
};

// One queued packet with its sequence id. Movable, not copyable.
struct SerialPacket {
    int64_t id;
    std::unique_ptr<aPacket, aPacketDeleter> packet;
};

struct packetFifo {
    std::deque<SerialPacket> queue; // oldest first
    std::condition_variable condition;
    std::mutex lock; // guards the queue
    std::atomic<bool> active{true};
    // Id of the oldest queued packet, or of the next packet when empty.
    std::atomic<int64_t> windowStart{0};
    std::atomic<int64_t> nextId{0};
    // Counts stores, so that a waiter can watch for one without the lock.
    std::atomic<uint64_t> stores{0};
    // Threads in a waiting read that found nothing at first and now wait for
    // a store.
    std::atomic<int> waiters{0};
};

// How long a waiter watches for a store before it sleeps on the condition.
// A reply usually arrives within this time of its request, and catching it
// awake saves the wake-up of a sleeping thread, which is what dominates a
// request-and-reply exchange between the link's threads.
constexpr uint32_t aPACKETFIFO_SPIN_US = 200;

// The directory of all FIFOs, guarded by its mutex (held only for lookup,
// insertion and removal, never while waiting). Made on first use and never
// destroyed, like the link table, so that link threads running while the
// process exits still find it.
extern std::map<uint64_t, std::shared_ptr<packetFifo>>& gpPacketFifoDictionary;
extern std::mutex& gpPacketFifoDictionaryMutex;
// Source of FIFO ids: starts at 1, 0 is never handed out.
extern std::atomic<uint64_t> gpSequentialId;

// Number of threads waiting for a store to the FIFO now (0 for an unknown
// id), for tests that must know their threads are waiting.
int aPacketFifo_GetWaiters(uint64_t id);

#endif
