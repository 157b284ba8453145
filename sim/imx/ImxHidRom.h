// The i.MX boot ROM's USB HID device (0x1FC9:0x0130) for the emulated bus:
// report 1 carries a command, report 2 file data; the ROM answers with
// report 3 (its security-mode word) and report 4 (64 bytes, the status or
// data first). The device is on the bus until the ROM jumps to a loaded image
// (or the leave fault strikes).
#ifndef QBSIM_IMX_HID_ROM_H
#define QBSIM_IMX_HID_ROM_H

#include "ImxRom.h"
#include "UsbTestbed.h"

#include <deque>
#include <memory>

namespace qbsim::imx {

class ImxHidRom : public usb::ReportPeer {
public:
    explicit ImxHidRom(std::shared_ptr<ImxRom> rom);

    usb::HidIdentity hidIdentity() const override;
    void outputReport(const uint8_t* data, size_t length, Clock::time_point now) override;
    std::vector<uint8_t> inputReport(Clock::time_point now) override;
    bool present(Clock::time_point now) const override;

    ImxRom& rom() { return *rom_; }

    // The report descriptor: reports 1 (16 bytes) and 2 (1024 bytes) out,
    // 3 (4 bytes) and 4 (64 bytes) in.
    static std::vector<uint8_t> reportDescriptor();

private:
    std::shared_ptr<ImxRom> rom_;
    std::deque<std::vector<uint8_t>> pending_;
};

} // namespace qbsim::imx

#endif
