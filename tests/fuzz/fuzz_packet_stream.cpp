// Packets assembled from a byte stream. The first input byte chooses how:
//   0  aPacket_AddByte as its callers use it, a new packet after each
//      complete one and after each error: what completes must be exactly
//      the bytes fed since the last start, and the errors the framing's;
//   1  aPacket_AddByte fed on after errors too: a packet it calls complete
//      must still be one that fits its record;
//   2  the link engine's reader (aLink_TakeByte) on a link without threads
//      or stream: framing, synchronisation, heartbeats and the user filter.
//      What reaches the receive FIFO must be whole packets from modules the
//      filter did not claim, what goes out synchronisation requests and
//      heartbeat answers.
#include "FuzzSupport.h"
#include "aLink.h"
#include "aLinkInternal.h"
#include "aLinkManagerInternal.h"
#include "aPacket.h"
#include "packetfifo.h"

#include <cstring>
#include <vector>

namespace {

bool sWellFormed(const aPacket* packet) {
    if (!aVALIDPACKET(packet) || packet->length > aPACKET_MAXDATA ||
        packet->received != packet->length + 2) {
        return false;
    }
    for (size_t i = packet->length; i < aPACKET_MAXDATA; ++i) {
        if (packet->data[i] != 0) {
            return false;
        }
    }
    return true;
}

void sAssembleAsCallersDo(qbfuzz::Input& input) {
    aPacket* packet = aPacket_Create();
    std::vector<uint8_t> fed;
    while (!input.empty()) {
        const uint8_t byte = input.byte();
        fed.push_back(byte);
        const aErr err = aPacket_AddByte(packet, byte);
        // The framing: an even non-zero address, a length of at most 28.
        aErr expected = aErrNone;
        if (fed.size() == 1 && (byte == 0 || (byte & 1) != 0)) {
            expected = aErrPacket;
        } else if (fed.size() == 2 && byte > aPACKET_MAXDATA) {
            expected = aErrPacket;
        }
        qbfuzz::check(err == expected);
        if (err != aErrNone) {
            aPacket_Reset(packet);
            fed.clear();
            continue;
        }
        if (aPacket_IsComplete(packet)) {
            qbfuzz::check(sWellFormed(packet) && fed.size() == packet->length + 2u);
            qbfuzz::check(packet->address == fed[0] && packet->length == fed[1]);
            qbfuzz::check(memcmp(packet->data, fed.data() + 2, packet->length) == 0);
            aPacket* copy = aPacket_Copy(packet);
            qbfuzz::check(copy != nullptr && memcmp(copy, packet, sizeof *packet) == 0);
            aPacket_Destroy(&copy);
            aPacket_Reset(packet);
            fed.clear();
        } else {
            qbfuzz::check(fed.size() < 2 || fed.size() < fed[1] + 2u);
        }
    }
    aPacket_Destroy(&packet);
}

void sAssembleRegardless(qbfuzz::Input& input) {
    aPacket* packet = aPacket_Create();
    while (!input.empty()) {
        const aErr err = aPacket_AddByte(packet, input.byte());
        qbfuzz::check(err == aErrNone || err == aErrPacket || err == aErrOverrun);
        qbfuzz::check(packet->received <= aPACKET_MAXBYTES + 1);
        if (aPacket_IsComplete(packet)) {
            qbfuzz::check(packet->length <= aPACKET_MAXDATA);
            aPacket* copy = aPacket_Copy(packet);
            qbfuzz::check(copy != nullptr);
            aPacket_Destroy(&copy);
            aPacket_Reset(packet);
        }
    }
    aPacket_Destroy(&packet);
}

// The user filter claims the packets whose first data byte is this one.
int sClaim(const aPacket* packet, void* reference) {
    const auto* claimed = static_cast<const uint8_t*>(reference);
    return packet->length > 0 && packet->data[0] == *claimed ? 1 : 0;
}

// One link for the whole run, made afresh by aLink_Init for each input as
// a link is for each of its lives: new FIFOs, no filter, idle framing.
aLinkEntryRef sEntry;

void sReader(qbfuzz::Input& input) {
    if (!sEntry) {
        sEntry = aLinkManager_Add(INVALID, aLINK_ANY_IDENTIFIER, 0);
        qbfuzz::check(sEntry != nullptr);
        aLinkManager_SetUseCount(sEntry, 1);
    }
    const int32_t id = sEntry->id;
    qbfuzz::check(aLink_Init(id, nullptr) == id);
    aLinkRecord* link = sEntry->link;
    // As the reader begins: running, framing assumed.
    link->status = aLINK_STATUS_RUNNING;
    uint8_t claimed = input.byte();
    const bool filtered = (claimed & 1) != 0;
    if (filtered) {
        aLink_InstallUserPacketFilter(id, sClaim, &claimed);
    }

    while (!input.empty()) {
        aLink_TakeByte(link, input.byte());
    }

    const int32_t status = aLink_GetStatus(id);
    qbfuzz::check(status == aLINK_STATUS_RUNNING || status == aLINK_STATUS_SYNCING);
    while (aPacket* packet = aLink_GetPacket(id)) {
        qbfuzz::check(sWellFormed(packet) && packet->address != 0 && (packet->address & 1) == 0);
        qbfuzz::check(!(packet->length == 2 && packet->data[0] == cmdHEARTBEAT));
        qbfuzz::check(!filtered || packet->length == 0 || packet->data[0] != claimed);
        aPacket_Destroy(&packet);
    }
    while (aPacket* packet = aPacketFifo_Get(link->outFifo)) {
        qbfuzz::check(sWellFormed(packet));
        const bool sync = packet->address == cmdMAGIC && packet->length == 0;
        const bool answer = packet->length == 2 && packet->data[0] == cmdHEARTBEAT &&
                            packet->address != 0 && (packet->address & 1) == 0;
        qbfuzz::check(sync || answer);
        aPacket_Destroy(&packet);
    }
    aLink_InstallUserPacketFilter(id, nullptr, nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qbfuzz::Input input(data, size);
    switch (input.choose(3)) {
    case 0:
        sAssembleAsCallersDo(input);
        break;
    case 1:
        sAssembleRegardless(input);
        break;
    default:
        sReader(input);
        break;
    }
    return 0;
}
