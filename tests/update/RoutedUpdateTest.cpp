// Update_Firmware in this process through a router on the emulated USB bus,
// with the module's bus address known: the command line never gives one, so
// this is where that path runs. The router's network is not scanned, and
// the module behind it ends up with the file's images. The test runs
// itself preloaded.
#include "Updater.h"

#include "BirdWriter.h"
#include "FileFixtures.h"
#include "KeyValueStore.h"
#include "ModuleDescription.h"
#include "ModuleModel.h"
#include "RecordingDisplay.h"
#include "TempDir.h"
#include "TestbedTest.h"
#include "peer/LockedPeer.h"
#include "qbusb_driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

namespace bird = qbsim::bird;
using qbsim::LockedPeer;
using qbsim::ModuleModel;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class RoutedUpdate : public qbsim::usb::TestbedTest {
protected:
    void TearDown() override {
        Quorbital_libusb_exit(); // the process-wide context belongs to this bus
        TestbedTest::TearDown();
    }
};

TEST_F(RoutedUpdate, KnownModuleAddressSkipsTheNetworkScan) {
    LockedPeer router(qbsim::makeModule("serial=5E130030 model=13 personality=router "
                                        "downstream=[serial=5E130031 model=14 address=4]"));
    testbed->addModule(router);

    const std::vector<uint8_t> loader = bird::Generate(bird::Fill::Code, 900, 21);
    const std::vector<uint8_t> firmware = bird::Generate(bird::Fill::Image, 3000, 22);
    bird::Description d;
    d.Info("12360", "1.4.6", "5E130031", "Dovran")
        .Loader(0x20000000, loader)
        .Firmware(0x08000000, firmware);
    qbtest::TempDir dir;
    const std::string file = dir / "12360.bird";
    bird::WriteFile(file, d);

    qbtest::RecordingDisplay display;
    Updater updater("http://127.0.0.1:1/cgi/u", dir / "store", display);
    ASSERT_TRUE(updater.Update_Firmware(0x5E130031, 0, file, 4, 0x5E130030, false));
    ASSERT_GE(display.lines.size(), 2u);
    EXPECT_EQ(display.lines.front(), "I: Updating from Birdfile: " + file);
    EXPECT_THAT(display.lines.back(), HasSubstr("I: Update time: "));
    // Through the router the reboot is not waited for.
    EXPECT_THAT(display.spinner, ElementsAre("on Verifying Update", "off Verifying Update"));

    router.with<ModuleModel>([&](ModuleModel& m) {
        m.toHost(nullptr, 0, qbsim::Clock::now()); // a restart that has begun shows
        for (const auto& packet : m.hostPackets()) {
            EXPECT_FALSE(packet.address == m.config().address && !packet.data.empty() &&
                         packet.data[0] == 8)
                << "an I2C request to the router";
        }
        ModuleModel& target = *m.downstreamAt(4);
        EXPECT_EQ(target.loaderMemory().read(0x20000000, loader.size()), loader);
        EXPECT_EQ(target.firmwareMemory().read(0x08000000, firmware.size()), firmware);
        EXPECT_EQ(target.lastDrop(), ModuleModel::DropKind::Reboot);
        EXPECT_EQ(m.counters().drops, 0u);
    });
    auto values = KeyValueStore(dir / "store/5E130031/.settings");
    EXPECT_EQ(values.GetString("LATEST_TRANSFER"), file);
}

} // namespace
