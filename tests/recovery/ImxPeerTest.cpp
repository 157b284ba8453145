// imx_uart, a third-party serial download client, against the simulated
// i.MX boot ROM's UART: association, status, a file write taken from the
// image's header and the jump to it.
#include "ImxRom.h"
#include "PtyRig.h"

#include "RunProgram.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const char* kImxUart = "/usr/bin/imx_uart";

void Put32(std::vector<uint8_t>& image, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        image[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// An image with its image vector table first: loaded at `load`, `size`
// bytes, started at the table.
std::vector<uint8_t> IvtImage(uint32_t load, uint32_t size) {
    std::vector<uint8_t> image(size);
    for (uint32_t i = 0; i < size; ++i) {
        image[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    image[0] = 0xD1; // tag
    image[1] = 0x00; // length 32, big-endian
    image[2] = 0x20;
    image[3] = 0x41;               // version
    Put32(image, 4, load + 0x100); // entry
    Put32(image, 8, 0);
    Put32(image, 12, 0);           // no device configuration data
    Put32(image, 16, load + 0x20); // boot data
    Put32(image, 20, load);        // self
    Put32(image, 24, 0);
    Put32(image, 28, 0);
    Put32(image, 32, load); // boot data: start, length, plugin
    Put32(image, 36, size);
    Put32(image, 40, 0);
    return image;
}

TEST(ImxPeer, WritesAndJumpsOverTheUart) {
    if (access(kImxUart, X_OK) != 0) {
        GTEST_SKIP() << "imx_uart is not installed (package imx-usb-loader)";
    }
    auto rom = std::make_shared<qbsim::imx::ImxRom>();
    qbsim::imx::ImxUartRom uart(rom);
    qbsim::pty::SerialRig port(uart);

    qbtest::TempDir dir;
    const uint32_t load = 0x20000400;
    const auto image = IvtImage(load, 6000);
    std::ofstream(dir / "loader.imx", std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()),
               static_cast<std::streamsize>(image.size()));
    std::ofstream(dir / "rt1050.conf") << "imxrt1050\n"
                                       << "hid,1024,0x20000000,0x20000000,512K,0x20200000,512K\n";

    qbtest::ProgramOptions options;
    options.timeout = std::chrono::seconds(60);
    const auto result = qbtest::RunProgram(
        {kImxUart, "-n", port.portPath(), dir / "rt1050.conf", dir / "loader.imx"}, options);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    ASSERT_TRUE(rom->jumped()) << result.out << result.err;
    EXPECT_EQ(rom->jumpAddress(), load);
    EXPECT_EQ(rom->memory(load, static_cast<uint32_t>(image.size())), image);
}

// The ROM's command faults: the K-th READ_REGISTER or JUMP_ADDRESS is
// answered with the security-mode word and the failure status, once; a
// refused jump starts nothing, and the next one does.
TEST(ImxRomFaults, TheKthCommandIsRefusedOnce) {
    struct Case {
        const char* description;
        uint16_t type;
        uint32_t refusedAt; // from 1
    };
    const Case cases[] = {
        {"fail=read-register", qbsim::imx::kReadRegister, 1},
        {"fail=read-register@2", qbsim::imx::kReadRegister, 2},
        {"fail=jump", qbsim::imx::kJumpAddress, 1},
        {"fail=read-register,jump@2", qbsim::imx::kJumpAddress, 2},
    };
    auto command = [](uint16_t type, uint32_t address, uint32_t count) {
        uint8_t bytes[16] = {uint8_t(type >> 8),
                             uint8_t(type),
                             uint8_t(address >> 24),
                             uint8_t(address >> 16),
                             uint8_t(address >> 8),
                             uint8_t(address),
                             0x20,
                             uint8_t(count >> 24),
                             uint8_t(count >> 16),
                             uint8_t(count >> 8),
                             uint8_t(count)};
        return std::vector<uint8_t>(bytes, bytes + 16);
    };
    // The word after the security-mode word of the next answer.
    auto answer = [](qbsim::imx::ImxRom& rom) {
        EXPECT_TRUE(rom.takeReply().hab);
        const qbsim::imx::ReplyPart part = rom.takeReply();
        EXPECT_GE(part.bytes.size(), 4u);
        uint32_t word = 0;
        for (size_t i = 0; i < 4 && i < part.bytes.size(); ++i) {
            word |= uint32_t(part.bytes[i]) << (8 * i);
        }
        return word;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        qbsim::imx::ImxRom rom(qbsim::imx::parseRomDescription(c.description, nullptr));
        const auto now = qbsim::Clock::now();
        const uint32_t address =
            c.type == qbsim::imx::kReadRegister ? qbsim::imx::kFuseCfg0 : 0x20000000;
        if (c.type == qbsim::imx::kJumpAddress) {
            const std::vector<uint8_t> image(64, 0x5A);
            rom.command(command(qbsim::imx::kWriteFile, address, 64).data(), now);
            ASSERT_EQ(rom.data(image.data(), image.size(), now), image.size());
            EXPECT_TRUE(rom.takeReply().hab);
            rom.takeReply(); // the write's completion
        }
        for (uint32_t k = 1; k <= c.refusedAt; ++k) {
            // An earlier jump goes where nothing was written (refused for
            // that), so that the ROM still listens.
            const bool earlierJump = c.type == qbsim::imx::kJumpAddress && k < c.refusedAt;
            rom.command(command(c.type, earlierJump ? 0x20008000 : address, 4).data(), now);
            const uint32_t word = answer(rom);
            if (k == c.refusedAt || earlierJump) {
                EXPECT_EQ(word, qbsim::imx::kStatusFailure);
                EXPECT_FALSE(rom.jumped());
            } else {
                EXPECT_EQ(word, 0x0A1B2C3Du) << "the fuse word";
            }
        }
        // Once only: the next is carried out.
        rom.command(command(c.type, address, 4).data(), now);
        if (c.type == qbsim::imx::kReadRegister) {
            EXPECT_EQ(answer(rom), 0x0A1B2C3Du);
        } else {
            EXPECT_TRUE(rom.jumped());
        }
    }
    EXPECT_THROW(qbsim::imx::parseRomDescription("fail=write", nullptr), std::invalid_argument);
    EXPECT_THROW(qbsim::imx::parseRomDescription("fail=jump@0", nullptr), std::invalid_argument);
}

} // namespace
