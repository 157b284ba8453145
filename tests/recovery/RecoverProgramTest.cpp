// -N and -U -t RECOVER of the real program against the simulated boot ROMs
// of a kestrane-sim session this test holds (root: network namespaces), with
// the simulated update server: an LPC17xx chip on a serial port, and an i.MX
// RT1050 boot ROM on emulated USB HID and on its UART whose started recovery
// loader comes up on the emulated USB bus. What the program prints, what
// the chip's flash or the loader's memory holds afterwards, and what the
// ROMs were told.
#include "BirdWriter.h"
#include "FileFixtures.h"
#include "ImxLoaderPeer.h"
#include "ImxRom.h"
#include "LpcRom.h"
#include "ModuleModel.h"
#include "RunProgram.h"
#include "SessionProgram.h"
#include "SimHost.h"
#include "TempDir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <regex>

namespace {

namespace fs = std::filesystem;
namespace bird = qbsim::bird;
using qbsim::host::Kind;
using qbtest::ProgramResult;
using Bytes = std::vector<uint8_t>;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kVersion = "Updater (Version: 2.10.8 Sep 13 2024)\n";

// Serial numbers and chips no other test uses.
const std::string kSerial = "5E140001";
const std::string kUid = "1C0B0A00:5B3E4D2A:8F000123:F5000042";
const bird::Key kKey{0x1C0B0A00, 0x5B3E4D2A, 0x8F000123, 0xF5000042};
const std::string kFingerprintLine = "[ 1C0B0A00 5B3E4D2A 8F000123 F5000042 ]\n";
const std::string kImxSerial = "5E140002";
const std::string kImxUid = "01234567:89ABCDEF:00000001:0000A5C3";
const std::string kLoaderSerial = "CDCAACCF";

constexpr uint32_t kRamBuffer = 0x10001000;

std::string withoutTime(const std::string& out) {
    static const std::regex time(R"(Update time: [0-9]+\.[0-9]{4} sec)");
    return std::regex_replace(out, time, "Update time: T sec");
}

// An LPC build: firmware blocks at their addresses, stored encoded with the
// chip's key. The fourth block's 4-byte image ends the transfer; the fifth
// must never reach the chip.
struct LpcBuild {
    struct Image {
        uint32_t address;
        Bytes bytes;
    };
    std::vector<Image> written; // the images the chip must hold
    Image notWritten;
    Bytes file;
};

LpcBuild makeLpcBuild(const std::string& build, bool offsets = false) {
    LpcBuild b;
    // The first fills the chip's RAM buffer; the second is short, not a
    // multiple of 4, and its copy of 4096 bytes runs from sector 15 into
    // 16; the third is the 10000-byte example at 0x00010000.
    b.written = {{0x00000000, bird::Generate(bird::Fill::Random, 8192, 11)},
                 {0x0000F800, bird::Generate(bird::Fill::Random, 1501, 12)},
                 {0x00010000, bird::Generate(bird::Fill::Random, 10000, 13)}};
    b.notWritten = {0x00030000, bird::Generate(bird::Fill::Random, 100, 14)};
    bird::Description d;
    d.Info(build, "1.4.7", kSerial, "QB-ROUTER");
    for (const auto& image : b.written) {
        d.Firmware(image.address, image.bytes);
    }
    d.Firmware(0x00000000, {0xFF, 0xFF, 0xFF, 0xFF});
    d.Firmware(b.notWritten.address, b.notWritten.bytes);
    if (offsets) {
        d.SerialOffsets(0x100, 0x200);
    }
    d.key = kKey;
    b.file = bird::BuildFile(d);
    return b;
}

const std::string kLpcTransfer = "Transferring firmware block 1 of 4, 8192 bytes\n"
                                 "Transferring firmware block 2 of 4, 1501 bytes\n"
                                 "Transferring firmware block 3 of 4, 10000 bytes\n"
                                 "Transferred 4 blocks, 19693 total bytes\n"
                                 "Rebooting Device\n"
                                 "Update time: T sec\n";

// An i.MX recovery image (the loader) and a device's build (loader and
// firmware), as the server holds them.
struct ImxBuilds {
    Bytes recoveryLoader = bird::Generate(bird::Fill::Code, 6000, 21);
    Bytes deviceLoader = bird::Generate(bird::Fill::Code, 3000, 22);
    Bytes firmware = bird::Generate(bird::Fill::Image, 9000, 23);
    Bytes recoveryFile;
    Bytes deviceFile;
    Bytes startedFile; // the device's build with a start address of its own

    static constexpr uint32_t kLoaderAt = 0x20000000;
    static constexpr uint32_t kFirmwareAt = 0x60000000;
    static constexpr uint32_t kOwnStart = 0x20000800;

    ImxBuilds() {
        bird::Description r;
        r.Info("30001", "1.0.1", kLoaderSerial, "QB-ROUTER").Loader(kLoaderAt, recoveryLoader);
        recoveryFile = bird::BuildFile(r);
        bird::Description d;
        d.Info("20002", "1.4.2", kImxSerial, "QB-ROUTER")
            .Loader(kLoaderAt, deviceLoader)
            .Firmware(kFirmwareAt, firmware);
        deviceFile = bird::BuildFile(d);
        d.StartAddress(kOwnStart);
        startedFile = bird::BuildFile(d);
    }
};

class RecoverProgram : public ::testing::Test {
protected:
    void SetUp() override { QBTEST_SKIP_WITHOUT_SESSION(); }
    void TearDown() override { session.reset(); }

    void start(const std::vector<qbsim::host::ModuleRequest>& roms) {
        session.emplace(roms, qbsim::host::modelPeerFactory());
        qbsim::host::ServerRequest server;
        server.directory = serverDir.path();
        session->startServer(server);
    }
    void serve(const std::string& serial, const std::string& build, const Bytes& file) {
        fs::create_directories(serverDir / serial);
        qbtest::WriteBytes(serverDir / (serial + "/" + build + ".bird"), file);
    }
    void table(const std::string& text) { qbtest::WriteText(serverDir / "table.txt", text); }

    // A variable of the session's environment (a ROM's port).
    std::string variable(const std::string& name) const {
        return qbtest::SessionVariable(*session, name);
    }

    ProgramResult tool(std::vector<std::string> args) {
        args.insert(args.begin(), qbtest::ToolPath());
        args.insert(args.end(), {"-i", storeDir.path(), "-u", session->updateServer()->Url()});
        qbtest::ProgramOptions options;
        options.timeout = std::chrono::seconds(120);
        return qbtest::RunInSession(*session, args, options);
    }

    // The chip's flash holds the build's images, decoded, and erased flash
    // after the short one up to its sector's end (the copy's fill).
    void expectFlash(const qbsim::lpc::LpcRom& rom, const LpcBuild& b) {
        for (const auto& image : b.written) {
            EXPECT_EQ(rom.flash(image.address, static_cast<uint32_t>(image.bytes.size())),
                      image.bytes)
                << std::hex << image.address;
        }
        const uint32_t tail = 0x0000F800 + 1501;
        EXPECT_EQ(rom.flash(tail, 0x10000 - tail), Bytes(0x10000 - tail, 0xFF));
        EXPECT_EQ(rom.flash(b.notWritten.address, 100), Bytes(100, 0xFF));
    }

    qbtest::TempDir storeDir;
    qbtest::TempDir serverDir;
    qbtest::TempDir work;
    std::optional<qbsim::host::Session> session;
};

TEST_F(RecoverProgram, FingerprintOfAnLpcChip) {
    start({{Kind::LpcRom, "uid=" + kUid}});
    ProgramResult r = tool({"-N", "-s", variable("KESTRANE_SIM_LPC0")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kVersion + kFingerprintLine);
    EXPECT_EQ(r.err, "");
    // The chip stays in ISP command mode, and the server was not asked.
    EXPECT_EQ(session->lpcRom(0)->mode(), qbsim::lpc::LpcRom::Mode::Command);
    EXPECT_TRUE(session->updateServer()->Requests().empty());

    // Synchronised already, the chip is asked as it is.
    r = tool({"-N", "-s", variable("KESTRANE_SIM_LPC0")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kVersion + kFingerprintLine);
}

// Nothing on the port answers the LPC synchronisation: the i.MX path runs.
// Here the port is an i.MX boot ROM's UART: the default recovery image comes
// from the server, its loader is written and started, found on USB and
// asked for the chip's unique identifier.
TEST_F(RecoverProgram, FingerprintFallsThroughToTheImxPath) {
    const ImxBuilds builds;
    serve(kLoaderSerial, "30001", builds.recoveryFile);
    start({{Kind::ImxRom, "uid=" + kImxUid}});
    ProgramResult r = tool({"-N", "-s", variable("KESTRANE_SIM_IMX0")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kVersion + "[ 01234567 89ABCDEF 00000001 0000A5C3 ]\n");
    qbsim::imx::ImxRom& rom = *session->imxRom(0);
    ASSERT_TRUE(rom.jumped());
    EXPECT_EQ(rom.jumpAddress(), 0x20000400u);
    EXPECT_EQ(rom.memory(ImxBuilds::kLoaderAt, 6000), builds.recoveryLoader);
    // The loader was asked to restart after the identification.
    EXPECT_EQ(session->imxLoader(0)->withModel([](qbsim::ModuleModel& m) { return m.lastDrop(); }),
              qbsim::ModuleModel::DropKind::Reset);

    // With nothing answering and no recovery image the identification fails.
    fs::remove_all(serverDir / kLoaderSerial);
    fs::remove_all(storeDir / ("updater/" + kLoaderSerial));
    r = tool({"-N", "-s", variable("KESTRANE_SIM_IMX0")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kVersion);
    EXPECT_EQ(r.err, "Got no response from chip\n");
}

TEST_F(RecoverProgram, LpcChipRecoveredWithTheServersBuild) {
    const LpcBuild b = makeLpcBuild("20001");
    serve(kSerial, "20001", b.file);
    table("fingerprint 1C0B0A00 5B3E4D2A 8F000123 F5000042 " + kSerial + " 20001\n");
    start({{Kind::LpcRom, "uid=" + kUid}});
    ProgramResult r = tool({"-U", "-t", "RECOVER", "-s", variable("KESTRANE_SIM_LPC0")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(withoutTime(r.out), kVersion +
                                      "Recovering firmware with build: 20001\n"
                                      "Downloading firmware build 20001\n"
                                      "Retrieving build 20001\n"
                                      "Validating build 20001 with server\n"
                                      "Build 20001 is valid\n" +
                                      kLpcTransfer);
    EXPECT_EQ(r.err, "");
    const qbsim::lpc::LpcRom& rom = *session->lpcRom(0);
    expectFlash(rom, b);
    EXPECT_TRUE(rom.started());
    EXPECT_EQ(rom.startAddress(), 0u);
    EXPECT_TRUE(fs::exists(storeDir / ("updater/" + kSerial + "/20001.bird")));

    // The chunks of the 10000-byte block: 4096, 4096 and 1808 bytes, each
    // copied whole (the last with 4096 bytes, erased flash after the chunk)
    // into sector 16; the short block's copy reaches from sector 15 into 16.
    const auto commands = rom.commands();
    auto from = std::find(commands.begin(), commands.end(), "C 4096 268439552 4096");
    ASSERT_NE(from, commands.end());
    EXPECT_EQ(std::vector<std::string>(from + 1, commands.end()),
              (std::vector<std::string>{"W 268439552 4096", "P 15 16", "C 63488 268439552 4096",
                                        "W 268439552 4096", "P 16 16", "C 65536 268439552 4096",
                                        "W 268439552 4096", "P 16 16", "C 69632 268439552 4096",
                                        "W 268439552 4096", "P 16 16", "C 73728 268439552 4096",
                                        "A 1", "G 0 T"}));
    EXPECT_EQ(rom.ramWord(kRamBuffer + 1808), 0xFFFFFFFFu);
}

// A file from the command line: the server is not asked. RESEND to a
// checksum once is recovered from; three times end the recovery, after the
// time line. A file with serial-number offsets is refused before anything
// is written.
TEST_F(RecoverProgram, LpcRecoveryFromAFileAndItsFaults) {
    const LpcBuild b = makeLpcBuild("20001");
    qbtest::WriteBytes(work / "good.bird", b.file);
    qbtest::WriteBytes(work / "offsets.bird", makeLpcBuild("20001", true).file);
    start({{Kind::LpcRom, "uid=" + kUid + " resend=1@3"},
           {Kind::LpcRom, "uid=" + kUid + " resend=3@3"},
           {Kind::LpcRom, "uid=" + kUid}});

    ProgramResult r = tool({"-U", "-t", "RECOVER", "-s", variable("KESTRANE_SIM_LPC0"), "-f",
                            work / "good.bird", "-d", kSerial});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(withoutTime(r.out),
              kVersion + "Recovering from Birdfile: " + (work / "good.bird") + "\n" + kLpcTransfer);
    expectFlash(*session->lpcRom(0), b);
    const auto answers = session->lpcRom(0)->checksumAnswers();
    EXPECT_EQ(std::count(answers.begin(), answers.end(), false), 1);
    EXPECT_TRUE(session->updateServer()->Requests().empty());

    r = tool(
        {"-U", "-t", "RECOVER", "-s", variable("KESTRANE_SIM_LPC1"), "-f", work / "good.bird"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(withoutTime(r.out), kVersion + "Recovering from Birdfile: " + (work / "good.bird") +
                                      "\nTransferring firmware block 1 of 4, 8192 bytes\n"
                                      "Update time: T sec\n");
    EXPECT_FALSE(session->lpcRom(1)->started());

    r = tool({"-U", "-t", "RECOVER", "-s", variable("KESTRANE_SIM_LPC2"), "-f",
              work / "offsets.bird", "-d", kSerial});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Updater does not support offline recovery\n");
    EXPECT_THAT(r.out, Not(HasSubstr("Update time")));
    for (const std::string& command : session->lpcRom(2)->commands()) {
        EXPECT_TRUE(command == "N") << command; // identified, nothing written
    }
}

// The chip keeps the rate it was synchronised at (115200 bit/s) until told
// another: a recovery at another rate switches it first, and no byte is
// lost to a mismatch.
TEST_F(RecoverProgram, LpcRecoveryAtAnotherBitRate) {
    const LpcBuild b = makeLpcBuild("20001");
    qbtest::WriteBytes(work / "good.bird", b.file);
    const std::vector<uint32_t> rates = {230400, 57600, 115200};
    std::vector<qbsim::host::ModuleRequest> roms;
    for (size_t i = 0; i < rates.size(); ++i) {
        roms.push_back({Kind::LpcRom, "uid=" + kUid});
    }
    start(roms);
    for (size_t i = 0; i < rates.size(); ++i) {
        SCOPED_TRACE(rates[i]);
        ProgramResult r =
            tool({"-U", "-t", "RECOVER", "-s", variable("KESTRANE_SIM_LPC" + std::to_string(i)),
                  "-f", work / "good.bird", "-o", std::to_string(rates[i])});
        EXPECT_EQ(r.status, 0) << r.err;
        const qbsim::lpc::LpcRom& rom = *session->lpcRom(i);
        expectFlash(rom, b);
        EXPECT_EQ(rom.uartRate(), rates[i]);
        EXPECT_EQ(rom.garbledBytes(), 0u);
        const auto commands = rom.commands();
        const bool switched = std::find(commands.begin(), commands.end(),
                                        "B " + std::to_string(rates[i]) + " 1") != commands.end();
        EXPECT_EQ(switched, rates[i] != 115200);
    }
}

TEST_F(RecoverProgram, ImxChipRecoveredOverUsbHid) {
    const ImxBuilds builds;
    serve(kLoaderSerial, "30001", builds.recoveryFile);
    serve(kImxSerial, "20002", builds.deviceFile);
    table("fingerprint 01234567 89ABCDEF 00000001 0000A5C3 " + kImxSerial + " 20002\n");
    start({{Kind::ImxHid, "uid=" + kImxUid}});
    ProgramResult r = tool({"-U", "-t", "RECOVER", "-s", "USB"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(withoutTime(r.out), kVersion + "Recovering firmware with build: 20002\n"
                                             "Downloading firmware build 20002\n"
                                             "Retrieving build 20002\n"
                                             "Validating build 20002 with server\n"
                                             "Build 20002 is valid\n"
                                             "Transferring firmware block 1 of 1, 9004 bytes\n"
                                             "Transferred 1 blocks, 9004 total bytes\n"
                                             "Update time: T sec\n");
    EXPECT_EQ(r.err, "");
    qbsim::imx::ImxRom& rom = *session->imxRom(0);
    EXPECT_EQ(rom.memory(ImxBuilds::kLoaderAt, 6000), builds.recoveryLoader);
    EXPECT_EQ(rom.jumpAddress(), 0x20000400u);
    session->imxLoader(0)->withModel([&](qbsim::ModuleModel& m) {
        EXPECT_EQ(m.firmwareMemory().read(ImxBuilds::kFirmwareAt, builds.firmware.size()),
                  builds.firmware);
        EXPECT_EQ(m.firmwareMemory().size(), builds.firmware.size());
    });
    EXPECT_TRUE(fs::exists(storeDir / ("updater/" + kLoaderSerial + "/30001.bird")));
    EXPECT_TRUE(fs::exists(storeDir / ("updater/" + kImxSerial + "/20002.bird")));

    // A file without a serial number: the default recovery image cannot be
    // told from the device's, and nothing is written.
    qbtest::WriteBytes(work / "device.bird", builds.deviceFile);
    r = tool({"-U", "-t", "RECOVER", "-s", "USB", "-f", work / "device.bird"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kVersion);
    EXPECT_EQ(r.err, "Add serial number or remove the bird filename to use a default recovery "
                     "image.\nCould not get Device Identifier\n");
}

// Over the UART, with the device's own file: its loader is written and
// started at the file's start address; the loader shows the placeholder
// serial number and is found under it.
TEST_F(RecoverProgram, ImxChipRecoveredOverItsUartFromAFile) {
    const ImxBuilds builds;
    qbtest::WriteBytes(work / "device.bird", builds.startedFile);
    start({{Kind::ImxRom, "uid=" + kImxUid}});
    ProgramResult r = tool({"-U", "-t", "RECOVER", "-s", variable("KESTRANE_SIM_IMX0"), "-f",
                            work / "device.bird", "-d", kImxSerial});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(withoutTime(r.out), kVersion + "Recovering from Birdfile: " + (work / "device.bird") +
                                      "\nTransferring firmware block 1 of 1, 9004 bytes\n"
                                      "Transferred 1 blocks, 9004 total bytes\n"
                                      "Update time: T sec\n");
    qbsim::imx::ImxRom& rom = *session->imxRom(0);
    EXPECT_EQ(rom.memory(ImxBuilds::kLoaderAt, 3000), builds.deviceLoader);
    EXPECT_EQ(rom.jumpAddress(), ImxBuilds::kOwnStart);
    session->imxLoader(0)->withModel([&](qbsim::ModuleModel& m) {
        EXPECT_EQ(m.firmwareMemory().read(ImxBuilds::kFirmwareAt, builds.firmware.size()),
                  builds.firmware);
    });
    EXPECT_TRUE(session->updateServer()->Requests().empty());
}

} // namespace
