// The serial download loader over the simulated i.MX boot ROM's UART (a pty):
// a file write with its completion status, the jump, the fuse words, the ROM
// refusing a transfer half way, a port left in cooked mode, and a paced line
// on which a loader of several kilobytes is still leaving the port when its
// last report has been written.
#include "SDPLoader.h"
#include "Serial_SDPLoader_unix.h"

#include "ImxRom.h"
#include "PtyRig.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <memory>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct UartRig {
    explicit UartRig(const std::string& description = "", unsigned paced = 0)
        : rom(std::make_shared<qbsim::imx::ImxRom>(
              qbsim::imx::parseRomDescription(description, nullptr))),
          uart(rom), port(std::make_unique<qbsim::pty::SerialRig>(
                         uart, qbsim::pty::SerialRig::Options{paced ? qbsim::pty::Pacing::Fixed
                                                                    : qbsim::pty::Pacing::None,
                                                              paced, 10})),
          portPath(port->portPath()) {}
    ~UartRig() { port.reset(); }

    const std::string& path() const { return portPath; }

    std::shared_ptr<qbsim::imx::ImxRom> rom;
    qbsim::imx::ImxUartRom uart;
    std::unique_ptr<qbsim::pty::SerialRig> port;
    const std::string portPath; // the transport keeps a pointer to it
};

std::unique_ptr<SDPLoader> Open(const std::string& path);

// Bytes a terminal in cooked mode would eat or change: line ends, the
// interrupt and stop characters, erase and end-of-file.
Bytes Image(size_t length) {
    Bytes image(length);
    const uint8_t awkward[] = {0x0D, 0x0A, 0x03, 0x11, 0x13, 0x7F, 0x04, 0x1A, 0x00, 0xFF};
    for (size_t i = 0; i < length; ++i) {
        image[i] = i % 3 == 0 ? awkward[(i / 3) % sizeof awkward] : static_cast<uint8_t>(i * 31);
    }
    return image;
}

std::unique_ptr<SDPLoader> Open(const std::string& path) {
    auto loader = std::make_unique<SDPLoader>();
    EXPECT_TRUE(loader->setLoader(new Serial_SDPLoader(path.c_str())));
    EXPECT_EQ(loader->init(), SDPLoader::SUCCESS);
    return loader;
}

TEST(SdpUart, WritesAFileJumpsAndReadsTheFuses) {
    UartRig rig("fuse=0A1B2C3D:4E5F6071");
    auto loader = Open(rig.path());
    uint64_t fingerprint = 0;
    ASSERT_EQ(loader->getFingerprint(fingerprint), SDPLoader::SUCCESS);
    EXPECT_EQ(fingerprint, 0x4E5F60710A1B2C3Dull);

    const Bytes image = Image(2500);
    ASSERT_EQ(loader->writeLoader(image, 0x20000000), SDPLoader::SUCCESS);
    const auto files = rig.rom->files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].address, 0x20000000u);
    EXPECT_EQ(files[0].bytes, image);

    loader->startLoader(0x20000000);
    EXPECT_TRUE(rig.rom->jumped());
    EXPECT_EQ(rig.rom->jumpAddress(), 0x20000000u);
    // On the UART the commands go without their report ID.
    const auto commands = rig.rom->commands();
    ASSERT_GE(commands.size(), 2u);
    const auto& write = commands[commands.size() - 2];
    const uint8_t expected[16] = {0x04, 0x04, 0x20, 0x00, 0x00, 0x00, 0x20, 0x00,
                                  0x00, 0x09, 0xC4, 0,    0,    0,    0,    0};
    EXPECT_TRUE(std::equal(write.begin(), write.end(), expected));
    // Once the image runs the ROM no longer answers.
    EXPECT_EQ(loader->writeLoader(image, 0x20000000), SDPLoader::NO_ANSWER);
}

TEST(SdpUart, ARefusalHalfWayStopsTheTransfer) {
    UartRig rig("error-after=1500");
    auto loader = Open(rig.path());
    const int result = loader->writeLoader(Image(20000), 0x20000000);
    // Heard between reports (3), or, when the port ran ahead, instead of the
    // completion status (4): never success.
    EXPECT_TRUE(result == SDPLoader::TRANSFER_ABORTED || result == SDPLoader::NO_COMPLETION)
        << result;
    EXPECT_LT(rig.rom->files().at(0).bytes.size(), 1501u);
}

TEST(SdpUart, ARefusedAddressIsHeardBeforeTheImageIsSent) {
    UartRig rig;
    auto loader = Open(rig.path());
    EXPECT_EQ(loader->writeLoader(Image(20000), 0x70000000), SDPLoader::TRANSFER_ABORTED);
    EXPECT_TRUE(rig.rom->files().empty());
}

TEST(SdpUart, APortLeftInCookedModeIsMadeRaw) {
    UartRig rig;
    {
        // Another program left the port with echo, line editing, signals and
        // output translation on.
        const int fd = open(rig.path().c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0);
        termios t{};
        ASSERT_EQ(tcgetattr(fd, &t), 0);
        t.c_iflag |= ICRNL | IXON | INLCR;
        t.c_oflag |= OPOST | ONLCR;
        t.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
        ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
        close(fd);
    }
    auto loader = Open(rig.path());
    const Bytes image = Image(4096);
    ASSERT_EQ(loader->writeLoader(image, 0x20200000), SDPLoader::SUCCESS);
    EXPECT_EQ(rig.rom->files().at(0).bytes, image);
}

// At 115200 bit/s 24 KiB take about 2.1 s on the line: the completion status
// comes that long after the writer could have finished.
TEST(SdpUart, APacedLineIsWaitedFor) {
    UartRig rig("", 115200);
    auto loader = Open(rig.path());
    const Bytes image = Image(24 * 1024);
    ASSERT_EQ(loader->writeLoader(image, 0x20000000), SDPLoader::SUCCESS);
    EXPECT_EQ(rig.rom->files().at(0).bytes, image);
    loader->startLoader(0x20000400);
    EXPECT_TRUE(rig.rom->jumped());
}

} // namespace
