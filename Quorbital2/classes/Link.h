// Link: the object form of one link-engine link to one module.
//
// A Link keeps the linkSpec that says how to reach its module, finds the
// module by discovery, creates (or shares, through the engine's use count)
// the engine link, and offers the request/reply operations the entities and
// the upgrade code use: raw command packets, entity (UEI) requests and
// replies, store slots, factory data, value streams and the packet log.
//
// Replies are matched by content (address, command, option, index), never by
// order: any number of threads may send and wait on one Link at once, but two
// threads asking the same question of the same module at the same time may
// receive each other's replies.
//
// Every operation that talks to the module requires the Link to be
// connected (else aErrConnection); the raw-packet and UEI operations also
// require a module address that is even and not 0 (else aErrPacket). The
// usual wait for a reply is aLINK_REPLY_TIMEOUT_MS.
#ifndef QB_LINK_H
#define QB_LINK_H

#include "aDefs.h"
#include "aError.h"
#include "aPacket.h"
#include "aUEI.h"

#include <cstddef>
#include <cstdint>
#include <map>

namespace Kestrane::Quorbital {

// How long a request waits for its reply.
constexpr uint32_t aLINK_REPLY_TIMEOUT_MS = 1000;
// How long a store slot takes to open.
constexpr uint32_t aLINK_SLOT_OPEN_TIMEOUT_MS = 3000;
// Most data bytes after the command byte of a raw packet.
constexpr uint8_t aLINK_MAX_PACKET_DATA = 27;
// Most bytes of one byte-array transfer: 128 packets of 24 bytes, as the
// sequence number has 7 bits.
constexpr size_t aLINK_MAX_UEI_BYTES = 128 * ueiBytesChunk;

// 127.0.0.1 in network byte order.
inline uint32_t aTethraLoopback() {
    return aNetAddr32{{127, 0, 0, 1}}.get();
}

// The network configuration of a link.
struct aTethraConfig {
    // Reach USB modules through a local link server and allow TETHRA links.
    bool enabled = true;
    // Let discoverAndConnect retry over the other transport (USB or TETHRA).
    bool fallback = true;
    // Passed to the local link server: discovery answers for this host only.
    bool localOnly = true;
    // Port of the local link server, filled in when the server is made.
    uint16_t assignedPort = 0;
    // IPv4 address (network byte order) of the interface used for network
    // discovery and by the server; 127.0.0.1 by default.
    uint32_t networkInterface = aTethraLoopback();
};

// A value-stream callback: runs on the Link's callback thread with a copy of
// the sample packet (valid during the call) and the reference given at
// registration.
typedef aErr (*aStreamCallback)(const aPacket* packet, void* reference);

// Stream keys: bits 39..32 sub-index, 31..24 module address, 23..16 command,
// 15..8 option, 7..0 index; aSTREAM_ANY in a field matches any value.
constexpr uint8_t aSTREAM_ANY = 255;
constexpr uint64_t aStreamKey(uint8_t address, uint8_t command, uint8_t option, uint8_t index,
                              uint8_t subIndex) {
    return static_cast<uint64_t>(subIndex) << 32 | static_cast<uint64_t>(address) << 24 |
           static_cast<uint64_t>(command) << 16 | static_cast<uint64_t>(option) << 8 | index;
}

// Value-stream requests (command cmdSTREAM): options of the set request.
constexpr uint8_t aSTREAM_OPTION_START = 1;
constexpr uint8_t aSTREAM_OPTION_STOP = 2;
// Slots of the callback ring; it holds one fewer callbacks.
constexpr size_t aSTREAM_QUEUE_SLOTS = 500;

// Store-slot sub-commands (command cmdSLOT).
constexpr uint8_t aSLOT_CAPACITY = 1;
constexpr uint8_t aSLOT_SIZE = 2;
constexpr uint8_t aSLOT_OPEN_READ = 3;
constexpr uint8_t aSLOT_OPEN_WRITE = 4;
constexpr uint8_t aSLOT_READ = 6;
constexpr uint8_t aSLOT_WRITE = 7;
constexpr uint8_t aSLOT_CLOSE = 8;
constexpr uint8_t aSLOT_ERROR = 0x80; // in a reply's sub-command: an error code follows
constexpr size_t aSLOT_CHUNK = 25;    // most bytes one write carries

// Factory data (command cmdFACTORY): flags of the selector byte.
constexpr uint8_t aFACTORY_FIRST = 0x40;   // the first packet of a transfer
constexpr uint8_t aFACTORY_SET = 0x10;     // a packet of data for the module
constexpr uint8_t aFACTORY_CONFIRM = 0x20; // the closing [94, 0x20, count high, count low]
constexpr size_t aFACTORY_CHUNK = 26;      // most bytes one set packet carries

class Link {
public:
    explicit Link(const char* name = "Link");
    Link(const linkSpec& spec, const char* name);
    // Removes the stream filter, stops the callback thread and lets go of
    // the engine link (the last holder closes it).
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // aErrParam without an output.
    aErr getConfig(aTethraConfig* config) const;
    // aErrPermission while connected.
    aErr setConfig(const aTethraConfig& config);

    // aErrNotFound when none is set; aErrParam without an output.
    aErr getLinkSpecifier(linkSpec* spec) const;
    // Replaces the stored specifier; aErrBusy while connected.
    aErr setLinkSpecifier(const linkSpec& spec);

    // Finds the module (by serial number, or with serial number 0 the first
    // of the model, any model for 0), stores its specifier and connects; with
    // `fallback` on, a USB or TETHRA attempt that finds nothing or cannot
    // connect is repeated once over the other of the two.
    aErr discoverAndConnect(linkType type, uint32_t serialNumber, uint8_t model = 0);
    // Creates (or shares) the engine link of the stored specifier and waits
    // up to 2 s for it to run. aErrConnection when a link is already held
    // (also after a failed wait, until disconnect), aErrConfiguration
    // without a specifier, aErrMode for an unknown transport.
    aErr connect();
    // Shares the engine link of `other`, which must name the same module
    // (or server) in its specifier: aErrInitialization when `other` holds
    // no link.
    aErr connectThroughLinkModule(const Link& other);
    // Whether the engine link runs in status 2.
    bool isConnected() const;
    // The engine link's status, or 8 without one.
    int32_t getStatus() const;
    // Lets go of the engine link; a link shared with another holder stays up.
    aErr disconnect();
    // Has the engine open the link anew over a new stream; the stream
    // filter is installed again.
    aErr reset();
    // Asks which module is at the other end (an empty packet to cmdMAGIC).
    // aErrNotReady, with *address 0, when nothing answers within 1 s.
    aErr getModuleAddress(uint8_t* address);

    // Queues [command, data...] to the module at address; at most 27 data
    // bytes (aErrParam). Whether it was queued is not reported.
    aErr sendPacket(uint8_t address, uint8_t command, uint8_t length, const uint8_t* data);
    // Takes the oldest received packet whose first *length data bytes equal
    // `pattern`, from any source address (address only names the module the
    // caller talks to), waiting up to 1 s (aErrTimeout). On success *length
    // is its data length and `buffer` (room for 28 bytes) holds its data,
    // command byte included.
    aErr receivePacket(uint8_t address, const uint8_t* pattern, uint8_t* length, uint8_t* buffer);

    // Sends a UEI request: [command, option, index] as the record has them
    // (the caller sets the request flags), then its value by valueType. A
    // byte array goes out in packets of up to 24 bytes, each followed by the
    // sequence byte (packet number from 0, bit 7 while more follow); at most
    // aLINK_MAX_UEI_BYTES (aErrSize).
    aErr sendUEI(const uei& request);
    // The same with a sub-index byte after the header; values of 0, 1, 2 or
    // 4 bytes only (aErrParam).
    aErr sendUEI(const uei& request, uint8_t subIndex);
    // Waits up to 1 s (aErrTimeout) for the oldest reply from `address` with
    // this command, exactly this option byte and this index (low 5 bits) and
    // decodes it into *result: an error reply keeps its whole index byte
    // (bit 7 set) and its code in value.byteValue; else 3, 4, 5 or 7 data
    // bytes give ueiVoid, ueiByte, ueiShort or ueiInt. `filter`, when given,
    // replaces that matching and decoding; it is handed *result as its
    // reference, with the four fields set as given.
    aErr receiveUEI(uint8_t address, uint8_t command, uint8_t option, uint8_t index, uei* result);
    aErr receiveUEI(uint8_t address, uint8_t command, uint8_t option, uint8_t index, uei* result,
                    aPacketFilter filter);
    // Discards the received replies receiveUEI would take for these values.
    aErr dropMatchingUEIPackets(uint8_t address, uint8_t command, uint8_t option, uint8_t index);

    // Store slots of a module. loadStoreSlot writes `length` bytes into the
    // slot (aErrMedia when it cannot be opened for writing);
    // unloadStoreSlot reads the slot into `buffer`, *unloaded counting the
    // bytes, and answers aErrOverrun when the slot holds more than fits.
    aErr loadStoreSlot(uint8_t address, uint8_t store, uint8_t slot, const uint8_t* data,
                       size_t length);
    aErr unloadStoreSlot(uint8_t address, uint8_t store, uint8_t slot, uint8_t* buffer,
                         size_t capacity, size_t* unloaded);
    aErr storeSlotSize(uint8_t address, uint8_t store, uint8_t slot, size_t* size);
    aErr storeSlotCapacity(uint8_t address, uint8_t store, uint8_t slot, size_t* capacity);

    // Factory data of one selector (passed through as the firmware defines
    // it). getFactoryData answers aErrOverrun when the data do not fit.
    aErr getFactoryData(uint8_t address, uint8_t selector, uint8_t* buffer, size_t capacity,
                        size_t* length);
    aErr setFactoryData(uint8_t address, uint8_t selector, const uint8_t* data, size_t length);

    // Value streams. registerStreamCallback records (enable) or removes the
    // entry of (address, command, option, index; aSTREAM_ANY for any) and
    // asks the module to start or stop streaming it; a callback may be null
    // to keep only the last value. enableStream is registerStreamCallback
    // without a callback. While entries exist the Link's stream filter is
    // its engine link's user filter (one streaming Link per engine link)
    // and claims every sample; the first sample that only a registration
    // with wildcards matches makes an exact entry, removed with that
    // registration. Callbacks run one at a time on the Link's callback
    // thread; one that finds aSTREAM_QUEUE_SLOTS - 1 callbacks waiting is
    // dropped. Once a registration is removed (or the Link disconnected) its
    // callback is not running and does not run again. A callback must not
    // register or remove streams, nor disconnect or destroy its Link.
    // Streaming ends with disconnect.
    aErr enableStream(uint8_t address, uint8_t command, uint8_t option, uint8_t index, bool enable);
    aErr registerStreamCallback(uint8_t address, uint8_t command, uint8_t option, uint8_t index,
                                bool enable, aStreamCallback callback, void* reference);
    // The last streamed value of exactly this key: aErrNone when it is new
    // since the last call (which takes it), aErrStreamStale when not,
    // aErrNotFound when nothing streams it.
    aErr getStreamValue(uint8_t address, uint8_t command, uint8_t option, uint8_t index,
                        uint8_t subIndex, uint32_t* value);
    // The entries whose keys match the given fields (aSTREAM_ANY matches
    // every value) with their last values, by key.
    aErr getStreamStatus(uint8_t address, uint8_t command, uint8_t option, uint8_t index,
                         std::map<uint64_t, uint32_t>* status);
    // Whether any stream entry exists (the callback thread then runs).
    bool isLinkStreaming() const;

    // Switches the engine's packet log on and prints it into `path` from a
    // thread of its own (aErrConfiguration without an engine link).
    aErr enablePacketLog(const char* path);
    aErr disablePacketLog();

    const char* getName() const;

private:
    struct Impl;
    Impl* impl_;
};

} // namespace Kestrane::Quorbital

#endif
