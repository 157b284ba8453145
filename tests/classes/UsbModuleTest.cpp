// Modules on the emulated USB bus (the module model), found by discovery:
// connecting by serial number and from a specifier, a second connect
// refused, the first module of a model, the fallback between USB and local
// link servers, and a module behind a router reached through its link.
// The test runs itself preloaded. Searches for local link servers run
// inside a network namespace of their own (root), never in the machine's.
#include "I2CClass.h"
#include "Link.h"
#include "Module.h"
#include "SystemClass.h"
#include "aDebugging.h"
#include "qbusb_driver.h"

#include "ClassRig.h"
#include "ModuleDescription.h"
#include "Netns.h"
#include "TestbedTest.h"
#include "WireCases.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using namespace qbtest;
using Kestrane::Quorbital::I2CClass;
using Kestrane::Quorbital::Link;
using Kestrane::Quorbital::SystemClass;
using QModule = Kestrane::Quorbital::Module;

class UsbModules : public qbsim::usb::TestbedTest {
protected:
    void TearDown() override {
        Quorbital_libusb_exit(); // the process-wide context belongs to this bus
        TestbedTest::TearDown();
    }
    void add(const std::string& description) {
        models.push_back(std::make_unique<LockedPeer>(qbsim::makeModule(description)));
        testbed->addModule(*models.back());
    }
    static std::string model(uint32_t serial, const char* more) {
        char text[256];
        snprintf(text, sizeof text, "serial=%08X %s", serial, more);
        return text;
    }
    static uint32_t serialOf(QModule& module) {
        SystemClass system;
        uint32_t serial = 0;
        EXPECT_EQ(system.init(&module, 0), aErrNone);
        EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
        return serial;
    }

    std::vector<std::unique_ptr<LockedPeer>> models;
};

// Runs fn inside a new, empty network namespace, where a search for local
// link servers finds none and sends nothing anywhere else.
void inOwnNetwork(const std::function<void()>& fn) {
    auto ns = qbsim::netns::Namespace::create();
    qbsim::netns::Enter inside(ns);
    fn();
}

// The library's trace of link life cycle while fn runs.
std::string linkTrace(const std::function<void()>& fn) {
    aQuorbitalDebuggingLevel = aQB_DEBUG_LINK;
    aQuorbitalDebuggingEnable = true;
    testing::internal::CaptureStdout();
    fn();
    aQuorbitalDebuggingEnable = false;
    return testing::internal::GetCapturedStdout();
}

TEST_F(UsbModules, ConnectBySerialNumberAndFromASpecifier) {
    const uint32_t serial = uniqueSerial(1);
    add(model(serial, "model=14 address=6"));
    QModule module(2, 0);
    ASSERT_EQ(module.setConfig(toolConfig()), aErrNone);
    ASSERT_EQ(module.connect(USB, serial), aErrNone);
    EXPECT_TRUE(module.isConnected());
    EXPECT_EQ(module.getModuleAddress(), 6);
    EXPECT_EQ(serialOf(module), serial);
    linkSpec found;
    ASSERT_EQ(module.getLinkSpecifier(&found), aErrNone);
    EXPECT_EQ(found.type.get(), USB);
    EXPECT_EQ(found.serialNumber.get(), serial);
    EXPECT_EQ(found.model.get(), 14u);

    EXPECT_EQ(module.connect(USB, serial), aErrConnection);
    EXPECT_EQ(module.getLink()->connect(), aErrConnection);
    EXPECT_EQ(module.setConfig(toolConfig()), aErrPermission);

    // Another Module from the same specifier shares the engine link.
    QModule second(2, 0);
    ASSERT_EQ(second.setConfig(toolConfig()), aErrNone);
    ASSERT_EQ(second.connectFromSpec(found), aErrNone);
    EXPECT_EQ(second.getModuleAddress(), 6);
    ASSERT_EQ(module.disconnect(), aErrNone);
    EXPECT_TRUE(second.isConnected());
    EXPECT_EQ(serialOf(second), serial);
    ASSERT_EQ(second.disconnect(), aErrNone);

    // Once let go, the module can be connected again.
    ASSERT_EQ(module.connect(USB, serial), aErrNone);
    EXPECT_EQ(serialOf(module), serial);

    QModule absent(2, 0);
    ASSERT_EQ(absent.setConfig(toolConfig()), aErrNone);
    EXPECT_EQ(absent.connect(USB, uniqueSerial(2)), aErrNotFound);
    EXPECT_EQ(absent.connect(USB, 0), aErrParam);
}

TEST_F(UsbModules, TheFirstModuleOfAModel) {
    add(model(uniqueSerial(3), "model=13 address=2"));
    add(model(uniqueSerial(4), "model=15 address=4"));
    QModule byModel(2, 15);
    ASSERT_EQ(byModel.setConfig(toolConfig()), aErrNone);
    ASSERT_EQ(byModel.discoverAndConnect(USB, 0), aErrNone);
    EXPECT_EQ(serialOf(byModel), uniqueSerial(4));
    EXPECT_EQ(byModel.getModuleAddress(), 4);

    Link link("ByModel");
    ASSERT_EQ(link.setConfig(toolConfig()), aErrNone);
    EXPECT_EQ(link.discoverAndConnect(USB, 0, 14), aErrNotFound);
    ASSERT_EQ(link.discoverAndConnect(USB, 0, 13), aErrNone);
    linkSpec spec;
    ASSERT_EQ(link.getLinkSpecifier(&spec), aErrNone);
    EXPECT_EQ(spec.serialNumber.get(), uniqueSerial(3));
    EXPECT_STREQ(link.getName(), "ByModel");
}

TEST_F(UsbModules, FallbackBetweenUsbAndLocalServers) {
    if (!qbsim::netns::available()) {
        GTEST_SKIP() << "needs root for a network namespace of its own";
    }
    const uint32_t serial = uniqueSerial(5);
    add(model(serial, "model=14 address=6"));
    inOwnNetwork([&] {
        // No local server has it: with fallback on, USB is tried next.
        aTethraConfig config = toolConfig();
        config.fallback = true;
        QModule module(2, 0);
        ASSERT_EQ(module.setConfig(config), aErrNone);
        aErr err = aErrUnknown;
        std::string trace = linkTrace([&] { err = module.discoverAndConnect(TETHRA, serial); });
        EXPECT_EQ(err, aErrNone);
        EXPECT_NE(trace.find("Executing Fallback: USB\n"), std::string::npos) << trace;
        EXPECT_EQ(serialOf(module), serial);
        ASSERT_EQ(module.disconnect(), aErrNone);

        // A module on neither: both are searched.
        QModule absent(2, 0);
        ASSERT_EQ(absent.setConfig(config), aErrNone);
        trace = linkTrace([&] { err = absent.connect(USB, uniqueSerial(6)); });
        EXPECT_EQ(err, aErrNotFound);
        EXPECT_NE(trace.find("Executing Fallback: TETHRA\n"), std::string::npos) << trace;

        // Fallback off: only the transport asked for.
        QModule strict(2, 0);
        ASSERT_EQ(strict.setConfig(toolConfig()), aErrNone);
        trace = linkTrace([&] { err = strict.discoverAndConnect(TETHRA, serial); });
        EXPECT_EQ(err, aErrNotFound);
        EXPECT_EQ(trace.find("Executing Fallback"), std::string::npos) << trace;

        // The library's own defaults reach a USB module through a local
        // link server, which the first user starts; a second user without
        // fallback is refused the module (it would have to join the server).
        QModule served(2, 0);
        ASSERT_EQ(served.setConfig(aTethraConfig{}), aErrNone);
        ASSERT_EQ(served.connect(USB, serial), aErrNone);
        EXPECT_EQ(serialOf(served), serial);
        QModule refused(2, 0);
        aTethraConfig defaults;
        defaults.fallback = false;
        ASSERT_EQ(refused.setConfig(defaults), aErrNone);
        EXPECT_EQ(refused.connect(USB, serial), aErrConnection);
        EXPECT_FALSE(refused.isConnected());
    });
}

TEST_F(UsbModules, AModuleBehindARouter) {
    const uint32_t routerSerial = uniqueSerial(7);
    const uint32_t behindSerial = uniqueSerial(8);
    char description[256];
    snprintf(description, sizeof description,
             "serial=%08X model=13 address=2 personality=router "
             "downstream=[serial=%08X model=14 address=4]",
             routerSerial, behindSerial);
    add(description);
    QModule router(0, 0);
    ASSERT_EQ(router.setConfig(toolConfig()), aErrNone);
    ASSERT_EQ(router.connect(USB, routerSerial), aErrNone);
    EXPECT_EQ(router.getModuleAddress(), 2);

    I2CClass i2c;
    ASSERT_EQ(i2c.init(&router, 0), aErrNone);
    ASSERT_EQ(i2c.setSpeed(3), aErrNone);
    const uint8_t probe[] = {0, 0};
    EXPECT_EQ(i2c.write(4, 2, probe), aErrNone);
    EXPECT_EQ(i2c.write(6, 2, probe), aErrNotFound);

    QModule target(4, false, 0);
    ASSERT_EQ(target.setConfig(toolConfig()), aErrNone);
    ASSERT_EQ(target.connectThroughLinkModule(router), aErrNone);
    EXPECT_EQ(target.getModuleAddress(), 4);
    EXPECT_EQ(serialOf(target), behindSerial);
    ASSERT_EQ(target.disconnect(), aErrNone);
    EXPECT_TRUE(router.isConnected());
    EXPECT_EQ(serialOf(router), routerSerial);
}

} // namespace
