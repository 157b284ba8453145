// A local link server that is not localOnly serves the host's network: it
// binds the host's first interface, publishes itself by beacon when it hears
// a search, and leaves the loopback multicast search alone. Only ever inside
// two network namespaces this test makes, joined by a veth pair: the test
// process lives on the host side (entered before its first test, so that
// ZeroMQ's threads live there too), the searcher and a joining program on
// the device side.
#include "aLink.h"
#include "aLinkManagerInternal.h"
#include "discover.h"
#include "qbusb_driver.h"

#include "DiscoveryCollector.h"
#include "LinkRig.h"
#include "ModuleDescription.h"
#include "ModuleModel.h"
#include "Netns.h"
#include "RunProgram.h"
#include "LinkServerRig.h"
#include "TestbedTest.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace qbtest {
extern bool gInOwnNamespace;
} // namespace qbtest

namespace {

using namespace qbtest;

constexpr uint32_t kSerial = 0x40F5849A;

// 192.0.2.10 on the host side, 192.0.2.20 on the device side.
std::unique_ptr<qbsim::netns::Pair> gNetwork;

class Network : public ::testing::Environment {
public:
    void SetUp() override {
        if (!qbsim::netns::available()) {
            return;
        }
        gNetwork = std::make_unique<qbsim::netns::Pair>();
        inside_ = std::make_unique<qbsim::netns::Enter>(gNetwork->host());
        gInOwnNamespace = qbsim::netns::inTestNamespace();
    }

private:
    std::unique_ptr<qbsim::netns::Enter> inside_;
};

[[maybe_unused]] ::testing::Environment* const gEnvironment =
    ::testing::AddGlobalTestEnvironment(new Network);

class LinkServerBeacon : public qbsim::usb::TestbedTest {
protected:
    void SetUp() override {
        if (!inOwnNamespace()) {
            GTEST_SKIP() << "needs root for network namespaces";
        }
        TestbedTest::SetUp();
    }
    void TearDown() override {
        while (aLinkManager_GetUseCount(client) > 0) {
            int32_t copy = client;
            aLink_Destroy(&copy);
        }
        Quorbital_libusb_exit();
        TestbedTest::TearDown();
    }

    std::unique_ptr<qbsim::ModuleModel> model;
    int32_t client = 0;
};

// Runs fn on a thread of the device side of the network.
void onTheDeviceSide(const std::function<void()>& fn) {
    gNetwork->device().run(fn);
}

TEST_F(LinkServerBeacon, AServerOnTheNetworkIsFoundByBeaconAndJoinedFromThere) {
    model = qbsim::makeModule("serial=40F5849A model=14 address=2");
    testbed->addModule(*model);
    uint16_t port = 0;
    uint32_t address = 0;
    client = aLink_CreateServer(kSerial, &port, &address, false);
    ASSERT_NE(client, 0);
    EXPECT_EQ(address, ipv4("192.0.2.10")); // 0 stands for the first interface
    EXPECT_TRUE(listensOn("192.0.2.10", port));
    EXPECT_FALSE(listensOn("0.0.0.0", port));
    ASSERT_EQ(sendPacket(client, 2, echoData(1, 1)), aErrNone);
    EXPECT_EQ(takeFrame(aLink_AwaitPacket(client, 3000)), frame(2, echoData(1, 1)));

    // It does not answer the loopback search.
    Collector local;
    EXPECT_EQ(aDiscovery_EnumerateModules(TETHRA, Collector::callback, &local, 0), 0u);

    // A search by beacon from the other side of the network finds it.
    Collector found;
    onTheDeviceSide([&] {
        aDiscovery_EnumerateModules(TETHRA, Collector::callback, &found, ipv4("192.0.2.20"));
    });
    ASSERT_EQ(found.specs.size(), 1u);
    linkSpec expected;
    std::memset(&expected, 0, sizeof expected);
    expected.type = TETHRA;
    expected.serialNumber = kSerial;
    expected.model = 14;
    expected.ipAddress = ipv4("192.0.2.10");
    expected.ipPort = port;
    EXPECT_EQ(bytes(found.specs[0]), bytes(expected));

    // A program over there finds it the same way and uses the module.
    ProgramResult joined;
    onTheDeviceSide([&] {
        joined = RunProgram({QBTEST_LINKSERVER_CLIENT, "40F5849A", "20", "2", "-", "192.0.2.20"});
    });
    EXPECT_EQ(joined.status, 0) << joined.out << joined.err;
    EXPECT_NE(joined.out.find("joined: TETHRA port " + std::to_string(port) + "\n"),
              std::string::npos)
        << joined.out;
    EXPECT_NE(joined.out.find("replies: 20 of 20\nforeign: 0\n"), std::string::npos) << joined.out;
}

} // namespace
