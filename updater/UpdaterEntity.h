// The host side of a module's firmware-upgrade command set (command 95).
//
// A module's firmware is replaced in two stages over its ordinary link:
// a loader image is sent and started (INIT, then PREPARE and DATA per
// loader block, then LOAD), then the firmware is sent to the running loader
// block by block (PREPARE, then per chunk of at most the block size a run
// of DATA packets, a SUM check and a WRITE), and the module is rebooted
// (REBOOT). Every DATA packet carries at most 26 image bytes and is
// acknowledged before the next goes out.
//
// Requests are [95, sub-command, ...] to the module's address; a reply is
// the first packet on the link whose first two data bytes match (source
// address not compared), awaited for the link's usual second. Numbers are
// most significant byte first.
//
// Bounds of our own choosing:
// - A DATA packet the module answers with a wrong count is sent again, at
//   most kDataResends times; then the transfer gives up with aErrPacket. A
//   module that missed a packet through a glitch takes it on the first
//   resend; one that keeps answering another count will not agree after
//   eight more round trips either, and giving up lets the caller start the
//   block again from its PREPARE.
// - LoaderReboot waits for the link to drop in passes of 250 ms, at most
//   kRebootWaitPasses of them (3 s). A USB module leaves the bus within a
//   pass or two; over TCP/IP a module that closes its connection in order
//   shows only as silence, so without a bound the tool would wait for ever.
//   After the bound the reboot counts as done, as the REBOOT was sent.
// - A block size of 0 from PREPARE leaves nothing that could be written
//   (every WRITE would be of 0 bytes): FirmwareTransfer then sends nothing
//   and answers aErrInvalidOption, as for a refused PREPARE.
#ifndef UPDATER_UPDATERENTITY_H
#define UPDATER_UPDATERENTITY_H

#include "UpdaterDisplayInterface.h"

#include "Entity.h"
#include "Module.h"
#include "aError.h"

#include <cstdint>

// Sub-commands of cmdUPGRADE (95).
enum : uint8_t {
    val_UPGRADE_INIT = 0,
    val_UPGRADE_DATA = 1,
    val_UPGRADE_LOAD = 2,
    val_UPGRADE_PREPARE = 3,
    val_UPGRADE_SUM = 4,
    val_UPGRADE_WRITE = 5,
    val_UPGRADE_REBOOT = 6,
    val_UPGRADE_STATUS = 7, // the reply to PREPARE, SUM and WRITE
};

class UpdaterEntity : public Kestrane::Quorbital::EntityClass {
public:
    // Most image bytes one DATA packet carries.
    static constexpr uint32_t kDataChunk = 26;
    // Resends of one DATA packet after replies with a wrong count.
    static constexpr int kDataResends = 8;
    // LoaderReboot's wait for the link to drop.
    static constexpr uint32_t kRebootPassMs = 250;
    static constexpr int kRebootWaitPasses = 12;
    // LoaderStart's pause between reconnection attempts.
    static constexpr uint32_t kReconnectDelayMs = 500;
    static constexpr int kReconnectAttempts = 5;
    // The serial number a loader that has just started may show.
    static constexpr uint32_t kDefaultLoaderSerial = 0xCDCAACCF;

    UpdaterEntity();
    ~UpdaterEntity() override;

    // Binds the entity to the module (not owned) as command 95 at `index`.
    aErr init(Kestrane::Quorbital::Module* module, uint8_t index, bool verifySum,
              bool skipLinkDrop);

    // INIT; the reply names the loader's load base (only logged). aErrPacket
    // for a reply of fewer than 6 data bytes.
    aErr LoaderInit();
    // PREPARE for a loader or firmware block: `data` is the block payload,
    // load address first, `length` its length. aErrInvalidOption when the
    // module refuses; else *blockSize is the most bytes one WRITE may take.
    aErr TransferPrepare(const uint8_t* data, uint32_t length, uint8_t flags, uint16_t& blockSize);
    // Sends a loader block's image (the payload after its address) in one
    // checked transfer.
    aErr LoaderTransfer(const uint8_t* data, uint32_t length);
    // LOAD; when its reply does not come, reconnects and waits once more.
    // aErrTimeout when the reconnection or the second wait fails.
    aErr LoaderStart();
    // Sends a firmware block's image in chunks of at most blockSize bytes,
    // each checked and written, drawing the progress bar.
    aErr FirmwareTransfer(const uint8_t* data, uint32_t length, uint16_t blockSize,
                          UpdaterDisplayInterface& display);
    // WRITE of the bytes received since the last one. aErrInvalidOption for
    // a missing reply or a non-zero status.
    aErr FirmwareWrite(uint16_t count);
    // REBOOT, then waits (bounded) for the link to drop, turning the
    // spinner. The result is that of sending REBOOT.
    aErr LoaderReboot(UpdaterDisplayInterface& display);

protected:
    // Lets go of the link and connects again: five times with the module's
    // own specifier, then five times to the loader's default serial number
    // over USB, `delayMs` apart.
    aErr _reconnect(uint32_t delayMs);
    // Sends `length` bytes in DATA packets and, with verifySum, has the
    // module confirm their byte sum. `counter` counts the packets taken.
    aErr _block_transfer(const uint8_t* data, uint32_t length, uint32_t& counter);

private:
    // Sends [95, bytes...].
    aErr send(const uint8_t* bytes, uint8_t length);
    // Awaits the reply [95, sub, ...]; *length receives its data length.
    aErr await(uint8_t sub, uint8_t* reply, uint8_t* length);

    Kestrane::Quorbital::Module* module = nullptr;
    bool verifySum = true;
    bool skipLinkDrop = false;
    // A reply did not come within the wait: it may still come, and must not
    // be taken for the reply to a later request (see send).
    bool replyMissed = false;
};

#endif
