// The In-System Programming (ISP) command handler in the boot ROM of an NXP
// LPC17xx chip, driven over a serial port: synchronisation, identification,
// unlock, prepare and erase of flash sectors, RAM writes and reads as
// uuencoded lines under running checksums, copies from RAM to flash, and the
// start of new code. Every operation answers an aErr code; the reasons of a
// failure go to the diagnostic log (DEBUG_NXPSerial, _E and _SR).
//
// Waiting. The port is read through a stream whose read waits up to 1 ms for
// a byte and returns the moment one arrives, so one "poll" of a reply costs
// at most 1 ms and a reply is taken as soon as it is on the line. Replies to
// commands that erase or program flash are given the time the chip documents
// for that work (100 ms a sector, 1 ms per 256 bytes) on top of the usual
// 100 polls.
//
// Status replies. With echo on, a reply line may still carry the end of the
// command's echo; the return code is then the run of digits just before the
// line end. With echo off it is the run of digits the line starts with. The
// whole number is the code: "10" (COMPARE_ERROR) is a failure, not a "0".
#ifndef UPDATER_NXPSERIAL_H
#define UPDATER_NXPSERIAL_H

#include "aError.h"
#include "aStream.h"

#include <cstddef>
#include <cstdint>

// Rows of the flash sector table: start address, size in bytes, sector number.
struct NXPSector {
    uint32_t start;
    uint32_t size;
    uint32_t number;
};

// Sectors 0 to 15 of 4 KiB, 16 to 29 of 32 KiB, and a closing row.
extern const NXPSector NXP_LPC17XX_sectors[31];

// The time in whole milliseconds for byteCount + 2 characters of 9 bits at
// bitRate, plus 1 ms.
constexpr uint32_t WAIT_TIME_MS(uint32_t byteCount, uint32_t bitRate) {
    return bitRate == 0 ? 1 : (byteCount * 9000 + 18000) / bitRate + 1;
}

class NXPSerialClass {
public:
    static constexpr int MAX_ERROR = 20;
    static constexpr float CRYSTAL_DEFAULT = 14.7456f; // MHz
    static constexpr int MAX_BYTES_PER_LINE = 45;
    static constexpr int LINES_PER_CHECKSUM = 20;
    static constexpr int MAX_READ_RETRY = 3;
    static constexpr uint32_t WRITE_ADDRESS = 0x10001000;
    static constexpr int TERMINATION_SIZE = 2;

    // The code that unlocks flash write, erase and go (NXP's ISP protocol).
    static constexpr uint32_t UNLOCK_CODE = 23130;
    // Documented durations of the chip's flash work.
    static constexpr uint32_t ERASE_MS_PER_SECTOR = 100;
    static constexpr uint32_t PROGRAM_MS_PER_256_BYTES = 1;
    // Polls for an ordinary reply line, and for a checksum's answer.
    static constexpr int REPLY_POLLS = 100;
    static constexpr int CHECKSUM_POLLS = 2000;

    static const char* const ERROR_TEXT[MAX_ERROR + 1];

    NXPSerialClass();
    ~NXPSerialClass();
    NXPSerialClass(const NXPSerialClass&) = delete;
    NXPSerialClass& operator=(const NXPSerialClass&) = delete;

    // Opens the port at SupportedRate(bitRate).
    aErr Connect(const char* portName, uint32_t bitRate);
    // Takes over a stream already open to the chip (the port Connect opens,
    // or any other byte stream); bitRate is the line's rate, which sets the
    // response waits. aErrParam for an invalid stream.
    aErr Connect(aStream* stream, uint32_t bitRate);
    // The rate a connection at `bitRate` uses: the lowest supported rate
    // at or above it (2400 to 230400), 9600 above them all.
    static uint32_t SupportedRate(uint32_t bitRate);
    aErr Disconnect();

    aErr Sync();
    aErr GetDeviceID();
    aErr Unlock();
    aErr Prepare(uint32_t firstSector, uint32_t lastSector);
    aErr Erase(uint32_t firstSector, uint32_t lastSector);
    // A length that is not a multiple of 4 is padded with 0xFF bytes up to
    // the next multiple (the chip takes whole words only).
    aErr Write(uint32_t address, uint32_t length, const uint8_t* data);
    aErr CopyToFlash(uint32_t flashAddress, uint32_t ramAddress, uint32_t length);
    aErr ExecuteFrom(uint32_t address);
    aErr SetEcho(bool on);

    aErr GetPartNumber(int64_t* partNumber);
    aErr GetBootLoaderVersion(uint8_t* major, uint8_t* minor);
    aErr SetBaudRate(uint32_t rate);
    aErr Read(uint32_t address, uint32_t length, uint8_t* buffer);

    // Exchange helpers.
    aErr Send(const char* text, bool expectEcho);
    aErr SendCommand(const char* text, int waitMs);
    aErr Response(char* buffer, size_t size, size_t* countOut, const char* expected,
                  size_t expectedLength);
    aErr GetLine(char* buffer, size_t size, size_t* countOut, int tries);
    aErr GetEcho(const char* expected, size_t length, size_t* countOut);
    // Where the return code starts in a reply line of `count` bytes (line
    // end included): with echo on the start of the digits just before the
    // line end, with echo off 0.
    size_t GetErrorIndex(const char* line, size_t count) const;

    // Class-level helpers.
    static const char* GetErrorText(const char* line);
    static char uuchar(uint8_t value);
    static void uuencode(char* out, const uint8_t* data, size_t count);
    static size_t uudecode(uint8_t* out, size_t capacity, const char* line);
    static uint32_t sum(const uint8_t* data, size_t count);
    static uint32_t CopyLength(uint32_t length);
    static uint32_t SectorFromAddress(uint32_t address);

    bool echo() const { return echo_; }
    uint32_t bitRate() const { return bitRate_; }
    const uint32_t* deviceId() const { return deviceId_; }

private:
    // One byte from the port, waiting up to 1 ms for it.
    aErr _getByte(uint8_t* byte);
    aErr _write(const char* text, size_t length);
    void _logBytes(uint32_t mask, const char* prefix, const char* bytes, size_t count);
    // Reads a status line within `tries` polls and tests its return code;
    // `who` prefixes the error log line.
    aErr _status(const char* command, int tries, const char* who);
    // The return code of a reply line, or -1 when it holds none.
    int _returnCode(const char* line, size_t count) const;
    aErr _command(const char* text, int tries, const char* who);
    aErr _writeBlock(uint32_t address, uint32_t length, const uint8_t* data);

    aStream* stream_ = nullptr;
    bool echo_ = true;
    uint32_t bitRate_ = 0;
    uint32_t deviceId_[4] = {0, 0, 0, 0};
};

#endif
