// The ISP driver against the simulated LPC17xx boot ROM on a pty: the
// synchronisation and identification, the flash commands in the order a
// recovery uses them, the checksum and RESEND rules, return codes read
// whole, waits that cover the chip's documented erase time, and the port
// failures.
#include "NXPSerial.h"

#include "LpcRig.h"

#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace {

using qbtest::LpcRig;

std::vector<uint8_t> Pattern(size_t length, uint32_t seed) {
    std::vector<uint8_t> bytes(length);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return bytes;
}

// A connected, synchronised driver.
void Ready(NXPSerialClass& isp, const LpcRig& rig) {
    ASSERT_EQ(isp.Connect(rig.path().c_str(), 115200), aErrNone);
    ASSERT_EQ(isp.Sync(), aErrNone);
}

TEST(NxpSerial, ConnectPicksTheRateAtOrAboveTheRequest) {
    LpcRig rig;
    struct {
        uint32_t asked, used;
    } cases[] = {{100000, 115200}, {0, 2400}, {9600, 9600}, {230400, 230400}, {460800, 9600}};
    for (const auto& c : cases) {
        NXPSerialClass isp;
        ASSERT_EQ(isp.Connect(rig.path().c_str(), c.asked), aErrNone) << c.asked;
        EXPECT_EQ(isp.bitRate(), c.used) << c.asked;
    }
    NXPSerialClass isp;
    EXPECT_EQ(isp.Connect("/nonexistent/ttyISP", 115200), aErrNotFound);
    EXPECT_EQ(isp.Sync(), aErrIO); // not connected: nothing sent, nothing heard
}

TEST(NxpSerial, SyncAndIdentify) {
    LpcRig rig("uid=1C0B0A00:5B3E4D2A:8F000123:F5000042 part=0x26013F37 boot=4.1");
    NXPSerialClass isp;
    Ready(isp, rig);
    EXPECT_EQ(rig.rom->crystalKHz(), 14746u);
    EXPECT_EQ(rig.rom->mode(), qbsim::lpc::LpcRom::Mode::Command);

    ASSERT_EQ(isp.GetDeviceID(), aErrNone);
    const uint32_t* id = isp.deviceId();
    EXPECT_EQ(id[0], 0x1C0B0A00u);
    EXPECT_EQ(id[1], 0x5B3E4D2Au);
    EXPECT_EQ(id[2], 0x8F000123u);
    EXPECT_EQ(id[3], 0xF5000042u);

    int64_t part = 0;
    ASSERT_EQ(isp.GetPartNumber(&part), aErrNone);
    EXPECT_EQ(part, 0x26013F37);
    uint8_t major = 0, minor = 0;
    ASSERT_EQ(isp.GetBootLoaderVersion(&major, &minor), aErrNone);
    EXPECT_EQ(major, 4);
    EXPECT_EQ(minor, 1);

    // The same identification with echo off.
    ASSERT_EQ(isp.SetEcho(false), aErrNone);
    EXPECT_FALSE(rig.rom->echo());
    ASSERT_EQ(isp.GetDeviceID(), aErrNone);
    EXPECT_EQ(isp.deviceId()[3], 0xF5000042u);
}

TEST(NxpSerial, AReconnectFindsTheChipInCommandMode) {
    LpcRig rig;
    NXPSerialClass isp;
    Ready(isp, rig);
    isp.Disconnect();
    NXPSerialClass again;
    ASSERT_EQ(again.Connect(rig.path().c_str(), 115200), aErrNone);
    ASSERT_EQ(again.GetDeviceID(), aErrNone);
    EXPECT_EQ(again.deviceId()[0], rig.rom->identity().serialNumber);
    // Once started the chip no longer answers: no synchronisation.
    ASSERT_EQ(again.Unlock(), aErrNone);
    ASSERT_EQ(again.ExecuteFrom(0), aErrNone);
    for (int i = 0; i < 12000 && !rig.rom->started(); ++i) { // at most a minute
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_NE(again.Sync(), aErrNone);
    EXPECT_EQ(again.GetDeviceID(), aErrNotReady);
}

// The recovery's sequence: unlock, prepare and erase everything, echo off,
// then per 4096-byte chunk a RAM write, a prepare of its sectors and a copy.
TEST(NxpSerial, WritesFlashTheWayARecoveryDoes) {
    LpcRig rig;
    NXPSerialClass isp;
    Ready(isp, rig);
    ASSERT_EQ(isp.Unlock(), aErrNone);
    ASSERT_EQ(isp.Prepare(0, 29), aErrNone);
    ASSERT_EQ(isp.Erase(0, 29), aErrNone);
    ASSERT_EQ(isp.SetEcho(false), aErrNone);

    const uint32_t base = 0x10000;
    const auto image = Pattern(10000, 1);
    for (uint32_t at = 0; at < image.size(); at += 4096) {
        const uint32_t n = std::min<uint32_t>(4096, static_cast<uint32_t>(image.size()) - at);
        std::vector<uint8_t> chunk(image.begin() + at, image.begin() + at + n);
        chunk.resize(4096, 0xFF);
        ASSERT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 4096, chunk.data()), aErrNone);
        const uint32_t first = NXPSerialClass::SectorFromAddress(base + at);
        const uint32_t last = NXPSerialClass::SectorFromAddress(base + at + 4096 - 1);
        ASSERT_EQ(isp.Prepare(first, last), aErrNone);
        ASSERT_EQ(isp.CopyToFlash(base + at, NXPSerialClass::WRITE_ADDRESS, 4096), aErrNone);
    }
    ASSERT_EQ(isp.SetEcho(true), aErrNone);
    EXPECT_EQ(isp.ExecuteFrom(0), aErrNone);

    const auto flash = rig.rom->flash(base, static_cast<uint32_t>(image.size()));
    EXPECT_EQ(flash, image);
    EXPECT_EQ(rig.rom->flash(base + 10000, 4096 * 3 - 10000),
              std::vector<uint8_t>(4096 * 3 - 10000, 0xFF));
    // Checksums after lines 20, 40, 60, 80 and 92 of every 4096-byte write.
    EXPECT_EQ(rig.rom->checksumAnswers().size(), 15u);
    for (int i = 0; i < 12000 && !rig.rom->started(); ++i) { // at most a minute
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(rig.rom->started());
    EXPECT_EQ(rig.rom->startAddress(), 0u);
}

// The same commands with echo on: every character comes back and is taken.
TEST(NxpSerial, WriteAndReadWithEchoOn) {
    LpcRig rig;
    NXPSerialClass isp;
    Ready(isp, rig);
    const auto data = Pattern(1024, 2);
    ASSERT_EQ(isp.Write(0x10002000, 1024, data.data()), aErrNone);
    std::vector<uint8_t> back(1024);
    ASSERT_EQ(isp.Read(0x10002000, 1024, back.data()), aErrNone);
    EXPECT_EQ(back, data);

    ASSERT_EQ(isp.SetEcho(false), aErrNone);
    std::vector<uint8_t> again(1024);
    ASSERT_EQ(isp.Read(0x10002000, 1024, again.data()), aErrNone);
    EXPECT_EQ(again, data);
}

TEST(NxpSerial, ShortWritesArePaddedWithErasedBytes) {
    LpcRig rig;
    NXPSerialClass isp;
    Ready(isp, rig);
    const uint8_t six[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(isp.Write(0x10003000, 6, six), aErrNone);
    EXPECT_EQ(rig.rom->ramWord(0x10003000), 0x04030201u);
    EXPECT_EQ(rig.rom->ramWord(0x10003004), 0xFFFF0605u);
    EXPECT_EQ(rig.rom->commands().back(), "W 268447744 8");
    EXPECT_EQ(isp.Write(0x10003000, 0, six), aErrParam);
}

TEST(NxpSerial, ResendOnceRecoversAndThreeTimesFails) {
    const auto data = Pattern(4096, 3);
    {
        LpcRig rig("resend=1");
        NXPSerialClass isp;
        Ready(isp, rig);
        ASSERT_EQ(isp.SetEcho(false), aErrNone);
        ASSERT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 4096, data.data()), aErrNone);
        const auto answers = rig.rom->checksumAnswers();
        ASSERT_EQ(answers.size(), 6u); // the first block twice
        EXPECT_FALSE(answers[0]);
        std::vector<uint8_t> back(4096);
        ASSERT_EQ(isp.Read(NXPSerialClass::WRITE_ADDRESS, 4096, back.data()), aErrNone);
        EXPECT_EQ(back, data);
    }
    {
        // Two rejections of the third block still recover.
        LpcRig rig("resend=2@3");
        NXPSerialClass isp;
        Ready(isp, rig);
        ASSERT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 4096, data.data()), aErrNone);
    }
    {
        LpcRig rig("resend=3@2");
        NXPSerialClass isp;
        Ready(isp, rig);
        ASSERT_EQ(isp.SetEcho(false), aErrNone);
        EXPECT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 4096, data.data()), aErrTimeout);
        EXPECT_EQ(rig.rom->checksumAnswers().size(), 4u); // one OK, three RESEND, no more
    }
}

TEST(NxpSerial, AChipThatStopsAnsweringEndsTheWrite) {
    LpcRig rig("mute-after=30");
    NXPSerialClass isp;
    Ready(isp, rig);
    ASSERT_EQ(isp.SetEcho(false), aErrNone);
    const auto data = Pattern(4096, 4);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 4096, data.data()), aErrIO);
    // Bounded by the checksum's polls, not hanging.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(isp.Prepare(0, 0), aErrParam);
}

// A return code is read whole: 10 and 19 end in the digits of other codes
// but are failures, with echo on as much as off.
TEST(NxpSerial, ReturnCodesAreReadWhole) {
    struct Case {
        const char* fault;
        bool echo;
    } cases[] = {{"fail=P:10", true},  {"fail=P:10", false}, {"fail=P:19", true},
                 {"fail=P:19", false}, {"fail=P:9", true},   {"fail=P:1", false}};
    for (const auto& c : cases) {
        LpcRig rig(c.fault);
        NXPSerialClass isp;
        Ready(isp, rig);
        if (!c.echo) {
            ASSERT_EQ(isp.SetEcho(false), aErrNone);
        }
        EXPECT_EQ(isp.Prepare(0, 1), aErrParam) << c.fault << " echo " << c.echo;
        // The next command is read in step.
        EXPECT_EQ(isp.Prepare(0, 1), aErrNone) << c.fault << " echo " << c.echo;
    }
}

TEST(NxpSerial, FlashRulesOfTheChipShowAsFailures) {
    LpcRig rig;
    NXPSerialClass isp;
    Ready(isp, rig);
    const auto a = Pattern(256, 5);
    ASSERT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 256, a.data()), aErrNone);
    // Locked: copy and erase refused.
    ASSERT_EQ(isp.Prepare(0, 0), aErrNone);
    EXPECT_EQ(isp.CopyToFlash(0, NXPSerialClass::WRITE_ADDRESS, 256), aErrParam);
    ASSERT_EQ(isp.Unlock(), aErrNone);
    // Not prepared: refused (the copy before used nothing up, it was locked).
    ASSERT_EQ(isp.CopyToFlash(0, NXPSerialClass::WRITE_ADDRESS, 256), aErrNone);
    EXPECT_EQ(isp.CopyToFlash(0, NXPSerialClass::WRITE_ADDRESS, 256), aErrParam);
    // Programming over programmed flash only clears bits.
    const std::vector<uint8_t> b(256, 0x0F);
    ASSERT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 256, b.data()), aErrNone);
    ASSERT_EQ(isp.Prepare(0, 0), aErrNone);
    ASSERT_EQ(isp.CopyToFlash(0, NXPSerialClass::WRITE_ADDRESS, 256), aErrNone);
    auto flash = rig.rom->flash(0, 256);
    for (size_t i = 0; i < 256; ++i) {
        ASSERT_EQ(flash[i], a[i] & 0x0F) << i;
    }
    ASSERT_EQ(isp.Prepare(0, 0), aErrNone);
    ASSERT_EQ(isp.Erase(0, 0), aErrNone);
    EXPECT_EQ(rig.rom->flash(0, 256), std::vector<uint8_t>(256, 0xFF));

    // Refused before anything is sent.
    const size_t sent = rig.rom->commands().size();
    EXPECT_EQ(isp.CopyToFlash(0x1080, NXPSerialClass::WRITE_ADDRESS, 4096), aErrParam);
    EXPECT_EQ(isp.CopyToFlash(0x1000, NXPSerialClass::WRITE_ADDRESS, 2048), aErrParam);
    EXPECT_EQ(isp.Prepare(3, 2), aErrParam);
    EXPECT_EQ(isp.Erase(3, 2), aErrParam);
    uint8_t buffer[8];
    EXPECT_EQ(isp.Read(0, 6, buffer), aErrParam);
    EXPECT_EQ(rig.rom->commands().size(), sent);
    // Refused by the chip.
    EXPECT_EQ(isp.Prepare(0, 30), aErrParam); // INVALID_SECTOR
    EXPECT_EQ(isp.SetBaudRate(12345), aErrParam);
    EXPECT_EQ(isp.SetBaudRate(57600), aErrNone);
    EXPECT_EQ(rig.rom->bitRate(), 57600u);
}

// The chip takes its documented time: 100 ms a sector erased, 1 ms per 256
// bytes programmed. The replies are waited for that long.
TEST(NxpSerial, EraseAndCopyWaitForTheChip) {
    LpcRig rig("timing=documented", 115200);
    NXPSerialClass isp;
    Ready(isp, rig);
    ASSERT_EQ(isp.Unlock(), aErrNone);
    ASSERT_EQ(isp.Prepare(0, 29), aErrNone);
    ASSERT_EQ(isp.Erase(0, 29), aErrNone); // 3 s
    ASSERT_EQ(isp.SetEcho(false), aErrNone);
    const auto data = Pattern(4096, 6);
    ASSERT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 4096, data.data()), aErrNone);
    ASSERT_EQ(isp.Prepare(16, 16), aErrNone);
    ASSERT_EQ(isp.CopyToFlash(0x10000, NXPSerialClass::WRITE_ADDRESS, 4096), aErrNone);
    EXPECT_EQ(rig.rom->flash(0x10000, 4096), data);
}

} // namespace
