// The upgrade entity against the module model served on 127.0.0.1: the
// packets each operation puts on the wire, what the module's memories hold
// afterwards, the block transfer's sum and resends, the faults a module can
// show and the codes they give, the progress drawn, and the bounded waits.
#include "UpdaterEntity.h"

#include "ClassRig.h"
#include "FileFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <numeric>

namespace {

using namespace qbtest;
using Kestrane::Quorbital::Module;
using qbsim::ModuleModel;

// Keeps the progress and the spinner as the entity drives them.
class ProgressDisplay final : public UpdaterDisplayInterface {
public:
    // Each call is appended in order, so the tests can check that progress was shown once and then
    // hidden, as {true, false}.
    void display_progress(bool show) override { shows.push_back(show); }
    // The label is dropped and only the fraction is kept; the tests compare these fractions one by
    // one against each chunk's end over the payload size, address included.
    void update_progress(double fraction, const char*) override { fractions.push_back(fraction); }
    void update_spinner(bool active, const char* label) override {
        // The entries read "on X" or "off X", with a null label taken as empty. The reboot test
        // counts the "on" passes and expects one closing "off".
        spinner.push_back(std::string(active ? "on " : "off ") + (label ? label : ""));
    }
    void info_message(const char*) override { ++messages; }
    void error_message(const char*) override { ++messages; }

    std::vector<bool> shows;
    std::vector<double> fractions;
    std::vector<std::string> spinner;
    int messages = 0; // the entity itself writes none
};

// A block payload as a BIRD file carries it: load address, then the image.
Bytes payload(uint32_t address, const Bytes& image) {
    // Example: address 0x20000000 gives the leading bytes 20 00 00 00, which is the same order the
    // PREPARE request repeats after its flags byte.
    Bytes bytes(4 + image.size());
    for (int i = 0; i < 4; ++i) {
        // The shift 24 - 8*i takes the most significant byte first (i=0 shifts by 24), so the
        // address is stored big-endian.
        bytes[size_t(i)] = uint8_t(address >> (24 - 8 * i));
    }
    std::copy(image.begin(), image.end(), bytes.begin() + 4);
    return bytes;
}

Bytes image(size_t size, uint8_t seed) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) {
        // The result is truncated to a byte. The (i >> 8) term shifts each run of 256 bytes by
        // one: for seed 3, byte 0 is 3 and byte 256 is (3 + 1792 + 1) mod 256 = 4, so runs do not
        // repeat exactly.
        bytes[i] = uint8_t(seed + i * 7 + (i >> 8));
    }
    return bytes;
}

// The sum is the unsigned 32-bit total of the bytes, the same value the entity logs as %08X. Only
// `to` is clamped to the size, so `from` must not pass it.
uint32_t byteSum(const Bytes& bytes, size_t from = 0, size_t to = SIZE_MAX) {
    to = std::min(to, bytes.size());
    return std::accumulate(bytes.begin() + ptrdiff_t(from), bytes.begin() + ptrdiff_t(to), 0u);
}

// An entity bound to a module model over a connected Module.
struct Rig {
    // The loopback is declared first so it is built from the description before the constructor
    // body connects the module to it; the members are initialised in declaration order.
    LoopbackModule loopback;
    Module module{2, 0};
    UpdaterEntity entity;
    ProgressDisplay display;

    explicit Rig(const std::string& description, bool verifySum = true, bool skipLinkDrop = false)
        : loopback(description) {
        EXPECT_EQ(connectLoopback(module, loopback), aErrNone);
        // verifySum decides whether a SUM request follows each chunk
        // (WithoutSumCheckNoSumIsAsked), and skipLinkDrop cuts the reboot wait to one pass.
        EXPECT_EQ(entity.init(&module, 0, verifySum, skipLinkDrop), aErrNone);
    }

    // The upgrade requests the module received, as hex of their data.
    std::vector<std::string> upgradeRequests() {
        std::vector<std::string> out;
        for (const auto& p : loopback.hostPackets()) {
            // Every packet whose first byte is 0x5F counts as an upgrade request, INIT, PREPARE,
            // DATA, SUM, LOAD, WRITE and reboot alike, kept in the order the module received them.
            if (!p.data.empty() && p.data[0] == 0x5F) {
                out.push_back(hex(p.data));
            }
        }
        return out;
    }

    // The sizes of the DATA packets' images, with "SUM" and "WRITE n" between.
    std::vector<std::string> transferShape() {
        std::vector<std::string> out;
        for (const auto& p : loopback.hostPackets()) {
            if (p.data.size() >= 2 && p.data[0] == 0x5F) {
                // For sub-command 1 (DATA), the image size is the packet length minus the two
                // command bytes, so 5F 01 followed by 26 bytes gives "26".
                if (p.data[1] == 1) {
                    out.push_back(std::to_string(p.data.size() - 2));
                } else if (p.data[1] == 4) {
                    out.push_back("SUM");
                } else if (p.data[1] == 5 && p.data.size() == 4) {
                    // The WRITE length is the big-endian 16-bit value in bytes 2 and 3: 5F 05 00
                    // 3C gives "WRITE 60". Sub-commands 0, 2, 3 and 6 are left out of the shape.
                    out.push_back("WRITE " + std::to_string((p.data[2] << 8) | p.data[3]));
                }
            }
        }
        return out;
    }

    std::optional<Bytes> firmwareAt(uint32_t address, size_t length) {
        return loopback.with<ModuleModel>(
            [&](ModuleModel& m) { return m.firmwareMemory().read(address, length); });
    }
    std::optional<Bytes> loaderAt(uint32_t address, size_t length) {
        return loopback.with<ModuleModel>(
            [&](ModuleModel& m) { return m.loaderMemory().read(address, length); });
    }

    // The block size the module reports in PREPARE is handed straight to FirmwareTransfer. If
    // PREPARE fails, no DATA is sent and its code is returned.
    aErr prepareAndSend(const Bytes& block, uint8_t flags = 0) {
        uint16_t blockSize = 0;
        aErr err = entity.TransferPrepare(block.data(), uint32_t(block.size()), flags, blockSize);
        if (err != aErrNone) {
            return err;
        }
        return entity.FirmwareTransfer(block.data(), uint32_t(block.size()), blockSize, display);
    }
};

// The firmware tests use this description and start at TransferPrepare with no LoaderInit or
// LoaderStart, while the loader-stage test builds its own model and calls LoaderInit first.
constexpr const char* kLoaderModel = "serial=40F5849A model=14 personality=loader";

TEST(UpgradeEntity, LoaderStageOnTheWire) {
    LogCapture log(DEBUG_Network_FIRM);
    Rig rig("serial=40F5849A model=14 loadbase=0x20000000");
    const Bytes loader = image(600, 3);
    const Bytes block = payload(0x20000000, loader);

    ASSERT_EQ(rig.entity.LoaderInit(), aErrNone);
    uint16_t blockSize = 0;
    // The flags byte 5 and the address from the payload's first four bytes make up the PREPARE
    // request "5F 03 05 20 00 00 00" checked below.
    ASSERT_EQ(rig.entity.TransferPrepare(block.data(), uint32_t(block.size()), 5, blockSize),
              aErrNone);
    EXPECT_EQ(blockSize, 512);
    ASSERT_EQ(rig.entity.LoaderTransfer(block.data(), uint32_t(block.size())), aErrNone);
    ASSERT_EQ(rig.entity.LoaderStart(), aErrNone);

    const auto requests = rig.upgradeRequests();
    ASSERT_GE(requests.size(), 4u);
    EXPECT_EQ(requests[0], "5F 00");
    EXPECT_EQ(requests[1], "5F 03 05 20 00 00 00");
    // INIT comes first, PREPARE second, and LOAD is the last upgrade request; the DATA and SUM
    // packets fall in between.
    EXPECT_EQ(requests.back(), "5F 02");
    // The whole image in one checked transfer: 23 packets of 26 and one of 2.
    std::vector<std::string> shape = rig.transferShape();
    // The 600 image bytes are sent without their 4-byte address: 23 × 26 = 598, and the last 2
    // bytes make one more packet, 24 in all. Then there is one SUM and no WRITE, even though 600
    // is larger than the block size of 512.
    std::vector<std::string> expected(23, "26");
    expected.push_back("2");
    expected.push_back("SUM");
    EXPECT_EQ(shape, expected);
    // The loader image must land at the load base in the model's loader memory, byte for byte.
    EXPECT_EQ(rig.loaderAt(0x20000000, loader.size()), loader);

    const std::string text = log.text();
    // 536870912 is 0x20000000 written in decimal; the log gives the load base both ways.
    for (const char* line :
         {"NETWORK: Loader Initialization {cmdUPGRADE, val_UPGRADE_INIT}\n",
          "NETWORK: load base = 536870912 [20000000]\n",
          "NETWORK: TransferPrepare {cmdUPGRADE, val_UPGRADE_PREPARE, 05, [20 00 00 00]} \n",
          "NETWORK: Loader validated firmware init [512 block size]\n",
          "NETWORK: Loader Transfer (addr=20000000, len=600)\n",
          "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA, 26} \n",
          "\nNETWORK: Block Transfer Validation {cmdUPGRADE, val_UPGRADE_SUM}\n",
          "NETWORK: Loader Start {cmdUPGRADE, val_UPGRADE_LOAD}\n",
          "NETWORK: Loader validated start\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
    // The host's sum and the module's sum must be equal, and the count of 24 blocks matches the 24
    // DATA packets traced above.
    char validated[96];
    snprintf(validated, sizeof validated,
             "\nNETWORK: Validate transfer [00] [%08X == %08X][24 blocks].\n", byteSum(loader),
             byteSum(loader));
    EXPECT_NE(text.find(validated), std::string::npos) << validated;
}

TEST(UpgradeEntity, FirmwareBlocksGoOutInChunksOfTheBlockSize) {
    struct Case {
        size_t size;
        uint16_t blockSize;
        std::vector<std::string> shape;
        std::vector<double> fractions;
    };
    const Case cases[] = {
        // A 60-byte chunk: packets of 26, 26 and 8, one SUM, one WRITE of 60.
        {60, 512, {"26", "26", "8", "SUM", "WRITE 60"}, {1.0}},
        // 1000 bytes in chunks of 512 and 488; progress over the block with
        // its address: 516 of 1004, then all of it.
        {1000, 512, {}, {516.0 / 1004.0, 1.0}},
        // A chunk of exactly one packet, then the rest.
        {27, 26, {"26", "SUM", "WRITE 26", "1", "SUM", "WRITE 1"}, {30.0 / 31.0, 1.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        Rig rig(std::string(kLoaderModel) + " blocksize=" + std::to_string(c.blockSize));
        const Bytes firmware = image(c.size, 11);
        const Bytes block = payload(0x00010000, firmware);
        ASSERT_EQ(rig.prepareAndSend(block, 2), aErrNone);
        if (!c.shape.empty()) {
            EXPECT_EQ(rig.transferShape(), c.shape);
        } else {
            const auto shape = rig.transferShape();
            // 512 bytes go as 19 packets of 26 and one of 18, and 488 bytes as 18 of 26 and one of
            // 20. Each chunk ends in its own SUM and then WRITE.
            EXPECT_EQ(std::count(shape.begin(), shape.end(), "SUM"), 2);
            EXPECT_EQ(std::count(shape.begin(), shape.end(), "WRITE 512"), 1);
            EXPECT_EQ(std::count(shape.begin(), shape.end(), "WRITE 488"), 1);
            EXPECT_EQ(shape.back(), "WRITE 488");
        }
        ASSERT_EQ(rig.display.fractions.size(), c.fractions.size());
        for (size_t i = 0; i < c.fractions.size(); ++i) {
            EXPECT_DOUBLE_EQ(rig.display.fractions[i], c.fractions[i]);
        }
        EXPECT_EQ(rig.display.shows, (std::vector<bool>{true, false}));
        EXPECT_EQ(rig.display.messages, 0);
        EXPECT_EQ(rig.firmwareAt(0x00010000, firmware.size()), firmware);
    }
}

TEST(UpgradeEntity, PacketWithAWrongCountIsResentAndSummedOnce) {
    LogCapture log(DEBUG_Network_FIRM);
    // The second DATA packet is answered with 25 of its 26 bytes (and not taken).
    Rig rig(std::string(kLoaderModel) + " faults=badcount@2");
    const Bytes firmware = image(60, 5);
    const Bytes block = payload(0, firmware);
    ASSERT_EQ(rig.prepareAndSend(block), aErrNone);
    // The rejected second packet shows up twice in the shape, yet the WRITE still covers 60 bytes.
    EXPECT_EQ(rig.transferShape(),
              (std::vector<std::string>{"26", "26", "26", "8", "SUM", "WRITE 60"}));
    const auto requests = rig.upgradeRequests();
    // With no INIT, request 0 is PREPARE and request 1 is the first DATA, so requests 2 and 3 are
    // the rejected packet and its resend.
    EXPECT_EQ(requests[2], requests[3]) << "the same bytes again";
    EXPECT_EQ(rig.firmwareAt(0, 60), firmware);
    const std::string text = log.text();
    EXPECT_NE(text.find("\nNETWORK: Invalid upgrade transfer response [25 != 26].\n"),
              std::string::npos);
    char validated[96];
    // The logged sum equals the sum of the firmware alone, so the resent bytes were counted only
    // once.
    snprintf(validated, sizeof validated, "[%08X == %08X]", byteSum(firmware), byteSum(firmware));
    EXPECT_NE(text.find(validated), std::string::npos) << text;
}

TEST(UpgradeEntity, ResendsOfOnePacketAreBounded) {
    Rig rig(std::string(kLoaderModel) + " faults=badcount*");
    const Bytes block = payload(0, image(60, 5));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(rig.prepareAndSend(block), aErrPacket);
    const auto shape = rig.transferShape();
    // Every reply has the wrong count, so the first packet goes out 1 + kDataResends times and the
    // transfer stops with aErrPacket, before any SUM or WRITE.
    EXPECT_EQ(shape, std::vector<std::string>(1 + UpdaterEntity::kDataResends, "26"));
    // A generous bound, meant to catch a resend loop that never ends or waits far too long.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST(UpgradeEntity, WithoutSumCheckNoSumIsAsked) {
    Rig rig(kLoaderModel, false);
    const Bytes firmware = image(100, 9);
    ASSERT_EQ(rig.prepareAndSend(payload(0x400, firmware)), aErrNone);
    // 100 = 3 × 26 + 22, and the WRITE follows the last DATA directly, with no SUM.
    EXPECT_EQ(rig.transferShape(), (std::vector<std::string>{"26", "26", "26", "22", "WRITE 100"}));
    EXPECT_EQ(rig.firmwareAt(0x400, 100), firmware);
}

TEST(UpgradeEntity, SumOffByOneIsAMismatchWrittenWhateverTheMask) {
    // At mask 0 only the lines below are expected, so the exact-equality check further down proves
    // that no other line is logged.
    LogCapture log(0); // no package: only lines of mask 0
    Rig rig(std::string(kLoaderModel) + " faults=badsum");
    const Bytes firmware = image(60, 1);
    EXPECT_EQ(rig.prepareAndSend(payload(0, firmware)), aErrInvalidOption);
    EXPECT_EQ(rig.transferShape(), (std::vector<std::string>{"26", "26", "8", "SUM"}))
        << "nothing is written";
    char line[96];
    // The model answers with the host's sum plus one, and that mismatch alone makes the transfer
    // fail with aErrInvalidOption.
    snprintf(line, sizeof line, "\nNETWORK: Unable to validate transfer [00] [%08X != %08X].\n",
             byteSum(firmware), byteSum(firmware) + 1);
    EXPECT_EQ(log.text(), std::string(line) + "NETWORK: Failed to transfer firmware\n");
}

TEST(UpgradeEntity, ModuleFaultsAndTheirCodes) {
    struct Case {
        const char* faults;
        aErr expected;
        const char* logLine; // under 0x400
    };
    const Case cases[] = {
        {"refuse", aErrInvalidOption,
         "NETWORK: Invalid or error reply when initializing loader for firmware.\n"},
        {"drop:95.3", aErrTimeout, nullptr}, // PREPARE unanswered: the link's code
        {"drop:95.1", aErrPacket, "\nNETWORK(DATA): No reply when initializing upgrade.\n"},
        {"drop:95.4", aErrPacket, "\nNETWORK(STATUS): No reply when initializing upgrade.\n"},
        {"drop:95.5", aErrInvalidOption,
         "NETWORK: invalid or error reply when loader writing firmware.\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faults);
        LogCapture log(DEBUG_Network_FIRM);
        Rig rig(std::string(kLoaderModel) + " faults=" + c.faults);
        EXPECT_EQ(rig.prepareAndSend(payload(0, image(40, 2))), c.expected);
        // When the line is null, only the code is checked, since the link's timeout is passed
        // through without an upgrade line to match.
        if (c.logLine != nullptr) {
            EXPECT_NE(log.text().find(c.logLine), std::string::npos) << log.text();
        }
    }
}

TEST(UpgradeEntity, ShortInitReplyIsAPacketError) {
    Rig rig("serial=40F5849A model=14 faults=truncate:5:95.0");
    EXPECT_EQ(rig.entity.LoaderInit(), aErrPacket);
    // The truncation hits only the first INIT reply, which is 5 bytes instead of 6; the second
    // call gets the whole reply and succeeds.
    EXPECT_EQ(rig.entity.LoaderInit(), aErrNone) << "a whole reply of 6 bytes";
}

TEST(UpgradeEntity, BlockSizeZeroSendsNothing) {
    Rig rig(kLoaderModel);
    const Bytes block = payload(0, image(60, 2));
    // A block size of zero is refused with aErrInvalidOption before any DATA packet is sent.
    EXPECT_EQ(rig.entity.FirmwareTransfer(block.data(), uint32_t(block.size()), 0, rig.display),
              aErrInvalidOption);
    EXPECT_TRUE(rig.transferShape().empty());
    // A payload without its whole address is refused before anything is sent.
    uint16_t blockSize = 0;
    // Three bytes cannot hold the 4-byte address, so both calls return aErrParam and no upgrade
    // request reaches the module.
    EXPECT_EQ(rig.entity.TransferPrepare(block.data(), 3, 0, blockSize), aErrParam);
    EXPECT_EQ(rig.entity.LoaderTransfer(block.data(), 3), aErrParam);
    EXPECT_TRUE(rig.upgradeRequests().empty());
}

TEST(UpgradeEntity, LostLoadReplyAfterAReconnection) {
    struct Case {
        const char* faults;
        aErr expected;
        const char* line;
    };
    const Case cases[] = {
        // The loader answers once the host is back.
        {"lateload", aErrNone, "NETWORK: Loader validated start (Reconnect)\n"},
        // It never answers.
        {"drop:95.2", aErrTimeout,
         "NETWORK: Invalid or reply when starting loader (Reconnect). [18, aErrTimeout]\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faults);
        LogCapture log(DEBUG_Network_FIRM | DEBUG_Network_Link);
        // With "load=stay" the module remains in loader mode after LOAD, which the mode check at
        // the end of each case confirms.
        Rig rig(std::string("serial=40F5849A model=14 load=stay faults=") + c.faults);
        EXPECT_EQ(rig.entity.LoaderStart(), c.expected);
        const std::string text = log.text();
        EXPECT_NE(text.find("NETWORK: Attempting to reconnect. Attempt: 1 of 5\n"
                            "NETWORK: Reconnected to device\n"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find(c.line), std::string::npos) << text;
        // Two connections mean the original one plus exactly one reconnection.
        EXPECT_EQ(rig.loopback.server().connections(), 2);
        EXPECT_EQ(rig.loopback.with<ModuleModel>([](ModuleModel& m) { return m.mode(); }),
                  ModuleModel::Mode::Loader);
    }
}

TEST(UpgradeEntity, RebootWaitsForTheLinkToDropWithinItsBound) {
    // The loopback server keeps its connection when the module restarts:
    // the link never drops, as a TCP/IP link whose module closed in order.
    {
        LogCapture log(DEBUG_Network_FIRM);
        Rig rig(kLoaderModel);
        EXPECT_EQ(rig.entity.LoaderReboot(rig.display), aErrNone);
        // The link stays up, so every one of the kRebootWaitPasses passes turns the spinner on,
        // and a single "off" closes the wait.
        std::vector<std::string> expected(UpdaterEntity::kRebootWaitPasses, "on Verifying Update");
        expected.push_back("off Verifying Update");
        EXPECT_EQ(rig.display.spinner, expected);
        EXPECT_NE(log.text().find("NETWORK: Link still up after 3000 ms"), std::string::npos);
        // The reboot request, 5F 06, is the last upgrade request sent before the wait.
        EXPECT_EQ(rig.upgradeRequests().back(), "5F 06");
    }
    // Through a router the wait is one pass.
    {
        // The third argument, skipLinkDrop, cuts the wait to a single pass even though the link
        // stays up.
        Rig rig(kLoaderModel, true, true);
        EXPECT_EQ(rig.entity.LoaderReboot(rig.display), aErrNone);
        EXPECT_EQ(rig.display.spinner,
                  (std::vector<std::string>{"on Verifying Update", "off Verifying Update"}));
    }
    // A link already gone: the send fails, and there is nothing to wait for.
    {
        Rig rig(kLoaderModel);
        rig.module.disconnect();
        // The link is gone, so sending the reboot fails with aErrConnection, and the spinner only
        // records its closing "off".
        EXPECT_EQ(rig.entity.LoaderReboot(rig.display), aErrConnection);
        EXPECT_EQ(rig.display.spinner, (std::vector<std::string>{"off Verifying Update"}));
    }
}

} // namespace
