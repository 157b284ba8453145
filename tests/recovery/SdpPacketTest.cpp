// The serial download protocol's packets and reply parsing, without a chip.
#include "HID_SDPLoader.h"
#include "SDPLoader.h"
#include "Serial_SDPLoader_unix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Padded(Bytes head) {
    head.resize(17, 0);
    return head;
}

TEST(SdpPackets, CommandsAreBuiltBigEndianAndPaddedTo17Bytes) {
    Bytes p{0xEE, 0xEE};
    SDPLoader::_createWriteFilePacket(p, 0x20000000, 2500);
    EXPECT_EQ(p, Padded({0x01, 0x04, 0x04, 0x20, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x09, 0xC4}));

    SDPLoader::_createStatusPacket(p);
    EXPECT_EQ(p, Padded({0x01, 0x05, 0x05}));

    Bytes jump;
    SDPLoader::_createJumpPacket(jump, IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS);
    EXPECT_EQ(jump, Padded({0x01, 0x0B, 0x0B, 0x20, 0x00, 0x04, 0x00}));

    SDPLoader::_create4ByteReadRegisterPacket(p,
                                              IMX1050::OCOTP_BASE_ADDRESS + IMX1050::CFG0_OFFSET);
    EXPECT_EQ(p, Padded({0x01, 0x01, 0x01, 0x40, 0x1F, 0x44, 0x10, 0x20, 0x00, 0x00, 0x00, 0x04}));
}

TEST(SdpPackets, RepliesAreParsedPerTransport) {
    // HID: report 3 (5 bytes) and report 4 (65 bytes).
    Bytes hid{3, 0x56, 0x78, 0x78, 0x56, 4, 0x88, 0x88, 0x88, 0x88};
    hid.resize(70, 0);
    HID_SDPLoader usb(IMX1050::VID, IMX1050::PID);
    uint32_t word = 0;
    ASSERT_TRUE(usb.getDataFromBuffer(hid, 0, word));
    EXPECT_EQ(word, 0x88888888u);
    hid[6] = 0x10;
    hid[9] = 0x40;
    word = 0;
    ASSERT_TRUE(usb.getDataFromBuffer(hid, 0, word));
    EXPECT_EQ(word, 0x40888810u); // least significant byte first
    EXPECT_FALSE(usb.getDataFromBuffer(Bytes(65, 0), 0, word));
    EXPECT_FALSE(usb.getDataFromBuffer(Bytes(75, 0), 0, word));
    EXPECT_FALSE(usb.getDataFromBuffer(hid, 16, word));
    // 70 bytes of other reports are no reply: a full report of another ID
    // and a report 3, or the two in the wrong order.
    Bytes other(70, 0x88);
    other[0] = 1;
    other[65] = 3;
    word = 0;
    EXPECT_FALSE(usb.getDataFromBuffer(other, 0, word));
    Bytes swapped(hid.begin() + 5, hid.end());
    swapped.insert(swapped.end(), hid.begin(), hid.begin() + 5);
    EXPECT_FALSE(usb.getDataFromBuffer(swapped, 0, word));
    EXPECT_EQ(word, 0u);

    // The reports as readData collects them: report 3 counts 5 bytes of
    // the read buffer, report 4 ends the reply.
    uint8_t report[HID_SDPLoader::REPORT_BUFFER] = {3, 0x56, 0x78, 0x78, 0x56};
    Bytes collected;
    EXPECT_FALSE(HID_SDPLoader::AppendReport(collected, report, sizeof report));
    std::fill(std::begin(report), std::end(report), 0);
    report[0] = 4;
    report[1] = 0x12;
    EXPECT_TRUE(HID_SDPLoader::AppendReport(collected, report, sizeof report));
    ASSERT_EQ(collected.size(), HID_SDPLoader::REPLY_SIZE);
    word = 0;
    ASSERT_TRUE(usb.getDataFromBuffer(collected, 0, word));
    EXPECT_EQ(word, 0x12u);

    // UART: the two words back to back.
    Serial_SDPLoader uart("/nonexistent");
    const Bytes serial{0x56, 0x78, 0x78, 0x56, 0x3D, 0x2C, 0x1B, 0x0A};
    word = 0;
    ASSERT_TRUE(uart.getDataFromBuffer(serial, 0, word));
    EXPECT_EQ(word, 0x0A1B2C3Du);
    EXPECT_FALSE(uart.getDataFromBuffer(Bytes(serial.begin(), serial.begin() + 7), 0, word));
}

class Recording : public SDPLoader_Interface {
public:
    bool init() override { return false; }
    ssize_t writeData(const std::vector<uint8_t>& bytes) override {
        return static_cast<ssize_t>(bytes.size());
    }
    ssize_t readData(std::vector<uint8_t>&, int) override { return 0; }
    bool getDataFromBuffer(const std::vector<uint8_t>&, size_t, uint32_t&) override {
        return false;
    }
};

TEST(SdpPackets, TheLoaderTakesOneInterface) {
    SDPLoader loader;
    EXPECT_EQ(loader.init(), SDPLoader::NO_INTERFACE);
    EXPECT_FALSE(loader.setLoader(nullptr));
    ASSERT_TRUE(loader.setLoader(new Recording));
    auto* second = new Recording;
    EXPECT_FALSE(loader.setLoader(second)); // left with the caller
    delete second;
    EXPECT_EQ(loader.init(), SDPLoader::INIT_FAILED);
    // A chip that never answers: five status requests, then "no answer".
    EXPECT_EQ(loader.writeLoader(Bytes(16, 0), 0x20000000), SDPLoader::NO_ANSWER);
    uint64_t fingerprint = 0;
    EXPECT_EQ(loader.getFingerprint(fingerprint), SDPLoader::NO_ANSWER);
}

TEST(SdpPackets, SerialInitNeedsATerminal) {
    Serial_SDPLoader missing("/nonexistent/ttyIMX");
    EXPECT_FALSE(missing.init());
    Serial_SDPLoader notTty("/dev/null");
    EXPECT_FALSE(notTty.init());
}

} // namespace
