// The routines every device operation shares, against the module model
// served on loopback: the tool's link configuration, the build query and
// the version query.
#include "Updater.h"

#include "Module.h"

#include "ClassRig.h"
#include "RecordingDisplay.h"

#include <gtest/gtest.h>

namespace {

using qbtest::LoopbackModule;
using qbtest::RecordingDisplay;
using QModule = Kestrane::Quorbital::Module;

// A module connected the way the tool connects one.
struct Connected {
    // The link is configured before it connects: once connected, _disableTethra returns
    // aErrPermission, as the first test shows.
    explicit Connected(const std::string& description) : loopback(description) {
        EXPECT_EQ(_disableTethra(module, display), aErrNone);
        EXPECT_EQ(module.connectFromSpec(loopback.spec()), aErrNone);
    }
    // This runs before any member is destroyed, so the link closes while the loopback model still
    // serves; loopback is declared first, so it is built before module and destroyed after it.
    ~Connected() { module.disconnect(); }

    // The system-entity requests the model received: [3, option byte, index byte].
    std::vector<std::vector<uint8_t>> systemRequests() {
        std::vector<std::vector<uint8_t>> requests;
        for (const auto& packet : loopback.hostPackets()) {
            // The emptiness check guards data[0]; only packets whose first byte is cmdSYSTEM are
            // kept, in the order the model received them.
            if (!packet.data.empty() && packet.data[0] == cmdSYSTEM) {
                requests.push_back(packet.data);
            }
        }
        return requests;
    }

    LoopbackModule loopback;
    RecordingDisplay display;
    QModule module{2, 0};
};

TEST(ModuleQueries, DisableTethraGivesTheToolsConfigurationBeforeAConnection) {
    RecordingDisplay display;
    QModule module(2, 0);
    // Without a connection the call succeeds silently and leaves the link disabled, without
    // fallback, local only, on port 0 and on the loopback interface.
    ASSERT_EQ(_disableTethra(module, display), aErrNone);
    Kestrane::Quorbital::aTethraConfig config;
    ASSERT_EQ(module.getConfig(&config), aErrNone);
    EXPECT_FALSE(config.enabled);
    EXPECT_FALSE(config.fallback);
    EXPECT_TRUE(config.localOnly);
    EXPECT_EQ(config.assignedPort, 0);
    EXPECT_EQ(config.networkInterface, Kestrane::Quorbital::aTethraLoopback());
    EXPECT_TRUE(display.lines.empty());

    // A connected link keeps its configuration: the error is shown.
    Connected connected("serial=5D000031 model=14 address=6");
    EXPECT_EQ(_disableTethra(connected.module, display), aErrPermission);
    EXPECT_EQ(display.lines, std::vector<std::string>{"E: Failed to SET network configuration"});
}

TEST(ModuleQueries, BuildNumber) {
    struct Case {
        const char* description;
        uint32_t build;
    };
    // The build is read whole from the reply, so for 0xFEDCBA98 the bytes FE DC BA 98 arrive in
    // that order; a short or missing reply gives 0.
    const Case cases[] = {
        {"serial=5D000032 model=14 address=6 build=12345", 12345},
        // All four bytes, most significant first.
        {"serial=5D000032 model=14 address=6 build=0xFEDCBA98", 0xFEDCBA98},
        // A reply of five data bytes is not a build number.
        {"serial=5D000032 model=14 address=6 build=12345 faults=truncate:5:73.255", 0},
        // No reply within the usual wait.
        {"serial=5D000032 model=14 address=6 build=12345 faults=drop:73.255", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        Connected connected(c.description);
        EXPECT_EQ(_get_build_number(connected.module), c.build);
        // A 0 result must still come after the request [73, 255] reached address 6, so a failed
        // reply is told apart from a query never sent.
        bool asked = false;
        for (const auto& packet : connected.loopback.hostPackets()) {
            asked |= packet.address == 6 && packet.data == std::vector<uint8_t>{73, 255};
        }
        EXPECT_TRUE(asked);
    }

    QModule unconnected(2, 0);
    // A module with no connection gives build 0, not an error.
    EXPECT_EQ(_get_build_number(unconnected), 0u);
}

TEST(ModuleQueries, VersionThenModuleThenRouterStoppingAtTheFirstFailure) {
    // All three queries go to system entity 3 with index byte 0x20 and differ only in the option
    // byte.
    const std::vector<uint8_t> version{3, 0x47, 0x20}, module{3, 0x41, 0x20}, router{3, 0x42, 0x20};
    struct Case {
        const char* description;
        aErr result;
        uint8_t major, minor;
        uint32_t patch;
        uint32_t moduleAddress, routerAddress; // 0xEE: left as it was
        std::vector<std::vector<uint8_t>> asked;
    };
    // For 0x1300012C the low 16 bits, 0x012C, give patch 300 and the top byte 0x13 gives 1 and 3;
    // in the failing cases the fields filled before the failure keep their values.
    const Case cases[] = {
        {"serial=5D000033 model=14 address=6 router=4 version=2.15.3",
         aErrNone,
         2,
         15,
         3,
         6,
         4,
         {version, module, router}},
        // The legacy layout with a patch above 255.
        {"serial=5D000033 model=14 address=8 version=0x1300012C",
         aErrNone,
         1,
         3,
         300,
         8,
         0,
         {version, module, router}},
        {"serial=5D000033 model=14 address=6 version=2.15.3 without=2",
         aErrInvalidOption,
         2,
         15,
         3,
         6,
         0xEE,
         {version, module, router}},
        {"serial=5D000033 model=14 address=6 version=2.15.3 without=1",
         aErrInvalidOption,
         2,
         15,
         3,
         0xEE,
         0xEE,
         {version, module}},
        {"serial=5D000033 model=14 address=6 without=7",
         aErrInvalidOption,
         0,
         0,
         0,
         0xEE,
         0xEE,
         {version}},
        {"serial=5D000033 model=14 address=6 faults=drop:3.7",
         aErrTimeout,
         0,
         0,
         0,
         0xEE,
         0xEE,
         {version}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        Connected connected(c.description);
        DeviceInfo info;
        // With 0xEE preset, any address the call does not write stays visible: when the module
        // query fails the router query is never sent and both addresses stay 0xEE.
        info.spec.moduleAddress = 0xEE;
        info.spec.routerAddress = 0xEE;
        EXPECT_EQ(_get_version(connected.module, info), c.result);
        EXPECT_EQ(info.versionMajor, c.major);
        EXPECT_EQ(info.versionMinor, c.minor);
        EXPECT_EQ(info.versionPatch, c.patch);
        EXPECT_EQ(info.spec.moduleAddress.get(), c.moduleAddress);
        EXPECT_EQ(info.spec.routerAddress.get(), c.routerAddress);
        // Comparing the whole request list shows the call stops at the first failing query and
        // sends nothing after it.
        EXPECT_EQ(connected.systemRequests(), c.asked);
    }
}

} // namespace
