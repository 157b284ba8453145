// USB discovery against simulated modules and other devices on the emulated
// USB bus (the test runs itself preloaded).
#include "aDefs.h"
#include "discover.h"
#include "qbusb_driver.h"

#include "DiscoveryCollector.h"
#include "TestbedTest.h"
#include "peer/EchoPeer.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using qbsim::EchoPeer;
using qbsim::PeerIdentity;
using qbsim::usb::ModuleOptions;
using qbtest::Collector;

namespace {

class UsbDiscovery : public qbsim::usb::TestbedTest {
protected:
    void TearDown() override {
        // The process-wide context belongs to this test's bus.
        Quorbital_libusb_exit();
        TestbedTest::TearDown();
    }

    void add(uint32_t serial, uint16_t productId, ModuleOptions options = {}) {
        peers.push_back(std::make_unique<EchoPeer>(PeerIdentity{serial, productId}));
        testbed->addModule(*peers.back(), std::move(options));
    }

    static ModuleOptions serialText(const char* text) {
        ModuleOptions options;
        options.serialText = text;
        return options;
    }

    std::vector<std::unique_ptr<EchoPeer>> peers;
};

// Two modules among devices that are not modules, or whose serial-number
// string is not 8 hexadecimal digits: only the two are reported, each as a
// USB spec with its model taken from the product id.
TEST_F(UsbDiscovery, ReportsTheModulesAndNothingElse) {
    add(0x40F5849A, 0x010E);
    add(0x2181F0EE, 0x000D);
    add(0x0F5849A0, 0x010E, serialText("0F5849A"));  // 7 characters
    add(0x11111111, 0x8001);                         // bit 15 of the product id set
    add(0x22222222, 0x010E, serialText("2222222G")); // 8 characters, not hexadecimal
    add(0x33333333, 0x010E, serialText("333333333"));
    ModuleOptions foreign;
    foreign.vendorId = static_cast<uint16_t>(QUORBITAL_VENDOR_ID + 1);
    add(0x44444444, 0x010E, foreign);

    Collector found;
    EXPECT_EQ(aDiscovery_EnumerateModules(USB, Collector::callback, &found, 0), 2u);
    ASSERT_EQ(found.specs.size(), 2u);
    found.sortBySerial();

    linkSpec expected{};
    expected.type = USB;
    expected.serialNumber = 0x2181F0EE;
    expected.usbId = 0x2181F0EE;
    expected.model = 13;
    EXPECT_EQ(qbtest::bytes(found.specs[0]), qbtest::bytes(expected));
    expected.serialNumber = 0x40F5849A;
    expected.usbId = 0x40F5849A;
    expected.model = 14;
    EXPECT_EQ(qbtest::bytes(found.specs[1]), qbtest::bytes(expected));
}

TEST_F(UsbDiscovery, CountsOnlyTheModulesTheCallbackTakes) {
    add(0x40F5849A, 0x010E);
    add(0x2181F0EE, 0x000D);
    add(0x5A5A5A5A, 0x0014);

    Collector none;
    none.take = false;
    EXPECT_EQ(aDiscovery_EnumerateModules(USB, Collector::callback, &none, 0), 0u);
    EXPECT_EQ(none.specs.size(), 3u);

    // A callback that stops at its first call ends the enumeration there.
    Collector first;
    first.stopAfter = 1;
    EXPECT_EQ(aDiscovery_EnumerateModules(USB, Collector::callback, &first, 0), 1u);
    EXPECT_EQ(first.specs.size(), 1u);
}

TEST_F(UsbDiscovery, FindsOneModule) {
    add(0x00000000, 0x010E, serialText("00000000"));
    add(0x40F5849A, 0x010E);
    add(0x2181F0EE, 0x000D);

    linkSpec* spec = aDiscovery_FindModule(USB, 0x2181F0EE, 0);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->type, USB);
    EXPECT_EQ(spec->serialNumber, 0x2181F0EEu);
    EXPECT_EQ(spec->model, 13u);
    EXPECT_EQ(aLinkSpec_Destroy(&spec), aErrNone);

    EXPECT_EQ(aDiscovery_FindModule(USB, 0x2181F0EF, 0), nullptr);
    // Over another transport the module is not found.
    EXPECT_EQ(aDiscovery_FindModule(SERIAL, 0x2181F0EE, 0), nullptr);

    // The first module with a serial number other than 0.
    spec = aDiscovery_FindFirstModule(USB, 0);
    ASSERT_NE(spec, nullptr);
    EXPECT_NE(spec->serialNumber, 0u);
    aLinkSpec_Destroy(&spec);
}

TEST_F(UsbDiscovery, AnEmptyBusAndTypesWithoutDiscovery) {
    Collector found;
    EXPECT_EQ(aDiscovery_EnumerateModules(USB, Collector::callback, &found, 0), 0u);
    EXPECT_EQ(aDiscovery_FindFirstModule(USB, 0), nullptr);

    add(0x40F5849A, 0x010E);
    for (linkType type : {INVALID, SERIAL, static_cast<linkType>(9)}) {
        EXPECT_EQ(aDiscovery_EnumerateModules(type, Collector::callback, &found, 0), 0u) << type;
    }
    EXPECT_TRUE(found.specs.empty());
    EXPECT_EQ(aDiscovery_EnumerateModules(USB, nullptr, nullptr, 0), 0u);
}

} // namespace
