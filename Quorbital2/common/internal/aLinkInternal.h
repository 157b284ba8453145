// The link engine's own view of a link: the record with its threads, FIFOs,
// locks and synchronisation state, and the engine's timing constants. Only
// the engine and its white-box tests see it; everyone else names links by id.
#ifndef QB_ALINKINTERNAL_H
#define QB_ALINKINTERNAL_H

#include "aLink.h"
#include "aMutex.h"
#include "aPacketDebug.h"
#include "aThread.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

// Synchronisation states of the reader.
constexpr int32_t kSyncStateIdle = 0;
constexpr int32_t kSyncStateStart = 1; // a burst is being queued
constexpr int32_t kSyncStateByte1 = 2; // waiting for the address of a first answer
constexpr int32_t kSyncStateByte2 = 3; // its length byte, which must be 0
constexpr int32_t kSyncStateByte3 = 4; // the address of a second answer, the same again
constexpr int32_t kSyncStateByte4 = 5; // its length byte, which must be 0

constexpr uint16_t aLINK_CHECK = 0xCEED;

// Bursts of this many AD 00 packets restore framing.
constexpr int aLINK_SYNC_BURST = 6;
// How long the writer waits for a packet before it looks at `running` again.
constexpr uint32_t aLINK_WRITER_WAIT_MS = 1000;
// Start and synchronisation poll every 10 ms, up to 200 times.
constexpr uint32_t aLINK_POLL_MS = 10;
constexpr int aLINK_POLL_COUNT = 200;
// The reader's pause after a failed read.
constexpr uint32_t aLINK_READ_ERROR_PAUSE_MS = 100;
// A reset tries this many times, this far apart, to open a new stream.
constexpr int aLINK_RESET_TRIES = 20;
constexpr uint32_t aLINK_RESET_PAUSE_MS = 100;
// Identifier of links made by aLink_Create.
constexpr uint32_t aLINK_ANY_IDENTIFIER = 0xFFFFFFFF;

// One link. The table entry owns it; it lives while anything holds the
// entry, so a thread that looked a link up may still read it after the link
// was destroyed (it then finds the check word cleared and nothing running).
//
// running, status, the FIFO ids, the started flags and the synchronisation
// fields are shared between the two threads and the controlling threads and
// are atomic. The assembling packet belongs to the reader while the link
// runs. The stream, the thread handles and the packet log's existence change
// only under `control` with the threads stopped (the log also under
// logLock); the user filter only under filterLock.
struct aLinkRecord {
    std::atomic<uint16_t> check; // aLINK_CHECK while the record is live
    int32_t id;
    std::atomic<bool> running; // the threads keep going while true
    std::atomic<int32_t> status;
    std::atomic<uint64_t> inFifo;  // packets received from the module
    aPacket* assembling;           // the packet being assembled from incoming bytes
    std::atomic<uint64_t> outFifo; // packets to write
    aThread* inThread;
    aThread* outThread;
    aThreadProc inProcedure;
    aThreadProc outProcedure;
    std::atomic<bool> inStarted;
    std::atomic<bool> outStarted;
    aStream* stream;                     // owned
    std::atomic<int32_t> heartbeatState; // 0 idle; 2 or 3 while a reply is made
    std::atomic<int32_t> syncState;
    std::atomic<uint8_t> syncAddress; // address of the first answer of a synchronisation
    aPacketLog* packetLog;            // present once logging was switched on
    int32_t packetLogSize;            // capacity of the log; 0 for the default
    std::atomic<aMutex*> logLock;     // "LOG_SEMA_%p", made with the log
    aPacketFilter userFilter;
    void* userFilterReference;
    aMutex* filterLock; // "aLink(%p)->userFilterSema", made with the record

    // Whether received and written packets go into the packet log.
    std::atomic<bool> packetLogOn;
    // Synchronisations asked for by aLink_Sync: a read that was already
    // under way when one was asked for does not start a burst of its own
    // when it ends idle (aLink_Sync has queued one).
    std::atomic<uint32_t> syncRequests;
    // When framing was last restored (steady clock, nanoseconds since its
    // epoch; 0 before), for measurements.
    std::atomic<int64_t> synchronisedAt;
    // One start, stop, synchronisation, reset, destroy or packet-log change
    // at a time. Never held by the reader or the writer.
    std::mutex control;

    aLinkRecord();  // an empty record: not live, status 5
    ~aLinkRecord(); // frees whatever is still held
    aLinkRecord(const aLinkRecord&) = delete;
    aLinkRecord& operator=(const aLinkRecord&) = delete;
};
// The reader's work on one byte taken from the stream: while the link
// synchronises, the synchronisation; otherwise the byte goes into the packet
// being assembled, framing lost starts a synchronisation, and a complete
// packet is offered to the user filter, answered (a heartbeat) or queued
// for readers. Called by the reader thread, which owns the assembling
// packet while the link runs.
void aLink_TakeByte(aLinkRecord* link, uint8_t byte);

#endif
