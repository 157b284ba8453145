// The boot ROM of an NXP LPC17xx chip in In-System Programming mode, as a
// host sees it over the chip's UART: autobaud synchronisation ("?",
// "Synchronized", the crystal frequency), echo of every character while
// echo is on, and the command handler of NXP's UART ISP protocol (U, B, A,
// W, R, P, C, E, I, G, J, K, N, M) with its return codes. RAM writes and
// reads are uuencoded lines with a checksum after every 20 lines (or the
// last), answered "OK" or "RESEND". Flash is 512 KiB in 30 sectors; a copy
// to flash only clears bits (new = old AND data) until the sector is
// erased, and needs its sectors prepared (which the copy or erase uses up).
//
// Written from the wire format alone. Put it behind a pty with
// qbsim::pty::SerialRig (pacing there). Thread-safe: the rig drives it on its
// thread while a test looks at the flash.
//
//   auto rom = qbsim::lpc::makeRom("uid=01020304:05060708:090A0B0C:0D0E0F10");
//   qbsim::pty::SerialRig port(*rom, {qbsim::pty::Pacing::Fixed, 115200});
#ifndef QBSIM_LPC_ROM_H
#define QBSIM_LPC_ROM_H

#include "peer/BytePeer.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qbsim::lpc {

// A return code forced on the K-th to (K+N-1)-th occasion of a command.
struct CommandFault {
    char command = 0; // 'P', 'C', 'E', 'W', ...
    int code = 0;
    uint32_t skip = 0;  // occasions let pass first
    uint32_t times = 1; // 0: every one after
};

struct RomConfig {
    // The four words of the "N" reply, in order.
    std::array<uint32_t, 4> uid{0x1C0B0A00, 0x5B3E4D2A, 0x8F000123, 0xF5000042};
    uint32_t partId = 0x26013F37; // LPC1768
    uint8_t bootMajor = 4;
    uint8_t bootMinor = 1;
    // Time the chip is busy: per sector erased, per 256 bytes programmed.
    std::chrono::microseconds eraseTimePerSector{0};
    std::chrono::microseconds programTimePer256{0};

    // Faults.
    std::vector<CommandFault> commandFaults;
    // Checksums answered "RESEND" although right: the count, from the
    // (resendSkip + 1)-th checksum on.
    uint32_t resendCount = 0;
    uint32_t resendSkip = 0;
    // After this many data lines of W commands the chip stops answering
    // for good (0: never).
    uint32_t muteAfterLines = 0;
};

struct RomDescription {
    RomConfig config;
    std::string error; // empty on success
    explicit operator bool() const { return error.empty(); }
};

// Reads a one-line description:
//
//   uid=W:W:W:W       the chip's serial number (four hex words), as N reports it
//   part=N            part identification (J), default 0x26013F37
//   boot=M.m          boot code version (K), default 4.1
//   erase-ms=N        busy time per sector erased (default 0)
//   program-ms=N      busy time per 256 bytes copied to flash (default 0)
//   timing=documented erase 100 ms a sector, program 1 ms per 256 bytes
//   fail=F,F          each F: CMD:CODE[@K][*N|*] answers the command (a letter)
//                     with CODE on its K-th occasion (default 1st), N times
//                     (default once, * every time after)
//   resend=N[@K]      answer RESEND to N checksums from the K-th on
//   mute-after=N      stop answering after N data lines of W commands
//
// Numbers are decimal or 0x hexadecimal; uid words are always hexadecimal.
RomDescription parseRomDescription(const std::string& text);

class LpcRom : public BytePeer {
public:
    static constexpr uint32_t kFlashSize = 512 * 1024;
    static constexpr uint32_t kSectors = 30;
    static constexpr uint32_t kUnlockCode = 23130;

    enum class Mode { Autobaud, SyncText, Crystal, Command, WriteData, ReadData, Started, Muted };

    explicit LpcRom(RomConfig config = {});
    ~LpcRom() override;

    // BytePeer.
    void fromHost(const uint8_t* data, size_t length, Clock::time_point now) override;
    size_t toHost(uint8_t* out, size_t capacity, Clock::time_point now) override;
    Clock::time_point nextWakeup() const override;
    bool present(Clock::time_point) const override { return true; }
    PeerIdentity identity() const override;
    // The chip's UART runs at the rate of the host's "?" (autobaud) until B
    // switches it, once B's answer has gone out. While the host's port is
    // set to another rate, what either side sends arrives as noise (0x00).
    void hostLineRate(unsigned bitsPerSecond) override;
    unsigned lineRate() const override; // the rate B switched to, else 0

    // State, for tests and the host program.
    std::vector<uint8_t> flash() const;
    std::vector<uint8_t> flash(uint32_t address, uint32_t length) const;
    // Writes the whole flash to a file; false when it cannot.
    bool dumpFlash(const std::string& path) const;
    Mode mode() const;
    bool echo() const;
    bool unlocked() const;
    uint32_t bitRate() const;      // as last set with B (0: the synchronised rate)
    uint32_t uartRate() const;     // the rate the UART runs at now (0: not yet synchronised)
    uint64_t garbledBytes() const; // bytes from the host lost to a rate mismatch
    uint32_t crystalKHz() const;   // as given during synchronisation
    bool started() const;          // G was accepted
    uint32_t startAddress() const; // G's address
    // Command lines received in command mode, without their line end.
    std::vector<std::string> commands() const;
    // Answers to checksums: true for OK, false for RESEND.
    std::vector<bool> checksumAnswers() const;
    uint32_t ramWord(uint32_t address) const;

private:
    struct Out {
        Clock::time_point due;
        uint8_t byte;
    };
    struct Region {
        uint32_t base;
        std::vector<uint8_t> bytes;
    };

    void take(uint8_t byte, Clock::time_point now);
    void line(const std::string& text, Clock::time_point now);
    void command(const std::string& text, Clock::time_point now);
    void dataLine(const std::string& text, Clock::time_point now);
    void readAnswer(const std::string& text, Clock::time_point now);
    void sendReadBlock(Clock::time_point now);
    void send(const std::string& text, Clock::time_point due);
    void code(int value, Clock::time_point due);
    bool forced(char command, int* code);
    uint8_t* ram(uint32_t address, uint32_t length);
    const uint8_t* memory(uint32_t address, uint32_t length) const;
    bool sectorsOf(uint32_t address, uint32_t length, uint32_t* first, uint32_t* last) const;
    bool mismatched() const; // lock held
    void process(Clock::time_point now);

    mutable std::mutex lock_;
    RomConfig config_;
    Mode mode_ = Mode::Autobaud;
    bool echo_ = true;
    bool unlocked_ = false;
    uint32_t bitRate_ = 0;
    uint32_t hostRate_ = 0;    // as the host's port is set; 0 unknown
    uint32_t uartRate_ = 0;    // the chip's; 0 until synchronised
    uint32_t pendingRate_ = 0; // B's rate, in force once its answer is out
    bool rateSwitched_ = false;
    uint64_t garbled_ = 0;
    uint32_t crystal_ = 0;
    uint32_t startAddress_ = 0;
    std::vector<uint8_t> flash_;
    std::vector<Region> ram_;
    std::array<bool, kSectors> prepared_{};
    std::string lineBuffer_;
    std::deque<uint8_t> inbox_;
    Clock::time_point busyUntil_{};
    std::deque<Out> out_;
    std::map<char, uint32_t> occasions_;
    std::vector<std::string> commands_;
    std::vector<bool> checksumAnswers_;
    uint32_t checksumsSeen_ = 0;
    uint32_t dataLines_ = 0;

    // A W or R in progress.
    struct Transfer {
        uint32_t address = 0;
        uint32_t count = 0;
        uint32_t done = 0;     // acknowledged bytes
        uint32_t position = 0; // bytes of the current block so far
        uint32_t lines = 0;    // lines of the current block
        std::vector<uint8_t> block;
        bool awaitingChecksum = false;
    } transfer_;
};

// Parses and builds; throws std::invalid_argument with the parser's message.
std::unique_ptr<LpcRom> makeRom(const std::string& description);

} // namespace qbsim::lpc

#endif
