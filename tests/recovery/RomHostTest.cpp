// The boot ROMs through kestrane-sim, as a person or a script runs them: a
// stable port path given on the command line, the LPC flash dumped at the
// end, and the i.MX loader coming up on the emulated USB bus after the jump
// over the UART and over HID.
#include "RunProgram.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Gives a repeatable pattern: byte i is (i * 131 + seed) shifted right by 2 and kept to 8 bits, so
// i = 2 with seed 5 gives 267 >> 2 = 66 (0x42).
std::vector<uint8_t> Bytes(size_t length, unsigned seed) {
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<uint8_t>((i * 131 + seed) >> 2);
    }
    return bytes;
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    // Binary mode keeps the bytes untranslated; the temporary stream is flushed and closed at the
    // end of this statement, before the simulator reads the file.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
    // Reads the whole file; a file that cannot be opened yields an empty vector, which the size
    // check below then catches.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class RomHost : public ::testing::Test {
protected:
    // Every test here runs kestrane-sim, so the whole fixture is skipped for other users.
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "kestrane-sim needs root for network namespaces";
        }
    }
    qbtest::ProgramResult Sim(const std::vector<std::string>& arguments) {
        std::vector<std::string> argv{KESTRANE_SIM};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        qbtest::ProgramOptions options;
        // Two minutes, since the run covers the simulator starting up and the whole client script.
        options.timeout = std::chrono::seconds(120);
        return qbtest::RunProgram(argv, options);
    }
    qbtest::TempDir dir;
};

TEST_F(RomHost, LpcRomOnANamedPortWithItsFlashDumped) {
    if (access("/usr/bin/lpc21isp", X_OK) != 0) {
        GTEST_SKIP() << "lpc21isp is not installed";
    }
    const auto image = Bytes(12000, 5);
    WriteFile(dir / "image.bin", image);
    const std::string port = dir / "lpc";
    const auto result =
        Sim({"--lpc-rom", "uid=1:2:3:4 port=" + port + " dump=" + (dir / "flash"), "--",
             "/usr/bin/lpc21isp", "-bin", dir / "image.bin", port, "115200", "14746"});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.err.find("lpc-rom 0 " + port), std::string::npos) << result.err;
    const auto flash = ReadBytes(dir / "flash");
    // The dump covers the whole flash, 512 KiB (524288 bytes), even though the image is only 12000
    // bytes.
    ASSERT_EQ(flash.size(), 512u * 1024u);
    // Word 7 is bytes 28 to 31, so the comparison starts at byte 32, after the first eight words.
    for (size_t i = 32; i < image.size(); ++i) { // lpc21isp fills in word 7
        ASSERT_EQ(flash[i], image[i]) << i;
    }
    EXPECT_EQ(access(port.c_str(), F_OK), -1); // the link is gone
}

TEST_F(RomHost, ImxLoaderComesUpOnUsbAfterAJumpOverTheUart) {
    const auto image = Bytes(5000, 9);
    WriteFile(dir / "loader.bin", image);
    const std::string port = dir / "imx";
    // The && makes the wait for the loader module run only after a successful write.
    const std::string script = std::string(SDP_CLIENT) + " " + port + " " + (dir / "loader.bin") +
                               " 0x20000000 && " + BARE_CLIENT + " --wait-for CDCAACCF 10000";
    const auto result = Sim(
        {"--imx-rom", "port=" + port + " serial=40F5849A model=14", "--", "/bin/sh", "-c", script});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    // The SDP client prints writeLoader's result, so "write 0" means the write succeeded.
    EXPECT_NE(result.out.find("write 0"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("arrived: CDCAACCF"), std::string::npos) << result.out;
}

TEST_F(RomHost, ImxHidDeviceGivesWayToTheLoader) {
    const auto image = Bytes(3000, 3);
    WriteFile(dir / "loader.bin", image);
    const std::string script =
        std::string(SDP_CLIENT) + " USB " + (dir / "loader.bin") + " 0x20000000 0x20000400 && " +
        BARE_CLIENT + " --wait-for CDCAACCF 10000 && " + BARE_CLIENT + " CDCAACCF 020403672000";
    // The loader answers the unique identifier (system option 39, sub-index 0
    // gives the last word).
    const auto result =
        Sim({"--imx-hid", "serial=40F5849A model=14 uid=01234567:89ABCDEF:00000001:0000A5C3", "--",
             "/bin/sh", "-c", script});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("jump 20000400"), std::string::npos) << result.out;
    // The last four bytes, 00 00 A5 C3, are the fourth uid word 0000A5C3.
    EXPECT_NE(result.out.find("answer: 02 07 03 27 00 00 00 A5 C3"), std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("arrived: CDCAACCF"), std::string::npos) << result.out;
}

} // namespace
