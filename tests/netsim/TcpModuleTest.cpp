// A simulated module on the network, seen by bare host-side sockets from
// the other end of the veth pair.
#include "HostClient.h"
#include "ScriptedPeer.h"
#include "TcpModuleRig.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using netsim::ScriptedPeer;
using qbsim::net::TcpModuleConfig;
using qbsim::net::TcpModuleRig;

namespace {

class TcpModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Without network namespaces none of the rigs below can be built, so every test is skipped
        // rather than failed when they are unavailable.
        if (!qbsim::netns::available()) {
            GTEST_SKIP() << "needs root for network namespaces";
        }
    }

    // Polls cond until it holds (a generous limit guards against hangs).
    static bool waitUntil(const std::function<bool()>& cond,
                          std::chrono::milliseconds limit = 30s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        // The condition is checked before the deadline, so a condition that becomes true just as
        // the limit passes still counts as success; the 10 ms sleep keeps the poll from spinning.
        while (!cond()) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    // Connects, retrying while the module is still off the network.
    static int connectWithin(const std::string& address, uint16_t port,
                             std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const int fd = netsim::connectTcp(address, port);
            // Once the limit has passed, the last result is returned as is, so a caller can get a
            // negative fd and must check it.
            if (fd >= 0 || std::chrono::steady_clock::now() > end) {
                return fd;
            }
            std::this_thread::sleep_for(50ms);
        }
    }
};

TEST_F(TcpModuleTest, DiscoveryReplyCarriesTheModuleFromItsOwnAddress) {
    TcpModuleConfig config;
    config.port = 9000;
    config.moduleAddress = 6;
    TcpModuleRig rig(std::make_unique<ScriptedPeer>(0x2181F0EE, 0x000E), config);
    // The guard keeps the test thread in the host's namespace until the end of the test, so the
    // discovery and connects below come from the host side of the pair.
    qbsim::netns::Enter inHost(rig.host());

    const auto replies = netsim::discover(rig.hostAddress(), 1500ms, 1);
    ASSERT_EQ(replies.size(), 1u);
    // The reply must come from the module's own address, not from the host's.
    EXPECT_EQ(replies[0].source, "192.0.2.20");
    // address 6, port 9000 (0x2328) and serial little-endian, model 14.
    EXPECT_EQ(netsim::hex(replies[0].bytes), "00 06 28 23 EE F0 81 21 00 00 00 00 0E 00 00 00");
    EXPECT_EQ(rig.module().counters().discoveryReplies, 1u);
}

TEST_F(TcpModuleTest, TwoModulesAnswerFromDistinctAddresses) {
    TcpModuleRig rig;
    rig.add(std::make_unique<ScriptedPeer>(0x11111111, 14));
    rig.add(std::make_unique<ScriptedPeer>(0x22222222, 0x13));
    qbsim::netns::Enter inHost(rig.host());

    auto replies = netsim::discover(rig.hostAddress(), 1500ms, 2);
    ASSERT_EQ(replies.size(), 2u);
    // The two replies can arrive in either order, so they are sorted by source address before
    // their bytes are compared.
    std::sort(replies.begin(), replies.end(),
              [](const auto& a, const auto& b) { return a.source < b.source; });
    EXPECT_EQ(replies[0].source, "192.0.2.20");
    // Under the default config the second byte is 02 and the port again reads 28 23. The serial
    // 0x11111111 and model 14 (0E) follow in little-endian order.
    EXPECT_EQ(netsim::hex(replies[0].bytes), "00 02 28 23 11 11 11 11 00 00 00 00 0E 00 00 00");
    EXPECT_EQ(replies[1].source, "192.0.2.21");
    EXPECT_EQ(netsim::hex(replies[1].bytes), "00 02 28 23 22 22 22 22 00 00 00 00 13 00 00 00");
    // Both serve the link on their own address.
    for (const auto& reply : replies) {
        // Each module also listens on port 9000 at its own address. A single byte sent as 0x5A
        // comes straight back, which shows the echo works on both.
        const int fd = netsim::connectTcp(reply.source, 9000);
        ASSERT_GE(fd, 0) << reply.source;
        ASSERT_TRUE(netsim::sendAll(fd, {0x5A}));
        EXPECT_EQ(netsim::receive(fd, 1, 2s), std::vector<uint8_t>{0x5A});
        close(fd);
    }
}

// A host with two interfaces, one module on each network: a request out of
// one interface reaches only the module on that network, which answers to
// that interface's address.
TEST_F(TcpModuleTest, ASecondNetworkHasItsOwnModule) {
    TcpModuleRig rig;
    rig.add(std::make_unique<ScriptedPeer>(0x11111111, 14));
    rig.addLink("qbhost1", "qbdev1", "198.51.100.10", "198.51.100.20");
    TcpModuleConfig second;
    second.address = "198.51.100.20";
    rig.add(std::make_unique<ScriptedPeer>(0x22222222, 0x13), second);
    qbsim::netns::Enter inHost(rig.host());

    // Each window is long enough for a stray second answer to show.
    const auto first = netsim::discover("192.0.2.10", 2000ms);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].source, "192.0.2.20");
    const auto other = netsim::discover("198.51.100.10", 2000ms);
    ASSERT_EQ(other.size(), 1u);
    EXPECT_EQ(other[0].source, "198.51.100.20");
    EXPECT_EQ(netsim::hex(other[0].bytes), "00 02 28 23 22 22 22 22 00 00 00 00 13 00 00 00");
    // One reply each shows that neither module answered a request sent on the other network.
    EXPECT_EQ(rig.module(0).counters().discoveryReplies, 1u);
    EXPECT_EQ(rig.module(1).counters().discoveryReplies, 1u);

    const int fd = netsim::connectTcp("198.51.100.20", 9000);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(netsim::sendAll(fd, {0x5A}));
    EXPECT_EQ(netsim::receive(fd, 1, 2s), std::vector<uint8_t>{0x5A});
    close(fd);
}

TEST_F(TcpModuleTest, OtherDatagramsGoUnanswered) {
    TcpModuleRig rig(std::make_unique<ScriptedPeer>());
    qbsim::netns::Enter inHost(rig.host());

    // With index 0 the value overwrites the leading 1. Every entry below therefore differs in
    // exactly one respect from a 16-byte datagram that starts with 1 and is otherwise zero: length
    // 15 or 17, first byte 2 or 0, byte 5 set, or the top bit of byte 15 set.
    auto request = [](size_t length, size_t index, uint8_t value) {
        std::vector<uint8_t> bytes(length, 0);
        bytes[0] = 1;
        bytes[index] = value;
        return bytes;
    };
    const std::vector<std::vector<uint8_t>> wrong = {
        request(15, 0, 1), request(17, 0, 1), request(16, 0, 2),
        request(16, 0, 0), request(16, 5, 1), request(16, 15, 0x80),
    };
    for (const auto& bytes : wrong) {
        EXPECT_TRUE(netsim::discover(rig.hostAddress(), 200ms, 1, bytes).empty())
            << netsim::hex(bytes);
    }
    // A normal discovery still gets its one reply afterwards, so the silences above come from the
    // content of the datagrams and not from a dead module.
    EXPECT_EQ(netsim::discover(rig.hostAddress(), 1500ms, 1).size(), 1u);
}

TEST_F(TcpModuleTest, BareSocketExchangesBytesOneHostAtATime) {
    auto owned = std::make_unique<ScriptedPeer>();
    // The raw pointer is taken before ownership moves into the rig, so the test can still reach
    // the same ScriptedPeer later.
    ScriptedPeer* peer = owned.get();
    TcpModuleRig rig(std::move(owned));
    qbsim::netns::Enter inHost(rig.host());

    const int first = netsim::connectTcp("192.0.2.20", 9000);
    ASSERT_GE(first, 0) << strerror(errno);
    std::vector<uint8_t> block(3000);
    for (size_t i = 0; i < block.size(); ++i) {
        // The values stay between 0 and 0xDF. For example, i = 40 gives 280 % 224 = 56.
        block[i] = static_cast<uint8_t>(i * 7 % 0xE0); // no command bytes
    }
    ASSERT_TRUE(netsim::sendAll(first, block));
    EXPECT_EQ(netsim::receive(first, block.size(), 3s), block);

    // A second host waits until the first has gone.
    const int second = netsim::connectTcp("192.0.2.20", 9000);
    ASSERT_GE(second, 0);
    ASSERT_TRUE(netsim::sendAll(second, {0x42}));
    // The connect itself succeeds, but nothing is echoed within 300 ms while the first host is
    // still attached.
    EXPECT_TRUE(netsim::receive(second, 1, 300ms).empty());
    close(first);
    // After the first socket closes, the byte that was waiting is served to the second host.
    EXPECT_EQ(netsim::receive(second, 1, 3s), std::vector<uint8_t>{0x42});
    close(second);

    const auto end =
        std::chrono::steady_clock::now() + 30s; // a guard: the loop ends at the second disconnect
    unsigned disconnects = 0;
    while (disconnects < 2 && std::chrono::steady_clock::now() < end) {
        // The count is read through withPeer, the same path the other tests use to reach the peer.
        // The loop stops once both disconnects are seen.
        rig.module().withPeer([&](qbsim::BytePeer&) { disconnects = peer->disconnects(); });
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(disconnects, 2u);
    // Two accepted connections in all, the queued host counted once.
    EXPECT_EQ(rig.module().counters().connections, 2u);
}

TEST_F(TcpModuleTest, RestartDropsTheHostAndSilencesDiscoveryUntilBack) {
    auto owned = std::make_unique<ScriptedPeer>();
    ScriptedPeer* peer = owned.get();
    TcpModuleRig rig(std::move(owned));
    qbsim::netns::Enter inHost(rig.host());

    const int fd = netsim::connectTcp("192.0.2.20", 9000);
    ASSERT_GE(fd, 0);
    // Both bytes are echoed back before the peer acts on kStayAway.
    ASSERT_TRUE(netsim::sendAll(fd, {0x01, ScriptedPeer::kStayAway}));
    // What the module said before it went is delivered, then the reset.
    int error = 0;
    // Three bytes are requested but only two arrive. The error out-parameter shows that the read
    // ended on a reset rather than a timeout.
    EXPECT_EQ(netsim::receive(fd, 3, 3s, &error),
              (std::vector<uint8_t>{0x01, ScriptedPeer::kStayAway}));
    EXPECT_EQ(error, ECONNRESET);
    close(fd);

    // While the module is away, nothing listens on the port, so the connect is refused.
    EXPECT_EQ(netsim::connectTcp("192.0.2.20", 9000), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    // While away, the module also stays silent to discovery.
    EXPECT_TRUE(netsim::discover(rig.hostAddress(), 500ms).empty());
    EXPECT_EQ(rig.module().counters().drops, 1u);

    rig.module().withPeer([&](qbsim::BytePeer&) { peer->comeBack(); });
    EXPECT_EQ(netsim::discover(rig.hostAddress(), 1500ms, 1).size(), 1u);
    // The discovery reply can come before the listener is back, so the connect retries for up to 3
    // s.
    const int again = connectWithin("192.0.2.20", 9000, 3s);
    ASSERT_GE(again, 0);
    ASSERT_TRUE(netsim::sendAll(again, {0x33}));
    EXPECT_EQ(netsim::receive(again, 1, 3s), std::vector<uint8_t>{0x33});
    close(again);
}

TEST_F(TcpModuleTest, TimedRestartComesBackByItself) {
    // Unlike the previous test, this peer is built with 400 ms, and no comeBack call follows.
    TcpModuleRig rig(std::make_unique<ScriptedPeer>(0x2181F0EE, 14, 400ms));
    qbsim::netns::Enter inHost(rig.host());

    const int fd = netsim::connectTcp("192.0.2.20", 9000);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(netsim::sendAll(fd, {ScriptedPeer::kRestart}));
    int error = 0;
    // Two bytes are requested; the single echoed kRestart and then the reset end the read.
    EXPECT_EQ(netsim::receive(fd, 2, 3s, &error), std::vector<uint8_t>{ScriptedPeer::kRestart});
    EXPECT_EQ(error, ECONNRESET);
    close(fd);

    // Back on its own, with nobody waking it but its own timer.
    const int again = connectWithin("192.0.2.20", 9000, 10s);
    ASSERT_GE(again, 0);
    close(again);
    EXPECT_EQ(netsim::discover(rig.hostAddress(), 1500ms, 1).size(), 1u);
    EXPECT_EQ(rig.module().counters().drops, 1u);
}

// A module back from a restart whose port is taken meanwhile tries again a
// while later, says so once, and listens as soon as the port is free.
TEST_F(TcpModuleTest, ARestartedModuleWaitsForItsPortToBeFree) {
    auto owned = std::make_unique<ScriptedPeer>();
    ScriptedPeer* peer = owned.get();
    TcpModuleRig rig(std::move(owned));
    {
        // The block scopes the host namespace, so the squatter socket below is made from outside
        // it, through rig.device().
        qbsim::netns::Enter inHost(rig.host());
        const int fd = netsim::connectTcp("192.0.2.20", 9000);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(netsim::sendAll(fd, {ScriptedPeer::kStayAway}));
        netsim::receive(fd, 2, 3s);
        close(fd);
    }
    // The port must be released by the drop before another socket can bind it.
    ASSERT_TRUE(waitUntil([&] { return rig.module().counters().drops == 1; }));
    // Someone else listens on the module's port meanwhile.
    const int squatter = rig.device().socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(9000);
    at.sin_addr = qbsim::netns::parseAddress("192.0.2.20");
    // This bind only succeeds because the module is not listening at this moment.
    ASSERT_EQ(bind(squatter, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << strerror(errno);
    ASSERT_EQ(listen(squatter, 1), 0);

    testing::internal::CaptureStderr();
    const auto since = std::chrono::steady_clock::now();
    rig.module().withPeer([&](qbsim::BytePeer&) { peer->comeBack(); });
    // At least three failed binds prove that the module keeps retrying instead of giving up after
    // the first failure.
    const bool retried = waitUntil([&] { return rig.module().counters().failedBinds >= 3; });
    const unsigned failed = rig.module().counters().failedBinds;
    const auto waited = std::chrono::steady_clock::now() - since;
    // Freeing the port is what lets the next retry bind, so the connect below may need several
    // tries.
    close(squatter);
    {
        qbsim::netns::Enter inHost(rig.host());
        const int again = connectWithin("192.0.2.20", 9000, 10s);
        EXPECT_GE(again, 0);
        if (again >= 0) {
            ASSERT_TRUE(netsim::sendAll(again, {0x33}));
            EXPECT_EQ(netsim::receive(again, 1, 3s), std::vector<uint8_t>{0x33});
            close(again);
        }
    }
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(retried);
    // Paced, not spinning: about one try per 100 ms.
    EXPECT_LE(failed,
              3 + std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() / 50)
        << failed;
    // Although several binds failed, exactly one line is expected on stderr.
    EXPECT_EQ(
        said,
        "qbsim tcp module: bind 192.0.2.20 port 9000: Address already in use; trying again\n");
}

TEST_F(TcpModuleTest, SetupErrorsAreReported) {
    TcpModuleRig rig(std::make_unique<ScriptedPeer>());
    // The port of the first module on the same address is taken.
    TcpModuleConfig same;
    same.address = "192.0.2.20";
    // A second module on the same address and port cannot bind, and the rig passes the error on as
    // std::system_error.
    EXPECT_THROW(rig.add(std::make_unique<ScriptedPeer>(), same), std::system_error);
    // An address the device side does not carry.
    TcpModuleConfig missing;
    missing.address = "198.51.100.7";
    // Built directly on the device side with an address that side lacks, the module fails with
    // std::system_error.
    EXPECT_THROW(qbsim::net::TcpModule(rig.device(), std::make_unique<ScriptedPeer>(), missing),
                 std::system_error);
    // Never in the machine's own network.
    TcpModuleConfig loopback;
    loopback.address = "127.0.0.1";
    // A loopback address in the test's current namespace is refused as a logic_error, not a
    // system_error.
    EXPECT_THROW(qbsim::net::TcpModule(qbsim::netns::Namespace::current(),
                                       std::make_unique<ScriptedPeer>(), loopback),
                 std::logic_error);
}

} // namespace
