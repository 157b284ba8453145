// -C -d against modules that kestrane-sim puts on emulated USB and on TCP/IP:
// the file's model is compared with the one the module reports.
#include "BirdWriter.h"
#include "RunProgram.h"
#include "TempDir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

using qbtest::ProgramResult;
using ::testing::HasSubstr;

namespace {

class InspectDevice : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "kestrane-sim needs root for network namespaces";
        }
    }
    // The tool's -C run by kestrane-sim beside a USB module 40F5849A and a
    // TCP/IP module 2181F0EE, both of the model 14 (Dovran).
    ProgramResult check(const std::string& model, const std::string& serial,
                        std::vector<std::string> more = {}) {
        const std::string path = dir / "file.bird";
        qbsim::bird::Description d;
        d.Info("12345", "1.4.2", serial, model);
        d.Firmware(0, qbsim::bird::Generate(qbsim::bird::Fill::Counter, 512, 1));
        qbsim::bird::WriteFile(path, d);
        std::vector<std::string> argv = {KESTRANE_SIM,
                                         "--usb",
                                         "serial=40F5849A model=14",
                                         "--tcp",
                                         "serial=2181F0EE model=14",
                                         "--",
                                         qbtest::ToolPath(),
                                         "-i",
                                         dir.path(),
                                         "-C",
                                         "-f",
                                         path,
                                         "-d",
                                         serial};
        argv.insert(argv.end(), more.begin(), more.end());
        qbtest::ProgramOptions options;
        options.timeout = std::chrono::seconds(120);
        return qbtest::RunProgram(argv, options);
    }
    qbtest::TempDir dir;
};

TEST_F(InspectDevice, FileForTheDevicesModelIsSound) {
    ProgramResult r = check("Dovran", "40F5849A");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("Device:         40F5849A, Dovran (model 14), on USB\n"
                                 "BIRD file is sound for device 40F5849A\n"));
    // Not on USB: then over TCP/IP, as an update looks for it.
    r = check("Dovran", "2181F0EE");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("Device:         2181F0EE, Dovran (model 14), on TCP/IP\n"));
}

TEST_F(InspectDevice, FileForAnotherModelFails) {
    for (const char* serial : {"40F5849A", "2181F0EE"}) {
        SCOPED_TRACE(serial);
        ProgramResult r = check("Elmtor", serial);
        EXPECT_EQ(r.status, 1);
        EXPECT_THAT(r.err, HasSubstr("BIRD file check failed: it is for the model Elmtor, but "
                                     "device " +
                                     std::string(serial) + " is a Dovran\n"));
    }
    // -t TCP does not look on USB.
    ProgramResult r = check("Dovran", "40F5849A", {"-t", "TCP"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("device 40F5849A was not found on TCP/IP"));
}

} // namespace
