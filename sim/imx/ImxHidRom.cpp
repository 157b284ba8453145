/*
 * Adapts the i.MX boot ROM model to the emulated USB bus as a HID device. Output reports go to the
 * shared ImxRom: report 1 as a command, report 2 as file data. On each poll, the ROM's queued
 * reply parts are turned into input reports and kept in `pending_`, then handed out one per call,
 * oldest first. The device counts as present until the ROM has jumped or the leave fault has
 * struck.
 */
#include "ImxHidRom.h"

#include <algorithm>

namespace qbsim::imx {

ImxHidRom::ImxHidRom(std::shared_ptr<ImxRom> rom) : rom_(std::move(rom)) {}

std::vector<uint8_t> ImxHidRom::reportDescriptor() {
    return {
        0x06, 0x00, 0xFF, // usage page (vendor 0xFF00)
        0x09, 0x01,       // usage 1
        0xA1, 0x01,       // collection (application)
        0x15, 0x00,       //   logical minimum 0
        0x26, 0xFF, 0x00, //   logical maximum 255
        0x75, 0x08,       //   report size 8
        0x85, 0x01,       //   report 1: command
        0x09, 0x01,       //   usage 1
        0x95, 0x10,       //   report count 16
        0x91, 0x02,       //   output (data, variable, absolute)
        0x85, 0x02,       //   report 2: file data
        0x09, 0x01,       //   usage 1
        0x96, 0x00, 0x04, //   report count 1024
        0x91, 0x02,       //   output
        0x85, 0x03,       //   report 3: security mode
        0x09, 0x01,       //   usage 1
        0x95, 0x04,       //   report count 4
        0x81, 0x02,       //   input (data, variable, absolute)
        0x85, 0x04,       //   report 4: status or data
        0x09, 0x01,       //   usage 1
        0x95, 0x40,       //   report count 64
        0x81, 0x02,       //   input
        0xC0,             // end collection
    };
}

usb::HidIdentity ImxHidRom::hidIdentity() const {
    usb::HidIdentity id;
    id.vendorId = 0x1FC9;
    id.productId = 0x0130;
    id.manufacturer = "NXP SemiConductor Inc";
    id.product = "SE Blank RT Family";
    id.reportDescriptor = reportDescriptor();
    return id;
}

// A command report shorter than 17 bytes is padded with zeros to 16 command bytes, and anything
// past byte 16 is ignored. File data bytes beyond what the ROM takes are lost, because the count
// `data` returns is not used.
void ImxHidRom::outputReport(const uint8_t* data, size_t length, Clock::time_point now) {
    if (length == 0) {
        return;
    }
    if (data[0] == 1) {
        uint8_t command[16] = {};
        std::copy(data + 1, data + std::min<size_t>(length, 17), command);
        rom_->command(command, now);
    } else if (data[0] == 2 && length > 1) {
        rom_->data(data + 1, length - 1, now);
    }
}

// Empties the ROM's reply queue on every call. A HAB part becomes one 5-byte report 3. A status or
// data part becomes 65-byte reports 4, one per 64 bytes: for example, 100 bytes give two reports,
// the second with 36 bytes and 28 zeros. An empty part still gives one zero-filled report.
std::vector<uint8_t> ImxHidRom::inputReport(Clock::time_point) {
    while (rom_->hasReply()) {
        const ReplyPart part = rom_->takeReply();
        if (part.hab) {
            std::vector<uint8_t> report{3};
            report.insert(report.end(), part.bytes.begin(), part.bytes.end());
            report.resize(5, 0);
            pending_.push_back(std::move(report));
            continue;
        }
        for (size_t at = 0; at < part.bytes.size() || at == 0; at += 64) {
            std::vector<uint8_t> report{4};
            const size_t n = std::min<size_t>(64, part.bytes.size() - at);
            report.insert(report.end(), part.bytes.begin() + static_cast<long>(at),
                          part.bytes.begin() + static_cast<long>(at + n));
            report.resize(65, 0);
            pending_.push_back(std::move(report));
            if (part.bytes.empty()) {
                break;
            }
        }
    }
    // After the leave fault, replies already converted are discarded, so the host sees nothing
    // more.
    if (rom_->left()) {
        pending_.clear();
    }
    if (pending_.empty()) {
        return {};
    }
    std::vector<uint8_t> report = std::move(pending_.front());
    pending_.pop_front();
    return report;
}

// The device disappears once an image is started, which is when the loader peer can take its
// place.
bool ImxHidRom::present(Clock::time_point) const {
    return !rom_->jumped() && !rom_->left();
}

} // namespace qbsim::imx
