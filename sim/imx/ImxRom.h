// The boot ROM of an NXP i.MX RT1050 in serial download mode: the serial
// download protocol (SDP) as a host sees it, written from the wire format
// alone.
//
// Commands are 16 bytes: type (2), address (4), data format (1), data count
// (4), data (4), reserved (1), big-endian. The ROM answers each with its
// security-mode word (HAB mode, 4 bytes) and then a status or data part:
//
//   ERROR_STATUS  0x0505  HAB word, status of the last operation
//   READ_REGISTER 0x0101  HAB word, `count` bytes from the address (the
//                         unique-ID fuse words, or memory written so far)
//   WRITE_FILE    0x0404  after the `count` data bytes: HAB word, 0x88888888
//                         (a refused address: HAB word and an error status at
//                         once, and the data is taken and dropped)
//   JUMP_ADDRESS  0x0B0B  HAB word, and the ROM starts the image (the address
//                         must lie in memory written); or HAB word and an
//                         error status
//
// Words go out least significant byte first. Over the UART (ImxUartRom) the
// parts follow each other as bytes, and the association "23 45 45 23" is
// answered with itself; over USB HID (sim/usb) the HAB word is report 3 and
// each status or data part report 4 of 64 bytes.
//
// Thread-safe: a rig drives it while a test or a USB testbed looks at it.
#ifndef QBSIM_IMX_ROM_H
#define QBSIM_IMX_ROM_H

#include "peer/BytePeer.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qbsim::imx {

constexpr uint16_t kReadRegister = 0x0101;
constexpr uint16_t kWriteFile = 0x0404;
constexpr uint16_t kErrorStatus = 0x0505;
constexpr uint16_t kJumpAddress = 0x0B0B;

constexpr uint32_t kHabOpen = 0x56787856;
constexpr uint32_t kHabClosed = 0x12343412;
constexpr uint32_t kStatusAck = 0xF0F0F0F0;
constexpr uint32_t kStatusWriteComplete = 0x88888888;
// What this ROM reports for a refused write, jump or unknown command.
constexpr uint32_t kStatusFailure = 0x33333333;

constexpr uint32_t kFuseCfg0 = 0x401F4410;
constexpr uint32_t kFuseCfg1 = 0x401F4420;

struct RomConfig {
    bool habClosed = false;
    // The unique-ID fuse words CFG0 and CFG1.
    uint32_t fuseCfg0 = 0x0A1B2C3D;
    uint32_t fuseCfg1 = 0x4E5F6071;
    // Faults: after this many data bytes of the first WRITE_FILE, the ROM
    // answers an error status (and drops the rest of the data) ...
    std::optional<uint32_t> errorAfterBytes;
    // ... or leaves its transport (USB: the device is unplugged; UART: it
    // falls silent).
    std::optional<uint32_t> leaveAfterBytes;
    // ... or answers the K-th READ_REGISTER or JUMP_ADDRESS (from 1) with
    // the failure status once (a refused jump starts nothing; the ROM
    // listens on).
    std::optional<uint32_t> failReadRegisterAt;
    std::optional<uint32_t> failJumpAt;
    // From the jump to the started loader being on USB.
    std::chrono::milliseconds bootTime{100};
};

// One reply part: the HAB word (report 3 over HID) or a status or data part
// (report 4 over HID, padded to 64 bytes, one report per 64 bytes).
struct ReplyPart {
    bool hab = false;
    std::vector<uint8_t> bytes;
};

struct WrittenFile {
    uint32_t address = 0;
    std::vector<uint8_t> bytes;
};

class ImxRom {
public:
    explicit ImxRom(RomConfig config = {});

    // Input: a 16-byte command, or data bytes while a WRITE_FILE takes them.
    void command(const uint8_t* bytes, Clock::time_point now);
    // Takes up to `length` data bytes; returns how many were data (the rest
    // is commands again).
    size_t data(const uint8_t* bytes, size_t length, Clock::time_point now);
    bool expectingData() const;

    // Output, oldest first.
    bool hasReply() const;
    ReplyPart takeReply();

    // Called (on the thread that sent the jump, no lock held) when the ROM
    // starts an image; set before the ROM is used.
    void setJumpListener(std::function<void()> listener) { jumpListener_ = std::move(listener); }

    // State.
    const RomConfig& config() const { return config_; }
    bool jumped() const;
    std::optional<Clock::time_point> jumpTime() const;
    uint32_t jumpAddress() const;
    bool left() const; // the leave fault struck
    std::vector<WrittenFile> files() const;
    // Bytes at an address from the files written (0 where none).
    std::vector<uint8_t> memory(uint32_t address, uint32_t length) const;
    std::vector<std::array<uint8_t, 16>> commands() const;

private:
    void handle(const uint8_t* bytes, Clock::time_point now); // lock held
    void reply(uint32_t word, bool hab);
    void replyBytes(std::vector<uint8_t> bytes);
    uint32_t habWord() const;
    bool writable(uint32_t address, uint32_t length) const;
    bool written(uint32_t address) const;
    uint32_t readWord(uint32_t address) const;

    mutable std::mutex lock_;
    RomConfig config_;
    uint32_t lastStatus_ = kStatusAck;
    std::deque<ReplyPart> replies_;
    std::vector<WrittenFile> files_;
    std::vector<std::array<uint8_t, 16>> commands_;
    // A WRITE_FILE in progress.
    bool receiving_ = false;
    bool dropping_ = false; // refused: data is taken and dropped
    uint32_t expected_ = 0;
    uint32_t received_ = 0;
    uint64_t dataSeen_ = 0; // all data bytes so far, for the faults
    bool faultStruck_ = false;
    uint32_t readRegisters_ = 0; // READ_REGISTERs and JUMP_ADDRESSes so far
    uint32_t jumps_ = 0;
    bool left_ = false;
    std::optional<Clock::time_point> jumpTime_;
    uint32_t jumpAddress_ = 0;
    std::function<void()> jumpListener_;
};

// The ROM's UART: bytes in, reply bytes out. After the jump the ROM no
// longer listens; the image it started greets on the UART with one line
// (kLoaderBanner), as a started loader does, and is silent after that. After
// the leave fault it is silent. Bytes of a command that stay unfinished for
// kCommandTimeout are dropped (a stray byte before the first command, such
// as another boot ROM's probe, does not shift the framing for good).
inline constexpr const char* kLoaderBanner = "\r\nRT1050 recovery loader\r\n";

class ImxUartRom : public BytePeer {
public:
    explicit ImxUartRom(std::shared_ptr<ImxRom> rom);

    void fromHost(const uint8_t* data, size_t length, Clock::time_point now) override;
    size_t toHost(uint8_t* out, size_t capacity, Clock::time_point now) override;
    Clock::time_point nextWakeup() const override { return Clock::time_point::max(); }
    bool present(Clock::time_point) const override { return true; }
    PeerIdentity identity() const override { return {0, 0x0130}; }

    ImxRom& rom() { return *rom_; }

private:
    std::shared_ptr<ImxRom> rom_;
    // How long a command may take to arrive whole; after a longer pause
    // its bytes so far are dropped.
    static constexpr std::chrono::milliseconds kCommandTimeout{200};

    std::vector<uint8_t> pending_; // a command being assembled
    Clock::time_point lastByte_{};
    std::deque<uint8_t> out_;
    bool greeted_ = false;
};

// Reads a description of the ROM. Words it knows are taken out; the rest
// (returned in `rest`) describe the loader it starts (sim/model):
//
//   fuse=LO:HI       CFG0 and CFG1 fuse words (hexadecimal)
//   hab=open|closed  security mode (default open)
//   error-after=N    fault: an error status after N data bytes
//   leave-after=N    fault: leave the transport after N data bytes
//   fail=read-register[@K], fail=jump[@K]
//                    fault: the K-th (default first) such command is
//                    answered with the failure status, once; both may be
//                    given, comma-separated (fail=read-register,jump@2)
//   boot-ms=N        from the jump to the loader on USB (default 100)
//
// Throws std::invalid_argument with a message for the user.
RomConfig parseRomDescription(const std::string& text, std::string* rest);

// The loader's module description: the rest of the ROM's description, as a
// recovery loader that shows 0xCDCAACCF unless told otherwise.
std::string loaderDescription(const std::string& rest);

} // namespace qbsim::imx

#endif
