// Many modules at once, with the real program in kestrane-sim sessions the
// test holds (network namespaces: root):
//
// - -D -t TCP against 64 TCP/IP modules on three host-side interfaces, and
//   -D against 16 modules on the emulated USB bus: every module is listed,
//   once for the interface it answers on;
// - eight -U runs at once against eight modules, four on USB and four on
//   TCP/IP: all succeed and each module's memories hold the build afterwards
//   (the session's dump= files, written when it ends).
//
// The times these take are measured by bench/load, not here.
#include "LoadRig.h"
#include "Netns.h"
#include "TempDir.h"
#include "UpdateBuilds.h"
#include "UsbPreload.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>

namespace {

namespace fs = std::filesystem;
using namespace qbtest::load;
using qbsim::host::ModuleRequest;
using qbtest::ProgramResult;
using qbtest::update::Build;
using Bytes = std::vector<uint8_t>;

Bytes readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ManyModules : public ::testing::Test {
protected:
    void SetUp() override {
        if (!qbsim::netns::available()) {
            GTEST_SKIP() << "needs root for network namespaces";
        }
    }
    void start(const std::vector<ModuleRequest>& modules) {
        session.emplace(modules, qbsim::host::modelPeerFactory());
    }
    void TearDown() override { session.reset(); }

    qbtest::TempDir store;
    std::optional<qbsim::host::Session> session;
};

TEST_F(ManyModules, DiscoveryOnThreeInterfacesListsEachOfSixtyFourModulesOnce) {
    constexpr int kModules = 64;
    std::vector<ModuleRequest> modules;
    for (int i = 0; i < kModules; ++i) {
        modules.push_back(tcpModule(i));
    }
    start(modules);

    ProgramResult r = runTool(*session, {"-D", "-t", "TCP", "-i", store.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(r.timedOut);
    EXPECT_NE(r.out.find("Discovered Devices: (TCPIP)\n"), std::string::npos) << r.out;
    const auto listed = listedDevices(r.out);
    EXPECT_EQ(listed.size(), size_t(kModules)) << r.out;
    for (int i = 0; i < kModules; ++i) {
        const std::string serial = hex8(tcpSerial(i));
        auto found = listed.find(serial);
        ASSERT_NE(found, listed.end()) << serial << " missing:\n" << r.out;
        // Once, from its own address: a module hears the request only on its
        // own interface, and each answer is a row.
        EXPECT_EQ(found->second, std::vector<std::string>{tcpAddress(i)}) << serial;
    }
    // Every module answered the queries after discovery.
    EXPECT_EQ(r.out.find("Error"), std::string::npos) << r.out;
}

TEST_F(ManyModules, DiscoveryListsEachOfSixteenUsbModulesOnce) {
    if (!qbsim::usb::preloadInstalled()) {
        GTEST_SKIP() << "umockdev is not installed";
    }
    constexpr int kModules = 16;
    std::vector<ModuleRequest> modules;
    for (int i = 0; i < kModules; ++i) {
        modules.push_back(usbModule(i));
    }
    start(modules);

    // -D alone searches the bus (USB is the default transport).
    ProgramResult r = runTool(*session, {"-D", "-i", store.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto listed = listedDevices(r.out);
    EXPECT_EQ(listed.size(), size_t(kModules)) << r.out;
    for (int i = 0; i < kModules; ++i) {
        const std::string serial = hex8(usbSerial(i));
        auto found = listed.find(serial);
        ASSERT_NE(found, listed.end()) << serial << " missing:\n" << r.out;
        EXPECT_EQ(found->second, std::vector<std::string>{""}) << serial;
    }
    // Each was opened and answered (a module still held by the program
    // would show "Is someone else connected to this device?").
    EXPECT_EQ(r.out.find("Error"), std::string::npos) << r.out;
}

TEST_F(ManyModules, EightUpdatesAtOnceOverUsbAndTcp) {
    if (!qbsim::usb::preloadInstalled()) {
        GTEST_SKIP() << "umockdev is not installed";
    }
    const Build b = qbtest::update::makeBuild("12345", "00000000", "Dovran", true, 17);
    const std::string file = store / "12345.bird";
    {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(b.file.data()), std::streamsize(b.file.size()));
    }
    // Four USB modules, which restart into their loader off the bus and come
    // back (the four programs each hear the bus's events), and four TCP/IP
    // modules on two networks, which run their loader on the same connection
    // (the program looks for a module that left only on USB).
    struct Target {
        uint32_t serial;
        fs::path dump;
    };
    std::vector<Target> targets;
    std::vector<ModuleRequest> modules;
    for (int i = 0; i < 8; ++i) {
        const bool usb = i % 2 == 0;
        const uint32_t serial = usb ? usbSerial(i) : tcpSerial(i);
        const fs::path dump = store / ("dump-" + hex8(serial));
        const std::string extra = "dump=" + dump.string();
        modules.push_back(usb ? usbModule(i, extra) : tcpModule(i, extra));
        targets.push_back({serial, dump});
    }
    start(modules);

    std::vector<std::future<ProgramResult>> runs;
    for (const Target& t : targets) {
        runs.push_back(std::async(std::launch::async, [&, serial = t.serial] {
            return runTool(*session, {"-U", "-d", hex8(serial), "-f", file, "-i", store.path(),
                                      "-u", "http://127.0.0.1:1/cgi/u"});
        }));
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        ProgramResult r = runs[i].get();
        SCOPED_TRACE(hex8(targets[i].serial));
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(qbtest::update::withoutTime(r.out),
                  "Updater (Version: 2.10.8 Sep 13 2024)\nUpdating from Birdfile: " + file + "\n" +
                      qbtest::update::transferLines() + "Update time: T sec\n");
    }

    session.reset(); // the modules write their memories out
    for (const Target& t : targets) {
        SCOPED_TRACE(hex8(t.serial));
        EXPECT_EQ(readBytes(t.dump / "loader-20000000.bin"), b.loader);
        EXPECT_EQ(readBytes(t.dump / "firmware-00000000.bin"), b.patched(t.serial));
        EXPECT_EQ(readBytes(t.dump / "firmware-00010000.bin"), b.firmware1);
        size_t files = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(t.dump)) {
            files++;
        }
        EXPECT_EQ(files, 3u) << "nothing written elsewhere";
    }
}

} // namespace
