// The router-network scan in this process, against a router module on the
// network inside namespaces this test makes (root): the records it builds,
// which bus addresses it probes, and that only acknowledged addresses are
// contacted.
#include "Updater.h"

#include "ModelModules.h"
#include "ModuleModel.h"
#include "Netns.h"
#include "RecordingDisplay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

namespace {

using qbsim::ModuleModel;
using qbtest::RecordingDisplay;

constexpr uint32_t kRouter = 0x5D000041;

// Runs fn on the router model while its module keeps off it.
template <typename Fn>
void withRouter(qbsim::net::TcpModuleRig& rig, Fn fn) {
    rig.module(0).withPeer([&](qbsim::BytePeer& peer) { fn(static_cast<ModuleModel&>(peer)); });
}

class RouterNetwork : public ::testing::Test {
protected:
    void SetUp() override {
        if (!qbsim::netns::available()) {
            GTEST_SKIP() << "needs root for network namespaces";
        }
        // Behind the router at 2, which routes only while routeToMe is on:
        // modules at 4 and 6; at 8 one that does not acknowledge its bus
        // address; at 10 one without a model query; at 12 one that does not
        // say its serial number.
        char description[1024];
        snprintf(description, sizeof description,
                 "serial=%08X model=13 address=2 personality=router route=routetome "
                 "downstream=[serial=5D000042 model=14 address=4 version=2.15.3 build=12345; "
                 "serial=5D000043 model=15 address=6 version=0x1300012C build=99; "
                 "serial=5D000044 model=16 address=8 faults=noack; "
                 "serial=5D000045 model=17 address=10 without=8; "
                 "serial=5D000046 model=18 address=12 without=9]",
                 kRouter);
        rig.emplace(qbsim::net::modelRig(description));
    }

    std::optional<qbsim::net::TcpModuleRig> rig;
    RecordingDisplay display;
};

TEST_F(RouterNetwork, ModulesThatAnswerInBusAddressOrder) {
    DeviceList devices;
    {
        qbsim::netns::Enter inHost(rig->host());
        Updater updater("", "", display);
        EXPECT_EQ(_discover_link_type(kRouter), uint32_t(TCPIP));
        EXPECT_EQ(_discover_link_type(0x5D000042), uint32_t(INVALID)); // behind the router
        devices = updater.Discover_QBNetwork_Devices(kRouter, TCPIP);
    }
    EXPECT_TRUE(display.lines.empty());
    ASSERT_EQ(devices.size(), 3u);

    const uint32_t routerIp = qbsim::netns::parseAddress("192.0.2.20").s_addr;
    struct Expected {
        uint32_t serial;
        uint16_t networkAddress;
        uint32_t model;
        const char* modelName;
        uint32_t build;
        uint8_t major, minor;
        uint32_t patch;
        uint32_t error;
    };
    const Expected expected[] = {
        {0x5D000042, 4, 14, "Dovran", 12345, 2, 15, 3, aErrNone},
        {0x5D000043, 6, 15, "Elmtor", 99, 1, 3, 300, aErrNone},
        // The model query failed: its code, no model.
        {0x5D000045, 10, 0, "", 0, 2, 15, 0, aErrInvalidOption},
    };
    for (size_t i = 0; i < devices.size(); ++i) {
        const DeviceInfo& info = devices[i];
        const Expected& e = expected[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(info.spec.type.get(), TCPIP);
        EXPECT_EQ(info.spec.serialNumber.get(), e.serial);
        EXPECT_EQ(info.spec.moduleAddress.get(), e.networkAddress); // the module's own answer
        EXPECT_EQ(info.spec.routerAddress.get(), 2u);
        EXPECT_EQ(info.spec.routerSerialNumber.get(), kRouter);
        EXPECT_EQ(info.spec.model.get(), e.model);
        EXPECT_EQ(info.spec.ipAddress.get(), routerIp); // the router's transport part
        EXPECT_EQ(info.spec.ipPort.get(), 9000u);
        EXPECT_EQ(info.networkAddress, e.networkAddress);
        EXPECT_EQ(info.modelName, e.modelName);
        EXPECT_EQ(info.buildNumber, e.build);
        EXPECT_EQ(info.versionMajor, e.major);
        EXPECT_EQ(info.versionMinor, e.minor);
        EXPECT_EQ(info.versionPatch, e.patch);
        EXPECT_EQ(info.error, e.error);
    }

    withRouter(*rig, [](ModuleModel& router) {
        // Every even bus address but the router's own was probed with two
        // zero bytes at speed 3, in order; the route was opened and closed.
        std::vector<unsigned> probed;
        std::vector<uint8_t> routeToMe;
        for (const auto& packet : router.hostPackets()) {
            const auto& d = packet.data;
            if (d.size() == 7 && d[0] == cmdI2C && d[1] == 0) {
                EXPECT_EQ(std::vector<uint8_t>(d.begin() + 3, d.end()),
                          (std::vector<uint8_t>{2, 3, 0, 0}));
                probed.push_back(d[2]);
            }
            if (d.size() == 4 && d[0] == cmdSYSTEM && d[1] == (0x80 | 20)) {
                routeToMe.push_back(d[3]);
            }
        }
        std::vector<unsigned> all;
        for (unsigned a = 4; a <= 252; a += 2) {
            all.push_back(a);
        }
        EXPECT_EQ(probed, all);
        EXPECT_EQ(routeToMe, (std::vector<uint8_t>{1, 0}));
        EXPECT_FALSE(router.routeToMe());

        // The module that did not acknowledge its address heard nothing.
        EXPECT_TRUE(router.downstream(2).hostPackets().empty());
        EXPECT_FALSE(router.downstream(4).hostPackets().empty());
    });
}

TEST_F(RouterNetwork, FoundWithoutATransportAndNotFound) {
    qbsim::netns::Enter inHost(rig->host());
    Updater updater("", "", display);
    // Link type 0: the transport the router answers on.
    DeviceList devices = updater.Discover_QBNetwork_Devices(kRouter, INVALID);
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices[0].spec.type.get(), TCPIP);
    EXPECT_EQ(devices[1].networkAddress, 6);

    // A router that is not there: nothing, and nothing said.
    EXPECT_TRUE(updater.Discover_QBNetwork_Devices(0x5D0000FF, INVALID).empty());
    EXPECT_TRUE(updater.Discover_QBNetwork_Devices(0x5D0000FF, TCPIP).empty());
    // The router is not on USB.
    EXPECT_TRUE(updater.Discover_QBNetwork_Devices(kRouter, USB).empty());
    EXPECT_TRUE(display.lines.empty());
}

TEST(RouterNetworkErrors, RouterThatRefusesToRouteOrCannotBeReached) {
    if (!qbsim::netns::available()) {
        GTEST_SKIP() << "needs root for network namespaces";
    }
    auto rig = qbsim::net::modelRig("serial=5D000051 model=13 address=2 personality=router "
                                    "without=20 downstream=[serial=5D000052 model=14 address=4]");
    // This one answers discovery but never the address query, so its
    // connection fails although the link is up.
    qbsim::net::addModel(rig, "serial=5D000053 model=13 address=2 personality=router "
                              "faults=drop:sync* downstream=[serial=5D000054 model=14 address=4]");
    qbsim::netns::Enter inHost(rig.host());
    RecordingDisplay display;
    Updater updater("", "", display);
    EXPECT_TRUE(updater.Discover_QBNetwork_Devices(0x5D000051, TCPIP).empty());
    EXPECT_EQ(display.lines, std::vector<std::string>{"E: Error 29 on route to me"});
    rig.module(0).withPeer([](qbsim::BytePeer& peer) {
        for (const auto& packet : static_cast<ModuleModel&>(peer).hostPackets()) {
            EXPECT_NE(packet.data.size() > 0 ? packet.data[0] : 0, cmdI2C) << "no scan";
        }
    });

    display.lines.clear();
    EXPECT_TRUE(updater.Discover_QBNetwork_Devices(0x5D000053, TCPIP).empty());
    EXPECT_EQ(display.lines, std::vector<std::string>{"E: Error 11 on connectFromSpec"});
}

} // namespace

namespace {

TEST(DirectDiscovery, BothTransportsWithoutALinkType) {
    if (!qbsim::netns::available()) {
        GTEST_SKIP() << "needs root for network namespaces";
    }
    RecordingDisplay display;
    {
        // Nothing anywhere: an empty list after both searches.
        qbsim::net::TcpModuleRig empty;
        qbsim::netns::Enter inHost(empty.host());
        EXPECT_TRUE(Updater("", "", display).Discover_Devices(INVALID).empty());
    }

    auto rig = qbsim::net::modelRig("serial=5D000091 model=14 address=6 router=4 version=2.15.3 "
                                    "build=12345");
    qbsim::net::addModel(rig, "serial=5D000092 model=15 address=8 without=7 build=3");
    qbsim::netns::Enter inHost(rig.host());
    Updater updater("", "", display);
    DeviceList devices = updater.Discover_Devices(INVALID);
    ASSERT_EQ(devices.size(), 2u);
    std::sort(devices.begin(), devices.end(), [](const DeviceInfo& a, const DeviceInfo& b) {
        return a.spec.serialNumber < b.spec.serialNumber;
    });

    const DeviceInfo& a = devices[0];
    EXPECT_EQ(a.spec.type.get(), TCPIP);
    EXPECT_EQ(a.spec.serialNumber.get(), 0x5D000091u);
    EXPECT_EQ(a.spec.moduleAddress.get(), 6u);
    EXPECT_EQ(a.spec.routerAddress.get(), 4u); // the module's own answer
    EXPECT_EQ(a.spec.ipAddress.get(), qbsim::netns::parseAddress("192.0.2.20").s_addr);
    EXPECT_EQ(a.modelName, "Dovran");
    EXPECT_EQ(a.buildNumber, 12345u);
    EXPECT_EQ(a.versionMajor, 2);
    EXPECT_EQ(a.versionMinor, 15);
    EXPECT_EQ(a.versionPatch, 3u);
    EXPECT_EQ(a.networkAddress, 0);
    EXPECT_EQ(a.error, 0u);

    // The version query failed: the build and the discovery reply's
    // addresses stay, the code is kept.
    const DeviceInfo& b = devices[1];
    EXPECT_EQ(b.spec.moduleAddress.get(), 8u);
    EXPECT_EQ(b.spec.routerAddress.get(), 8u);
    EXPECT_EQ(b.modelName, "Elmtor");
    EXPECT_EQ(b.buildNumber, 3u);
    EXPECT_EQ(b.versionMajor + b.versionMinor + b.versionPatch, 0u);
    EXPECT_EQ(b.error, uint32_t(aErrInvalidOption));

    // USB alone does not look at the network.
    EXPECT_TRUE(updater.Discover_Devices(USB).empty());
    EXPECT_TRUE(display.lines.empty());
}

} // namespace
