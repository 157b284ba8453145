// Packet FIFOs: thread-safe queues of packets named by process-wide ids.
//
// Readers take the oldest packet, or the oldest one a filter accepts, with or
// without waiting. Every store wakes all waiters, so several readers with
// different filters can wait on one FIFO. A FIFO that would hold more than
// 1000 packets is emptied. Ids are never 0 and never reused; an unknown or
// destroyed id behaves as an empty FIFO. Packets handed out are fresh copies
// that belong to the caller.
#ifndef QB_PACKETFIFO_H
#define QB_PACKETFIFO_H

#include "aError.h"
#include "aPacket.h"

#include <cstddef>
#include <cstdint>

// Most packets a FIFO holds; a store beyond it empties the FIFO.
constexpr size_t aPACKETFIFO_MAX = 1000;

// A new FIFO's id, or 0 when it cannot be made.
uint64_t aPacketFifo_Create();
// Removes the FIFO, empties it, wakes every waiter and clears the caller's id.
// aErrParam without an id pointer, aErrNotFound for an unknown id.
aErr aPacketFifo_Destroy(uint64_t* id);
// Number of queued packets; 0 for an unknown id.
size_t aPacketFifo_GetLength(uint64_t id);
// Stores a copy of the packet; the caller keeps its own. aErrParam for an
// unknown id or an invalid packet, aErrResource when storing fails.
aErr aPacketFifo_Put(uint64_t id, const aPacket* packet);
// The oldest packet, or null when there is none.
aPacket* aPacketFifo_Get(uint64_t id);
// aPacketFifo_Get waiting up to timeout milliseconds for a packet.
aPacket* aPacketFifo_Await(uint64_t id, uint32_t timeout);
// The oldest packet the filter accepts, or null. A null filter accepts every packet.
aPacket* aPacketFifo_GetFirst(uint64_t id, aPacketFilter filter, void* reference);
// aPacketFifo_GetFirst waiting up to timeout milliseconds. Each queued packet
// is offered to the filter at most once per call; declined packets stay queued
// in their order for other readers.
aPacket* aPacketFifo_AwaitFirst(uint64_t id, aPacketFilter filter, void* reference,
                                uint32_t timeout);
// Removes and frees every packet the filter accepts (all with a null filter);
// answers how many.
size_t aPacketFifo_DrainPackets(uint64_t id, aPacketFilter filter, void* reference);

#endif
