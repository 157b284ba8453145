// kestrane-sim --server: the update server beside the modules, reached by
// the command on the loopback of its own network namespace.
#include "RunProgram.h"
#include "ServerRig.h"
#include "SimHost.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

using qbtest::ProgramResult;
using qbtest::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

class SimHostServer : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root (network namespaces)";
        }
        // The test's own server only writes the builds; kestrane-sim serves them.
        served = rig.AddBuild("40F5849A", "12345", "1.4.2");
        rig.Table("token 40F5849A aa.bb.cc\n");
        rig.server.Stop();
    }

    ProgramResult sim(std::vector<std::string> args) {
        args.insert(args.begin(), KESTRANE_SIM);
        return qbtest::RunProgram(args);
    }

    qbtest::ServerRig rig;
    TempDir work;
    std::vector<uint8_t> served;
};

} // namespace

TEST_F(SimHostServer, CommandDownloadsFromTheServerBesideIt) {
    const std::string log = work / "requests.log";
    const std::string report = work / "report.txt";
    ProgramResult r =
        sim({"--server", rig.dir.path(), "--server-log", log, "--report", report, "--",
             qbtest::ToolPath(), "-G", "-d", "40F5849A", "-u", "@SERVER_URL@", "-i", work.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("Build 12345 is valid\n"));
    EXPECT_EQ(qbtest::ReadBytes(work / "updater/40F5849A/12345.bird"), served);
    EXPECT_EQ(qbtest::ReadFile(log),
              "/cgi/u?op=hi&rv=2&\n/cgi/u?op=qu&sn=40F5849A&\n/cgi/u?op=builds&sn=40F5849A&\n"
              "/cgi/u?bld=12345&fw=QB-HUB&no_cal=false&op=bird&sn=40F5849A&\n");
    EXPECT_THAT(qbtest::ReadFile(report), HasSubstr("\nserver http://127.0.0.1:8080/cgi/u\n"));
}

TEST_F(SimHostServer, UrlInTheEnvironmentPortAndFaults) {
    ProgramResult r = sim({"--server", rig.dir.path(), "--server-port", "8123", "--report",
                           work / "report.txt", "--", "sh", "-c",
                           "exec \"$0\" -J -d 40F5849A -u \"$KESTRANE_SIM_SERVER_URL\" -i \"$1\"",
                           qbtest::ToolPath(), work.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Updater (Version: 2.10.8 Sep 13 2024)\naa.bb.cc\n");
    EXPECT_THAT(qbtest::ReadFile(work / "report.txt"),
                HasSubstr("\nserver http://127.0.0.1:8123/cgi/u\n"));

    r = sim({"--server", rig.dir.path(), "--server-fault", "refuse", "--report",
             work / "report.txt", "--", qbtest::ToolPath(), "-B", "-d", "40F5849A", "-u",
             "@SERVER_URL@", "-i", work.path()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Server request failed for http://127.0.0.1:8080/cgi/u\n");

    r = sim({"--server", rig.dir.path(), "--server-fault", "builds:notok", "--report",
             work / "report.txt", "--", qbtest::ToolPath(), "-B", "-d", "40F5849A", "-u",
             "@SERVER_URL@", "-i", work.path()});
    EXPECT_EQ(r.err, "Failed to retrieve builds for 40F5849A\n");
}

TEST_F(SimHostServer, ServerOptions) {
    using qbsim::host::parseArguments;
    auto options = parseArguments({"--server", "/d", "--server-port=9000", "--server-fault",
                                   "bird:stall", "--server-log", "/l", "--", "x"});
    ASSERT_TRUE(options.server);
    EXPECT_EQ(options.server->directory, "/d");
    EXPECT_EQ(options.server->port, 9000);
    ASSERT_EQ(options.server->faults.size(), 1u);
    EXPECT_EQ(options.server->faults[0].op, "bird");
    EXPECT_EQ(options.server->logPath, "/l");
    EXPECT_FALSE(parseArguments({"--", "x"}).server);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--server-port", "9000"},
             {"--server", "/d", "--server-port", "0"},
             {"--server", "/d", "--server-port", "80x"},
             {"--server", "/d", "--server-fault", "sometimes"},
             {"--server", ""},
         }) {
        EXPECT_THROW(parseArguments(args), std::invalid_argument) << args[0] << " " << args[1];
    }
}
