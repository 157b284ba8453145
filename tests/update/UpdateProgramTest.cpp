// -U of the real program against module models on the emulated USB bus, on
// the network and behind a router, with the simulated update server, all
// inside network namespaces of a kestrane-sim session this test holds
// (root): what the program prints, what the module's memories hold
// afterwards (the BIRD file's images byte for byte, serial number patched),
// what the store records, and how each fault the module shows ends.
#include "BirdWriter.h"
#include "UpdateBuilds.h"
#include "FileFixtures.h"
#include "ModuleModel.h"
#include "RunProgram.h"
#include "SessionProgram.h"
#include "SimHost.h"
#include "TempDir.h"
#include "peer/LockedPeer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <sstream>

namespace {

namespace fs = std::filesystem;
namespace bird = qbsim::bird;
using qbsim::LockedPeer;
using qbsim::ModuleModel;
using qbsim::host::Kind;
using qbtest::ProgramResult;
using qbtest::update::Build;
using qbtest::update::makeBuild;
using qbtest::update::transferLines;
using qbtest::update::withoutTime;
using Bytes = std::vector<uint8_t>;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kVersion = "Updater (Version: 2.10.8 Sep 13 2024)\n";

// Serial numbers no other test uses.
const std::string kSerial = "5E130001";
constexpr uint32_t kSerialNumber = 0x5E130001;
const std::string kModule = "serial=5E130001 model=14 address=6 build=100";

std::map<std::string, std::string> settings(const std::string& path) {
    std::map<std::string, std::string> values;
    std::istringstream in(qbtest::ReadFile(path));
    for (std::string line; std::getline(in, line);) {
        const size_t eq = line.find('=');
        values[line.substr(0, eq)] = eq == std::string::npos ? "" : line.substr(eq + 1);
    }
    return values;
}

bool isTimeText(const std::string& text) {
    static const std::regex form(R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ 1-3][0-9] \d\d:\d\d:\d\d \d{4})");
    return std::regex_match(text, form);
}

class UpdateProgram : public ::testing::Test {
protected:
    void SetUp() override { QBTEST_SKIP_WITHOUT_SESSION(); }
    void TearDown() override { session.reset(); }

    // Starts the modules and the update server on the builds written so far.
    void start(const std::vector<qbsim::host::ModuleRequest>& modules) {
        auto models = qbsim::host::modelPeerFactory();
        session.emplace(modules, [&, models](const std::string& description) {
            qbsim::host::MadePeer made = models(description);
            const uint32_t serial = made.peer->identity().serialNumber;
            handles[serial] = static_cast<LockedPeer*>(made.peer.get());
            return made;
        });
        qbsim::host::ServerRequest server;
        server.directory = serverDir.path();
        session->startServer(server);
    }

    // Puts a build on the server.
    void serve(const std::string& serial, const Build& b) {
        fs::create_directories(serverDir / serial);
        qbtest::WriteBytes(serverDir / (serial + "/" + b.number + ".bird"), b.file);
    }
    // Puts a build into the tool's store, with the attribute file's text.
    void store(const std::string& serial, const Build& b, const std::string& attributes = "") {
        fs::create_directories(device(serial));
        qbtest::WriteBytes(device(serial) + "/" + b.number + ".bird", b.file);
        if (!attributes.empty()) {
            qbtest::WriteText(device(serial) + "/.settings", attributes);
        }
    }
    std::string device(const std::string& serial) const { return storeDir / ("updater/" + serial); }

    // The program on the host side of the session, seeing its USB bus; -u
    // names the session's update server unless the words name one.
    ProgramResult tool(std::vector<std::string> args, const std::string& workingDirectory = "") {
        args.insert(args.begin(), qbtest::ToolPath());
        args.push_back("-i");
        args.push_back(storeDir.path());
        if (std::find(args.begin(), args.end(), "-u") == args.end()) {
            args.push_back("-u");
            args.push_back(session->updateServer()->Url());
        }
        qbtest::ProgramOptions options;
        options.workingDirectory = workingDirectory;
        options.timeout = std::chrono::seconds(120);
        return qbtest::RunInSession(*session, args, options);
    }

    // Runs fn on a module's model while its rig keeps off it. The model is
    // brought up to the present first: a restart that has begun (a module
    // off its bus after REBOOT) shows in its state at once.
    template <typename Fn>
    auto model(uint32_t serial, Fn fn) {
        return handles.at(serial)->with<ModuleModel>([&](ModuleModel& m) {
            m.toHost(nullptr, 0, qbsim::Clock::now());
            return fn(m);
        });
    }

    // The module holds the build's images (the first patched for `serial`).
    void expectInstalled(ModuleModel& m, const Build& b, uint32_t serial) {
        EXPECT_EQ(m.loaderMemory().read(0x20000000, b.loader.size()), b.loader);
        EXPECT_EQ(m.loaderMemory().size(), b.loader.size());
        EXPECT_EQ(m.firmwareMemory().read(0, b.firmware0.size()), b.patched(serial));
        EXPECT_EQ(m.firmwareMemory().read(0x10000, b.firmware1.size()), b.firmware1);
        EXPECT_EQ(m.firmwareMemory().size(), b.firmware0.size() + b.firmware1.size());
        EXPECT_EQ(m.mode(), ModuleModel::Mode::Firmware);
        EXPECT_EQ(m.lastDrop(), ModuleModel::DropKind::Reboot);
    }

    qbtest::TempDir storeDir;
    qbtest::TempDir serverDir;
    qbtest::TempDir work;
    std::map<uint32_t, LockedPeer*> handles;
    std::optional<qbsim::host::Session> session;
};

TEST_F(UpdateProgram, DownloadThenUpdateOverUsb) {
    const Build b = makeBuild("12345", "00000000", "Dovran", true, 1);
    serve(kSerial, b);
    start({{Kind::Usb, kModule + " next-build=12345"}});

    ProgramResult r = tool({"-G", "-U", "-d", kSerial});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(withoutTime(r.out), kVersion +
                                      "Retrieving firmware for device with serial number 5E130001\n"
                                      "No build specified\nUsing Latest build\n"
                                      "Retrieving build 12345\nValidating build 12345 with server\n"
                                      "Build 12345 is valid\n"
                                      "Updating firmware with build: 12345\n" +
                                      transferLines() + "Update time: T sec\n");
    // Without -X nothing but errors goes to standard error.
    EXPECT_EQ(r.err, "");

    model(kSerialNumber, [&](ModuleModel& m) {
        expectInstalled(m, b, kSerialNumber);
        // Off the bus after LOAD (re-enumerated) and after REBOOT.
        EXPECT_EQ(m.counters().drops, 2u);
        EXPECT_EQ(m.build(), 12345u);
    });
    auto values = settings(device(kSerial) + "/.settings");
    EXPECT_EQ(values["LATEST_DOWNLOAD"], "12345.bird");
    EXPECT_EQ(values["LATEST_TRANSFER"], "12345.bird");
    EXPECT_TRUE(isTimeText(values["LAST_TRANSFER_DATE"])) << values["LAST_TRANSFER_DATE"];
}

TEST_F(UpdateProgram, ServersCurrentBuildFromTheStoreOverTcp) {
    // The server names 12345 as current and the store has it. The module
    // keeps its connection through LOAD; a second one never lets its link
    // drop after REBOOT, and its update still ends, after the bounded wait.
    const Build b = makeBuild("12345", "00000000", "Dovran", true, 2);
    serve(kSerial, b);
    serve("5E130002", b);
    store(kSerial, b);
    store("5E130002", b);
    // A USB module of another serial number keeps the program's search of
    // the bus on the emulated one; the update goes on to TCP/IP.
    start({{Kind::Tcp, kModule},
           {Kind::Tcp, "serial=5E130002 model=14 address=2 faults=hang ip=192.0.2.21"},
           {Kind::Usb, "serial=5E130003 model=14"}});

    ProgramResult r = tool({"-U", "-d", kSerial});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(withoutTime(r.out), kVersion + "Updating firmware with build: 12345\n" +
                                      transferLines() + "Update time: T sec\n");
    EXPECT_EQ(r.err, "");
    model(kSerialNumber, [&](ModuleModel& m) {
        expectInstalled(m, b, kSerialNumber);
        EXPECT_EQ(m.counters().drops, 1u) << "only REBOOT took it off the network";
    });
    EXPECT_EQ(settings(device(kSerial) + "/.settings")["LATEST_TRANSFER"], "12345.bird");

    r = tool({"-U", "-d", "5E130002", "-X", "0x400"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("NETWORK: Link still up after 3000 ms"));
    model(0x5E130002, [&](ModuleModel& m) {
        EXPECT_EQ(m.firmwareMemory().read(0, b.firmware0.size()), b.patched(0x5E130002));
    });
    EXPECT_EQ(settings(device("5E130002") + "/.settings")["LATEST_TRANSFER"], "12345.bird");
}

TEST_F(UpdateProgram, ThroughARouterFoundByTheNetworkScan) {
    const Build b = makeBuild("12346", "5E130011", "Dovran", false, 3);
    const std::string file = work / "routed.bird";
    qbtest::WriteBytes(file, b.file);
    start({{Kind::Usb, "serial=5E130010 model=13 personality=router "
                       "downstream=[serial=5E130011 model=14 address=4; "
                       "serial=5E130012 model=15 address=6]"}});

    ProgramResult r = tool({"-U", "-d", "5E130011", "-r", "5E130010", "-f", file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(withoutTime(r.out), kVersion + "Updating from Birdfile: " + file + "\n" +
                                      transferLines() + "Update time: T sec\n");
    model(0x5E130010, [&](ModuleModel& router) {
        ModuleModel& target = *router.downstreamAt(4);
        expectInstalled(target, b, 0x5E130011);
        EXPECT_TRUE(router.downstreamAt(6)->firmwareMemory().empty());
        EXPECT_EQ(router.counters().drops, 0u) << "the router's link stayed up";
    });
    EXPECT_EQ(settings(device("5E130011") + "/.settings")["LATEST_TRANSFER"], file);
}

TEST_F(UpdateProgram, FileForAnotherDeviceFailsValidationUnlessOverridden) {
    const Build other = makeBuild("12347", "5E13FFFF", "Dovran", false, 4);
    const Build wrongModel = makeBuild("12348", kSerial, "Elmtor", false, 5);
    fs::create_directories(work / "files");
    qbtest::WriteBytes(work / "files/other.bird", other.file);
    qbtest::WriteBytes(work / "files/model.bird", wrongModel.file);
    store(kSerial, makeBuild("11111", kSerial, "Dovran", false, 6),
          "LATEST_TRANSFER=11111.bird\nLAST_TRANSFER_DATE=Fri Sep 13 10:04:05 2024\n");
    const std::string before = qbtest::ReadFile(device(kSerial) + "/.settings");
    start({{Kind::Usb, kModule}});

    ProgramResult r = tool({"-U", "-d", kSerial, "-f", "files/other.bird"}, work.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kVersion + "Updating from Birdfile: files/other.bird\n");
    EXPECT_EQ(r.err, "Birdfile failed validation\n");

    r = tool({"-U", "-d", kSerial, "-f", "files/model.bird"}, work.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Connected device model and Bird file model do not match [Dovran] (0)\n"
                     "Birdfile failed validation\n");
    model(kSerialNumber, [&](ModuleModel& m) {
        EXPECT_TRUE(m.loaderMemory().empty());
        EXPECT_EQ(m.counters().drops, 0u) << "not sent into its loader";
    });
    EXPECT_EQ(qbtest::ReadFile(device(kSerial) + "/.settings"), before);

    // With -OVERRIDE the transfer goes ahead, and the record names the file
    // as it was given.
    r = tool({"-U", "-d", kSerial, "-f", "files/other.bird", "-OVERRIDE"}, work.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(withoutTime(r.out), kVersion + "Updating from Birdfile: files/other.bird\n" +
                                      transferLines() + "Update time: T sec\n");
    model(kSerialNumber, [&](ModuleModel& m) { expectInstalled(m, other, kSerialNumber); });
    EXPECT_EQ(settings(device(kSerial) + "/.settings")["LATEST_TRANSFER"], "files/other.bird");
}

TEST_F(UpdateProgram, BuildChoiceFromServerAndStore) {
    // The server's current build is 12350, which the store does not have;
    // the store has the earlier download 12345.
    const Build current = makeBuild("12350", "00000000", "Dovran", true, 7);
    const Build earlier = makeBuild("12345", "00000000", "Dovran", true, 8);
    serve(kSerial, current);
    serve(kSerial, earlier);
    store(kSerial, earlier, "LATEST_DOWNLOAD=12345.bird\n");
    // A second device whose store records only a transfer.
    store("5E130004", earlier, "LATEST_TRANSFER=12345.bird\n");
    start({{Kind::Usb, kModule}, {Kind::Usb, "serial=5E130004 model=14"}});

    ProgramResult r = tool({"-U", "-d", kSerial});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(withoutTime(r.out),
              kVersion +
                  "New firmware is available.  Updater will proceed if valid firmware is found "
                  "locally.\n"
                  "Updating with the Latest Download\n"
                  "Updating firmware with build: 12345\n" +
                  transferLines() + "Update time: T sec\n");
    model(kSerialNumber, [&](ModuleModel& m) { expectInstalled(m, earlier, kSerialNumber); });
    EXPECT_EQ(settings(device(kSerial) + "/.settings")["LATEST_TRANSFER"], "12345.bird");

    // A build named with -b that the store does not hold: the update never
    // downloads.
    r = tool({"-U", "-d", kSerial, "-b", "12350"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kVersion + "Updating firmware with build: 12350\n");
    EXPECT_EQ(r.err, "Failed to load bird file\n");

    // The server out of reach and no download recorded: the last transfer.
    r = tool({"-U", "-d", "5E130004", "-u", "http://127.0.0.1:1/cgi/u"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(withoutTime(r.out), kVersion +
                                      "Updating with the Latest Transfer\n"
                                      "Updating firmware with build: 12345\n" +
                                      transferLines() + "Update time: T sec\n");
    model(0x5E130004, [&](ModuleModel& m) { expectInstalled(m, earlier, 0x5E130004); });
}

// A device's attribute file before a run that is to fail.
const char* kRecord = "LATEST_TRANSFER=11111.bird\nLAST_TRANSFER_DATE=Fri Sep 13 10:04:05 2024\n";

TEST_F(UpdateProgram, FirmwareBlockRetriedAfterSumMismatches) {
    // The module's second and third SUM replies are one off (the first is
    // the loader's): the first firmware block fails twice, then goes.
    const Build b = makeBuild("12345", "00000000", "Dovran", true, 9);
    const std::string file = work / "12345.bird";
    qbtest::WriteBytes(file, b.file);
    start({{Kind::Usb, kModule + " faults=badsum@2*2"}});

    ProgramResult r = tool({"-U", "-d", kSerial, "-f", file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(withoutTime(r.out),
              kVersion + "Updating from Birdfile: " + file + "\n" +
                  transferLines("Transferring firmware block 1 of 2, 6004 bytes\n"
                                "Transferring firmware block 1 of 2, 6004 bytes\n"
                                "  Retry 1\n"
                                "Transferring firmware block 1 of 2, 6004 bytes\n"
                                "  Retry 2\n"
                                "Transferring firmware block 2 of 2, 704 bytes\n") +
                  "Update time: T sec\n");
    // The mismatch lines are written whatever the mask.
    EXPECT_THAT(r.err, HasSubstr("NETWORK: Unable to validate transfer"));
    model(kSerialNumber, [&](ModuleModel& m) { expectInstalled(m, b, kSerialNumber); });
}

TEST_F(UpdateProgram, LostLoadReplyIsAnsweredAfterOneReconnection) {
    const Build b = makeBuild("12345", "00000000", "Dovran", true, 10);
    const std::string file = work / "12345.bird";
    qbtest::WriteBytes(file, b.file);
    start({{Kind::Usb, kModule + " faults=lateload"}});

    ProgramResult r = tool({"-U", "-d", kSerial, "-f", file, "-X", "0x500"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("NETWORK: Reconnected to device\n"));
    EXPECT_THAT(r.err, HasSubstr("NETWORK: Loader validated start (Reconnect)\n"));
    EXPECT_THAT(r.err, Not(HasSubstr("Attempting to reconnect DEFAULT sn")));
    // -X 0x500 shows the exchange, nothing of the BIRD file's package.
    EXPECT_THAT(r.err, Not(HasSubstr("BIRDFILE:")));
    model(kSerialNumber, [&](ModuleModel& m) { expectInstalled(m, b, kSerialNumber); });
}

TEST_F(UpdateProgram, FailuresKeepThePreviousRecord) {
    const Build b = makeBuild("12345", "00000000", "Dovran", true, 11);
    const std::string file = work / "12345.bird";
    qbtest::WriteBytes(file, b.file);
    struct Case {
        std::string serial;
        std::string faults;
        std::string note;
    };
    const Case cases[] = {
        // Every firmware SUM is off: five attempts at the first block.
        {"5E130021", "badsum@2*", "sum mismatch"},
        // The module never comes back after LOAD.
        {"5E130022", "noreturn:load", "gone after the loader"},
        // PREPARE of the firmware stage refused: not retried.
        {"5E130023", "refuse@2", "refused"},
    };
    std::vector<qbsim::host::ModuleRequest> modules;
    for (const Case& c : cases) {
        modules.push_back({Kind::Usb, "serial=" + c.serial + " model=14 faults=" + c.faults});
        fs::create_directories(device(c.serial));
        qbtest::WriteText(device(c.serial) + "/.settings", kRecord);
    }
    start(modules);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.note);
        ProgramResult r = tool({"-U", "-d", c.serial, "-f", file});
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(r.timedOut);
        EXPECT_THAT(r.out, Not(HasSubstr("Update time")));
        EXPECT_EQ(qbtest::ReadFile(device(c.serial) + "/.settings"), kRecord);
        if (c.faults == "badsum@2*") {
            EXPECT_THAT(r.out, HasSubstr("  Retry 4\nTransferred 0 blocks, 0 total bytes\n"));
            EXPECT_THAT(r.out, Not(HasSubstr("Retry 5")));
        }
    }
}

} // namespace
