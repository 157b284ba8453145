// The update-server simulator on its own, asked through a plain HTTP client
// (not the tool's), so that a misreading of the protocol on one side shows
// on the other.
#include "RunProgram.h"
#include "ServerRig.h"

#include <httplib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

using qbsim::server::Fault;
using qbsim::server::ParseFault;
using qbtest::ServerRig;
using ::testing::ElementsAre;

namespace {

// Each test asks a fresh simulated server through the cpp-httplib client, which shares no code
// with the tool's HTTP layer.
class UpdateServerSim : public ::testing::Test {
protected:
    // The body for a query, "" with the status when it is not 200, and
    // "(no answer)" when the request failed.
    std::string ask(const std::string& query, int* status = nullptr) {
        // Opens a new client for each question, so a connection broken by a fault does not affect
        // the next one.
        httplib::Client client("127.0.0.1", rig.server.Port());
        auto result = client.Get("/cgi/u" + query);
        // No result means the connection failed or was cut. The status is then left as it was.
        if (!result) {
            return "(no answer)";
        }
        if (status != nullptr) {
            *status = result->status;
        }
        return result->body;
    }
    ServerRig rig;
};

} // namespace

TEST_F(UpdateServerSim, AnswersFromItsDirectoryAndTable) {
    std::vector<uint8_t> file = rig.AddBuild("40F5849A", "12345", "1.4.2");
    // Build 9 is given its own firmware text, QB-OLD, unlike the other two builds.
    rig.AddBuild("40F5849A", "9", "1.0.0", 64, "QB-OLD");
    rig.AddBuild("40F5849A", "12350", "1.5.0");
    // A build line lists a build even without a file and overrides the version AddBuild gave (9
    // shows 0.9.9). An unlisted line hides a build from the list but not from download. A device
    // line fixes the answer for a serial that has no builds. The token and fingerprint lines
    // answer ent_jwt and fix.
    rig.Table("# comment\n"
              "unlisted 40F5849A 12350\n"
              "build 40F5849A 777 7.7.7   # listed without a file\n"
              "build 40F5849A 9 0.9.9\n"
              "device 0000ABCD firmware=FW-X latest=5\n"
              "token 40F5849A aa.bb.cc\n"
              "fingerprint 11111111 22222222 33333333 44444444 40F5849A 0x10\n");
    struct Case {
        std::string query;
        std::string body;
    };
    // Builds come out in numeric order (9, 777, 12345), and 12350 is left out as unlisted.
    // Protocol errors are bodies starting "error" with status 200, as the loop checks.
    const Case cases[] = {
        {"?op=hi&rv=2&", "ok\n"},
        {"?op=hi&rv=3&", "error unsupported revision\n"},
        // The highest listed build with a file; the firmware text is its model.
        {"?op=qu&sn=40F5849A&", "ok\n12345\nQB-HUB\n"},
        {"?op=qu&sn=0000ABCD&", "ok\n5\nFW-X\n"},
        {"?op=qu&sn=40F5849B&", "error unknown device\n"},
        {"?op=builds&sn=40F5849A&", "ok\n9;0.9.9\n777;7.7.7\n12345;1.4.2\n"},
        {"?op=builds&sn=0000ABCD&", "ok\n"},
        {"?json=false&op=ent_jwt&sn=40F5849A&", "ok\naa.bb.cc\n"},
        {"?json=false&op=ent_jwt&sn=0000ABCD&", "error no token\n"},
        {"?brief=true&fp=11111111%2022222222%2033333333%2044444444&op=fix&",
         "ok\n40F5849A\n0x10\n"},
        {"?brief=true&fp=11111111%2022222222%2033333333%2044444445&op=fix&",
         "error unknown chip\n"},
        {"?bld=12345&fw=QB-HUB&no_cal=false&op=bird&sn=40F5849A&",
         "ok\n" + qbsim::server::Base64(std::string(file.begin(), file.end())) + "\n"},
        {"?bld=777&fw=QB-HUB&no_cal=false&op=bird&sn=40F5849A&", "error no such build\n"},
        {"?bld=12345&fw=QB-OLD&no_cal=false&op=bird&sn=40F5849A&", "error wrong firmware\n"},
        {"?bld=12345&fw=QB-HUB&op=bird&sn=40F5849A&", "error missing parameter\n"},
        {"?bld=12345&fw=QB-HUB&no_cal=maybe&op=bird&sn=40F5849A&", "error bad no_cal\n"},
        {"?op=other&", "error unknown op\n"},
    };
    for (const Case& c : cases) {
        int status = 0;
        EXPECT_EQ(ask(c.query, &status), c.body) << c.query;
        EXPECT_EQ(status, 200) << c.query;
    }
    // An unlisted build is still served.
    EXPECT_EQ(ask("?bld=12350&fw=QB-HUB&no_cal=true&op=bird&sn=40F5849A&").substr(0, 3), "ok\n");
    int status = 0;
    // A path other than /cgi/u gets a plain 404.
    ask("/elsewhere", &status);
    EXPECT_EQ(status, 404);

    // A table line the server cannot read turns the next question into a 500.
    rig.Table("nonsense here\n");
    ask("?op=qu&sn=40F5849A&", &status);
    EXPECT_EQ(status, 500);
}

TEST_F(UpdateServerSim, RecordsEveryRequestAsReceived) {
    const std::string log = rig.dir / "requests.log";
    rig.server.SetRequestLog(log);
    ask("?op=hi&rv=2&");
    ask("?b=x%20y&a=1&");
    httplib::Client("127.0.0.1", rig.server.Port()).Get("/nowhere");
    // Requests keeps each target as received, percent encoding included, with the path split off
    // and the parameters decoded. Unknown paths are recorded too, and the log file has one target
    // per line.
    auto requests = rig.server.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].target, "/cgi/u?b=x%20y&a=1&");
    EXPECT_EQ(requests[1].path, "/cgi/u");
    EXPECT_EQ(requests[1].params.find("b")->second, "x y");
    EXPECT_EQ(requests[2].target, "/nowhere");
    EXPECT_EQ(qbtest::ReadFile(log), "/cgi/u?op=hi&rv=2&\n/cgi/u?b=x%20y&a=1&\n/nowhere\n");
    // Three requests are already recorded, so a zero wait returns true at once.
    EXPECT_TRUE(rig.server.WaitForRequests(3, std::chrono::milliseconds(0)));
    rig.server.ClearRequests();
    EXPECT_TRUE(rig.server.Requests().empty());
}

TEST_F(UpdateServerSim, FaultsAndTheirScope) {
    rig.AddBuild("40F5849A", "12345", "1.4.2");
    // A fault without an op applies to every op, while hi:notok takes over for hi. So hi gets an
    // error body with status 200, and qu gets the 500.
    rig.server.SetFault(ParseFault("status500"));
    rig.server.SetFault(ParseFault("hi:notok"));
    int status = 0;
    EXPECT_EQ(ask("?op=hi&rv=2&", &status), "error injected\n");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(ask("?op=qu&sn=40F5849A&", &status), "Internal Server Error\n");
    EXPECT_EQ(status, 500);

    rig.server.ClearFaults();
    rig.server.SetFault(ParseFault("bird:notbase64"));
    const std::string body = ask("?bld=12345&fw=QB-HUB&no_cal=false&op=bird&sn=40F5849A&");
    // The payload line starts with '*', which is not a base64 character. Its length without "ok\n"
    // and the final newline stays a multiple of four, so only the character check can catch it.
    ASSERT_GT(body.size(), 8u);
    EXPECT_EQ(body.substr(0, 3), "ok\n");
    EXPECT_EQ(body[3], '*');
    EXPECT_EQ((body.size() - 4) % 4, 0u);

    // A cut answer breaks the connection before the promised length.
    rig.server.SetFault(ParseFault("qu:truncate=4"));
    EXPECT_EQ(ask("?op=qu&sn=40F5849A&"), "(no answer)");

    // Refusing is switched on and off by its own call, apart from the faults.
    rig.server.SetRefusing(true);
    EXPECT_EQ(ask("?op=hi&rv=2&"), "(no answer)");
    rig.server.SetRefusing(false);
    rig.server.ClearFaults();
    EXPECT_EQ(ask("?op=hi&rv=2&"), "ok\n");
}

TEST_F(UpdateServerSim, FaultTexts) {
    // Fault texts have the form "[op:]kind[=value]", and an omitted op is stored as "".
    Fault f = ParseFault("bird:slow=250");
    EXPECT_EQ(f.op, "bird");
    EXPECT_EQ(f.kind, Fault::Kind::Slow);
    EXPECT_EQ(f.value, 250);
    f = ParseFault("stall");
    EXPECT_EQ(f.op, "");
    EXPECT_EQ(f.kind, Fault::Kind::Stall);
    // slow without a value waits 1000.
    EXPECT_EQ(ParseFault("slow").value, 1000);
    // Each of these texts is refused with invalid_argument, among them "refuse" and "status404".
    for (const char* text : {"", "bird:", "slow=x", "truncate=-1", "refuse", "status404"}) {
        EXPECT_THROW(ParseFault(text), std::invalid_argument) << text;
    }
}

TEST_F(UpdateServerSim, StallEndsWhenTheServerStops) {
    rig.server.SetFault(ParseFault("hi:stall"));
    rig.server.SetAnswer("hi", 200, "ok\nmore to come\n");
    std::thread client([&] {
        httplib::Client c("127.0.0.1", rig.server.Port());
        // A one-minute read timeout, so in practice only the server's stop ends the request.
        c.set_read_timeout(60, 0);
        EXPECT_FALSE(c.Get("/cgi/u?op=hi&rv=2&"));
    });
    // Waits until the server holds the request, so Stop comes while the stall keeps the connection
    // open.
    ASSERT_TRUE(rig.server.WaitForRequests(1, std::chrono::seconds(60)));
    rig.server.Stop();
    client.join();
}
