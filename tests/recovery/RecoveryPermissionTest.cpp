// A device the user may not open, met by -N, -U -t RECOVER and -U: the
// command's own error line, then the line that names the device, the
// refusal and the udev rules. The program runs through a client that gives
// up the capabilities that pass over file permissions, so that a node of
// mode 000 refuses root as it refuses any user (root needed).
#include "BirdWriter.h"
#include "DevicePermission.h"
#include "FileFixtures.h"
#include "ImxHidRom.h"
#include "ImxRom.h"
#include "RunProgram.h"
#include "TempDir.h"
#include "UpdateServer.h"
#include "UsbPreload.h"
#include "UsbTestbed.h"
#include "peer/EchoPeer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace bird = qbsim::bird;

class RecoveryPermission : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root (capabilities to give up)";
        }
    }

    // The program without the power to pass over permissions, with the
    // store and the server of this test.
    // With `isolated`, in a network namespace of its own (nothing but a
    // loopback that is down): a module not found on USB is looked for on
    // the network, and no search leaves the process's own namespace.
    qbtest::ProgramResult tool(std::vector<std::string> args,
                               const std::vector<std::string>& environment = {},
                               bool isolated = false) {
        std::vector<std::string> argv;
        if (isolated) {
            argv = {"/usr/bin/unshare", "--net"};
        }
        argv.insert(argv.end(), {OPEN_CLIENT, "--no-dac", "exec", qbtest::ToolPath()});
        argv.insert(argv.end(), args.begin(), args.end());
        argv.insert(argv.end(), {"-i", store.path(), "-u", server.Url()});
        qbtest::ProgramOptions options;
        for (const auto& variable : environment) {
            const auto eq = variable.find('=');
            options.environment[variable.substr(0, eq)] = variable.substr(eq + 1);
        }
        options.timeout = std::chrono::seconds(60);
        return qbtest::RunProgram(argv, options);
    }

    qbtest::TempDir store;
    qbtest::TempDir serverDir;
    qbtest::TempDir dir;
    qbsim::server::UpdateServer server{serverDir.path()};
};

TEST_F(RecoveryPermission, SerialPortOfTheFingerprint) {
    server.SetRefusing(true);
    server.Start();
    const std::string port = dir / "ttyISP";
    std::ofstream(port) << "";
    ASSERT_EQ(chmod(port.c_str(), 0), 0);
    const auto r = tool({"-N", "-s", port});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Got no response from chip\n" + _serial_permission_text(port) + "\n");
}

TEST_F(RecoveryPermission, BootRomsHidDeviceAndAModuleOnUsb) {
    if (!qbsim::usb::preloadInstalled()) {
        GTEST_SKIP() << "umockdev is not installed";
    }
    // The default recovery image is on the server, so that the recovery
    // gets as far as opening the boot ROM's device.
    bird::Description recovery;
    recovery.Info("30001", "1.0.1", "CDCAACCF", "QB-ROUTER")
        .Loader(0x20000000, bird::Generate(bird::Fill::Code, 2000, 1));
    std::filesystem::create_directories(serverDir / "CDCAACCF");
    qbtest::WriteBytes(serverDir / "CDCAACCF/30001.bird", bird::BuildFile(recovery));
    server.Start();

    const uint32_t serial = 0x5E150000 | (getpid() & 0xFFFF);
    char serialText[16];
    std::snprintf(serialText, sizeof serialText, "%08X", serial);
    qbsim::EchoPeer module({serial, 0x010E});
    auto rom = std::make_shared<qbsim::imx::ImxRom>();
    qbsim::imx::ImxHidRom hid(rom);
    qbsim::usb::Testbed testbed;
    qbsim::usb::Module& usbModule = testbed.addModule(module);
    qbsim::usb::HidModule& hidDevice = testbed.addHidDevice(hid);
    ASSERT_TRUE(hidDevice.waitPlugged(true, std::chrono::seconds(10)));
    ASSERT_EQ(chmod((testbed.rootDir() + hidDevice.hidrawNode()).c_str(), 0), 0);
    ASSERT_EQ(chmod((testbed.rootDir() + usbModule.devnode()).c_str(), 0), 0);
    const auto environment = testbed.childEnvironment();

    auto r = tool({"-U", "-t", "RECOVER", "-s", "USB"}, environment);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Could not get Device Identifier\n" +
                         _permission_text("the i.MX boot ROM's USB HID device 1FC9:0130") + "\n");
    EXPECT_TRUE(rom->files().empty());

    bird::Description build;
    build.Info("12345", "1.4.5", serialText, "QB-ROUTER")
        .Loader(0x20000000, bird::Generate(bird::Fill::Code, 500, 2))
        .Firmware(0, bird::Generate(bird::Fill::Image, 1000, 3));
    qbtest::WriteBytes(dir / "build.bird", bird::BuildFile(build));
    // The search of the bus passes over the module (its serial number
    // cannot be read): the modules refused are named.
    r = tool({"-U", "-d", serialText, "-f", dir / "build.bird"}, environment, true);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("Failed to connect to module [") + serialText + "]\n" +
                         _permission_text(usbModule.devnode()) + "\n");
}

} // namespace
