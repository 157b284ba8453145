// The i.MX boot ROM's UART: the serial download protocol over a terminal
// device at 115200 bit/s, 8N1, raw. Packets go out without their report ID;
// the ROM answers with 4 bytes (security-mode word) and 4 bytes (status or
// data word).
//
// The transport keeps count of what it has handed to the port and so knows
// how long the line stays busy: it never runs more than two data reports
// ahead of the wire, and a read waits for what is still on the wire on top of
// its time-out (a loader of several kilobytes is still leaving the port when
// the last report has been written).
//
// A write the port refuses (no room) is retried as soon as the port takes
// bytes again; when it takes none for WRITE_STALL_MS in a row (a port held
// up by flow control or gone) the write fails.
#ifndef UPDATER_SERIAL_SDPLOADER_UNIX_H
#define UPDATER_SERIAL_SDPLOADER_UNIX_H

#include "SDPLoader.h"

#include <memory>
#include <string>

struct PrivateSerial_SDPLoader;

class Serial_SDPLoader final : public SDPLoader_Interface {
public:
    static constexpr unsigned BIT_RATE = 115200;
    static constexpr int WRITE_STALL_MS = 2000;
    // How far the writer may run ahead of the line, in bytes.
    static constexpr size_t AHEAD_BYTES = 2 * (SDPLoader::MAX_DATA_PER_REPORT + 1);
    // After a reply's first byte, the rest is read until the line has been
    // quiet this long.
    static constexpr int REPLY_GAP_MS = 10;

    // The path is not copied: it must outlive the transport.
    explicit Serial_SDPLoader(const char* devicePath);
    ~Serial_SDPLoader() override;
    Serial_SDPLoader(const Serial_SDPLoader&) = delete;
    Serial_SDPLoader& operator=(const Serial_SDPLoader&) = delete;

    bool init() override;
    ssize_t writeData(const std::vector<uint8_t>& bytes) override;
    ssize_t readData(std::vector<uint8_t>& bytes, int timeoutMs) override;
    // The reply must hold at least 4 * (index + 2) bytes: the security-mode
    // word, then the status or data.
    bool getDataFromBuffer(const std::vector<uint8_t>& bytes, size_t index,
                           uint32_t& word) override;
    int openError() const override;

private:
    std::unique_ptr<PrivateSerial_SDPLoader> d_;
};

#endif
