// A device this user may not open: the driver's node, a module on the USB
// bus and a serial port each answer aErrPermission (not "not found" or an
// I/O error), and the tool's second line names the device and the udev
// rules. The opening runs in a child that gives up the capabilities that
// pass over file permissions, so that a node of mode 000 refuses root as it
// refuses any user.
#include "DevicePermission.h"
#include "RunProgram.h"
#include "TempDir.h"
#ifdef QB_HAVE_USB_BUS
#include "UsbPreload.h"
#include "UsbTestbed.h"
#include "peer/EchoPeer.h"
#endif

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class RecordingDisplay final : public UpdaterDisplayInterface {
public:
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char* text) override { lines.push_back(std::string("I: ") + text); }
    void error_message(const char* text) override { lines.push_back(std::string("E: ") + text); }
    std::vector<std::string> lines;
};

std::string sSerialText(uint32_t serial) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", serial);
    return text;
}

// What the device library answers when the client opens `what`, with and
// without the power to pass over permissions.
std::string sOpen(const std::vector<std::string>& what, bool dropDac,
                  qbtest::ProgramOptions options = {}) {
    std::vector<std::string> argv = {OPEN_CLIENT};
    if (dropDac) {
        argv.push_back("--no-dac");
    }
    argv.insert(argv.end(), what.begin(), what.end());
    options.timeout = std::chrono::seconds(60);
    const auto result = qbtest::RunProgram(argv, options);
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
}

// A file of mode 000 in a scratch directory.
std::string sClosedFile(const qbtest::TempDir& dir, const std::string& name) {
    const std::string path = dir / name;
    std::ofstream(path) << "";
    EXPECT_EQ(chmod(path.c_str(), 0), 0);
    return path;
}

class Permission : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root (a node in /dev, capabilities to give up)";
        }
    }
    qbtest::TempDir dir;
};

TEST_F(Permission, DriverNodeTheUserMayNotOpen) {
    const std::string serial = sSerialText(0x5D000000 | (getpid() & 0xFFFFF));
    const std::string node = "/dev/quorbital." + serial;
    ASSERT_EQ(symlink(sClosedFile(dir, "node").c_str(), node.c_str()), 0) << node;
    struct Unlink {
        std::string path;
        ~Unlink() { unlink(path.c_str()); }
    } unlinkNode{node};

    EXPECT_EQ(sOpen({"usb", serial}, true), "aErrPermission\n");
    EXPECT_EQ(sOpen({"usb", serial}, false), "aErrNone\n"); // the same node, with the power

    // The line names the node, since it exists.
    EXPECT_EQ(_usb_device_name(static_cast<uint32_t>(std::stoul(serial, nullptr, 16))), node);
}

TEST_F(Permission, SerialPortTheUserMayNotOpen) {
    const std::string port = sClosedFile(dir, "port");
    EXPECT_EQ(sOpen({"serial", port}, true), "aErrPermission\n");
    EXPECT_EQ(sOpen({"serial", port}, false), "aErrIO\n"); // opened: not a terminal
    EXPECT_EQ(sOpen({"serial", dir / "none"}, true), "aErrNotFound\n");
}

#ifdef QB_HAVE_USB_BUS
// libusb cannot read the serial number of a module it may not open: when no
// module that could be opened matches, the answer is the refusal.
TEST_F(Permission, UsbModuleTheUserMayNotOpen) {
    if (!qbsim::usb::preloadInstalled()) {
        GTEST_SKIP() << "umockdev is not installed";
    }
    const uint32_t serial = 0x5D100000 | (getpid() & 0xFFFFF);
    qbsim::EchoPeer peer({serial, 0x010E});
    qbsim::EchoPeer other({serial + 1, 0x010E});
    qbsim::usb::Testbed testbed;
    qbsim::usb::Module& module = testbed.addModule(peer);
    testbed.addModule(other);
    qbtest::ProgramOptions options;
    for (const auto& variable : testbed.childEnvironment()) {
        const auto eq = variable.find('=');
        options.environment[variable.substr(0, eq)] = variable.substr(eq + 1);
    }
    const std::string devnode = testbed.rootDir() + module.devnode();
    ASSERT_EQ(chmod(devnode.c_str(), 0), 0) << devnode;

    EXPECT_EQ(sOpen({"usb", sSerialText(serial)}, true, options), "aErrPermission\n");
    // A module that can be opened is opened; one that is not there at all
    // is still refused, since the closed one might be it.
    EXPECT_EQ(sOpen({"usb", sSerialText(serial + 1)}, true, options), "aErrNone\n");
    EXPECT_EQ(sOpen({"usb", sSerialText(serial + 2)}, true, options), "aErrPermission\n");
    EXPECT_EQ(sOpen({"usb", sSerialText(serial)}, false, options), "aErrNone\n");
    EXPECT_EQ(_usb_device_name(serial), "the USB module " + sSerialText(serial));

    // The program's search of the bus passes over the closed module (it
    // cannot read its serial number) and then names it as refused.
    qbtest::TempDir store;
    options.timeout = std::chrono::seconds(60);
    const auto discovered = qbtest::RunProgram(
        {OPEN_CLIENT, "--no-dac", "exec", qbtest::ToolPath(), "-i", store.path(), "-D"}, options);
    EXPECT_EQ(discovered.status, 0) << discovered.err;
    EXPECT_NE(discovered.out.find("    " + sSerialText(serial + 1) + "  "), std::string::npos)
        << discovered.out;
    EXPECT_EQ(discovered.out.find(sSerialText(serial)), std::string::npos) << discovered.out;
    EXPECT_EQ(discovered.err, _permission_text(module.devnode()) + "\n");
}
#endif

TEST(PermissionLine, NamesTheDeviceTheRefusalAndTheRules) {
    RecordingDisplay display;
    EXPECT_FALSE(_display_permission_refused(display, aErrNotFound, "the USB module 40F5849A"));
    EXPECT_FALSE(_display_serial_permission_refused(display, aErrIO, "/dev/ttyUSB0"));
    EXPECT_TRUE(display.lines.empty());

    EXPECT_TRUE(_display_permission_refused(display, aErrPermission, "the USB module 40F5849A"));
    EXPECT_TRUE(_display_serial_permission_refused(display, aErrPermission, "/dev/ttyUSB0"));
    const std::string rules = _udev_rules_path();
    EXPECT_EQ(rules.substr(rules.rfind('/')), "/60-kestrane-updater.rules");
    ASSERT_EQ(display.lines.size(), 2u);
    EXPECT_EQ(display.lines[0], "E: Permission to open the USB module 40F5849A was refused: the "
                                "udev rules " +
                                    rules +
                                    " give access to the user at the seat and to the group "
                                    "plugdev (install them, then plug the device in again)");
    EXPECT_EQ(display.lines[1], "E: Permission to open the serial port /dev/ttyUSB0 was refused: "
                                "the udev rules " +
                                    rules +
                                    " give access to the modules' own ports; other ports belong "
                                    "to the group dialout (add the user to it and log in again)");
}

} // namespace
