// lpc21isp, a third-party ISP client, against the simulated boot ROM: it
// must recognise the chip and write and verify a flash image, as it would a
// real LPC17xx.
#include "LpcRig.h"

#include "RunProgram.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using qbtest::LpcRig;

const char* kLpc21isp = "/usr/bin/lpc21isp";

qbtest::ProgramOptions Options() {
    qbtest::ProgramOptions options;
    options.timeout = std::chrono::seconds(120);
    return options;
}

class LpcPeer : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(kLpc21isp, X_OK) != 0) {
            GTEST_SKIP() << "lpc21isp is not installed (package lpc21isp)";
        }
    }
};

TEST_F(LpcPeer, DetectsTheChip) {
    LpcRig rig("uid=11111111:22222222:33333333:44444444");
    const auto result =
        qbtest::RunProgram({kLpc21isp, "-detectonly", rig.path(), "115200", "14746"}, Options());
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("LPC1768"), std::string::npos) << result.out;
    EXPECT_EQ(rig.rom->crystalKHz(), 14746u);
}

TEST_F(LpcPeer, WritesAndVerifiesAnImage) {
    LpcRig rig;
    qbtest::TempDir dir;
    std::vector<uint8_t> image(40000);
    for (size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<uint8_t>((i * 7919) >> 3);
    }
    const std::string file = dir / "image.bin";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()),
               static_cast<std::streamsize>(image.size()));
    const auto result = qbtest::RunProgram(
        {kLpc21isp, "-bin", "-verify", file, rig.path(), "115200", "14746"}, Options());
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    // lpc21isp writes a valid vector checksum into word 7; the rest is the image.
    const auto flash = rig.rom->flash(0, static_cast<uint32_t>(image.size()));
    for (size_t i = 0; i < image.size(); ++i) {
        if (i >= 28 && i < 32) {
            continue;
        }
        ASSERT_EQ(flash[i], image[i]) << "at " << i;
    }
}

} // namespace
