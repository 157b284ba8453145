// Modules on the network, inside network namespaces this test makes (root):
// found by module network discovery and connected over TCP/IP, directly,
// from the specifier found, and behind a router.
#include "Module.h"
#include "SystemClass.h"

#include "ClassRig.h"
#include "ModelModules.h"
#include "Netns.h"
#include "WireCases.h"

#include <gtest/gtest.h>

namespace {

using namespace qbtest;
using Kestrane::Quorbital::SystemClass;
using QModule = Kestrane::Quorbital::Module;

// Connects a fresh SystemClass to the module at index 0 and reads the serial number through it. A
// failed init or read is only recorded as a non-fatal expectation, and the function still returns
// serial, which stays 0 if nothing was read.
uint32_t serialOf(QModule& module) {
    SystemClass system;
    uint32_t serial = 0;
    EXPECT_EQ(system.init(&module, 0), aErrNone);
    EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
    return serial;
}

// Formats up to two 32-bit values into a 256-byte buffer, and snprintf cuts longer output short
// rather than overrunning it. b defaults to 0, so a format that uses only one value can be passed
// with a alone.
std::string described(const char* format, uint32_t a, uint32_t b = 0) {
    char text[256];
    snprintf(text, sizeof text, format, a, b);
    return text;
}

TEST(NetModules, ConnectBySerialNumberOverTcp) {
    if (!qbsim::netns::available()) {
        GTEST_SKIP() << "needs root for network namespaces";
    }
    const uint32_t serial = uniqueSerial(9);
    auto rig = qbsim::net::modelRig(described("serial=%08X model=14 address=6", serial));
    // The Enter object keeps this thread inside the rig's host namespace until the end of the
    // test, so the discovery and the TCP connects below all run from there.
    qbsim::netns::Enter inHost(rig.host());

    QModule module(2, 0);
    ASSERT_EQ(module.setConfig(toolConfig()), aErrNone);
    ASSERT_EQ(module.connect(TCPIP, serial), aErrNone);
    EXPECT_EQ(module.getModuleAddress(), 6);
    EXPECT_EQ(serialOf(module), serial);
    linkSpec found;
    ASSERT_EQ(module.getLinkSpecifier(&found), aErrNone);
    EXPECT_EQ(found.type.get(), TCPIP);
    EXPECT_EQ(found.ipAddress.get(), qbsim::netns::parseAddress("192.0.2.20").s_addr);
    EXPECT_EQ(found.ipPort.get(), 9000u);
    // A second connect on a Module that already holds a link is refused with aErrConnection and
    // leaves the first link in place.
    EXPECT_EQ(module.connect(TCPIP, serial), aErrConnection);

    QModule second(2, 0);
    ASSERT_EQ(second.setConfig(toolConfig()), aErrNone);
    // second connects while module still holds the link. Disconnecting module afterwards must
    // leave second usable, which serialOf(second) then checks.
    ASSERT_EQ(second.connectFromSpec(found), aErrNone); // the same engine link
    ASSERT_EQ(module.disconnect(), aErrNone);
    EXPECT_EQ(serialOf(second), serial);

    // Fallback is for USB and local servers only.
    QModule absent(2, 0);
    aTethraConfig config = toolConfig();
    config.fallback = true;
    ASSERT_EQ(absent.setConfig(config), aErrNone);
    // Even with fallback set, a TCPIP connect to a serial that no one answers ends in
    // aErrNotFound.
    EXPECT_EQ(absent.connect(TCPIP, uniqueSerial(10)), aErrNotFound);
}

TEST(NetModules, AModuleBehindARouterOverTcp) {
    if (!qbsim::netns::available()) {
        GTEST_SKIP() << "needs root for network namespaces";
    }
    const uint32_t routerSerial = uniqueSerial(11);
    const uint32_t behindSerial = uniqueSerial(12);
    auto rig = qbsim::net::modelRig(described("serial=%08X model=13 address=2 personality=router "
                                              "downstream=[serial=%08X model=14 address=4]",
                                              routerSerial, behindSerial));
    qbsim::netns::Enter inHost(rig.host());

    QModule router(0, 0);
    ASSERT_EQ(router.setConfig(toolConfig()), aErrNone);
    ASSERT_EQ(router.connect(TCPIP, routerSerial), aErrNone);
    // Address 4 is the downstream address in the rig description, so the module reached through
    // the router is the one with behindSerial.
    QModule target(4, false, 0);
    ASSERT_EQ(target.setConfig(toolConfig()), aErrNone);
    ASSERT_EQ(target.connectThroughLinkModule(router), aErrNone);
    EXPECT_EQ(target.getModuleAddress(), 4);
    EXPECT_EQ(serialOf(target), behindSerial);
    ASSERT_EQ(target.disconnect(), aErrNone);
    // Disconnecting the target leaves the router's own connection open. The counter of 1 shows
    // that the target rode on that connection and opened none of its own.
    EXPECT_TRUE(router.isConnected());
    EXPECT_EQ(serialOf(router), routerSerial);
    EXPECT_EQ(rig.module().counters().connections, 1u); // one connection all along
}

} // namespace
