// The multicast socket wrapper on the loopback interface of a network
// namespace of the test's own (needs root; skips itself without it).
#include "aMulticast.h"

#include "Netns.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

const uint32_t kGroup = inet_addr("224.0.0.7");
const uint16_t kPort = 9873;

class Multicast : public ::testing::Test {
protected:
    void SetUp() override {
        if (!qbsim::netns::available()) {
            GTEST_SKIP() << "needs root for network namespaces";
        }
        ns = qbsim::netns::Namespace::create();
        inside = std::make_unique<qbsim::netns::Enter>(ns);
    }

    void TearDown() override {
        for (aMulticastSocket** s : {&receiver, &sender}) {
            if (*s != nullptr) {
                aMulticast_Destroy(s);
            }
        }
        inside.reset();
    }

    qbsim::netns::Namespace ns;
    std::unique_ptr<qbsim::netns::Enter> inside;
    aMulticastSocket* receiver = nullptr;
    aMulticastSocket* sender = nullptr;
};

TEST_F(Multicast, ASenderReachesTheReceiverOfItsPort) {
    receiver = aMulticast_Create(0, kGroup, kPort, false);
    ASSERT_NE(receiver, nullptr);
    sender = aMulticast_Create(inet_addr("127.0.0.1"), kGroup, kPort, true);
    ASSERT_NE(sender, nullptr);

    EXPECT_EQ(aMulticast_Send(sender, "hello", 5), 5);
    char buffer[64] = {};
    ASSERT_EQ(aMulticast_Receive(receiver, buffer, sizeof buffer), 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");

    // A datagram larger than the buffer: cut, its whole size reported.
    std::vector<uint8_t> big(200);
    for (size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<uint8_t>(i);
    }
    EXPECT_EQ(aMulticast_Send(sender, big.data(), big.size()), 200);
    uint8_t small[128] = {};
    EXPECT_EQ(aMulticast_Receive(receiver, small, sizeof small), 200);
    EXPECT_EQ(std::memcmp(small, big.data(), sizeof small), 0);

    // Nothing more: the receive gives up after its time-out.
    EXPECT_EQ(aMulticast_Receive(receiver, buffer, sizeof buffer), aMULTICAST_FAILED);
}

// A port held by a receiver cannot get a second one: how a searcher tells
// that a server holds it. Once closed, the port is free again.
TEST_F(Multicast, OneReceiverPerPort) {
    receiver = aMulticast_Create(0, kGroup, kPort, false);
    ASSERT_NE(receiver, nullptr);
    EXPECT_EQ(aMulticast_Create(0, kGroup, kPort, false), nullptr);
    sender = aMulticast_Create(0, kGroup, kPort, true);
    EXPECT_NE(sender, nullptr) << "a sender binds nothing";

    EXPECT_EQ(aMulticast_Destroy(&receiver), aErrNone);
    EXPECT_EQ(receiver, nullptr);
    receiver = aMulticast_Create(0, kGroup, kPort, false);
    EXPECT_NE(receiver, nullptr);
}

TEST_F(Multicast, EachEndDoesItsOwnJob) {
    receiver = aMulticast_Create(0, kGroup, kPort, false);
    sender = aMulticast_Create(0, kGroup, kPort, true);
    ASSERT_NE(receiver, nullptr);
    ASSERT_NE(sender, nullptr);
    char buffer[8];
    EXPECT_EQ(aMulticast_Send(receiver, "x", 1), aMULTICAST_WRONG_END);
    EXPECT_EQ(aMulticast_Receive(sender, buffer, sizeof buffer), aMULTICAST_WRONG_END);
    EXPECT_EQ(aMulticast_Send(nullptr, "x", 1), aMULTICAST_NO_SOCKET);
    EXPECT_EQ(aMulticast_Receive(nullptr, buffer, sizeof buffer), aMULTICAST_NO_SOCKET);

    aMulticastSocket* none = nullptr;
    EXPECT_EQ(aMulticast_Destroy(&none), aErrParam);
    EXPECT_EQ(aMulticast_Destroy(nullptr), aErrParam);

    // A group that is no multicast address cannot be joined.
    EXPECT_EQ(aMulticast_Create(0, inet_addr("192.0.2.1"), kPort + 1, false), nullptr);
}

} // namespace
