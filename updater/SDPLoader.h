// The serial download protocol (SDP) of the i.MX RT1050 boot ROM: 16-byte
// commands, the ROM's security-mode word and status or data word in reply,
// file writes in data reports of up to 1024 bytes, and the jump to a loaded
// image. `SDPLoader` speaks the protocol through an `SDPLoader_Interface`:
// the ROM's USB HID device (HID_SDPLoader.h) or its UART
// (Serial_SDPLoader_unix.h). Diagnostic lines go to Log under
// DEBUG_iMXSerial.
//
// Packets are byte arrays whose byte 0 is the HID report ID: 1 for a command
// (then the command type, address, data format, data count and data, all
// big-endian), 2 for file data. Over the UART the report ID is not sent.
#ifndef UPDATER_SDPLOADER_H
#define UPDATER_SDPLOADER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sys/types.h>
#include <vector>

namespace IMX1050 {
constexpr uint32_t OCOTP_BASE_ADDRESS = 0x401F4000;
constexpr uint32_t CFG0_OFFSET = 0x410;
constexpr uint32_t CFG1_OFFSET = 0x420;
constexpr uint16_t VID = 0x1FC9;
constexpr uint16_t PID = 0x0130;
constexpr uint32_t DEFAULT_IMX_LOADER_IVT_ADDRESS = 0x20000400;
} // namespace IMX1050

// One way to reach the boot ROM.
class SDPLoader_Interface {
public:
    virtual ~SDPLoader_Interface() = default;
    // Opens the connection.
    virtual bool init() = 0;
    // Sends one packet (byte 0 the report ID); the count written, or < 0.
    virtual ssize_t writeData(const std::vector<uint8_t>& bytes) = 0;
    // Appends what the chip sends, waiting up to timeoutMs for it; the
    // number of bytes appended.
    virtual ssize_t readData(std::vector<uint8_t>& bytes, int timeoutMs) = 0;
    // ORs into `word` the 32-bit word (least significant byte first) that
    // starts `index` bytes into the status or data part of a reply that
    // readData collected; false when the reply is not well formed.
    virtual bool getDataFromBuffer(const std::vector<uint8_t>& bytes, size_t index,
                                   uint32_t& word) = 0;
    // After init() failed: the errno of opening the device (EACCES when
    // the user may not open it), or 0 when that is not known.
    virtual int openError() const { return 0; }
};

class SDPLoader {
public:
    // Command types.
    static constexpr uint16_t READ_REGISTER = 0x0101;
    static constexpr uint16_t WRITE_FILE = 0x0404;
    static constexpr uint16_t ERROR_STATUS = 0x0505;
    static constexpr uint16_t JUMP_ADDRESS = 0x0B0B;
    // Report IDs.
    static constexpr uint8_t REPORT_COMMAND = 1;
    static constexpr uint8_t REPORT_DATA = 2;
    static constexpr size_t COMMAND_PACKET_SIZE = 17;
    static constexpr size_t MAX_DATA_PER_REPORT = 1024;
    // Status words.
    static constexpr uint32_t STATUS_WRITE_COMPLETE = 0x88888888;
    static constexpr uint32_t STATUS_ACK = 0xF0F0F0F0;

    // writeLoader, getFingerprint and init results.
    enum Result : int {
        SUCCESS = 0,
        NO_INTERFACE = 1,
        NO_ANSWER = 2,
        TRANSFER_ABORTED = 3,
        NO_COMPLETION = 4,
        INIT_FAILED = 6,
        BAD_REPLY = 7,
        PERMISSION_REFUSED = 8, // init: the user may not open the device
    };

    SDPLoader() = default;
    ~SDPLoader() = default;
    SDPLoader(const SDPLoader&) = delete;
    SDPLoader& operator=(const SDPLoader&) = delete;

    // Takes ownership; false (nothing taken) for null or when one is set.
    bool setLoader(SDPLoader_Interface* interface);
    int init();
    // Writes `image` to the chip's memory at `address`.
    int writeLoader(const std::vector<uint8_t>& image, uint32_t address);
    // Jumps to the image at `address`; the reply is not examined.
    void startLoader(uint32_t address);
    // The two unique-ID fuse words: CFG0 in the low, CFG1 in the high half.
    int getFingerprint(uint64_t& fingerprint);

    // Packet builders (all but the jump clear the array first).
    static void _createStatusPacket(std::vector<uint8_t>& packet);
    static void _createWriteFilePacket(std::vector<uint8_t>& packet, uint32_t address,
                                       uint32_t length);
    static void _createJumpPacket(std::vector<uint8_t>& packet, uint32_t address);
    static void _create4ByteReadRegisterPacket(std::vector<uint8_t>& packet, uint32_t address);
    static void _fillCommand(std::vector<uint8_t>& packet);
    static void _printBuffer(const std::vector<uint8_t>& bytes);

private:
    bool _isConnectionAlive();
    bool _expectResponse(const std::vector<uint8_t>& reply);
    bool _expectSuccess(const std::vector<uint8_t>& reply);
    bool _expectAck(const std::vector<uint8_t>& reply);

    std::unique_ptr<SDPLoader_Interface> loader_;
};

#endif
