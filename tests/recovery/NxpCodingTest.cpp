// The ISP driver's pure helpers: line coding, sums, the sector table, copy
// lengths, wait times, error names and where a reply's return code sits.
#include "NXPSerial.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Returns what uuencode writes into a 128-character buffer, read up to its terminating NUL; a full
// 45-byte line takes 61 characters, so the buffer has room to spare.
std::string Encode(const std::vector<uint8_t>& bytes) {
    char line[128];
    NXPSerialClass::uuencode(line, bytes.data(), bytes.size());
    return line;
}

// The first character is the byte count plus 0x20 ('#' is 3, '!' is 1). Zero six-bit groups come
// out as grave accents, not spaces, so an empty input is the lone count character '`'.
TEST(NxpCoding, UuencodeKnownLines) {
    struct Case {
        std::vector<uint8_t> bytes;
        std::string line;
    } cases[] = {
        {{'a', 'b', 'c'}, "#86)C"},
        {{0, 0, 0}, "#````"},
        {{0xFF}, "!_P``"},
        {{0xFF, 0xFF, 0xFF, 0xFF}, "$_____P``"},
        {{}, "`"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Encode(c.bytes), c.line) << c.line;
    }
    // A full line: count character "M" and 60 characters.
    std::vector<uint8_t> full(45, 0x5A);
    const std::string line = Encode(full);
    EXPECT_EQ(line.size(), 61u);
    EXPECT_EQ(line[0], 'M');
}

// Every length from 1 to 45 is encoded and decoded back; the 0xEE fill shows whether uudecode
// stored anything past the n bytes it reports.
TEST(NxpCoding, UudecodeRoundTripsEveryLength) {
    for (size_t n = 1; n <= 45; ++n) {
        std::vector<uint8_t> bytes(n);
        for (size_t i = 0; i < n; ++i) {
            bytes[i] = static_cast<uint8_t>(i * 37 + n); // zeros and 0x3F-multiples included
        }
        const std::string line = Encode(bytes);
        std::vector<uint8_t> out(64, 0xEE);
        ASSERT_EQ(NXPSerialClass::uudecode(out.data(), out.size(), line.c_str()), n);
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), out.begin())) << n;
        EXPECT_EQ(out[n], 0xEE) << "a byte past the count was stored, n=" << n;
    }
}

// The line announces 3 bytes but the buffer holds 2: uudecode returns 0 and leaves the buffer
// untouched rather than storing a partial result.
TEST(NxpCoding, UudecodeRefusesMoreThanTheCapacity) {
    uint8_t out[2] = {0xEE, 0xEE};
    EXPECT_EQ(NXPSerialClass::uudecode(out, sizeof out, "#86)C"), 0u);
    EXPECT_EQ(out[0], 0xEE);
    // A space reads as zero like the grave accent.
    uint8_t zeros[3] = {1, 1, 1};
    EXPECT_EQ(NXPSerialClass::uudecode(zeros, 3, "#    "), 3u);
    EXPECT_EQ(zeros[0] | zeros[1] | zeros[2], 0);
}

TEST(NxpCoding, SumCopyLengthAndSectors) {
    const uint8_t bytes[] = {0xFF, 0xFF, 0x01};
    EXPECT_EQ(NXPSerialClass::sum(bytes, 3), 0x1FFu);
    std::vector<uint8_t> many(70000, 0xFF);
    // 70000 × 255 = 17,850,000, far past 0xFFFF, so the sum must be kept in at least 32 bits.
    EXPECT_EQ(NXPSerialClass::sum(many.data(), many.size()), 70000u * 255u); // no 16-bit wrap

    // Lengths round up to the next of 256, 512, 1024 and 4096 (1808 lies between 1024 and 4096, so
    // it becomes 4096); anything above 4096 is returned unchanged.
    EXPECT_EQ(NXPSerialClass::CopyLength(1), 256u);
    EXPECT_EQ(NXPSerialClass::CopyLength(100), 256u);
    EXPECT_EQ(NXPSerialClass::CopyLength(257), 512u);
    EXPECT_EQ(NXPSerialClass::CopyLength(1024), 1024u);
    EXPECT_EQ(NXPSerialClass::CopyLength(1808), 4096u);
    EXPECT_EQ(NXPSerialClass::CopyLength(4096), 4096u);
    EXPECT_EQ(NXPSerialClass::CopyLength(5000), 5000u);

    // Sectors 0–15 are 4 KB each, ending at 0xFFFF; from sector 16 they are 32 KB, so 0x17FFF is
    // still in 16. Any address past 0x7FFFF maps to 30.
    struct {
        uint32_t address, sector;
    } sectors[] = {{0, 0},           {0x0FFF, 0},      {0x1000, 1},      {0x0000FFFF, 15},
                   {0x00010000, 16}, {0x00017FFF, 16}, {0x00018000, 17}, {0x0007FFFF, 29},
                   {0x00080000, 30}, {0xFFFFFFFF, 30}};
    for (const auto& s : sectors) {
        EXPECT_EQ(NXPSerialClass::SectorFromAddress(s.address), s.sector) << std::hex << s.address;
    }
    // The table covers the flash without gaps.
    for (int i = 0; i < 29; ++i) {
        EXPECT_EQ(NXP_LPC17XX_sectors[i].start + NXP_LPC17XX_sectors[i].size,
                  NXP_LPC17XX_sectors[i + 1].start);
    }
    EXPECT_EQ(NXP_LPC17XX_sectors[30].start, 0xFFFFFFFFu);
}

TEST(NxpCoding, WaitTimeAndErrorNames) {
    EXPECT_EQ(WAIT_TIME_MS(14, 115200), 2u);
    EXPECT_EQ(WAIT_TIME_MS(4, 9600), 6u);
    EXPECT_EQ(WAIT_TIME_MS(0, 2400), 8u);

    EXPECT_STREQ(NXPSerialClass::GetErrorText("0\r\n"), "CMD_SUCCESS");
    EXPECT_STREQ(NXPSerialClass::GetErrorText("9\r\n"), "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION");
    EXPECT_STREQ(NXPSerialClass::GetErrorText("10\r\n"), "COMPARE_ERROR");
    EXPECT_STREQ(NXPSerialClass::GetErrorText("19\r\n"), "CODE_READ_PROTECTION_ENABLED");
    // Codes outside the table, such as 25, and text that is not a number both give "Unknown
    // error".
    EXPECT_STREQ(NXPSerialClass::GetErrorText("25\r\n"), "Unknown error");
    EXPECT_STREQ(NXPSerialClass::GetErrorText("junk"), "Unknown error");
}

TEST(NxpCoding, ErrorIndexFindsTheWholeCode) {
    NXPSerialClass isp; // echo on, as after synchronisation
    // The index points at the first digit, so "10" and "19" are read whole, never as their
    // trailing "0" or "9"; after an echoed "9 T\r" the code starts at offset 4.
    EXPECT_EQ(isp.GetErrorIndex("0\r\n", 3), 0u);
    EXPECT_EQ(isp.GetErrorIndex("10\r\n", 4), 0u);
    EXPECT_EQ(isp.GetErrorIndex("19\r\n", 4), 0u);
    // The end of an echo in front of the code.
    EXPECT_EQ(isp.GetErrorIndex("9 T\r10\r\n", 8), 4u);
}

} // namespace
