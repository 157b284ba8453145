// Value streams and byte-array transfers of the model.
#include "Bench.h"

#include <gtest/gtest.h>

using namespace qbtest;

namespace {

// [93, option | 0x80, 0x20, key] for a key of address, command, option, index.
Bytes streamRequest(uint8_t address, uint8_t option, uint32_t key) {
    return ueiSet(address, 93, option, be32(key));
}

// A byte-array packet of a set: header, chunk, sequence byte.
Bytes bytesPacket(uint8_t address, uint8_t command, uint8_t option, const Bytes& chunk,
                  uint8_t sequence) {
    Bytes data{command, uint8_t(option | 0x80), 0x20};
    data.insert(data.end(), chunk.begin(), chunk.end());
    data.push_back(sequence);
    return frame(address, data);
}

// The one packet expected.
std::vector<Packet> only(uint8_t address, const Bytes& data) {
    return {Packet{address, data}};
}

} // namespace

// A started key is sampled at the stream interval with a counting 32-bit
// value, until it is stopped; a stopped or unknown stream sends nothing.
TEST(StreamBytes, SamplesOfAStartedKeyUntilItStops) {
    Bench bench("serial=1 address=4 stream=10");
    const uint32_t key = 0x04030800; // address 4, command 3, option 8, index 0
    EXPECT_EQ(bench.exchange(streamRequest(4, 1, key)), only(4, Bytes{93, 0xC1, 0x00}));
    EXPECT_EQ(bench.model().streams(), std::vector<uint32_t>{key});

    bench.elapse(milliseconds(35));
    const std::vector<Packet> samples = bench.packets();
    ASSERT_EQ(samples.size(), 3u);
    for (size_t i = 0; i < samples.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(samples[i].address, 4);
        ASSERT_EQ(samples[i].data.size(), 17u);
        const Bytes head(samples[i].data.begin(), samples[i].data.begin() + 5);
        EXPECT_EQ(head, (Bytes{3, 8, 0x40, 3, 0}));
        EXPECT_EQ(be32(samples[i].data, 13), i + 1);
    }
    EXPECT_LT(be32(samples[0].data, 9), be32(samples[2].data, 9)); // the timestamp moves on

    EXPECT_EQ(bench.exchange(streamRequest(4, 2, key)), only(4, Bytes{93, 0xC2, 0x00}));
    bench.elapse(milliseconds(50));
    EXPECT_TRUE(bench.packets().empty());
    EXPECT_EQ(bench.model().samplesSent(), 3u);

    // A get, an unknown option or a short key is refused.
    EXPECT_EQ(bench.exchange(ueiGet(4, 93, 1)), only(4, Bytes{93, 1, 0x80, 29}));
    EXPECT_EQ(bench.exchange(ueiSet(4, 93, 3, be32(key))), only(4, Bytes{93, 0xC3, 0x80, 29}));
    EXPECT_EQ(bench.exchange(ueiSet(4, 93, 1, {1, 2})), only(4, Bytes{93, 0xC1, 0x80, 27}));
    // Without streams the command is an unknown entity.
    Bench plain("serial=1 address=4");
    EXPECT_EQ(plain.exchange(streamRequest(4, 1, key)), only(4, Bytes{93, 0xC1, 0x80, 28}));
}

// A 60-byte set in three packets is answered once, after the last; a get
// gives it back in packets of 24 bytes with their sequence bytes; a packet
// out of sequence is an error and forgets the set.
TEST(StreamBytes, ByteArraySetAndGet) {
    Bench bench("serial=1 address=6 bytes=40");
    const Bytes all = image(60, 7);
    const Bytes first(all.begin(), all.begin() + 24);
    const Bytes second(all.begin() + 24, all.begin() + 48);
    const Bytes third(all.begin() + 48, all.end());
    EXPECT_TRUE(bench.exchange(bytesPacket(6, 40, 2, first, 0x80)).empty());
    EXPECT_TRUE(bench.exchange(bytesPacket(6, 40, 2, second, 0x81)).empty());
    EXPECT_EQ(bench.exchange(bytesPacket(6, 40, 2, third, 0x02)), only(6, Bytes{40, 0xC2, 0x00}));
    const auto& stored = bench.model().byteArrays();
    ASSERT_EQ(stored.count(std::make_tuple(40, 2, 0)), 1u);
    EXPECT_EQ(stored.at(std::make_tuple(40, 2, 0)), all);

    const std::vector<Packet> back = bench.exchange(ueiGet(6, 40, 2));
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[0].data, (Bytes{40, 2, 0} + first + Bytes{0x80}));
    EXPECT_EQ(back[1].data, (Bytes{40, 2, 0} + second + Bytes{0x81}));
    EXPECT_EQ(back[2].data, (Bytes{40, 2, 0} + third + Bytes{0x02}));

    EXPECT_TRUE(bench.exchange(bytesPacket(6, 40, 3, first, 0x80)).empty());
    EXPECT_EQ(bench.exchange(bytesPacket(6, 40, 3, third, 0x02)),
              only(6, Bytes{40, 0xC3, 0x80, 24}));
    EXPECT_EQ(bench.model().byteArrays().count(std::make_tuple(40, 3, 0)), 0u);
    // An empty array is one packet with its sequence byte alone.
    EXPECT_EQ(bench.exchange(ueiGet(6, 40, 3)), only(6, Bytes{40, 3, 0, 0}));
}
