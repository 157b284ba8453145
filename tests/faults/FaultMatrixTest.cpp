// The fault matrix: the real program against a kestrane-sim session (root:
// network namespaces) that shows one fault, one row per fault. A row names
// the transport, the step the fault strikes, the fault in the simulator's
// own words, the outcome (the retry the tool makes and its success, or its
// error text) and the exit status. Every row also shows that
//  - the run ends within the row's bound (no hang),
//  - after a failure the store, the device's attribute file with it, is
//    byte for byte what it was,
//  - no process of the run is left, and once the session is gone its
//    network namespaces, ptys, port links and USB sandbox are gone too,
//  - with the fault mended (the module power-cycled, the server put right)
//    a second run of the same command succeeds: the module or chip was left
//    in a state the tool can update from.
#include "BirdWriter.h"
#include "FileFixtures.h"
#include "ImxLoaderPeer.h"
#include "ImxRom.h"
#include "LpcRom.h"
#include "ModuleModel.h"
#include "Netns.h"
#include "SessionProgram.h"
#include "SimHost.h"
#include "TempDir.h"
#include "peer/LockedPeer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <optional>
#include <sys/stat.h>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace bird = qbsim::bird;
using qbsim::LockedPeer;
using qbsim::ModuleModel;
using qbsim::host::Kind;
using qbtest::ProgramResult;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;
using ::testing::Not;

// Serial numbers and chips no other test uses.
const std::string kSerial = "5E170001";
constexpr uint32_t kSerialNumber = 0x5E170001;
const std::string kRomUid = "5E170A00:5B3E4D2A:8F000123:F5000042";
const bird::Key kRomKey{0x5E170A00, 0x5B3E4D2A, 0x8F000123, 0xF5000042};
const std::string kImxUid = "01234567:89ABCDEF:00000001:5E170003";
// The router a routed module sits behind, and the module's address there.
const std::string kRouter = "5E170010";
constexpr uint8_t kRoutedAddress = 6;

// What a device's attribute file holds before a run that is to fail.
const std::string kRecord = "LATEST_DOWNLOAD=11111.bird\nLATEST_TRANSFER=11111.bird\n"
                            "LAST_TRANSFER_DATE=Fri Sep 13 10:04:05 2024\n";

// The module's build: a loader of 40 DATA packets (1000 bytes) and one
// firmware block of 2000 bytes, sent in chunks of 512 (4 SUMs and WRITEs,
// 20 DATA packets a full chunk). Small, so that a row takes seconds.
constexpr uint32_t kLoaderAt = 0x20000000;
const Bytes kLoader = bird::Generate(bird::Fill::Code, 1000, 1701);
const Bytes kFirmware = bird::Generate(bird::Fill::Image, 2000, 1702);

Bytes moduleBuild(const std::string& number) {
    bird::Description d;
    d.Info(number, "1.7.1", kSerial, "Dovran").Loader(kLoaderAt, kLoader).Firmware(0, kFirmware);
    return bird::BuildFile(d);
}

// An LPC chip's build (stored encoded with the chip's key): 10000 bytes at
// 0 (three chunks of a RAM buffer), then the 4-byte image that ends a recovery's transfer.
const Bytes kLpcImage = bird::Generate(bird::Fill::Random, 10000, 1703);
Bytes lpcBuild() {
    bird::Description d;
    d.Info("20001", "1.7.2", kSerial, "QB-ROUTER")
        .Firmware(0, kLpcImage)
        .Firmware(0, {0xFF, 0xFF, 0xFF, 0xFF});
    d.key = kRomKey;
    return bird::BuildFile(d);
}

// An i.MX device's build: the loader the ROM starts, the firmware it takes.
constexpr uint32_t kImxFirmwareAt = 0x60000000;
const Bytes kImxLoader = bird::Generate(bird::Fill::Code, 3000, 1704);
const Bytes kImxFirmware = bird::Generate(bird::Fill::Image, 3000, 1705);
Bytes imxBuild() {
    bird::Description d;
    d.Info("20002", "1.7.3", kSerial, "QB-ROUTER")
        .Loader(kLoaderAt, kImxLoader)
        .Firmware(kImxFirmwareAt, kImxFirmware)
        .StartAddress(kLoaderAt + 0x400);
    return bird::BuildFile(d);
}

// Where the fault lives and what the run does.
enum class Via {
    Usb,     // -U of a module on the emulated USB bus
    Tcp,     // -U of a module on the network
    Routed,  // -U -r of a module behind a router on the emulated USB bus
    Server,  // -G from the update server
    Lpc,     // -U -t RECOVER of an LPC17xx chip on its serial port
    ImxUart, // -U -t RECOVER of an i.MX RT1050 over its UART
    ImxHid,  // -U -t RECOVER of an i.MX RT1050 over USB HID
};

// What the test does while the program runs.
enum class Act {
    None,
    Sigint, // SIGINT once the run is in the middle of its work
    Stall,  // stalls the module's USB endpoints in the middle of the firmware
};

struct Row {
    const char* name;
    Via via;
    const char* step; // the step the fault strikes, for the reader
    std::string fault;
    int status;
    std::string out;         // a text standard output must hold ("" none)
    std::string err;         // a text standard error must hold; "" none, "-" empty
    std::string notOut = ""; // a text standard output must not hold
    int boundSeconds = 30;
    Act act = Act::None;
    // With the fault mended, a second run succeeds (see mend()).
    bool mendable = true;
    // -o: the bit rate asked of an LPC chip ("" none: the rate it was
    // synchronised at).
    std::string rate = "";
};

// A failing row names itself, not its bytes.
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name << " (" << row.step << ", " << row.fault << ")";
}

// The outcomes the rows share.
const std::string kUpdated = "Update time:";
const std::string kRetry1 = "Transferring firmware block 1 of 1, 2004 bytes\n  Retry 1\n";
const std::string kRecovered = "Transferred 1 blocks";

// Module rows: faults= of the module model. The loader's DATA packets are
// 1 to 40, the firmware's from 41; SUM 1 is the loader's, 2 the first
// firmware chunk's; PREPARE 1 the loader's, 2 the firmware's.
std::vector<Row> moduleRows(Via via) {
    const bool usb = via == Via::Usb;
    std::vector<Row> rows = {
        // Lost replies, step by step. INIT: the update ends without a word.
        {"LostInitReply", via, "INIT", "drop:95.0", 1, "", "-", kUpdated},
        // The loader's PREPARE: a time-out is accepted, the block goes.
        {"LostLoaderPrepareReply", via, "PREPARE (loader)", "drop:95.3", 0, kUpdated, "-"},
        // The firmware's PREPARE: not retried.
        {"LostFirmwarePrepareReply", via, "PREPARE (firmware)", "drop:95.3@2", 1,
         "Transferred 0 blocks, 0 total bytes", "", kUpdated},
        // The loader's DATA and SUM: the loader stage ends.
        {"LostLoaderDataReply", via, "DATA (loader)", "drop:95.1@5", 1,
         "Transferred 0 blocks, 0 total bytes", "", kUpdated},
        {"LostLoaderSumReply", via, "SUM (loader)", "drop:95.4", 1,
         "Transferred 0 blocks, 0 total bytes", "", kUpdated},
        // The firmware's: the block is sent again from its PREPARE.
        {"LostFirmwareDataReply", via, "DATA (firmware, first)", "drop:95.1@41", 0, kRetry1, ""},
        {"LostLastDataReplyOfAChunk", via, "DATA (firmware, a chunk's last)", "drop:95.1@60", 0,
         kRetry1, ""},
        {"LostFirmwareSumReply", via, "SUM (firmware)", "drop:95.4@3", 0, kRetry1, ""},
        {"LostWriteReply", via, "WRITE", "drop:95.5@2", 0, kRetry1, ""},
        // LOAD: a reconnection, then the loader answers.
        {"LostLoadReply", via, "LOAD", "lateload", 0, kUpdated, ""},
        // Never answered: after the reconnection the time-out is taken for
        // a loader that started without a word.
        {"LoadReplyLostForGood", via, "LOAD", "drop:95.2", 0, kUpdated, ""},
        // REBOOT awaits no reply: a module that never drops its link after
        // it is waited for within a bound; one that never comes back is
        // not waited for.
        {"LinkNeverDropsAfterReboot", via, "REBOOT", "hang", 0, kUpdated, ""},
        {"NeverBackAfterReboot", via, "REBOOT", "noreturn", 0, kUpdated, ""},
        // DATA counts: resent, up to the tool's limit per packet.
        {"WrongDataCountOnce", via, "DATA", "badcount@45", 0, kUpdated, ""},
        {"WrongDataCountThreeTimes", via, "DATA", "badcount@45*3", 0, kUpdated, ""},
        {"WrongDataCountAlways", via, "DATA", "badcount@45*", 1,
         "Transferring firmware block 1 of 1, 2004 bytes\n  Retry 4\n", "", kUpdated},
        // Sums.
        {"SumMismatchOnce", via, "SUM", "badsum@2", 0, kRetry1,
         "NETWORK: Unable to validate transfer"},
        {"SumMismatchAlways", via, "SUM", "badsum@2*", 1,
         "  Retry 4\nTransferred 0 blocks, 0 total bytes\n", "NETWORK: Unable to validate transfer",
         kUpdated},
        // A refused PREPARE ends the stage it strikes.
        {"RefusedLoaderPrepare", via, "PREPARE (loader)", "refuse", 1,
         "Transferred 0 blocks, 0 total bytes", "", kUpdated},
        {"RefusedFirmwarePrepare", via, "PREPARE (firmware)", "refuse@2", 1,
         "Transferred 0 blocks, 0 total bytes", "", kUpdated},
        // The link cut (on USB: unplugged) in the middle of each stage.
        {usb ? "UnplugInLoaderStage" : "LinkCutInLoaderStage", via, "DATA (loader)", "cut:400", 1,
         "", "", kUpdated},
        {usb ? "UnplugInFirmwareStage" : "LinkCutInFirmwareStage", via, "DATA (firmware)",
         "cut:2600", 1, "", "", kUpdated},
        // Away for good after LOAD.
        {"NeverBackAfterLoad", via, "LOAD", "noreturn:load", 1, "", "", kUpdated, 60},
        // A DATA reply past the reply wait: the late reply must not be
        // taken for the next one's.
        {"DataReplyPastTheTimeOut", via, "DATA (firmware)", "delay:1500:95.1@45*1", 0, kRetry1, ""},
        // Ctrl-C in the firmware stage.
        {"SigintDuringUpdate", via, "DATA (firmware)", "delay:20:95.1", 1, "", "Interrupted\n",
         kUpdated, 30, Act::Sigint},
    };
    if (usb) {
        // Back under the loader's serial number after LOAD: the search for
        // the module's own number finds nothing.
        // This module comes back so after every LOAD: no second run can
        // find it either.
        rows.push_back({"BackUnderTheLoadersSerialNumber", via, "LOAD", "loader-serial=default", 1,
                        "Transferred 0 blocks, 0 total bytes", "", kUpdated, 60, Act::None, false});
        // With LOAD's reply lost, the reconnection looks for that number.
        rows.push_back({"BackUnderTheLoadersSerialNumberAfterALostLoadReply", via, "LOAD",
                        "loader-serial=default faults=lateload", 0, kUpdated, "", "", 30, Act::None,
                        false});
        rows.push_back({"StallInFirmwareStage", via, "DATA (firmware)", "delay:20:95.1", 0,
                        kUpdated, "", "", 30, Act::Stall});
    }
    return rows;
}

// Routed rows: faults= of the module behind the router (its own packet
// numbers, as in moduleRows), the router's link untouched.
std::vector<Row> routedRows() {
    const Via r = Via::Routed;
    return {
        {"LostFirmwareDataReply", r, "DATA (firmware, first)", "drop:95.1@41", 0, kRetry1, ""},
        {"RefusedLoaderPrepare", r, "PREPARE (loader)", "refuse", 1,
         "Transferred 0 blocks, 0 total bytes", "", kUpdated},
        {"RefusedFirmwarePrepare", r, "PREPARE (firmware)", "refuse@2", 1,
         "Transferred 0 blocks, 0 total bytes", "", kUpdated},
    };
}

// Server rows: -G with a fault of the update server (--server-fault), or
// refuse, or notbird (the file served does not load as a BIRD file).
std::vector<Row> serverRows() {
    const Via s = Via::Server;
    const std::string stored = "Retrieving build 12345\n";
    return {
        {"Status500", s, "hi", "status500", 1, "", "Server request failed for", stored},
        {"FirstLineNotOk", s, "qu", "qu:notok", 1, "", "No build information for device", stored},
        {"StalledAnswer", s, "bird", "bird:stall", 1, "", "Download failed", "", 30},
        {"SlowAnswerCompletes", s, "bird", "bird:slow=1500", 0, "Retrieving build 12345", "-"},
        {"TruncatedPayload", s, "bird", "bird:truncate", 1, "", "Download failed"},
        {"PayloadNotBase64", s, "bird", "bird:notbase64", 1, "",
         "Failed to retrieve a valid BIRD file"},
        {"BirdFileThatFailsToLoad", s, "bird", "notbird", 1, "",
         "Failed to retrieve a valid BIRD file"},
        {"ConnectionRefused", s, "hi", "refuse", 1, "", "Server request failed for", stored},
        {"SigintDuringDownload", s, "bird", "bird:stall", 1, "", "Interrupted\n", "", 30,
         Act::Sigint},
    };
}

// Boot ROM rows: the ROM's own fault words.
std::vector<Row> romRows() {
    return {
        {"LpcResendOnce", Via::Lpc, "W (checksum)", "resend=1", 0, kRecovered, "-"},
        // Given up inside W: the chip still waits for W's data lines, and
        // takes a reset before it listens to commands again.
        {"LpcResendThreeTimes", Via::Lpc, "W (checksum)", "resend=3", 1, "", "", kRecovered, 30,
         Act::None, false},
        {"LpcErrorOnUnlock", Via::Lpc, "U", "fail=U:15", 1, "", ""},
        {"LpcErrorOnPrepare", Via::Lpc, "P", "fail=P:9", 1, "", ""},
        {"LpcErrorOnErase", Via::Lpc, "E", "fail=E:9", 1, "", ""},
        {"LpcErrorOnWrite", Via::Lpc, "W", "fail=W:14", 1, "", ""},
        {"LpcErrorOnCopy", Via::Lpc, "C", "fail=C:9", 1, "", ""},
        // The echo not switched back on at the end: reported, the chip
        // not started, the recovery still a success. The chip is left with
        // its echo off, which the next run does not recognise.
        {"LpcErrorOnEcho", Via::Lpc, "A", "fail=A:1@2", 0, kRecovered,
         "Recovery Error transfering data to device", "Rebooting Device", 30, Act::None, false},
        // The final start failing does not fail the recovery.
        {"LpcErrorOnGo", Via::Lpc, "G", "fail=G:13", 0, kRecovered, "-"},
        // Another bit rate refused (B, sent for -o other than the
        // synchronisation's 115200): the recovery stays at the rate it has.
        {"LpcErrorOnBaudRate", Via::Lpc, "B", "fail=B:17", 0, kRecovered, "-", "", 30, Act::None,
         true, "9600"},
        // A chip that fell silent takes a reset: not the tool's to mend.
        {"LpcChipStopsMidWrite", Via::Lpc, "W (data lines)", "mute-after=10", 1, "", "", "", 30,
         Act::None, false},
        {"LpcSigintDuringWrite", Via::Lpc, "W", "timing=documented", 1, "", "Interrupted\n",
         kRecovered, 30, Act::Sigint},
        // Over the UART the ROM still counts the bytes the refused file
        // announced and takes what comes next as their rest: a second run
        // finds it only after a reset (over HID commands and data are
        // reports of their own).
        {"ImxUartErrorStatusMidTransfer", Via::ImxUart, "WRITE_FILE", "error-after=1024", 1, "", "",
         "", 30, Act::None, false},
        {"ImxUartFallsSilentMidTransfer", Via::ImxUart, "WRITE_FILE", "leave-after=1024", 1, "", "",
         "", 30, Act::None, false},
        {"ImxHidErrorStatusMidTransfer", Via::ImxHid, "WRITE_FILE", "error-after=1024", 1, "", ""},
        // A refused jump starts no loader: the search for it on USB runs
        // out (15 tries a second apart). The ROM listens on, and takes the
        // loader again.
        {"ImxHidErrorOnJump", Via::ImxHid, "JUMP_ADDRESS", "fail=jump", 1, "",
         "Could not get Device Identifier", kUpdated, 90},
        {"ImxUartErrorOnJump", Via::ImxUart, "JUMP_ADDRESS", "fail=jump", 1, "",
         "Could not get Device Identifier", kUpdated, 90},
        // The chip is known by its loader's identifier, not by its fuse
        // words: no READ_REGISTER is sent, the fault never strikes.
        {"ImxHidErrorOnReadRegister", Via::ImxHid, "READ_REGISTER", "fail=read-register", 0,
         kUpdated, ""},
        // The device that left is gone from the bus for good.
        {"ImxHidDeviceLeavesDuringWrite", Via::ImxHid, "WRITE_FILE", "leave-after=1024", 1, "", "",
         "", 30, Act::None, false},
    };
}

std::vector<Row> allRows() {
    std::vector<Row> rows = moduleRows(Via::Usb);
    for (Row& row : moduleRows(Via::Tcp)) {
        rows.push_back(row);
    }
    for (Row& row : routedRows()) {
        rows.push_back(row);
    }
    for (Row& row : serverRows()) {
        rows.push_back(row);
    }
    for (Row& row : romRows()) {
        rows.push_back(row);
    }
    return rows;
}

const char* viaName(Via via) {
    switch (via) {
    case Via::Usb:
        return "Usb";
    case Via::Tcp:
        return "Tcp";
    case Via::Routed:
        return "UsbRouted";
    case Via::Server:
        return "Server";
    case Via::Lpc:
        return "LpcUart";
    case Via::ImxUart:
        return "ImxUart";
    case Via::ImxHid:
        return "ImxHid";
    }
    return "";
}

// Every file under a directory, by relative path: an attribute file's text,
// another file's size and a hash of its bytes.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        std::string& value = files[fs::relative(entry.path(), root).string()];
        if (!entry.is_regular_file()) {
            value = "<dir>";
            continue;
        }
        const std::string bytes = qbtest::ReadFile(entry.path());
        if (entry.path().filename() == ".settings") {
            value = bytes;
        } else {
            value = std::to_string(bytes.size()) + " bytes, hash " +
                    std::to_string(std::hash<std::string>{}(bytes));
        }
    }
    return files;
}

// Ids of the processes whose command line mentions `text`.
std::vector<int> processesMentioning(const std::string& text) {
    std::vector<int> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::string line = qbtest::ReadFile(entry.path() / "cmdline");
        std::replace(line.begin(), line.end(), '\0', ' ');
        if (line.find(text) != std::string::npos) {
            found.push_back(std::stoi(name));
        }
    }
    return found;
}

// The ptys, network namespaces and sandbox files this process holds open
// (the libraries' own event descriptors, made once per process, aside).
std::multiset<std::string> openDescriptors() {
    std::multiset<std::string> targets;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::string target = fs::read_symlink(entry.path(), error).string();
        if (target.rfind("/dev/pts", 0) == 0 || target == "/dev/ptmx" ||
            target.rfind("net:[", 0) == 0 || target.find("umockdev") != std::string::npos) {
            targets.insert(target);
        }
    }
    return targets;
}

// Ids of the processes inside the network namespace of this inode.
std::vector<int> processesInNamespace(ino_t inode) {
    std::vector<int> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        struct stat info;
        if (name.find_first_not_of("0123456789") == std::string::npos &&
            stat((entry.path() / "ns/net").c_str(), &info) == 0 && info.st_ino == inode) {
            found.push_back(std::stoi(name));
        }
    }
    return found;
}

// Waits for a condition, polling; false when the guard ran out.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds guard = std::chrono::seconds(60)) {
    const auto end = Clock::now() + guard;
    while (!condition()) {
        if (Clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class FaultMatrix : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override { QBTEST_SKIP_WITHOUT_SESSION(); }
    void TearDown() override { session.reset(); }

    // The session for the row, with the update server, and the store as a
    // user who downloaded and installed build 11111 before has it.
    void start(const Row& row) {
        std::vector<qbsim::host::ModuleRequest> requests;
        qbsim::host::ServerRequest server;
        server.directory = serverDir.path();
        const std::string module = "serial=" + kSerial + " model=14 address=6 build=11111";
        switch (row.via) {
        case Via::Usb:
            requests.push_back({Kind::Usb, module + " " + modelWords(row.fault)});
            break;
        case Via::Tcp:
            requests.push_back({Kind::Tcp, module + " " + modelWords(row.fault)});
            break;
        case Via::Routed:
            routed = true;
            requests.push_back({Kind::Usb, "serial=" + kRouter +
                                               " model=13 personality=router downstream=[" +
                                               module + " " + modelWords(row.fault) + "]"});
            break;
        case Via::Server:
            if (row.fault == "refuse") {
                server.refuse = true;
            } else if (row.fault != "notbird") {
                server.faults.push_back(qbsim::server::ParseFault(row.fault));
            }
            break;
        case Via::Lpc:
            requests.push_back({Kind::LpcRom, "uid=" + kRomUid + " " + row.fault});
            break;
        case Via::ImxUart:
        case Via::ImxHid:
            requests.push_back({row.via == Via::ImxUart ? Kind::ImxRom : Kind::ImxHid,
                                "uid=" + kImxUid + " " + row.fault});
            break;
        }

        const Bytes current = moduleBuild("12345");
        fs::create_directories(serverDir / kSerial);
        qbtest::WriteBytes(serverDir / (kSerial + "/12345.bird"),
                           row.fault == "notbird" ? Bytes(3000, 0x5A) : current);
        fs::create_directories(device());
        qbtest::WriteBytes(device() + "/11111.bird", moduleBuild("11111"));
        qbtest::WriteBytes(device() + "/12345.bird", current);
        qbtest::WriteText(device() + "/.settings", kRecord);
        if (row.via == Via::Server) {
            fs::remove(device() + "/12345.bird");
        }
        qbtest::WriteBytes(work / "lpc.bird", lpcBuild());
        qbtest::WriteBytes(work / "imx.bird", imxBuild());

        auto models = qbsim::host::modelPeerFactory();
        session.emplace(requests, [&, models](const std::string& description) {
            qbsim::host::MadePeer made = models(description);
            peer = static_cast<LockedPeer*>(made.peer.get());
            return made;
        });
        session->startServer(server);
    }

    // A module row's fault as words of the module's description.
    static std::string modelWords(const std::string& fault) {
        return fault.find('=') != std::string::npos ? fault : "faults=" + fault;
    }

    std::string device() const { return storeDir / ("updater/" + kSerial); }

    // The row's command.
    std::vector<std::string> command(const Row& row) const {
        std::vector<std::string> args = {qbtest::ToolPath()};
        switch (row.via) {
        case Via::Usb:
        case Via::Tcp:
            args.insert(args.end(), {"-U", "-d", kSerial, "-b", "12345"});
            break;
        case Via::Routed:
            args.insert(args.end(), {"-U", "-d", kSerial, "-r", kRouter, "-b", "12345"});
            break;
        case Via::Server:
            args.insert(args.end(), {"-G", "-d", kSerial});
            break;
        case Via::Lpc:
            args.insert(args.end(), {"-U", "-t", "RECOVER", "-s",
                                     qbtest::SessionVariable(*session, "KESTRANE_SIM_LPC0"), "-f",
                                     work / "lpc.bird", "-d", kSerial});
            break;
        case Via::ImxUart:
            args.insert(args.end(), {"-U", "-t", "RECOVER", "-s",
                                     qbtest::SessionVariable(*session, "KESTRANE_SIM_IMX0"), "-f",
                                     work / "imx.bird", "-d", kSerial});
            break;
        case Via::ImxHid:
            args.insert(args.end(), {"-U", "-t", "RECOVER", "-s", "USB", "-f", work / "imx.bird",
                                     "-d", kSerial});
            break;
        }
        if (!row.rate.empty()) {
            args.insert(args.end(), {"-o", row.rate});
        }
        args.insert(args.end(), {"-i", storeDir.path(), "-u", session->updateServer()->Url()});
        return args;
    }

    ProgramResult run(const Row& row, std::function<void(int pid)> started = {}) {
        qbtest::ProgramOptions options;
        // The tool's own bound on a stalled answer, shortened.
        options.environment["KESTRANE_HTTP_STALL_TIMEOUT"] = "3";
        options.timeout = std::chrono::seconds(row.boundSeconds);
        options.started = std::move(started);
        return qbtest::RunInSession(*session, command(row), options);
    }

    // Runs fn on the module's model (behind the router: the routed
    // module's) while its rig keeps off it, brought up to the present first.
    template <typename Fn>
    auto model(Fn fn) {
        return peer->with<ModuleModel>([&](ModuleModel& m) {
            m.toHost(nullptr, 0, qbsim::Clock::now());
            return fn(routed ? *m.downstreamAt(kRoutedAddress) : m);
        });
    }

    // The run is in the middle of its work: the firmware stage has begun,
    // the download asked for the file, the chip takes data.
    bool midway(const Row& row) {
        switch (row.via) {
        case Via::Usb:
        case Via::Tcp:
        case Via::Routed:
            return model([](ModuleModel& m) { return !m.firmwareMemory().empty(); });
        case Via::Server:
            for (const auto& request : session->updateServer()->Requests()) {
                if (request.target.find("op=bird") != std::string::npos) {
                    return true;
                }
            }
            return false;
        case Via::Lpc:
            for (const std::string& c : session->lpcRom(0)->commands()) {
                if (c.rfind("W ", 0) == 0) {
                    return true;
                }
            }
            return false;
        default:
            return false;
        }
    }

    // Runs the row's command, acting on it midway when the row says so.
    ProgramResult runRow(const Row& row) {
        if (row.act == Act::None) {
            return run(row);
        }
        std::promise<int> child;
        auto pid = child.get_future();
        auto result = std::async(std::launch::async,
                                 [&] { return run(row, [&](int id) { child.set_value(id); }); });
        const int id = pid.get();
        EXPECT_TRUE(waitUntil([&] { return midway(row); }, std::chrono::seconds(row.boundSeconds)))
            << "the run never reached the step";
        if (row.act == Act::Sigint) {
            kill(id, SIGINT);
        } else {
            EXPECT_TRUE(session->stallUsb(kSerialNumber));
            // The stall came in the middle of the firmware.
            EXPECT_LT(model([](ModuleModel& m) { return m.firmwareMemory().size(); }),
                      kFirmware.size());
        }
        return result.get();
    }

    // The fault mended: the module power-cycled, the server put right, the
    // chip reset.
    void mend(const Row& row) {
        switch (row.via) {
        case Via::Usb:
        case Via::Tcp:
        case Via::Routed:
            model([](ModuleModel& m) { m.clearFaults(qbsim::Clock::now()); });
            session->wake();
            // Back on its transport (a module away for good comes back).
            ASSERT_TRUE(waitUntil([&] {
                return peer->with<ModuleModel>([&](ModuleModel& m) {
                    ModuleModel& module = routed ? *m.downstreamAt(kRoutedAddress) : m;
                    return module.present(qbsim::Clock::now());
                });
            }));
            session->wake();
            break;
        case Via::Server:
            session->updateServer()->ClearFaults();
            {
                // The server listens again where it ran: on the session's
                // loopback, never on this machine's.
                qbsim::netns::Enter inHost(session->hostNamespace());
                session->updateServer()->SetRefusing(false);
            }
            qbtest::WriteBytes(serverDir / (kSerial + "/12345.bird"), moduleBuild("12345"));
            break;
        default:
            break;
        }
    }

    // What the second run must have done.
    void expectDone(const Row& row) {
        switch (row.via) {
        case Via::Usb:
        case Via::Tcp:
        case Via::Routed:
            model([&](ModuleModel& m) {
                EXPECT_EQ(m.loaderMemory().read(kLoaderAt, kLoader.size()), kLoader);
                EXPECT_EQ(m.firmwareMemory().read(0, kFirmware.size()), kFirmware);
                EXPECT_EQ(m.firmwareMemory().size(), kFirmware.size());
            });
            EXPECT_THAT(qbtest::ReadFile(device() + "/.settings"),
                        HasSubstr("LATEST_TRANSFER=12345.bird\n"));
            break;
        case Via::Server:
            EXPECT_EQ(qbtest::ReadFile(device() + "/12345.bird"),
                      qbtest::ReadFile(serverDir / (kSerial + "/12345.bird")));
            EXPECT_THAT(qbtest::ReadFile(device() + "/.settings"),
                        HasSubstr("LATEST_DOWNLOAD=12345.bird\n"));
            break;
        case Via::Lpc:
            EXPECT_EQ(session->lpcRom(0)->flash(0, uint32_t(kLpcImage.size())), kLpcImage);
            break;
        case Via::ImxUart:
        case Via::ImxHid:
            session->imxLoader(0)->withModel([&](ModuleModel& m) {
                EXPECT_EQ(m.firmwareMemory().read(kImxFirmwareAt, kImxFirmware.size()),
                          kImxFirmware);
            });
            break;
        }
    }

    // What a ROM row's run asked of the chip: the rate -o names (B, where
    // that fault strikes), and never a fuse word (the chip is known by its
    // loader's identifier).
    void expectRomAsked(const Row& row) {
        if (row.via == Via::Lpc && !row.rate.empty()) {
            EXPECT_THAT(session->lpcRom(0)->commands(),
                        ::testing::Contains(::testing::StartsWith("B " + row.rate + " ")));
        }
        if (row.via == Via::ImxUart || row.via == Via::ImxHid) {
            for (const auto& c : session->imxRom(0)->commands()) {
                EXPECT_FALSE(uint16_t(c[0] << 8 | c[1]) == qbsim::imx::kReadRegister)
                    << "a READ_REGISTER was sent";
            }
        }
    }

    // Whether a second run is to succeed once the fault is mended (the
    // ROMs' faults strike a number of times and are then gone). A chip
    // recovered runs its firmware: a second recovery would need it put back
    // into its boot ROM first.
    static bool secondRun(const Row& row) {
        const bool rom = row.via == Via::Lpc || row.via == Via::ImxUart || row.via == Via::ImxHid;
        return row.mendable && !(rom && row.status == 0);
    }

    qbtest::TempDir storeDir;
    qbtest::TempDir serverDir;
    qbtest::TempDir work;
    LockedPeer* peer = nullptr;
    bool routed = false; // peer is the router; the module sits behind it
    std::optional<qbsim::host::Session> session;
};

TEST_P(FaultMatrix, EndsAsSpecifiedAndLeavesNothingBroken) {
    const Row& row = GetParam();
    const auto descriptors = openDescriptors();
    start(row);
    RecordProperty("step", row.step);
    RecordProperty("fault", row.fault);
    const auto before = snapshot(storeDir.path());

    const auto began = Clock::now();
    ProgramResult r = runRow(row);
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    RecordProperty("seconds", std::to_string(seconds));
    std::printf("[ faults   ] | %s | %s | %s | `%s` | %d | %.1f s |\n", viaName(row.via), row.name,
                row.step, row.fault.c_str(), r.status, seconds);

    SCOPED_TRACE("out:\n" + r.out + "err:\n" + r.err);
    EXPECT_FALSE(r.timedOut) << "no end within " << row.boundSeconds << " s";
    EXPECT_EQ(r.status, row.status);
    if (!row.out.empty()) {
        EXPECT_THAT(r.out, HasSubstr(row.out));
    }
    if (row.err == "-") {
        EXPECT_EQ(r.err, "");
    } else if (!row.err.empty()) {
        EXPECT_THAT(r.err, HasSubstr(row.err));
    }
    if (!row.notOut.empty()) {
        EXPECT_THAT(r.out, Not(HasSubstr(row.notOut)));
    }
    if (row.status != 0) {
        EXPECT_EQ(snapshot(storeDir.path()), before) << "the store changed";
    }
    EXPECT_THAT(processesMentioning(storeDir.path()), ::testing::IsEmpty());
    expectRomAsked(row);

    if (secondRun(row)) {
        mend(row);
        if (HasFatalFailure()) {
            return;
        }
        Row again = row;
        again.act = Act::None;
        ProgramResult second = run(again);
        EXPECT_EQ(second.status, 0) << "the second run\nout:\n"
                                    << second.out << "err:\n"
                                    << second.err;
        expectDone(row);
    }

    // The session's namespaces, ptys, sockets and USB sandbox go with it:
    // no process is left in its namespaces, no descriptor open, no
    // sandbox directory behind.
    const ino_t namespaces[] = {session->hostNamespace().inode(),
                                session->network().device().inode()};
    const std::string sandbox = qbtest::SessionVariable(*session, "UMOCKDEV_DIR");
    session.reset();
    for (ino_t inode : namespaces) {
        EXPECT_THAT(processesInNamespace(inode), ::testing::IsEmpty());
    }
    auto left = openDescriptors();
    auto held = descriptors;
    if (row.via == Via::ImxHid) {
        // umockdev keeps the pty master it makes for the HID device's
        // record open past the device's removal and the testbed's end:
        // the emulation's own, not the session's nor the tool's.
        left.erase("/dev/ptmx");
        held.erase("/dev/ptmx");
    }
    EXPECT_EQ(left, held) << "descriptors left open";
    if (!sandbox.empty()) {
        EXPECT_FALSE(fs::exists(sandbox)) << sandbox << " was left behind";
    }
    EXPECT_THAT(processesMentioning(storeDir.path()), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrix, ::testing::ValuesIn(allRows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             return std::string(viaName(info.param.via)) + "_" + info.param.name;
                         });

} // namespace
