// -D of the real program against simulated modules: on an emulated USB bus
// hosted by this process, and on the network in namespaces this test makes
// (root). The program always runs on the host side of a test network that
// holds a TCP/IP module of its own, so that a search of the network, asked
// for or not, stays inside it and shows in the listing.
#include "LinkRig.h"
#include "ModelModules.h"
#include "ModuleDescription.h"
#include "ModuleModel.h"
#include "Netns.h"
#include "RunProgram.h"
#include "TempDir.h"
#include "UsbPreload.h"
#include "UsbTestbed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <thread>

namespace {

using qbsim::ModuleModel;
using qbtest::LockedPeer;
using qbtest::ProgramResult;

const std::string kVersion = "Updater (Version: 2.10.8 Sep 13 2024)";
const std::string kSearching = "Searching for Quorbital devices";
const std::string kHeaderUsb =
    "    Device    Module   Router  Model          Firmware Version (Build)";
const std::string kHeaderIp =
    "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]";
const std::string kNone = "    No devices found.";

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        result.push_back(line);
    }
    return result;
}

// The listing with its rows sorted (discovery order is the bus's or the
// network's): everything up to and including the header stays in place.
std::vector<std::string> sortedRows(std::vector<std::string> listing) {
    auto header = std::find_if(listing.begin(), listing.end(), [](const std::string& line) {
        return line.rfind("    Device", 0) == 0;
    });
    if (header != listing.end()) {
        std::sort(header + 1, listing.end());
    }
    return listing;
}

class DiscoverProgram : public ::testing::Test {
protected:
    void SetUp() override {
        if (!qbsim::netns::available()) {
            GTEST_SKIP() << "needs root for network namespaces";
        }
        if (!qbsim::usb::preloadInstalled()) {
            GTEST_SKIP() << "umockdev is not installed";
        }
        network.emplace(qbsim::net::modelRig("serial=5D000060 model=5 address=2"));
        testbed.emplace();
    }
    void TearDown() override {
        holder.reset(); // a client of the bus goes before the bus
        testbed.reset();
    }

    void addUsb(const std::string& description) {
        usbModels.push_back(std::make_unique<LockedPeer>(qbsim::makeModule(description)));
        testbed->addModule(*usbModels.back());
    }

    // Runs fn on the USB module's model while the bus keeps off it.
    template <typename Fn>
    void withUsb(size_t index, Fn fn) {
        usbModels.at(index)->with<ModuleModel>([&](ModuleModel& m) {
            fn(m);
            return 0;
        });
    }

    // Another program claims the module, as a user's own program would.
    void holdElsewhere(const std::string& serial) {
        const std::string ready = store / ("held-" + serial);
        holder.emplace(qbsim::netns::Process::spawn(
            nullptr, {QBTEST_BARE_CLIENT, "--hold", serial, ready}, testbed->childEnvironment()));
        for (int i = 0; i < 3000 && !std::filesystem::exists(ready); ++i) {
            ASSERT_EQ(holder->wait(std::chrono::milliseconds(10)), -1) << "the holder ended";
        }
        ASSERT_TRUE(std::filesystem::exists(ready));
    }

    // Waits until a plain client can claim the module again (the bus
    // learns of a client that ended on its own time).
    void waitUntilFree(const std::string& serial) {
        qbtest::ProgramOptions options = busOptions();
        options.timeout = std::chrono::seconds(10);
        for (int i = 0; i < 100; ++i) {
            // The address query, which any module answers.
            if (qbtest::RunProgram({QBTEST_BARE_CLIENT, serial, "AD00"}, options).status == 0) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        FAIL() << serial << " stays claimed";
    }

    qbtest::ProgramOptions busOptions() const {
        qbtest::ProgramOptions options;
        for (const auto& variable : testbed->childEnvironment()) {
            const auto eq = variable.find('=');
            options.environment[variable.substr(0, eq)] = variable.substr(eq + 1);
        }
        return options;
    }

    // The program on the host side of the test network, seeing the bus.
    ProgramResult tool(std::vector<std::string> args) {
        args.insert(args.begin(), qbtest::ToolPath());
        args.push_back("-i");
        args.push_back(store.path());
        qbtest::ProgramOptions options = busOptions();
        options.timeout = std::chrono::seconds(120);
        qbsim::netns::Enter inHost(network->host());
        return qbtest::RunProgram(args, options);
    }

    qbtest::TempDir store;
    std::optional<qbsim::net::TcpModuleRig> network;
    std::optional<qbsim::usb::Testbed> testbed;
    std::vector<std::unique_ptr<LockedPeer>> usbModels;
    std::optional<qbsim::netns::Process> holder;
};

TEST_F(DiscoverProgram, UsbModulesAndOneHeldByAnotherProgram) {
    // -D, -D -t USB and -D -t RECOVER search the USB bus only.
    const std::vector<std::vector<std::string>> commands = {
        {"-D"}, {"-D", "-t", "USB"}, {"-D", "-t", "RECOVER"}};
    for (const auto& args : commands) {
        SCOPED_TRACE(::testing::PrintToString(args));
        ProgramResult r = tool(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(lines(r.out), (std::vector<std::string>{kVersion, kSearching,
                                                          "Discovered Devices: (USB)", kNone}));
    }

    addUsb("serial=5D000001 model=14 address=6 version=2.15.3 build=12345");
    addUsb("serial=5D000002 model=15 version=0x1300012C build=99 router=4");
    addUsb("serial=5D000003 model=16 address=8 build=7");
    holdElsewhere("5D000003");

    const std::vector<std::string> expected = {
        kVersion,
        kSearching,
        "Discovered Devices: (USB)",
        kHeaderUsb,
        "    5D000001  06       00      Dovran         2.15.3 (12345)",
        "    5D000002  02       04      Elmtor         1.3.300 (99)",
        "    5D000003  [Error (25): Is someone else connected to this device?]",
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(::testing::PrintToString(args));
        ProgramResult r = tool(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(sortedRows(lines(r.out)), expected) << r.out;
    }

    // Once the other program lets go, the module answers.
    holder.reset();
    waitUntilFree("5D000003");
    ProgramResult r = tool({"-D"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(sortedRows(lines(r.out)).back(),
              "    5D000003  08       00      Fenwyn         2.15.0 (7)")
        << r.out;
}

TEST_F(DiscoverProgram, TcpModulesWithTheirAddresses) {
    // Beside the first module (at 192.0.2.20): one that has no version
    // query (192.0.2.21) and a router (192.0.2.22) with a module behind it.
    qbsim::net::addModel(*network, "serial=5D000062 model=15 address=4 without=7");
    qbsim::net::addModel(*network, "serial=5D000064 model=13 address=2 personality=router "
                                   "downstream=[serial=5D000065 model=14 address=6 build=5]");
    addUsb("serial=5D000063 model=14"); // not on the network: not listed

    for (const char* transport : {"TCP", "TCPIP"}) {
        SCOPED_TRACE(transport);
        ProgramResult r = tool({"-D", "-t", transport});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(sortedRows(lines(r.out)),
                  (std::vector<std::string>{
                      kVersion, kSearching, "Discovered Devices: (TCPIP)", kHeaderIp,
                      "    5D000060  02       00      Brisk          2.15.0 (0) [192.0.2.20]",
                      // The addresses of the discovery reply, no version.
                      "    5D000062  04       04      Elmtor         0.0.0 (0) [192.0.2.21]",
                      "    5D000064  02       00      Calder         2.15.0 (0) [192.0.2.22]"}))
            << r.out;
    }

    // Behind the router, found on the network without -t: the rows carry
    // the router's address.
    ProgramResult r = tool({"-D", "-r", "5D000064"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(lines(r.out),
              (std::vector<std::string>{
                  kVersion, "Searching for Quorbital Network devices connected to 5D000064",
                  "Discovered Devices: (Unknown)", kHeaderIp,
                  "    5D000065  06       02      Dovran         2.15.0 (5) [192.0.2.22]"}))
        << r.out;
}

TEST_F(DiscoverProgram, NetworkBehindAUsbRouter) {
    // The router at 2 carries traffic to its bus only while routeToMe is
    // on; the module at 8 does not acknowledge its bus address.
    addUsb("serial=5D000071 model=13 address=2 personality=router route=routetome "
           "downstream=[serial=5D000072 model=14 address=4 version=2.15.3 build=12345; "
           "serial=5D000073 model=15 address=6 build=6; "
           "serial=5D000074 model=16 address=8 faults=noack]");
    const std::string searching = "Searching for Quorbital Network devices connected to 5D000071";
    const std::string row4 = "    5D000072  04       02      Dovran         2.15.3 (12345)";
    const std::string row6 = "    5D000073  06       02      Elmtor         2.15.0 (6)";

    ProgramResult r = tool({"-D", "-r", "5D000071", "-t", "USB"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(lines(r.out),
              (std::vector<std::string>{kVersion, searching, "Discovered Devices: (USB)",
                                        kHeaderUsb, row4, row6}))
        << r.out;

    // Without -t: found on USB, listed under an unknown link type. The
    // scan's trace under -X 1.
    r = tool({"-X", "1", "-D", "-r", "0x5D000071"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(lines(r.out),
              (std::vector<std::string>{kVersion, searching, "Discovered Devices: (Unknown)",
                                        kHeaderIp, row4, row6}))
        << r.out;
    EXPECT_EQ(r.err.rfind("Discarding '0x' router serial number prefix\n"
                          "Found Link ModuleSearching Address 0x04\n"
                          "Attempt Connect on address: 0x04\n"
                          "Got Serial [0x5D000072]\n"
                          "Searching Address 0x06\n"
                          "Attempt Connect on address: 0x06\n"
                          "Got Serial [0x5D000073]\n"
                          "Searching Address 0x08\n"
                          "Searching Address 0x0a\n",
                          0),
              0u)
        << r.err;
    EXPECT_EQ(r.err.find("Attempt Connect on address: 0x08"), std::string::npos);
    EXPECT_NE(r.err.find("Searching Address 0xfc\n"), std::string::npos);
    EXPECT_EQ(r.err.find("Searching Address 0xfe"), std::string::npos);

    withUsb(0, [](ModuleModel& router) {
        EXPECT_FALSE(router.routeToMe());
        EXPECT_TRUE(router.downstream(2).hostPackets().empty()) << "the module at 8 was contacted";
    });
}

TEST_F(DiscoverProgram, AbsentRouterGivesAnEmptyList) {
    addUsb("serial=5D000081 model=13 address=2 personality=router "
           "downstream=[serial=5D000082 model=14 address=4]");
    struct Case {
        std::vector<std::string> args;
        const char* title;
    };
    const Case cases[] = {
        {{"-D", "-r", "5D0000FF"}, "Discovered Devices: (Unknown)"},
        {{"-D", "-r", "5D0000FF", "-t", "USB"}, "Discovered Devices: (USB)"},
        {{"-D", "-r", "5D0000FF", "-t", "TCP"}, "Discovered Devices: (TCPIP)"},
        // A router on USB is not looked for on the network.
        {{"-D", "-r", "5D000081", "-t", "TCP"}, "Discovered Devices: (TCPIP)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        ProgramResult r = tool(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(lines(r.out),
                  (std::vector<std::string>{
                      kVersion, "Searching for Quorbital Network devices connected to " + c.args[2],
                      c.title, kNone}));
    }
}

} // namespace
