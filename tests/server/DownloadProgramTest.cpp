// -G, -B, -L and -J of the real program against the simulated update
// server: what it prints, what the server received, what the store holds.
#include "FileFixtures.h"
#include "RunProgram.h"
#include "ServerRig.h"
#include "TempDir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>

namespace fs = std::filesystem;
using qbsim::server::ParseFault;
using qbtest::ProgramOptions;
using qbtest::ProgramResult;
using qbtest::ServerRig;
using qbtest::TempDir;
using ::testing::ElementsAre;

namespace {

const std::string kVersion = "Updater (Version: 2.10.8 Sep 13 2024)\n";
const std::string kSerial = "40F5849A";
const std::string kHeader = "Retrieving firmware for device with serial number 40F5849A\n";
const std::string kLatest = kHeader + "No build specified\nUsing Latest build\n";

const char* kPing = "/cgi/u?op=hi&rv=2&";
const char* kQuery = "/cgi/u?op=qu&sn=40F5849A&";
const char* kList = "/cgi/u?op=builds&sn=40F5849A&";

std::string birdRequest(const std::string& build) {
    return "/cgi/u?bld=" + build + "&fw=QB-HUB&no_cal=false&op=bird&sn=40F5849A&";
}

// An attribute file's lines as a map.
std::map<std::string, std::string> settings(const std::string& path) {
    std::map<std::string, std::string> values;
    std::istringstream in(qbtest::ReadFile(path));
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        values[line.substr(0, eq)] = eq == std::string::npos ? "" : line.substr(eq + 1);
    }
    return values;
}

bool isTimeText(const std::string& text) {
    static const std::regex form(R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ 1-3][0-9] \d\d:\d\d:\d\d \d{4})");
    return std::regex_match(text, form);
}

class DownloadProgram : public ::testing::Test {
protected:
    void SetUp() override {
        served = rig.AddBuild(kSerial, "12345", "1.4.2");
        rig.AddBuild(kSerial, "12340", "1.4.1");
    }

    ProgramResult tool(std::vector<std::string> args, const ProgramOptions& options = {}) {
        args.insert(args.begin(), qbtest::ToolPath());
        for (const std::string& word :
             {std::string("-i"), store.path(), std::string("-u"), rig.Url()}) {
            args.push_back(word);
        }
        return qbtest::RunProgram(args, options);
    }

    std::string device(const std::string& name = "") const {
        return store / ("updater/" + kSerial + (name.empty() ? "" : "/" + name));
    }

    // Nothing but the attribute file in the device's directory, and no
    // download recorded.
    void expectNothingStored() {
        if (fs::exists(device())) {
            EXPECT_THAT(qbtest::ListNames(device()), ElementsAre(".settings"));
            EXPECT_EQ(settings(device(".settings")).count("LATEST_DOWNLOAD"), 0u);
        }
    }

    ServerRig rig;
    TempDir store;
    std::vector<uint8_t> served;
};

} // namespace

TEST_F(DownloadProgram, LatestBuildIntoTheStore) {
    ProgramResult r = tool({"-G", "-d", kSerial});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kVersion + kLatest +
                         "Retrieving build 12345\n"
                         "Validating build 12345 with server\n"
                         "Build 12345 is valid\n");
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(rig.Targets(), ElementsAre(kPing, kQuery, kList, birdRequest("12345")));

    EXPECT_EQ(qbtest::ReadBytes(device("12345.bird")), served);
    EXPECT_THAT(qbtest::ListNames(device()), ElementsAre(".settings", "12345.bird"));
    auto values = settings(device(".settings"));
    EXPECT_EQ(values["LATEST_DOWNLOAD"], "12345.bird");
    EXPECT_TRUE(isTimeText(values["LAST_DOWNLOAD_DATE"])) << values["LAST_DOWNLOAD_DATE"];

    // Again: the file is replaced, the record stays.
    r = tool({"-G", "-d", kSerial, "-b", "12340"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(qbtest::ListNames(device()), ElementsAre(".settings", "12340.bird", "12345.bird"));
    EXPECT_EQ(settings(device(".settings"))["LATEST_DOWNLOAD"], "12340.bird");
}

TEST_F(DownloadProgram, NamedBuildIsCheckedAgainstTheServersList) {
    // 12399 is served but not listed; 99999 is neither.
    rig.AddBuild(kSerial, "12399", "9.9.9");
    rig.Table("unlisted 40F5849A 12399\n");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
        std::vector<std::string> targets;
        std::string stored; // empty: nothing
    };
    const Case cases[] = {
        {{"-b", "12340"},
         0,
         "Retrieving firmware build 12340\nRetrieving build 12340\n"
         "Validating build 12340 with server\nBuild 12340 is valid\n",
         "",
         {kPing, kQuery, kList, birdRequest("12340")},
         "12340.bird"},
        {{"-b", "12399"},
         1,
         "Retrieving firmware build 12399\nRetrieving build 12399\n"
         "Validating build 12399 with server\n",
         "No valid build 12399\n",
         {kPing, kQuery, kList},
         ""},
        {{"-b", "12399", "-OVERRIDE"},
         0,
         "Retrieving firmware build 12399\nRetrieving build 12399\n"
         "Override specified, skipping validation of build 12399\n",
         "",
         {kPing, kQuery, birdRequest("12399")},
         "12399.bird"},
        {{"-b", "99999", "-OVERRIDE"},
         1,
         "Retrieving firmware build 99999\nRetrieving build 99999\n"
         "Override specified, skipping validation of build 99999\n",
         "Download failed\nFailed to retrieve a valid BIRD file\n",
         {kPing, kQuery, birdRequest("99999")},
         ""},
        // -b abc names build 0, which asks for the latest.
        {{"-b", "abc"},
         0,
         "Retrieving firmware build 0\nRetrieving build 12345\n"
         "Validating build 12345 with server\nBuild 12345 is valid\n",
         "",
         {kPing, kQuery, kList, birdRequest("12345")},
         "12345.bird"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        fs::remove_all(device());
        rig.server.ClearRequests();
        std::vector<std::string> args{"-G", "-d", kSerial};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ProgramResult r = tool(args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, kVersion + kHeader + c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(rig.Targets(), c.targets);
        if (c.stored.empty()) {
            expectNothingStored();
        } else {
            EXPECT_THAT(qbtest::ListNames(device()), ElementsAre(".settings", c.stored));
            EXPECT_EQ(settings(device(".settings"))["LATEST_DOWNLOAD"], c.stored);
        }
    }
}

TEST_F(DownloadProgram, ServerFailuresEndWithAnErrorAndNothingStored) {
    struct Case {
        std::string fault; // "refuse": nobody listens
        std::string out;   // after the common lines
        std::string err;
    };
    const std::string valid = "Retrieving build 12345\nValidating build 12345 with server\n"
                              "Build 12345 is valid\n";
    const std::string serverFailed = "Server request failed for " + rig.Url() + "\n";
    const std::string invalid = "Failed to retrieve a valid BIRD file\n";
    const Case cases[] = {
        {"refuse", "", serverFailed},
        {"hi:status500", "", serverFailed},
        {"hi:notok", "", serverFailed},
        {"qu:notok", "", "No build information for device\n"},
        {"builds:status500", "Retrieving build 12345\nValidating build 12345 with server\n",
         "No valid build 12345\n"},
        {"bird:status500", valid, "Download failed\n" + invalid},
        {"bird:notok", valid, "Download failed\n" + invalid},
        {"bird:truncate", valid, "Download failed\n" + invalid},
        // An answer that is ok but carries no BIRD file in base64.
        {"bird:notbase64", valid, invalid},
        // The server stops sending: given up after the stall time-out.
        {"bird:stall", valid, "Download failed\n" + invalid},
    };
    ProgramOptions options;
    options.environment["KESTRANE_HTTP_STALL_TIMEOUT"] = "1";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        rig.server.ClearFaults();
        rig.server.SetRefusing(c.fault == "refuse");
        if (c.fault != "refuse") {
            rig.server.SetFault(ParseFault(c.fault));
        }
        fs::remove_all(device());
        ProgramResult r = tool({"-G", "-d", kSerial}, options);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kVersion + kLatest + c.out);
        EXPECT_EQ(r.err, c.err);
        expectNothingStored();
    }
}

TEST_F(DownloadProgram, SpinnerTurnsWhileASlowAnswerComes) {
    rig.server.SetFault(ParseFault("bird:slow=1500"));
    ProgramOptions options;
    options.terminal = true;
    ProgramResult r = tool({"-G", "-d", kSerial}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    // Frames in order from the first, then the line cleared.
    const std::string first = "\r (Downloading) .      \r";
    const std::string second = "\r (Downloading) ..      \r";
    const std::string cleared = "\r" + std::string(88, ' ') + "\r";
    const size_t at = r.out.find(first);
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_NE(r.out.find(second, at), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(cleared, at), std::string::npos) << r.out;
    EXPECT_EQ(qbtest::ReadBytes(device("12345.bird")), served);

    // Without a terminal nothing is drawn.
    r = tool({"-G", "-d", kSerial});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find('\r'), std::string::npos);
}

TEST_F(DownloadProgram, FileThatCannotBeWrittenIsAFailure) {
    // A directory where the file should go.
    fs::create_directories(device("12345.bird"));
    ProgramResult r = tool({"-G", "-d", kSerial});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Failed to write file with 3\n");
    EXPECT_EQ(settings(device(".settings")).count("LATEST_DOWNLOAD"), 0u);
    EXPECT_TRUE(fs::is_directory(device("12345.bird")));
}

TEST_F(DownloadProgram, ServerBuildList) {
    rig.Table("build 40F5849A 20001 1.2.43\n"
              "build 40F5849A 20002 1.2.300\n"
              "build 40F5849A 20003 1.10.0\n"
              "build 40F5849A 20004 beta\n"
              "build 40F5849A 20005 \"\"\n"
              "build 40F5849A 123456789012345678 0.0.1\n");
    ProgramResult r = tool({"-B", "-d", kSerial});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // 1.2.300 counts as 1.2.44; versions that are not three numbers last.
    EXPECT_EQ(r.out, kVersion + "Build List for device [40F5849A]:\n\n"
                                "Build          \tVersion        \n"
                                "20003          \t1.10.0         \n"
                                "12345          \t1.4.2          \n"
                                "12340          \t1.4.1          \n"
                                "20002          \t1.2.300        \n"
                                "20001          \t1.2.43         \n"
                                "123456789012345\t0.0.1          \n"
                                "20004          \tbeta           \n"
                                "20005          \t               \n");
    EXPECT_THAT(rig.Targets(), ElementsAre(kPing, kList));

    // A device the server does not know, and no server at all.
    r = tool({"-B", "-d", "40F5849B"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kVersion + "No builds found for device [40F5849B]\n");
    EXPECT_EQ(r.err, "Failed to retrieve builds for 40F5849B\n");
    rig.server.SetRefusing(true);
    r = tool({"-B", "-d", kSerial});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kVersion + "No builds found for device [40F5849A]\n");
    EXPECT_EQ(r.err, "Server request failed for " + rig.Url() + "\n");
}

TEST_F(DownloadProgram, LocalBuildList) {
    // No directory for the device yet.
    ProgramResult r = tool({"-L", "-d", kSerial});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kVersion + "No builds found for device [40F5849A]\n");

    fs::create_directories(device());
    qbtest::WriteBytes(device("12345.bird"), served);
    fs::copy_file(rig.dir / (kSerial + "/12340.bird"), device("12350.bird"));
    qbtest::WriteText(device("notes.txt"), "not a build\n");
    // Passes the header check, but its zlib stream is broken.
    qbtest::WriteText(device("12360.bird"), std::string("bird\x01\x01", 6) + "garbage");
    r = tool({"-L", "-d", kSerial});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, kVersion + "Build List for device [40F5849A]:\n\n"
                                "Build          \tVersion        \n"
                                "12345          \t1.4.2          \n"
                                "12350          \t1.4.1          \n"
                                "12360          \t               \n"
                                "notes.txt      \t               \n");
    EXPECT_TRUE(rig.Targets().empty());
}

TEST_F(DownloadProgram, DeviceToken) {
    rig.Table("token 40F5849A eyJhbGciOiJub25lIn0.eyJmZWF0dXJlcyI6WzFdfQ.c2lnbmF0dXJl\n");
    ProgramResult r = tool({"-J", "-d", kSerial});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kVersion + "eyJhbGciOiJub25lIn0.eyJmZWF0dXJlcyI6WzFdfQ.c2lnbmF0dXJl\n");
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(rig.Targets(), ElementsAre(kPing, "/cgi/u?json=false&op=ent_jwt&sn=40F5849A&"));

    // Unknown device: the error, then an empty line.
    r = tool({"-J", "-d", "40F5849B"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kVersion + "\n");
    EXPECT_EQ(r.err, "Failed to retrieve jwt for 40F5849B\n");
}
