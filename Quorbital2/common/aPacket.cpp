/*
 * Creates, copies, inspects and assembles aPacket records. Each packet made here carries
 * aPACKET_CHECK, which every other function tests before use, and Destroy clears it. A packet read
 * from a stream is built one byte at a time by AddByte, in the order address, length, data. Its
 * received field counts the bytes taken, and the packet is complete when received reaches length +
 * 2.
 */
#include "aPacket.h"

#include <cstring>
#include <new>

aPacket* aPacket_Create() {
    auto* packet = new (std::nothrow) aPacket;
    if (packet == nullptr) {
        return nullptr;
    }
    // Zeroing leaves address 0 and length 0, which AddByte reads as still waiting for the address
    // byte.
    memset(packet, 0, sizeof *packet);
    packet->check = aPACKET_CHECK;
    return packet;
}

aPacket* aPacket_CreateWithData(uint8_t address, uint8_t length, const uint8_t* data) {
    if (data == nullptr || length > aPACKET_MAXDATA) {
        return nullptr;
    }
    aPacket* packet = aPacket_Create();
    if (packet == nullptr) {
        return nullptr;
    }
    packet->address = address;
    packet->length = length;
    memcpy(packet->data, data, length);
    // Marks the packet complete, as if every byte had been added: length 3 gives received 5.
    packet->received = static_cast<uint8_t>(length + 2);
    return packet;
}

aPacket* aPacket_Copy(const aPacket* packet) {
    // A valid marker does not bound length, so the check keeps the copy from reading past data.
    if (!aVALIDPACKET(packet) || packet->length > aPACKET_MAXDATA) {
        return nullptr;
    }
    return aPacket_CreateWithData(packet->address, packet->length, packet->data);
}

namespace {

aErr sDataByte(const aPacket* packet, uint8_t* out, uint8_t position, uint8_t mask) {
    if (out == nullptr) {
        return aErrParam;
    }
    if (!aVALIDPACKET(packet) || packet->length <= position) {
        return aErrPacket;
    }
    *out = packet->data[position] & mask;
    return aErrNone;
}

} // namespace

aErr aPacket_GetCmd(const aPacket* packet, uint8_t* command) {
    return sDataByte(packet, command, 0, 0xFF);
}

aErr aPacket_GetOption(const aPacket* packet, uint8_t* option) {
    return sDataByte(packet, option, 1, ueiOptionMask);
}

aErr aPacket_GetIndex(const aPacket* packet, uint8_t* index) {
    return sDataByte(packet, index, 2, ueiIndexMask);
}

aErr aPacket_Reset(aPacket* packet) {
    if (!aVALIDPACKET(packet)) {
        return aErrParam;
    }
    packet->received = 0;
    packet->address = 0;
    packet->length = 0;
    memset(packet->data, 0, sizeof packet->data);
    return aErrNone;
}

aErr aPacket_AddByte(aPacket* packet, uint8_t byte) {
    if (!aVALIDPACKET(packet)) {
        return aErrParam;
    }
    if (packet->received >= aPACKET_MAXBYTES) {
        // Counting stops at 31; the packet stays overrun until it is reset.
        packet->received = aPACKET_MAXBYTES + 1;
        return aErrOverrun;
    }
    packet->received++;
    if (packet->address == 0) {
        // Address 0 cannot be kept, because 0 means none yet, and odd addresses are refused;
        // received has already been raised either way.
        if (byte == 0 || (byte & 1) != 0) {
            return aErrPacket;
        }
        packet->address = byte;
        return aErrNone;
    }
    if (packet->length == 0) {
        // A length byte of 0 leaves the length at 0: the packet is complete.
        packet->length = byte;
        // A length above 28 is still stored; aPacket_IsComplete refuses it afterwards.
        return byte > aPACKET_MAXDATA ? aErrPacket : aErrNone;
    }
    // The third byte (received 3) goes to data[0]; a byte past length + 2 is refused.
    if (packet->received > packet->length + 2) {
        return aErrPacket;
    }
    // The byte goes to data[received - 3]. The check above keeps that index below length, which is
    // at most 28.
    packet->data[packet->received - 3] = byte;
    return aErrNone;
}

bool aPacket_IsComplete(const aPacket* packet) {
    // A refused length is kept, and an overrun counts one past 30: together
    // they would make 31 = 29 + 2 look complete.
    return aVALIDPACKET(packet) && packet->length <= aPACKET_MAXDATA &&
           packet->received == packet->length + 2;
}

aErr aPacket_Destroy(aPacket** packet) {
    if (packet == nullptr || *packet == nullptr) {
        return aErrParam;
    }
    (*packet)->check = 0;
    delete *packet;
    *packet = nullptr;
    return aErrNone;
}
