/*
 * Drives a chip's serial in-system-programming loader through text commands: each command goes out
 * as a "\r\n"-ended line, the chip answers with a numeric status line, and data moves as uuencoded
 * lines in groups closed by a byte-sum checksum that is acknowledged with OK or asked again with
 * RESEND. Connect opens or adopts the stream, Sync performs the "?"/"Synchronized"/crystal
 * handshake, and the command methods follow. The stream, the bit rate and the echo_ flag are
 * shared by every exchange; echo_ decides whether the chip's echo of each sent line is read back
 * and dropped, so it must match what the chip was last told by SetEcho.
 */
#include "NXPSerial.h"

#include "Log.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// How long a read of the port waits for a byte: one poll.
constexpr uint32_t sPOLL_MS = 1;

// The rates the port may be opened at, ascending and ended by 0; a rate's index here is the code
// the stream is created with.
constexpr uint32_t sRATES[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 0};

using sClock = std::chrono::steady_clock;

// Checked before building log text, so that no formatting is done when the mask is off or no log
// file is open.
bool sLogging(uint32_t mask) {
    return (Log::package_bitmask & mask) != 0 && Log::fh != nullptr;
}

// The bytes as hex and in printable form: "%s[ 3F 0D] [?\r]".
std::string sShowBytes(const char* bytes, size_t count) {
    // Each byte as two hex digits, then the same bytes with CR and LF shown as escapes and any
    // other unprintable byte as a space.
    std::string out;
    char hex[8];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(hex, sizeof hex, "%s%02X", i == 0 ? "" : " ",
                      static_cast<unsigned char>(bytes[i]));
        out += hex;
    }
    out += "] [";
    for (size_t i = 0; i < count; ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (std::isprint(c)) {
            out += static_cast<char>(c);
        } else {
            out += ' ';
        }
    }
    return out;
}

// An exact match of the whole line, not a prefix: "OK\r\nX" with count 5 does not equal "OK\r\n".
bool sIsLine(const char* line, size_t count, const char* text) {
    const size_t n = std::strlen(text);
    return count == n && std::memcmp(line, text, n) == 0;
}

int sElapsedMs(sClock::time_point since) {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(sClock::now() - since).count());
}

} // namespace

// Sixteen 0x1000-byte sectors from address 0, then fourteen of 0x8000 up to 0x80000; the last row
// has size 0, so SectorFromAddress never matches it.
const NXPSector NXP_LPC17XX_sectors[31] = {
    {0x00000000, 0x1000, 0},  {0x00001000, 0x1000, 1},  {0x00002000, 0x1000, 2},
    {0x00003000, 0x1000, 3},  {0x00004000, 0x1000, 4},  {0x00005000, 0x1000, 5},
    {0x00006000, 0x1000, 6},  {0x00007000, 0x1000, 7},  {0x00008000, 0x1000, 8},
    {0x00009000, 0x1000, 9},  {0x0000A000, 0x1000, 10}, {0x0000B000, 0x1000, 11},
    {0x0000C000, 0x1000, 12}, {0x0000D000, 0x1000, 13}, {0x0000E000, 0x1000, 14},
    {0x0000F000, 0x1000, 15}, {0x00010000, 0x8000, 16}, {0x00018000, 0x8000, 17},
    {0x00020000, 0x8000, 18}, {0x00028000, 0x8000, 19}, {0x00030000, 0x8000, 20},
    {0x00038000, 0x8000, 21}, {0x00040000, 0x8000, 22}, {0x00048000, 0x8000, 23},
    {0x00050000, 0x8000, 24}, {0x00058000, 0x8000, 25}, {0x00060000, 0x8000, 26},
    {0x00068000, 0x8000, 27}, {0x00070000, 0x8000, 28}, {0x00078000, 0x8000, 29},
    {0xFFFFFFFF, 0, 30},
};

// Indexed by the status code the chip reports; the entry at MAX_ERROR is what GetErrorText gives
// for anything out of range.
const char* const NXPSerialClass::ERROR_TEXT[MAX_ERROR + 1] = {
    "CMD_SUCCESS",         "INVALID_COMMAND",
    "SRC_ADDR_ERROR",      "DST_ADDR_ERROR",
    "SRC_ADDR_NOT_MAPPED", "DST_ADDR_NOT_MAPPED",
    "COUNT_ERROR",         "INVALID_SECTOR",
    "SECTOR_NOT_BLANK",    "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION",
    "COMPARE_ERROR",       "BUSY",
    "PARAM_ERROR",         "ADDR_ERROR",
    "ADDR_NOT_MAPPED",     "CMD_LOCKED",
    "INVALID_CODE",        "INVALID_BAUD_RATE",
    "INVALID_STOP_BIT",    "CODE_READ_PROTECTION_ENABLED",
    "Unknown error",
};

NXPSerialClass::NXPSerialClass() = default;

// Closes any open stream, since the class holds the stream it was given.
NXPSerialClass::~NXPSerialClass() {
    Disconnect();
}

aErr NXPSerialClass::Disconnect() {
    if (stream_ != nullptr) {
        aStream_Destroy(&stream_);
    }
    return aErrNone;
}

// Returns the first listed rate at or above the request, e.g. 100000 gives 115200; a request above
// 230400 falls back to 9600.
uint32_t NXPSerialClass::SupportedRate(uint32_t bitRate) {
    for (int i = 0; sRATES[i] != 0; ++i) {
        if (sRATES[i] >= bitRate) {
            return sRATES[i];
        }
    }
    return sRATES[2];
}

aErr NXPSerialClass::Connect(const char* portName, uint32_t bitRate) {
    Disconnect();
    bitRate_ = SupportedRate(bitRate);
    int code = 0;
    // Always ends: SupportedRate returns a listed rate, so its index is found. For 115200 the code
    // is 6.
    while (sRATES[code] != bitRate_) {
        ++code;
    }
    Log::log(DEBUG_NXPSerial, "Creating serial connection: [%s] stream baud:%d(%d)\n",
             portName != nullptr ? portName : "", code, static_cast<int>(bitRate_));
    // Raw, 8N1; a read waits up to one poll for a byte and ends when it comes.
    aStream* stream = nullptr;
    // The stream is handed to the other Connect, which records it and the rounded rate.
    aErr err = aStream_CreateSerialWaiting(portName, code, 0, 0, 0, sPOLL_MS, &stream);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Creating Serial [%s] ==> %s",
                 portName != nullptr ? portName : "", aError_GetErrorText(err));
        return err;
    }
    return Connect(stream, bitRate_);
}

aErr NXPSerialClass::Connect(aStream* stream, uint32_t bitRate) {
    Disconnect();
    // An invalid stream leaves the object without one, because Disconnect already ran.
    if (!aVALIDSTREAM(stream)) {
        return aErrParam;
    }
    stream_ = stream;
    bitRate_ = bitRate;
    return aErrNone;
}

// ---- exchange helpers -------------------------------------------------------

aErr NXPSerialClass::_getByte(uint8_t* byte) {
    // aErrIO when not connected; callers count aErrNotReady as one empty poll, and with the
    // one-millisecond poll a count of tries is roughly a wait in milliseconds.
    if (stream_ == nullptr) {
        return aErrIO;
    }
    return aStream_Read(stream_, byte, 1);
}

void NXPSerialClass::_logBytes(uint32_t mask, const char* prefix, const char* bytes, size_t count) {
    if (!sLogging(mask)) {
        return;
    }
    Log::log(mask, "%s[%s]\n", prefix, sShowBytes(bytes, count).c_str());
}

aErr NXPSerialClass::_write(const char* text, size_t length) {
    if (stream_ == nullptr) {
        return aErrIO;
    }
    return aStream_Write(stream_, reinterpret_cast<const uint8_t*>(text), length);
}

aErr NXPSerialClass::Send(const char* text, bool expectEcho) {
    const size_t length = std::strlen(text);
    _logBytes(DEBUG_NXPSerial_SR, "Sending:", text, length);
    aErr err = _write(text, length);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(err));
        return err;
    }
    // The echo of every byte but the last is read back and dropped; how well it matched does not
    // change the result, which is the write's.
    if (expectEcho && length > 1) {
        size_t echoed = 0;
        GetEcho(text, length - 1, &echoed);
    }
    return err;
}

aErr NXPSerialClass::SendCommand(const char* text, int waitMs) {
    const size_t length = std::strlen(text);
    _logBytes(DEBUG_NXPSerial_SR, "Sending:", text, length);
    aErr err = _write(text, length);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(err));
        Log::log(DEBUG_NXPSerial, "Error Write Serial [%s]\n", aError_GetErrorText(err));
        return err;
    }
    // A positive wait sleeps before the echo is read, for commands that take time before
    // answering.
    if (waitMs > 0) {
        Log::log(DEBUG_NXPSerial_E, "SendCommand() wait for command completion [%d ms]\n", waitMs);
        std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
    }
    // The final "\n" is never taken as echo: the next line read skips it.
    if (echo_ && length > 1) {
        size_t echoed = 0;
        GetEcho(text, length - 1, &echoed);
        // A short echo is only logged; SendCommand still reports success once the write went out.
        if (echoed < length - 1) {
            Log::log(DEBUG_NXPSerial_E, "Error SendCommand() bad echo [%d!=%d]\n",
                     static_cast<int>(echoed), static_cast<int>(length - 1));
        }
    }
    return aErrNone;
}

aErr NXPSerialClass::GetEcho(const char* expected, size_t length, size_t* countOut) {
    // Bytes that differ from the expected next one are dropped without advancing, so noise before
    // the echo is passed over; the loop ends when all length bytes matched or after REPLY_POLLS
    // empty polls, in which case aErrNotReady is returned.
    size_t matched = 0;
    int misses = 0;
    aErr err = aErrNone;
    std::string dropped;
    while (matched < length && misses < REPLY_POLLS) {
        uint8_t byte = 0;
        err = _getByte(&byte);
        if (err == aErrNotReady) {
            ++misses;
            continue;
        }
        if (err != aErrNone) {
            break;
        }
        if (byte == static_cast<uint8_t>(expected[matched])) {
            ++matched;
        } else if (sLogging(DEBUG_NXPSerial_E)) {
            char text[16];
            std::snprintf(text, sizeof text, " %.2X!=%.2X", byte,
                          static_cast<unsigned char>(expected[matched]));
            dropped += text;
        }
    }
    if (!dropped.empty()) {
        Log::log(DEBUG_NXPSerial_E, "%s\n", dropped.c_str());
    }
    if (countOut != nullptr) {
        *countOut = matched;
    }
    return err;
}

aErr NXPSerialClass::GetLine(char* buffer, size_t size, size_t* countOut, int tries) {
    // Reads until a "\r\n" has been stored, the buffer holds size - 1 bytes, the tries run out or
    // a read fails; the "\r\n" stays in the buffer and in the count.
    size_t count = 0;
    aErr err = aErrNotReady;
    bool terminated = false;
    if (buffer == nullptr || size == 0) {
        return aErrParam;
    }
    while (count + 1 < size && tries > 0) {
        uint8_t byte = 0;
        err = _getByte(&byte);
        if (err == aErrNotReady) {
            --tries;
            continue;
        }
        if (err != aErrNone) {
            break;
        }
        // A leading "\n" is the end of a previously sent line whose echo was read only up to its
        // "\r"; skipping it costs a try so that a stream of them cannot loop for ever.
        if (byte == '\n' && count == 0) {
            --tries; // the end of an echo already taken
            continue;
        }
        buffer[count++] = static_cast<char>(byte);
        if (count >= 2 && buffer[count - 2] == '\r' && buffer[count - 1] == '\n') {
            terminated = true;
            break;
        }
    }
    // Always in bounds: the loop keeps count below size - 1. After running out of tries the result
    // is aErrNotReady from the last read.
    buffer[count] = 0;
    if (countOut != nullptr) {
        *countOut = count;
    }
    if (sLogging(DEBUG_NXPSerial_SR)) {
        Log::log(DEBUG_NXPSerial_SR, "GetLine() Received: [%s] %d %s [%s]\n",
                 sShowBytes(buffer, count).c_str(), static_cast<int>(count),
                 terminated ? "term" : "non-term", aError_GetErrorText(err));
    }
    return err;
}

aErr NXPSerialClass::Response(char* buffer, size_t size, size_t* countOut, const char* expected,
                              size_t expectedLength) {
    if (buffer == nullptr || size == 0) {
        return aErrParam;
    }
    // With an expected reply, at most expectedLength bytes are taken, so a 13 for
    // "Synchronized\r\n" stops after its "\r"; either limit is capped at size - 1 to leave room
    // for the terminating zero.
    size_t limit = expected != nullptr ? expectedLength : size - 1;
    limit = std::min(limit, size - 1);
    // The wait allowed for expectedLength bytes at the current rate plus 20 ms; this deadline is
    // only looked at after an empty poll.
    const uint32_t waitMs = WAIT_TIME_MS(static_cast<uint32_t>(expectedLength), bitRate_) + 20;
    Log::log(DEBUG_NXPSerial_E, "Response() wait for serial [%d bytes, %d, %d ms]\n",
             static_cast<int>(expectedLength), static_cast<int>(bitRate_),
             static_cast<int>(waitMs));
    // The reply may take the computed time to arrive; it is taken the moment
    // it is complete. Past that time the first poll without a byte ends it.
    const auto deadline = sClock::now() + std::chrono::milliseconds(waitMs);
    size_t count = 0;
    size_t position = 0; // bytes seen, skipped ones included
    aErr err = aErrNone;
    for (;;) {
        if (count >= limit) {
            err = aErrNone;
            break;
        }
        uint8_t byte = 0;
        err = _getByte(&byte);
        if (err == aErrNotReady) {
            if (sClock::now() >= deadline) {
                break;
            }
            continue;
        }
        if (err != aErrNone) {
            break;
        }
        const size_t at = position++;
        // A CR or LF as the first byte seen and a zero among the first three are skipped, e.g. the
        // "\n" left over from a previous echo.
        if ((at == 0 && (byte == '\n' || byte == '\r')) || (byte == 0 && at < 3)) {
            continue;
        }
        // A mismatch is only logged: the byte is still stored and the reply read on, so callers
        // judge the content themselves.
        if (expected != nullptr && count < expectedLength &&
            byte != static_cast<uint8_t>(expected[count])) {
            Log::log(DEBUG_NXPSerial_E,
                     "Error Test_Serial_Response() Expected byte %d does not match [[%02X] %c != "
                     "%c [%02X]]\n",
                     static_cast<int>(count), byte, std::isprint(byte) ? byte : ' ',
                     std::isprint(static_cast<unsigned char>(expected[count])) ? expected[count]
                                                                               : ' ',
                     static_cast<unsigned char>(expected[count]));
        }
        buffer[count++] = static_cast<char>(byte);
        // A "\r\n" ends the reply even below the limit; timing out leaves aErrNotReady from the
        // last poll as the result.
        if (count >= 2 && buffer[count - 2] == '\r' && buffer[count - 1] == '\n') {
            err = aErrNone;
            break;
        }
    }
    if (count < size) {
        buffer[count] = 0; // for the log lines; callers use the count
    }
    if (countOut != nullptr) {
        *countOut = count;
    }
    return err;
}

size_t NXPSerialClass::GetErrorIndex(const char* line, size_t count) const {
    // With echo off the code is the whole line, so index 0; with echo on it is the run of digits
    // that ends the line before its "\r\n", e.g. "xy0\r\n" gives 2, so any text in front is passed
    // over.
    if (!echo_ || count <= static_cast<size_t>(TERMINATION_SIZE) || line == nullptr) {
        return 0;
    }
    size_t end = count;
    if (line[count - 2] == '\r' && line[count - 1] == '\n') {
        end = count - 2;
    }
    size_t start = end;
    while (start > 0 && std::isdigit(static_cast<unsigned char>(line[start - 1]))) {
        --start;
    }
    return start;
}

int NXPSerialClass::_returnCode(const char* line, size_t count) const {
    // Only a complete line counts; the digits from GetErrorIndex must reach the "\r\n" exactly, so
    // with echo off "x0\r\n" gives -1, and a value above 1000000 stops the parse before it can
    // overflow.
    if (count < 3 || line[count - 2] != '\r' || line[count - 1] != '\n') {
        return -1;
    }
    size_t at = GetErrorIndex(line, count);
    long code = 0;
    size_t digits = 0;
    while (at < count - 2 && std::isdigit(static_cast<unsigned char>(line[at]))) {
        code = code * 10 + (line[at] - '0');
        if (code > 1000000) {
            return -1;
        }
        ++at;
        ++digits;
    }
    // The whole code and nothing else up to the line end.
    if (digits == 0 || at != count - 2) {
        return -1;
    }
    return static_cast<int>(code);
}

aErr NXPSerialClass::_status(const char* command, int tries, const char* who) {
    (void)command;
    char line[1024];
    size_t count = 0;
    // The line is read whatever happens; a timed-out, malformed or non-zero status all give
    // aErrParam, and the chip's code is logged as text.
    GetLine(line, sizeof line, &count, tries);
    if (_returnCode(line, count) == 0) {
        return aErrNone;
    }
    Log::log(DEBUG_NXPSerial, "%sError response ==>[%s]\n", who,
             GetErrorText(line + GetErrorIndex(line, count)));
    return aErrParam;
}

aErr NXPSerialClass::_command(const char* text, int tries, const char* who) {
    // Logs the command only up to its line end, sends it without waiting and reads its status line
    // with the given tries.
    Log::log(DEBUG_NXPSerial, "%.*s\n", static_cast<int>(std::strcspn(text, "\r\n")), text);
    aErr err = SendCommand(text, 0);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "%sError Sending command [%.*s] [%s]\n", who,
                 static_cast<int>(std::strcspn(text, "\r\n")), text, aError_GetErrorText(err));
        return err;
    }
    return _status(text, tries, who);
}

// ---- commands -----------------------------------------------------------------

aErr NXPSerialClass::Sync() {
    char buffer[128];
    size_t count = 0;
    static const char kSynchronized[] = "Synchronized\r\n";

    // The loader answers "?" with "Synchronized\r\n" (14 bytes); a wrong but complete answer is
    // only logged and the handshake goes on.
    Send("?", false);
    aErr err = Response(buffer, sizeof buffer, &count, kSynchronized, 14);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial,
                 "Did not receive correct response to opening sync command: [%s]. Response: "
                 "[%s]\n",
                 "?", buffer);
        return err;
    }
    if (count != 14 || std::memcmp(buffer, kSynchronized, 14) != 0) {
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s]\n", buffer);
    }

    Send(kSynchronized, false);
    // The echo of "Synchronized\r\n" is read only up to its "\r"; the "\n" left over is skipped by
    // the OK read at position 0.
    Response(buffer, sizeof buffer, &count, kSynchronized, 13);
    Response(buffer, sizeof buffer, &count, "OK\r\n", 4);
    // Only the first two bytes must be "OK"; anything else, timeouts included, fails the handshake
    // with aErrIO.
    if (count < 2 || buffer[0] != 'O' || buffer[1] != 'K') {
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n", buffer,
                 "OK\r\n");
        return aErrIO;
    }

    char crystal[32];
    // The crystal frequency in kHz, rounded to the nearest whole number; its echo is read as six
    // bytes and the final OK read decides Sync's result.
    std::snprintf(crystal, sizeof crystal, "%d\r\n",
                  static_cast<int>(0.5f + 1000.0f * CRYSTAL_DEFAULT));
    Send(crystal, false);
    Response(buffer, sizeof buffer, &count, crystal, 6);
    return Response(buffer, sizeof buffer, &count, "OK\r\n", 4);
}

aErr NXPSerialClass::Unlock() {
    char text[32];
    std::snprintf(text, sizeof text, "U %u\r\n", UNLOCK_CODE);
    return _command(text, REPLY_POLLS, "");
}

aErr NXPSerialClass::Prepare(uint32_t firstSector, uint32_t lastSector) {
    // A reversed range is refused before anything is sent.
    if (lastSector < firstSector) {
        return aErrParam;
    }
    char text[64];
    std::snprintf(text, sizeof text, "P %u %u\r\n", firstSector, lastSector);
    return _command(text, REPLY_POLLS, "");
}

aErr NXPSerialClass::Erase(uint32_t firstSector, uint32_t lastSector) {
    if (lastSector < firstSector) {
        return aErrParam;
    }
    char text[64];
    std::snprintf(text, sizeof text, "E %u %u\r\n", firstSector, lastSector);
    // The chip takes 100 ms a sector; twice that is allowed before giving up.
    const uint32_t sectors = std::min<uint32_t>(lastSector - firstSector + 1, 64);
    // The tries grow with the number of sectors, capped at 64 to keep the product small; e.g.
    // sectors 16 to 29 add 28 times ERASE_MS_PER_SECTOR polls to REPLY_POLLS.
    const int tries = REPLY_POLLS + static_cast<int>(2 * sectors * ERASE_MS_PER_SECTOR);
    return _command(text, tries, "");
}

aErr NXPSerialClass::CopyToFlash(uint32_t flashAddress, uint32_t ramAddress, uint32_t length) {
    // Refused before sending unless the flash address is a multiple of 256 and the length one of
    // the four copy sizes; CopyLength rounds a length up to one.
    if (flashAddress % 256 != 0 ||
        (length != 256 && length != 512 && length != 1024 && length != 4096)) {
        return aErrParam;
    }
    char text[96];
    std::snprintf(text, sizeof text, "C %u %u %u\r\n", flashAddress, ramAddress, length);
    // 1 ms per 256 bytes programmed; twice that is allowed.
    const int tries = REPLY_POLLS + static_cast<int>(2 * (length / 256) * PROGRAM_MS_PER_256_BYTES);
    // For 4096 bytes that is 16 blocks, so 32 times PROGRAM_MS_PER_256_BYTES extra polls.
    return _command(text, tries, "");
}

aErr NXPSerialClass::ExecuteFrom(uint32_t address) {
    char text[48];
    std::snprintf(text, sizeof text, "G %u T\r\n", address);
    Log::log(DEBUG_NXPSerial, "G %u T\n", address);
    // Only sends the command; no status line is read, and the write's result is returned.
    return SendCommand(text, 0);
}

aErr NXPSerialClass::SetEcho(bool on) {
    char text[16];
    std::snprintf(text, sizeof text, "A %d\r\n", on ? 1 : 0);
    // echo_ changes only once the chip acknowledged; the command itself is sent and its echo read
    // under the old setting.
    if (_command(text, REPLY_POLLS, "") != aErrNone) {
        return aErrParam;
    }
    echo_ = on;
    return aErrNone;
}

aErr NXPSerialClass::SetBaudRate(uint32_t rate) {
    char text[48];
    // Only asks the chip: neither bitRate_ nor the port's own rate is changed here.
    std::snprintf(text, sizeof text, "B %u %d\r\n", rate, 1);
    return _command(text, REPLY_POLLS, "");
}

aErr NXPSerialClass::GetPartNumber(int64_t* partNumber) {
    if (partNumber == nullptr) {
        return aErrParam;
    }
    aErr err = SendCommand("J\r\n", 0);
    if (err != aErrNone) {
        return err;
    }
    char line[1024];
    size_t count = 0;
    // The first line after the command is the status; the part number follows on the next line and
    // is parsed with base 0, so a "0x" prefix is read as hex.
    GetLine(line, sizeof line, &count, REPLY_POLLS); // status, not examined
    err = GetLine(line, sizeof line, &count, REPLY_POLLS);
    if (err != aErrNone) {
        return err;
    }
    char* end = nullptr;
    const long long value = std::strtoll(line, &end, 0);
    if (end == line) {
        return aErrParse;
    }
    *partNumber = value;
    return aErrNone;
}

aErr NXPSerialClass::GetBootLoaderVersion(uint8_t* major, uint8_t* minor) {
    if (major == nullptr || minor == nullptr) {
        return aErrParam;
    }
    aErr err = SendCommand("K\r\n", 0);
    if (err != aErrNone) {
        return err;
    }
    char line[1024];
    size_t count = 0;
    GetLine(line, sizeof line, &count, REPLY_POLLS); // status, not examined
    uint8_t* parts[2] = {major, minor};
    // Major then minor, one line each, kept to their low eight bits; a failure on the minor line
    // leaves major already written.
    for (uint8_t* part : parts) {
        err = GetLine(line, sizeof line, &count, REPLY_POLLS);
        if (err != aErrNone) {
            return err;
        }
        char* end = nullptr;
        const unsigned long value = std::strtoul(line, &end, 0);
        if (end == line) {
            return aErrParse;
        }
        *part = static_cast<uint8_t>(value);
    }
    return aErrNone;
}

aErr NXPSerialClass::GetDeviceID() {
    aErr err = SendCommand("N\r\n", 0);
    if (err != aErrNone) {
        return err;
    }
    char line[1024];
    size_t count = 0;
    GetLine(line, sizeof line, &count, REPLY_POLLS); // status, not examined
    uint32_t words[4] = {0, 0, 0, 0};
    for (uint32_t& word : words) {
        // Each word's line is read into 32 bytes only; deviceId_ is changed only once all four
        // words parsed.
        err = GetLine(line, 32, &count, REPLY_POLLS);
        if (err != aErrNone) {
            return err;
        }
        char* end = nullptr;
        const unsigned long value = std::strtoul(line, &end, 0);
        if (end == line) {
            return aErrParse; // no number: no identification
        }
        word = static_cast<uint32_t>(value);
    }
    std::copy(words, words + 4, deviceId_);
    Log::log(DEBUG_NXPSerial, "Device ID: %08X %08X %08X %08X\n", deviceId_[0], deviceId_[1],
             deviceId_[2], deviceId_[3]);
    return aErrNone;
}

aErr NXPSerialClass::Write(uint32_t address, uint32_t length, const uint8_t* data) {
    if (length == 0 || data == nullptr) {
        return aErrParam;
    }
    // A length that is a multiple of 4 goes out as is; otherwise a copy is padded with 0xFF, e.g.
    // 10 bytes become 12 with two 0xFF at the end.
    if (length % 4 == 0) {
        return _writeBlock(address, length, data);
    }
    // The chip writes whole words: the last one is filled with erased flash.
    std::vector<uint8_t> padded(data, data + length);
    padded.resize((length + 3) / 4 * 4, 0xFF);
    return _writeBlock(address, static_cast<uint32_t>(padded.size()), padded.data());
}

aErr NXPSerialClass::_writeBlock(uint32_t address, uint32_t length, const uint8_t* data) {
    char text[256];
    std::snprintf(text, sizeof text, "W %u %u\r\n", address, length);
    Log::log(DEBUG_NXPSerial, "W %u %u\n", address, length);
    // The "W" command and its status come first; only a zero status lets the data follow.
    aErr err = SendCommand(text, 0);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Write() Error Sending command [W %u %u] [%s]\n", address, length,
                 aError_GetErrorText(err));
        return err;
    }
    err = _status(text, REPLY_POLLS, "Write() ");
    if (err != aErrNone) {
        return err;
    }

    uint32_t acknowledged = 0;
    // Retries count RESEND answers over the whole block and are not reset by an OK.
    int retries = 0;
    // One uuencoded line and its line end: 1 + 60 characters, 2, and a 0.
    char line[1 + 4 * ((MAX_BYTES_PER_LINE + 2) / 3) + TERMINATION_SIZE + 1];
    while (acknowledged < length) {
        uint32_t position = acknowledged;
        int lines = 0;
        // A group is up to LINES_PER_CHECKSUM lines of up to MAX_BYTES_PER_LINE bytes each, always
        // starting again from the last acknowledged byte, so a RESEND repeats the same group.
        while (position < length && lines < LINES_PER_CHECKSUM) {
            const uint32_t n = std::min<uint32_t>(MAX_BYTES_PER_LINE, length - position);
            uuencode(line, data + position, n);
            // With echo on, the line and its "\r\n" go out as two sends so that each echo is read
            // back before the next.
            if (echo_) {
                err = Send(line, true);
                if (err == aErrNone) {
                    err = Send("\r\n", true);
                }
            } else {
                // Without echo the line and its end go out in one write.
                std::strcat(line, "\r\n");
                err = Send(line, false);
            }
            if (err != aErrNone) {
                return err;
            }
            position += n;
            ++lines;
        }
        // The 32-bit sum of the group's raw bytes, not of the encoded text, sent as a decimal
        // line.
        const uint32_t checksum = sum(data + acknowledged, position - acknowledged);
        Log::log(DEBUG_NXPSerial_E, "Write() Checksum: %08X (%d)\n", checksum,
                 static_cast<int>(checksum));
        std::snprintf(text, sizeof text, "%u\r\n", checksum);
        err = Send(text, echo_);
        if (err != aErrNone) {
            return err;
        }
        const auto asked = sClock::now();
        char answer[1024];
        size_t count = 0;
        // The answer may take up to CHECKSUM_POLLS empty polls; a leading "\n" left by the
        // checksum's echo is skipped.
        GetLine(answer, sizeof answer, &count, CHECKSUM_POLLS);
        Log::log(DEBUG_NXPSerial_E, "Write() waited for checksum %d ms\n", sElapsedMs(asked));
        if (sIsLine(answer, count, "OK\r\n")) {
            acknowledged = position;
            Log::log(DEBUG_NXPSerial_E, "Write() valid transfer of %d of %d (%.0f%%) bytes\n",
                     static_cast<int>(acknowledged), static_cast<int>(length),
                     100.0 * acknowledged / length);
        } else if (sIsLine(answer, count, "RESEND\r\n")) {
            // RESEND loops back to the same group until MAX_READ_RETRY is reached, which gives
            // aErrTimeout.
            if (++retries >= MAX_READ_RETRY) {
                Log::log(DEBUG_NXPSerial, "Write() exceeded retries\n");
                return aErrTimeout;
            }
        } else {
            // Any other answer, a timeout included, ends the write with aErrIO.
            Log::log(DEBUG_NXPSerial, "Write() unexpected response [%s]\n", answer);
            return aErrIO;
        }
    }
    return aErrNone;
}

aErr NXPSerialClass::Read(uint32_t address, uint32_t length, uint8_t* buffer) {
    // Length must be a non-zero multiple of 4; the "R" command's status must be zero before data
    // lines are read.
    if (length == 0 || length % 4 != 0 || buffer == nullptr) {
        return aErrParam;
    }
    char text[256];
    std::snprintf(text, sizeof text, "R %u %u\r\n", address, length);
    aErr err = _command(text, REPLY_POLLS, "");
    if (err != aErrNone) {
        return err;
    }
    uint32_t acknowledged = 0;
    int retries = 0;
    char line[1024];
    while (acknowledged < length) {
        uint32_t position = acknowledged;
        int lines = 0;
        size_t count = 0;
        while (position < length && lines < LINES_PER_CHECKSUM) {
            err = GetLine(line, sizeof line, &count, REPLY_POLLS);
            if (err != aErrNone) {
                return err;
            }
            // The position advances by the count the line announces, written at most up to the
            // remaining capacity; a damaged line still advances it, and the checksum then catches
            // the difference.
            position += static_cast<uint32_t>(uudecode(buffer + position, length - position, line));
            ++lines;
        }
        err = GetLine(line, sizeof line, &count, REPLY_POLLS);
        if (err != aErrNone) {
            return err;
        }
        char* end = nullptr;
        // A checksum line that does not parse as decimal is treated like a mismatch.
        const unsigned long announced = std::strtoul(line, &end, 10);
        const uint32_t computed = sum(buffer + acknowledged, position - acknowledged);
        if (end != line && static_cast<uint32_t>(announced) == computed) {
            Send("OK\r\n", false);
            if (echo_) {
                char echoText[8];
                size_t echoed = 0;
                // Before the last group the echo of OK is read only up to "\r", leaving the "\n"
                // for the next GetLine to skip.
                Response(echoText, sizeof echoText, &echoed, "OK\r\n", position >= length ? 4 : 3);
            }
            acknowledged = position;
            Log::log(DEBUG_NXPSerial_E, "valid receipt of %d of %d (%.0f%%) bytes\n",
                     static_cast<int>(acknowledged), static_cast<int>(length),
                     100.0 * acknowledged / length);
        } else {
            // On a mismatch the next group restarts from the last acknowledged byte and overwrites
            // what was decoded.
            if (++retries >= MAX_READ_RETRY) {
                Log::log(DEBUG_NXPSerial, "Read() exceeded retries\n");
                return aErrTimeout;
            }
            Send("RESEND\r\n", echo_);
        }
    }
    return aErrNone;
}

// ---- class-level helpers ------------------------------------------------------

const char* NXPSerialClass::GetErrorText(const char* line) {
    // The code is parsed with base 0 from where the line points; no digits, a negative code or one
    // past MAX_ERROR gives "Unknown error".
    if (line == nullptr) {
        return ERROR_TEXT[MAX_ERROR];
    }
    char* end = nullptr;
    const long code = std::strtol(line, &end, 0);
    if (end == line || code < 0 || code > MAX_ERROR) {
        return ERROR_TEXT[MAX_ERROR];
    }
    return ERROR_TEXT[code];
}

char NXPSerialClass::uuchar(uint8_t value) {
    // Maps the low six bits to a character from '!' to '_', using '`' instead of a space for 0: 1
    // gives '!', 63 gives '_'.
    const uint8_t six = value & 0x3F;
    return six == 0 ? '`' : static_cast<char>(0x20 + six);
}

void NXPSerialClass::uuencode(char* out, const uint8_t* data, size_t count) {
    size_t o = 0;
    // The first character carries the byte count, which only fits when below 64; missing bytes of
    // a last partial group are taken as 0. For bytes 01 02 03 the output is "#`0(#".
    out[o++] = uuchar(static_cast<uint8_t>(count));
    for (size_t i = 0; i < count; i += 3) {
        const uint32_t b0 = data[i];
        const uint32_t b1 = i + 1 < count ? data[i + 1] : 0;
        const uint32_t b2 = i + 2 < count ? data[i + 2] : 0;
        const uint32_t v = b0 << 16 | b1 << 8 | b2;
        out[o++] = uuchar(static_cast<uint8_t>(v >> 18));
        out[o++] = uuchar(static_cast<uint8_t>(v >> 12));
        out[o++] = uuchar(static_cast<uint8_t>(v >> 6));
        out[o++] = uuchar(static_cast<uint8_t>(v));
    }
    out[o] = 0;
}

size_t NXPSerialClass::uudecode(uint8_t* out, size_t capacity, const char* line) {
    if (line == nullptr || line[0] == 0) {
        return 0;
    }
    // '`' decodes to 0 as a space would; a count beyond capacity gives 0 without writing.
    const size_t count = static_cast<size_t>((line[0] - 0x20) & 0x3F);
    if (count > capacity) {
        return 0;
    }
    size_t produced = 0;
    const char* p = line + 1;
    auto value = [](char c) { return static_cast<uint32_t>((c - 0x20) & 0x3F); };
    auto usable = [](char c) { return c != 0 && c != '\r' && c != '\n'; };
    while (produced < count) {
        if (!usable(p[0]) || !usable(p[1]) || !usable(p[2]) || !usable(p[3])) {
            Log::log(DEBUG_NXPSerial_E, "Error buffer overrun\n");
            // A group of four cut short by a line end or the string's end stops decoding; the
            // announced count is still returned.
            break;
        }
        const uint32_t v = value(p[0]) << 18 | value(p[1]) << 12 | value(p[2]) << 6 | value(p[3]);
        const uint8_t bytes[3] = {static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                                  static_cast<uint8_t>(v)};
        for (int k = 0; k < 3 && produced < count; ++k) {
            out[produced++] = bytes[k];
        }
        p += 4;
    }
    return count;
}

uint32_t NXPSerialClass::sum(const uint8_t* data, size_t count) {
    // Wraps modulo 2^32, matching the checksums sent and compared in Write and Read.
    uint32_t total = 0;
    for (size_t i = 0; i < count; ++i) {
        total += data[i];
    }
    return total;
}

uint32_t NXPSerialClass::CopyLength(uint32_t length) {
    // Rounds up to the next copy size, e.g. 300 gives 512.
    for (uint32_t size : {256u, 512u, 1024u, 4096u}) {
        if (length <= size) {
            return size;
        }
    }
    // Above 4096 the length comes back unchanged, which CopyToFlash then refuses.
    Log::log(DEBUG_NXPSerial, "Copy length is too large. %d > 4096.\n", static_cast<int>(length));
    return length;
}

uint32_t NXPSerialClass::SectorFromAddress(uint32_t address) {
    // E.g. 0x12345 lies in the row starting at 0x10000 with size 0x8000, so sector 16.
    for (const NXPSector& row : NXP_LPC17XX_sectors) {
        if (row.size != 0 && address >= row.start && address - row.start < row.size) {
            return row.number;
        }
    }
    // Addresses at 0x80000 and above match no row and give 30, the number of the last row.
    return 30;
}
