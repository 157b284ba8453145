// Link and Module with the library's defaults: the first user of a USB
// module makes a local link server for it, later users (in this process or
// in another) join it as TETHRA clients; byte arrays, value streams and a
// module behind a router through the server. The process runs in a network
// namespace of its own (LinkServerRig.h); the other process is a child in it.
#include "I2CClass.h"
#include "Link.h"
#include "Module.h"
#include "SystemClass.h"
#include "aLink.h"
#include "aLinkManagerInternal.h"
#include "qbusb_driver.h"

#include "LinkRig.h"
#include "ModuleDescription.h"
#include "ModuleModel.h"
#include "RunProgram.h"
#include "LinkServerRig.h"
#include "TempDir.h"
#include "TestbedTest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace {

using namespace qbtest;
using Kestrane::Quorbital::aTethraConfig;
using Kestrane::Quorbital::I2CClass;
using Kestrane::Quorbital::Link;
using Kestrane::Quorbital::Module;
using Kestrane::Quorbital::SystemClass;
using qbsim::ModuleModel;

constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint32_t kRouter = 0x2181F0EE;

class LinkServerClasses : public qbsim::usb::TestbedTest {
protected:
    void SetUp() override {
        if (!inOwnNamespace()) {
            GTEST_SKIP() << "needs root for a network namespace";
        }
        TestbedTest::SetUp();
    }
    void TearDown() override {
        for (uint32_t serial : {kSerial, kRouter}) {
            for (int32_t usb = usbLinkOf(serial); usb != 0; usb = usbLinkOf(serial)) {
                aLink_Destroy(&usb);
            }
        }
        Quorbital_libusb_exit();
        TestbedTest::TearDown();
    }
    LockedPeer& addModel(const std::string& description) {
        models.push_back(std::make_unique<LockedPeer>(qbsim::makeModule(description)));
        testbed->addModule(*models.back());
        return *models.back();
    }

    std::vector<std::unique_ptr<LockedPeer>> models;
};

uint32_t serialOf(Module& module) {
    SystemClass system;
    uint32_t serial = 0;
    EXPECT_EQ(system.init(&module, 0), aErrNone);
    EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
    return serial;
}

linkSpec specOf(Module& module) {
    linkSpec spec;
    std::memset(&spec, 0, sizeof spec);
    EXPECT_EQ(module.getLinkSpecifier(&spec), aErrNone);
    return spec;
}

aErr countSample(const aPacket*, void* reference) {
    static_cast<std::atomic<int>*>(reference)->fetch_add(1);
    return aErrNone;
}

TEST_F(LinkServerClasses, ModulesWithTheDefaultsShareOneThroughALocalServer) {
    LockedPeer& model =
        addModel("serial=40F5849A model=14 address=6 stream=20 heartbeat=100 bytes=40");
    Module first(2, 0);
    ASSERT_EQ(first.connect(USB, kSerial), aErrNone);
    EXPECT_EQ(first.getModuleAddress(), 6);
    EXPECT_EQ(specOf(first).type.get(), USB);
    aTethraConfig config;
    ASSERT_EQ(first.getConfig(&config), aErrNone);
    EXPECT_NE(config.assignedPort, 0);
    EXPECT_EQ(config.networkInterface, loopback());
    EXPECT_NE(serverOf(kSerial), nullptr);
    EXPECT_EQ(serialOf(first), kSerial);

    // A second Module cannot have the module over USB: it joins the server.
    Module second(2, 0);
    ASSERT_EQ(second.connect(USB, kSerial), aErrNone);
    const linkSpec joined = specOf(second);
    EXPECT_EQ(joined.type.get(), TETHRA);
    EXPECT_EQ(joined.ipAddress.get(), loopback());
    EXPECT_EQ(joined.ipPort.get(), config.assignedPort);
    EXPECT_EQ(second.getModuleAddress(), 6);
    EXPECT_EQ(serialOf(second), kSerial);

    // So does a Link that looks for local servers.
    Link third("Third");
    ASSERT_EQ(third.discoverAndConnect(TETHRA, kSerial), aErrNone);
    uint8_t address = 0;
    EXPECT_EQ(third.getModuleAddress(&address), aErrNone);
    EXPECT_EQ(address, 6);

    // A 60-byte array set through the second reaches the module whole.
    uint8_t bytes[60];
    for (size_t i = 0; i < sizeof bytes; i++) {
        bytes[i] = static_cast<uint8_t>(0xA0 + i);
    }
    uei set{};
    set.moduleAddress = 6;
    set.command = 40;
    set.option = 0x82;
    set.index = 0x20;
    set.valueType = ueiBytes;
    set.value.bytes = bytes;
    set.bytesSize = sizeof bytes;
    ASSERT_EQ(second.getLink()->sendUEI(set), aErrNone);
    uei ack{};
    ASSERT_EQ(second.getLink()->receiveUEI(6, 40, 0xC2, 0, &ack), aErrNone);
    const auto stored = model.with<ModuleModel>([](ModuleModel& m) { return m.byteArrays(); });
    ASSERT_EQ(stored.count(std::make_tuple(40, 2, 0)), 1u);
    EXPECT_EQ(stored.at(std::make_tuple(40, 2, 0)), Bytes(bytes, bytes + sizeof bytes));

    // Both stream the same value through the one server.
    std::atomic<int> firstSamples{0};
    std::atomic<int> secondSamples{0};
    ASSERT_EQ(first.getLink()->registerStreamCallback(6, 3, 8, 0, true, countSample, &firstSamples),
              aErrNone);
    ASSERT_EQ(
        second.getLink()->registerStreamCallback(6, 3, 8, 0, true, countSample, &secondSamples),
        aErrNone);
    EXPECT_TRUE(waitFor([&] { return firstSamples >= 10 && secondSamples >= 10; }, 10s));
    uint32_t value = 0;
    EXPECT_NE(second.getLink()->getStreamValue(6, 3, 8, 0, 0, &value), aErrNotFound);
    EXPECT_GT(value, 0u);
    ASSERT_EQ(second.getLink()->registerStreamCallback(6, 3, 8, 0, false, nullptr, nullptr),
              aErrNone);
    ASSERT_EQ(first.getLink()->registerStreamCallback(6, 3, 8, 0, false, nullptr, nullptr),
              aErrNone);

    // The Module that made the server lets go: the server and the USB link
    // go with it, and the others are left without.
    ASSERT_EQ(first.disconnect(), aErrNone);
    EXPECT_EQ(serverOf(kSerial), nullptr);
    EXPECT_EQ(usbLinkOf(kSerial), 0);
    uint32_t serial = 0;
    SystemClass system;
    ASSERT_EQ(system.init(&second, 0), aErrNone);
    EXPECT_NE(system.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(second.disconnect(), aErrNone);
    EXPECT_EQ(third.disconnect(), aErrNone);
}

// A module behind a router shares the router's client link; letting it go
// leaves the router's up.
TEST_F(LinkServerClasses, AModuleBehindARouterSharesTheRoutersClientLink) {
    addModel("serial=2181F0EE model=13 address=2 personality=router "
             "downstream=[serial=11 model=14 address=4]");
    Module router(0, 0);
    ASSERT_EQ(router.connect(USB, kRouter), aErrNone);
    EXPECT_EQ(router.getModuleAddress(), 2);
    I2CClass i2c;
    ASSERT_EQ(i2c.init(&router, 0), aErrNone);
    ASSERT_EQ(i2c.setSpeed(3), aErrNone);
    const uint8_t probe[] = {0, 0};
    EXPECT_EQ(i2c.write(4, 2, probe), aErrNone);

    Module behind(4, false, 0);
    ASSERT_EQ(behind.connectThroughLinkModule(router), aErrNone);
    const linkSpec spec = specOf(behind);
    EXPECT_EQ(spec.type.get(), TETHRA);
    EXPECT_EQ(serialOf(behind), 0x11u);
    ASSERT_EQ(behind.disconnect(), aErrNone);
    EXPECT_TRUE(router.isConnected());
    EXPECT_EQ(serialOf(router), kRouter);
}

// Another process may not open a module this one shares: it joins the server
// and its requests and this process's, sent at the same time, each get their
// own replies, in order. Once this process lets go, the module is free.
TEST_F(LinkServerClasses, TwoProcessesShareTheModuleThroughOneServer) {
    LockedPeer& model = addModel("serial=40F5849A model=14 address=6 heartbeat=100");
    Module mine(2, 0);
    ASSERT_EQ(mine.connect(USB, kSerial), aErrNone);

    TempDir dir;
    const std::string go = dir / "go";
    ProgramOptions options;
    for (const auto& variable : testbed->childEnvironment()) {
        const auto eq = variable.find('=');
        options.environment[variable.substr(0, eq)] = variable.substr(eq + 1);
    }
    options.timeout = std::chrono::seconds(120);
    constexpr int kRequests = 100;
    ProgramResult other;
    std::thread child([&] {
        other = RunProgram(
            {QBTEST_LINKSERVER_CLIENT, "40F5849A", std::to_string(kRequests), "2", go}, options);
    });
    const bool ready = waitFor([&] { return access((go + ".ready").c_str(), F_OK) == 0; }, 60s);
    std::ofstream(go).close();
    int replies = 0;
    if (ready) {
        Link* link = mine.getLink();
        for (int i = 0; i < kRequests; i++) {
            const uint8_t data[3] = {1, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
            const uint8_t pattern[4] = {23, 1, data[1], data[2]};
            uint8_t length = sizeof pattern;
            uint8_t buffer[28];
            if (link->sendPacket(6, 23, sizeof data, data) == aErrNone &&
                link->receivePacket(6, pattern, &length, buffer) == aErrNone) {
                replies++;
            }
        }
    }
    child.join();
    ASSERT_TRUE(ready) << other.out << other.err;
    EXPECT_EQ(replies, kRequests);
    EXPECT_EQ(other.status, 0) << other.out << other.err;
    EXPECT_NE(other.out.find("direct: refused\n"), std::string::npos) << other.out;
    EXPECT_NE(other.out.find("connect: aErrNone\n"), std::string::npos) << other.out;
    aTethraConfig config;
    mine.getConfig(&config);
    EXPECT_NE(other.out.find("joined: TETHRA port " + std::to_string(config.assignedPort) + "\n"),
              std::string::npos)
        << other.out;
    EXPECT_NE(other.out.find("replies: 100 of 100\nforeign: 0\n"), std::string::npos) << other.out;
    // Each process's requests reached the module in the order it sent them.
    int next[3] = {0, 0, 0};
    for (const auto& p : model.with<ModuleModel>([](ModuleModel& m) { return m.hostPackets(); })) {
        if (p.address == 6 && p.data.size() == 4 && p.data[0] == 23 && p.data[1] <= 2) {
            EXPECT_EQ((p.data[2] << 8) | p.data[3], next[p.data[1]]) << int(p.data[1]);
            next[p.data[1]]++;
        }
    }
    EXPECT_EQ(next[1], kRequests);
    EXPECT_EQ(next[2], kRequests);

    ASSERT_EQ(mine.disconnect(), aErrNone);
    const ProgramResult later =
        RunProgram({QBTEST_LINKSERVER_CLIENT, "40F5849A", "1", "3", "-"}, options);
    EXPECT_EQ(later.status, 0) << later.out << later.err;
    EXPECT_NE(later.out.find("direct: opened\n"), std::string::npos) << later.out;
    EXPECT_NE(later.out.find("joined: USB port 0\n"), std::string::npos) << later.out;
}

} // namespace
