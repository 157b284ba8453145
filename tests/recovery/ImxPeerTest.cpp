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

} // namespace
