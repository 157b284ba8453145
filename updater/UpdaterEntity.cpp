/*
 * Drives a module's firmware-upgrade command set from the host: each public step sends one
 * cmdUPGRADE request through send and matches its reply through await, which together drop late
 * replies so they are not taken for a later request's answer. LoaderInit, TransferPrepare,
 * LoaderTransfer and LoaderStart put a loader image on the module and start it, then
 * TransferPrepare, FirmwareTransfer and LoaderReboot write the firmware and restart the module.
 * Block data goes through _block_transfer, which sends DATA packets one acknowledged packet at a
 * time, resends on a wrong count and can check a byte sum. _reconnect restores the link when the
 * module restarts mid-exchange. The calls must follow the protocol order, as each request expects
 * the module to be in the state the previous one left it in.
 */
#include "UpdaterEntity.h"

#include "BirdFile.h"
#include "Interrupt.h"
#include "Log.h"

#include "aDefs.h"
#include "aPacket.h"
#include "aTime.h"

#include <algorithm>
#include <cstring>

using Kestrane::Quorbital::Module;

namespace {

// Text shown with the spinner while LoaderReboot waits for the link to drop.
constexpr const char* kRebootLabel = "Verifying Update";
// Bytes of a reply the entity looks at, and the room for the largest packet.
constexpr uint8_t kInitReplyLength = 6;
// PREPARE reply: command, sub-command, status at 2, then a two-byte block size at 3 and 4.
constexpr uint8_t kPrepareReplyLength = 5;
// SUM reply: command, sub-command, status at 2, then a four-byte sum at 3 to 6.
constexpr uint8_t kSumReplyLength = 7;
// Data bytes 0 and 1 of every reply are the command and sub-command that await matched, so the
// status comes next.
constexpr uint8_t kStatusAt = 2;
// Every loader or firmware block payload starts with its four-byte load address, which the
// transfer functions strip before sending the image.
constexpr uint32_t kAddressLength = 4;

// Turns an error code into its text, for the log lines only.
const char* sName(aErr err) {
    return aError_GetErrorText(static_cast<unsigned int>(err));
}

} // namespace

UpdaterEntity::UpdaterEntity() = default;

UpdaterEntity::~UpdaterEntity() = default;

// The flags are stored before the base init binds the entity as command cmdUPGRADE at `index`;
// `bound` is kept for reconnecting and reboot checks, not owned.
aErr UpdaterEntity::init(Module* bound, uint8_t index, bool sum, bool skipDrop) {
    module = bound;
    verifySum = sum;
    skipLinkDrop = skipDrop;
    return EntityClass::init(bound, cmdUPGRADE, index);
}

aErr UpdaterEntity::send(const uint8_t* bytes, uint8_t length) {
    // A reply that came after its wait had ended sits among the received
    // packets and would be taken for this request's reply (a DATA reply
    // for the next DATA, and so on for the rest of the block, so that
    // every retry fails alike). The late ones are let go first, waiting
    // the reply time once for one still on its way.
    if (replyMissed) {
        // Cleared first, so the drain runs once per missed reply, not before every send.
        replyMissed = false;
        const uint8_t pattern[] = {cmdUPGRADE};
        uint8_t reply[aPACKET_MAXDATA];
        uint8_t replyLength = sizeof pattern;
        // Matching only the command byte drops late replies of every sub-command; replyLength is
        // reset each pass because receivePacket overwrites it with the received length.
        while (receivePacket(pattern, &replyLength, reply) == aErrNone) {
            Log::log(DEBUG_Network_FIRM, "NETWORK: Dropped a late reply {%d, %d}\n", reply[0],
                     replyLength > 1 ? reply[1] : 0);
            replyLength = sizeof pattern;
        }
    }
    return sendPacket(cmdUPGRADE, length, bytes);
}

// Callers must pass a reply buffer of aPACKET_MAXDATA bytes, as it is cleared whole. On success
// *length is the reply's data length, counting the two matched bytes.
aErr UpdaterEntity::await(uint8_t sub, uint8_t* reply, uint8_t* length) {
    const uint8_t pattern[] = {cmdUPGRADE, sub};
    // A short reply leaves zeros past its end, not bytes of an earlier packet.
    memset(reply, 0, aPACKET_MAXDATA);
    *length = sizeof pattern;
    aErr err = receivePacket(pattern, length, reply);
    if (err != aErrNone) {
        *length = 0;
        // Marks that the late reply may still arrive, so the next send drains it first.
        replyMissed = true;
    }
    return err;
}

aErr UpdaterEntity::LoaderInit() {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Initialization {cmdUPGRADE, val_UPGRADE_INIT}\n");
    const uint8_t request[] = {val_UPGRADE_INIT};
    aErr err = send(request, sizeof request);
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_INIT (%d)\n", err);
        return err;
    }
    uint8_t reply[aPACKET_MAXDATA];
    uint8_t length = 0;
    err = await(val_UPGRADE_INIT, reply, &length);
    if (err != aErrNone) {
        return err;
    }
    // Fewer than 6 bytes cannot hold the four-byte base at offsets 2 to 5.
    if (length < kInitReplyLength) {
        return aErrPacket;
    }
    // The base is only logged; nothing later uses it.
    const uint32_t base = GetInt(reply + 2);
    Log::log(DEBUG_Network_FIRM, "NETWORK: load base = %d [%08X]\n", static_cast<int>(base), base);
    return aErrNone;
}

aErr UpdaterEntity::TransferPrepare(const uint8_t* data, uint32_t length, uint8_t flags,
                                    uint16_t& blockSize) {
    if (data == nullptr || length < kAddressLength) {
        return aErrParam;
    }
    Log::log(DEBUG_Network_FIRM,
             "NETWORK: TransferPrepare {cmdUPGRADE, val_UPGRADE_PREPARE, %02X, [%02X %02X %02X "
             "%02X]} \n",
             flags, data[0], data[1], data[2], data[3]);
    // The flags byte and the first four payload bytes, the load address, go out as sent. The rest
    // of the payload follows later as DATA.
    const uint8_t request[] = {val_UPGRADE_PREPARE, flags, data[0], data[1], data[2], data[3]};
    aErr err = send(request, sizeof request);
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_PREPARE (%d)\n", err);
        return err;
    }
    uint8_t reply[aPACKET_MAXDATA];
    uint8_t replyLength = 0;
    // PREPARE is answered with a STATUS sub-command, not a PREPARE one, so await must match
    // val_UPGRADE_STATUS.
    err = await(val_UPGRADE_STATUS, reply, &replyLength);
    if (err != aErrNone) {
        return err;
    }
    // A reply without a status and a block size is no acceptance either.
    if (replyLength < kPrepareReplyLength || reply[kStatusAt] != 0) {
        Log::log(DEBUG_Network_FIRM,
                 "NETWORK: Invalid or error reply when initializing loader for firmware.\n");
        return aErrInvalidOption;
    }
    // The block size is read most significant byte first: reply bytes 3 and 4 of 0x01, 0x00 give
    // 256.
    blockSize = GetShort(reply + 3);
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated firmware init [%d block size]\n",
             blockSize);
    return aErrNone;
}

aErr UpdaterEntity::LoaderTransfer(const uint8_t* data, uint32_t length) {
    if (data == nullptr || length < kAddressLength) {
        return aErrParam;
    }
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Transfer (addr=%08X, len=%d)\n", GetInt(data),
             static_cast<int>(length - kAddressLength));
    // A local counter: the number of packets sent is not passed back to the caller.
    uint32_t counter = 0;
    // The whole loader image is one transfer, checked by one SUM when verifySum is set, and is not
    // split by block size.
    return _block_transfer(data + kAddressLength, length - kAddressLength, counter);
}

aErr UpdaterEntity::LoaderStart() {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Start {cmdUPGRADE, val_UPGRADE_LOAD}\n");
    const uint8_t request[] = {val_UPGRADE_LOAD};
    aErr err = send(request, sizeof request);
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_LOAD (%d)\n", err);
        return err;
    }
    uint8_t reply[aPACKET_MAXDATA];
    uint8_t length = 0;
    if (await(val_UPGRADE_LOAD, reply, &length) == aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start\n");
        return aErrNone;
    }
    // The module may have restarted into its loader before the reply got
    // out: the loader answers once the link is back.
    err = _reconnect(kReconnectDelayMs);
    if (err == aErrCancel) {
        return err; // Ctrl-C: not the timeout an i.MX loader's start shows
    }
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader. [%d, %s]\n",
                 err, sName(err));
        // Every other reconnection failure is reported as aErrTimeout, as a missing LOAD reply
        // would be.
        return aErrTimeout;
    }
    err = await(val_UPGRADE_LOAD, reply, &length);
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM,
                 "NETWORK: Invalid or reply when starting loader (Reconnect). [%d, %s]\n", err,
                 sName(err));
        return aErrTimeout;
    }
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start (Reconnect)\n");
    return aErrNone;
}

aErr UpdaterEntity::FirmwareTransfer(const uint8_t* data, uint32_t length, uint16_t blockSize,
                                     UpdaterDisplayInterface& display) {
    if (data == nullptr || length < kAddressLength) {
        return aErrParam;
    }
    Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Transfer (addr=%08X, len=%d)\n", GetInt(data),
             static_cast<int>(length - kAddressLength));
    // A size of 0 would make min(remaining, 0) zero on every pass, so the loop below would never
    // advance.
    if (blockSize == 0) {
        Log::log(DEBUG_Network_FIRM,
                 "NETWORK: Loader gave a block size of 0; nothing can be written.\n");
        Log::log(0, "NETWORK: Failed to transfer firmware\n");
        return aErrInvalidOption;
    }
    uint32_t remaining = length - kAddressLength;
    const uint8_t* cursor = data + kAddressLength;
    uint32_t counter = 0;
    aErr result = aErrNone;
    // The bar is hidden again below on success and on failure alike.
    display.display_progress(true);
    // A failed FirmwareWrite sets result, and the loop condition then ends the transfer before the
    // next chunk.
    while (remaining > 0 && result == aErrNone) {
        // Chunks follow the block size, e.g. a 1000-byte image with blockSize 256 goes as 256,
        // 256, 256 and 232 bytes, each sent in DATA packets, summed if verifySum is set, then
        // written.
        const uint32_t n = std::min<uint32_t>(remaining, blockSize);
        result = _block_transfer(cursor, n, counter);
        if (result != aErrNone) {
            break;
        }
        remaining -= n;
        cursor += n;
        counter++;
        display.update_progress(static_cast<double>(length - remaining) / length);
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n",
                 static_cast<int>(n), static_cast<int>(remaining), static_cast<int>(length));
        // WRITE commits only the n bytes just accepted, so it must follow each chunk's
        // _block_transfer and come before the next chunk's DATA.
        result = FirmwareWrite(static_cast<uint16_t>(n));
    }
    display.display_progress(false);
    Log::log(DEBUG_Network_FIRM, "NETWORK: transferred %d of %d bytes\n",
             static_cast<int>(length - remaining), static_cast<int>(length));
    if (result != aErrNone) {
        Log::log(0, "NETWORK: Failed to transfer firmware\n");
    }
    return result;
}

aErr UpdaterEntity::FirmwareWrite(uint16_t count) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Write {cmdUPGRADE, val_UPGRADE_WRITE, %d}\n\n",
             count);
    // The count goes most significant byte first: 300 is sent as 0x01, 0x2C.
    const uint8_t request[] = {val_UPGRADE_WRITE, static_cast<uint8_t>(count >> 8),
                               static_cast<uint8_t>(count)};
    aErr err = send(request, sizeof request);
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_WRITE (%d, %s)\n", err,
                 sName(err));
        return err;
    }
    uint8_t reply[aPACKET_MAXDATA];
    uint8_t length = 0;
    err = await(val_UPGRADE_STATUS, reply, &length);
    // A reply of 2 bytes or fewer has no status byte and counts as a failure, like a non-zero
    // status.
    if (err != aErrNone || length <= kStatusAt || reply[kStatusAt] != 0) {
        Log::log(DEBUG_Network_FIRM,
                 "NETWORK: invalid or error reply when loader writing firmware.\n\n");
        return aErrInvalidOption;
    }
    return aErrNone;
}

aErr UpdaterEntity::LoaderReboot(UpdaterDisplayInterface& display) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: LoaderReboot {cmdUPGRADE, val_UPGRADE_REBOOT}\n");
    const uint8_t request[] = {val_UPGRADE_REBOOT};
    // Waiting goes on even when the send fails, and the send's result is what the caller gets
    // back.
    aErr result = send(request, sizeof request);
    if (result != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending Loader REBOOT\n");
    }
    // A Ctrl-C ends the wait: the REBOOT is on its way already.
    for (int pass = 1; module != nullptr && module->isConnected() && !Interrupt_Requested();
         pass++) {
        // The loop sleeps before each connection check, so even a quick drop takes one pass of 250
        // ms.
        aTime_MSSleep(kRebootPassMs);
        display.update_spinner(true, kRebootLabel);
        Log::log(DEBUG_Network_FIRM, "Waiting for link to drop.\n");
        Log::log(DEBUG_Network_FIRM, "Rebooting Device\n");
        // With skipLinkDrop the wait ends after this single pass, whatever the link shows.
        if (skipLinkDrop) {
            break;
        }
        // After pass 12, 12 × 250 ms = 3000 ms, the reboot is taken as done with the link still
        // up.
        if (pass >= kRebootWaitPasses) {
            Log::log(DEBUG_Network_FIRM,
                     "NETWORK: Link still up after %u ms; the module is taken to be rebooting.\n",
                     static_cast<unsigned>(kRebootPassMs * kRebootWaitPasses));
            break;
        }
    }
    // The spinner is cleared on every way out of the loop, including Ctrl-C.
    display.update_spinner(false, kRebootLabel);
    return result;
}

aErr UpdaterEntity::_reconnect(uint32_t delayMs) {
    if (module == nullptr) {
        // Without a bound module there is no link to restore.
        return aErrResource;
    }
    // The old link is let go first, so reconnect starts from no link.
    module->disconnect();
    aErr err = aErrConnection;
    for (int attempt = 1; attempt <= kReconnectAttempts; attempt++) {
        if (Interrupt_Requested()) {
            return aErrCancel;
        }
        Log::log(DEBUG_Network_Link, "NETWORK: Attempting to reconnect. Attempt: %d of %d\n",
                 attempt, kReconnectAttempts);
        err = module->reconnect();
        if (err == aErrNone) {
            Log::log(DEBUG_Network_Link, "NETWORK: Reconnected to device\n");
            return aErrNone;
        }
        Log::log(DEBUG_Network_Link, "NETWORK: Couldn't reconnect to device delaying: %d ms\n",
                 static_cast<int>(delayMs));
        aTime_MSSleep(delayMs);
    }
    // Second phase: a loader that has just started may show kDefaultLoaderSerial rather than the
    // module's own number, so it is looked for over USB.
    for (int attempt = 1; attempt <= kReconnectAttempts; attempt++) {
        if (Interrupt_Requested()) {
            return aErrCancel;
        }
        Log::log(DEBUG_Network_Link,
                 "NETWORK: Attempting to reconnect DEFAULT sn. Attempt: %d of %d\n", attempt,
                 kReconnectAttempts);
        // A failed connect may keep its engine link until it is let go.
        module->disconnect();
        err = module->connect(USB, kDefaultLoaderSerial);
        if (err == aErrNone) {
            Log::log(DEBUG_Network_Link, "NETWORK: Reconnected to device\n");
            return aErrNone;
        }
        Log::log(DEBUG_Network_Link, "NETWORK: Couldn't reconnect to device delaying: %d ms\n",
                 static_cast<int>(delayMs));
        aTime_MSSleep(delayMs);
    }
    // After ten failed attempts this is the last connect error. A Ctrl-C between attempts returns
    // aErrCancel instead, which LoaderStart passes on unchanged.
    return err;
}

aErr UpdaterEntity::_block_transfer(const uint8_t* data, uint32_t length, uint32_t& counter) {
    uint32_t remaining = length;
    uint32_t sum = 0;
    aErr result = aErrNone;
    int resends = 0;
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer\n");
    while (remaining > 0 && result == aErrNone) {
        if (Interrupt_Requested()) {
            result = aErrCancel;
            break;
        }
        // Packets take at most kDataChunk bytes: a 60-byte image goes as 26, 26 and 8.
        const uint32_t n = std::min(remaining, kDataChunk);
        // The offset comes from the bytes already accepted, so a resend after a wrong count picks
        // the same chunk again.
        const uint8_t* chunk = data + (length - remaining);
        uint8_t request[1 + kDataChunk];
        request[0] = val_UPGRADE_DATA;
        memcpy(request + 1, chunk, n);
        Log::log(DEBUG_Network_FIRM,
                 "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA, %d} \n",
                 static_cast<int>(n));
        // The cast cannot cut: 1 + n is at most 27.
        aErr err = send(request, static_cast<uint8_t>(1 + n));
        if (err != aErrNone) {
            Log::log(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA (%d)\n", err);
            return err;
        }
        uint8_t reply[aPACKET_MAXDATA];
        uint8_t replyLength = 0;
        if (await(val_UPGRADE_DATA, reply, &replyLength) != aErrNone) {
            Log::log(DEBUG_Network_FIRM, "\nNETWORK(DATA): No reply when initializing upgrade.\n");
            result = aErrPacket;
            break;
        }
        // A reply with no status byte reads as a count of 0, which never equals a non-zero n, so
        // it is handled like a wrong count.
        const uint8_t accepted = replyLength > kStatusAt ? reply[kStatusAt] : 0;
        if (replyLength <= kStatusAt || accepted != n) {
            Log::log(DEBUG_Network_FIRM,
                     "\nNETWORK: Invalid upgrade transfer response [%d != %d].\n", accepted,
                     static_cast<int>(n));
            if (++resends > kDataResends) {
                Log::log(DEBUG_Network_FIRM,
                         "\nNETWORK: Giving up after %d resends of one upgrade transfer packet.\n",
                         kDataResends);
                // With result set, the continue below ends the loop through its condition, not
                // with another resend.
                result = aErrPacket;
            }
            continue; // the same bytes again
        }
        // The resend budget applies to each packet, not to the whole block.
        resends = 0;
        for (uint32_t i = 0; i < n; i++) {
            // The sum counts only acknowledged bytes, as unsigned bytes added into 32 bits: chunks
            // {1, 2} and {3} sum to 6.
            sum += chunk[i];
        }
        remaining -= n;
        counter++;
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n",
                 static_cast<int>(n), static_cast<int>(remaining), static_cast<int>(length));
    }
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: transferred %d of %d bytes\n",
             static_cast<int>(length - remaining), static_cast<int>(length));
    if (result != aErrNone || !verifySum) {
        return result;
    }

    Log::log(DEBUG_Network_FIRM,
             "\nNETWORK: Block Transfer Validation {cmdUPGRADE, val_UPGRADE_SUM}\n");
    const uint8_t request[] = {val_UPGRADE_SUM};
    // The sum check is asked only when every DATA packet was accepted and verifySum is set.
    send(request, sizeof request); // a failed send shows as a missing reply
    uint8_t reply[aPACKET_MAXDATA];
    uint8_t replyLength = 0;
    if (await(val_UPGRADE_STATUS, reply, &replyLength) != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK(STATUS): No reply when initializing upgrade.\n");
        return aErrPacket;
    }
    // 0xFF stands in for a missing status, so the log line still shows a value.
    const uint8_t status = replyLength > kStatusAt ? reply[kStatusAt] : 0xFF;
    // The module's sum is read from bytes 3 to 6 only when the reply is long enough to hold them.
    const uint32_t moduleSum = replyLength >= kSumReplyLength ? GetInt(reply + 3) : 0;
    // Any short reply, non-zero status or differing sum rejects the whole block, so the caller
    // must resend it.
    if (replyLength < kSumReplyLength || status != 0 || moduleSum != sum) {
        Log::log(0, "\nNETWORK: Unable to validate transfer [%02X] [%08X != %08X].\n", status, sum,
                 moduleSum);
        return aErrInvalidOption;
    }
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Validate transfer [%02X] [%08X == %08X][%d blocks].\n",
             status, sum, moduleSum, static_cast<int>(counter));
    return aErrNone;
}
