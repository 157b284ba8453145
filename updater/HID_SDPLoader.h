// The i.MX boot ROM's USB HID device through hidapi (hidraw backend). A
// command goes out as report 1, file data as report 2; the ROM answers with
// report 3 (its security-mode word) and report 4 (the status or data word
// and padding to 64 bytes).
#ifndef UPDATER_HID_SDPLOADER_H
#define UPDATER_HID_SDPLOADER_H

#include "SDPLoader.h"

#include <hidapi.h>

class HID_SDPLoader final : public SDPLoader_Interface {
public:
    HID_SDPLoader(uint16_t vendorId, uint16_t productId);
    ~HID_SDPLoader() override;
    HID_SDPLoader(const HID_SDPLoader&) = delete;
    HID_SDPLoader& operator=(const HID_SDPLoader&) = delete;

    bool init() override;
    ssize_t writeData(const std::vector<uint8_t>& bytes) override;
    // Appends reports until a read comes back empty or the reply's last
    // report (report 4) has arrived.
    ssize_t readData(std::vector<uint8_t>& bytes, int timeoutMs) override;
    // The reply must be report 3 (5 bytes) and report 4 (65 bytes).
    bool getDataFromBuffer(const std::vector<uint8_t>& bytes, size_t index,
                           uint32_t& word) override;
    // EACCES when the ROM's device is there but this user may not open it.
    int openError() const override { return openError_; }

    static constexpr size_t REPLY_SIZE = 70;
    // One read of the device: a report ID and up to 64 bytes.
    static constexpr size_t REPORT_BUFFER = 65;

    // Appends one report as readData collects it: `report` is the whole
    // read buffer of REPORT_BUFFER bytes, zero beyond the `length` bytes
    // read. Report 3 counts 5 bytes, any other the bytes read. True when
    // the report ends the reply (report 4).
    static bool AppendReport(std::vector<uint8_t>& bytes, const uint8_t* report, size_t length);

private:
    hid_device* handle_ = nullptr;
    uint16_t vendorId_;
    uint16_t productId_;
    bool initialised_ = false;
    int openError_ = 0;
};

#endif
