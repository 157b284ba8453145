// The serial download loader over the simulated i.MX boot ROM's USB HID
// device (hidapi, hidraw, on the emulated bus): reports kept whole, the file
// write and its completion status, the fuse words, the jump after which the
// ROM's device leaves and the started loader appears as a module, and the
// ROM refusing a transfer or leaving during it.
#include "HID_SDPLoader.h"
#include "SDPLoader.h"

#include "ImxHidRom.h"
#include "ImxLoaderPeer.h"
#include "TestbedTest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

Bytes Image(size_t length) {
    Bytes image(length);
    for (size_t i = 0; i < length; ++i) {
        image[i] = static_cast<uint8_t>(i * 13 + (i >> 8));
    }
    return image;
}

class SdpHid : public qbsim::usb::TestbedTest {
protected:
    // The ROM on the bus, and the loader it starts next to it.
    void Start(const std::string& description) {
        std::string rest;
        rom = std::make_shared<qbsim::imx::ImxRom>(
            qbsim::imx::parseRomDescription(description, &rest));
        hid = std::make_unique<qbsim::imx::ImxHidRom>(rom);
        device = &testbed->addHidDevice(*hid);
        loaderPeer = qbsim::imx::makeLoader(rom, rest);
        module = &testbed->addModule(*loaderPeer);
    }

    std::unique_ptr<SDPLoader> Open() {
        auto loader = std::make_unique<SDPLoader>();
        EXPECT_TRUE(loader->setLoader(new HID_SDPLoader(IMX1050::VID, IMX1050::PID)));
        EXPECT_EQ(loader->init(), SDPLoader::SUCCESS);
        return loader;
    }

    void TearDown() override {
        testbed.reset(); // before the peers it drives
        loaderPeer.reset();
        hid.reset();
    }

    std::shared_ptr<qbsim::imx::ImxRom> rom;
    std::unique_ptr<qbsim::imx::ImxHidRom> hid;
    std::unique_ptr<qbsim::imx::ImxLoaderPeer> loaderPeer;
    qbsim::usb::HidModule* device = nullptr;
    qbsim::usb::Module* module = nullptr;
};

TEST_F(SdpHid, NoDeviceNoLoader) {
    SDPLoader loader;
    ASSERT_TRUE(loader.setLoader(new HID_SDPLoader(IMX1050::VID, IMX1050::PID)));
    EXPECT_EQ(loader.init(), SDPLoader::INIT_FAILED);
}

TEST_F(SdpHid, WritesReadsFusesAndStartsTheLoader) {
    Start("fuse=11223344:55667788 serial=40F5849A model=14 "
          "uid=01234567:89ABCDEF:00000001:00000002");
    ASSERT_TRUE(device->plugged());
    EXPECT_FALSE(module->plugged());
    auto loader = Open();

    uint64_t fingerprint = 0;
    ASSERT_EQ(loader->getFingerprint(fingerprint), SDPLoader::SUCCESS);
    EXPECT_EQ(fingerprint, 0x5566778811223344ull);

    const Bytes image = Image(2500);
    ASSERT_EQ(loader->writeLoader(image, 0x20000000), SDPLoader::SUCCESS);
    ASSERT_EQ(rom->files().size(), 1u);
    EXPECT_EQ(rom->files()[0].bytes, image);
    // One report per call: the command, then 1024, 1024 and 452 data bytes.
    const auto reports = device->outputReports();
    ASSERT_GE(reports.size(), 4u);
    const size_t n = reports.size();
    EXPECT_EQ(reports[n - 4].size(), 17u);
    EXPECT_EQ(reports[n - 4][0], 1);
    EXPECT_EQ(reports[n - 3].size(), 1025u);
    EXPECT_EQ(reports[n - 2].size(), 1025u);
    EXPECT_EQ(reports[n - 1].size(), 453u);
    EXPECT_EQ(reports[n - 1][0], 2);

    loader->startLoader(IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS);
    EXPECT_TRUE(rom->jumped());
    EXPECT_EQ(rom->jumpAddress(), IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS);
    // The ROM's device leaves; the loader comes up as a module under the
    // placeholder serial number.
    EXPECT_TRUE(device->waitPlugged(false, 10s));
    ASSERT_TRUE(module->waitPlugged(true, 10s));
    EXPECT_EQ(module->identity().serialNumber, 0xCDCAACCFu);
    loader.reset();
}

TEST_F(SdpHid, AnErrorStatusDuringTheTransferAbortsIt) {
    Start("error-after=3000 serial=40F5849A");
    auto loader = Open();
    EXPECT_EQ(loader->writeLoader(Image(10000), 0x20000000), SDPLoader::TRANSFER_ABORTED);
    // Heard before the fourth report: nothing after it went out.
    const auto reports = device->outputReports();
    EXPECT_EQ(reports.back().size(), 1025u);
    EXPECT_EQ(reports.size(), 5u); // status request, command, three data reports
    // A write to memory the ROM refuses is answered before any data.
    EXPECT_EQ(loader->writeLoader(Image(5000), 0x70000000), SDPLoader::TRANSFER_ABORTED);
    EXPECT_FALSE(rom->jumped());
}

TEST_F(SdpHid, ADeviceThatLeavesDuringTheWriteFailsIt) {
    Start("leave-after=2048 serial=40F5849A");
    auto loader = Open();
    EXPECT_NE(loader->writeLoader(Image(10000), 0x20000000), SDPLoader::SUCCESS);
    EXPECT_TRUE(device->waitPlugged(false, 10s));
    EXPECT_FALSE(module->plugged());
    EXPECT_EQ(loader->writeLoader(Image(100), 0x20000000), SDPLoader::NO_ANSWER);
}

} // namespace
