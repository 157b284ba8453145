// Discovery on the network, only ever inside network namespaces this test
// makes: module network discovery against simulated TCP/IP modules on two
// interfaces, and local link servers found by loopback multicast and by
// beacon, against stand-in servers. Needs root; skips itself without it.
#include "aDebugging.h"
#include "aDefs.h"
#include "discover.h"
#include "zBeaconInterface.h"

#include "DiscoveryCollector.h"
#include "EchoPeer.h"
#include "Netns.h"
#include "StandIns.h"
#include "TcpModuleRig.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <future>
#include <latch>
#include <map>
#include <memory>
#include <set>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;
using qbsim::EchoPeer;
using qbsim::PeerIdentity;
using qbsim::net::TcpModuleConfig;
using qbsim::net::TcpModuleRig;
using qbsim::netns::parseAddress;
using qbtest::Bytes;
using qbtest::Collector;

namespace {

uint32_t address(const char* text) {
    return parseAddress(text).s_addr;
}

std::string dotted(uint32_t networkOrder) {
    char text[INET_ADDRSTRLEN] = "";
    in_addr value{};
    value.s_addr = networkOrder;
    inet_ntop(AF_INET, &value, text, sizeof text);
    return text;
}

Bytes asBytes(const linkSpec& spec) {
    return qbtest::bytes(spec);
}

class NetDiscovery : public ::testing::Test {
protected:
    void SetUp() override {
        if (!qbsim::netns::available()) {
            GTEST_SKIP() << "needs root for network namespaces";
        }
    }

    void TearDown() override {
        aQuorbitalDebuggingEnable = false;
        aQuorbitalDebuggingLevel = 0;
    }
};

// ---- module network discovery ----------------------------------------------

// The host has two interfaces, each on a network with one module: one
// request goes out of each, and each module's reply becomes a spec carrying
// the address it came from. Nothing goes out of the loopback interface.
TEST_F(NetDiscovery, ModulesOnTwoInterfaces) {
    TcpModuleRig rig;
    TcpModuleConfig first;
    first.address = "192.0.2.20";
    first.moduleAddress = 6;
    rig.add(std::make_unique<EchoPeer>(PeerIdentity{0x40F5849A, 0x010E}), first);
    rig.addLink("qbhost1", "qbdev1", "198.51.100.10", "198.51.100.20");
    TcpModuleConfig second;
    second.address = "198.51.100.20";
    second.port = 9100;
    second.moduleAddress = 8;
    rig.add(std::make_unique<EchoPeer>(PeerIdentity{0x2181F0EE, 0x000D}), second);
    qbsim::netns::Enter inHost(rig.host());
    ASSERT_TRUE(qbsim::netns::inTestNamespace());

    // A listener for requests that arrive on the loopback interface.
    const int loopback = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_addr = parseAddress("232.2.2.2");
    group.sin_port = htons(9888);
    ASSERT_EQ(bind(loopback, reinterpret_cast<const sockaddr*>(&group), sizeof group), 0);
    const ip_mreq onLoopback{parseAddress("232.2.2.2"), parseAddress("127.0.0.1")};
    ASSERT_EQ(setsockopt(loopback, IPPROTO_IP, IP_ADD_MEMBERSHIP, &onLoopback, sizeof onLoopback),
              0);
    const int onlyJoined = 0;
    setsockopt(loopback, IPPROTO_IP, IP_MULTICAST_ALL, &onlyJoined, sizeof onlyJoined);

    Collector found;
    EXPECT_EQ(aDiscovery_EnumerateModules(TCPIP, Collector::callback, &found, 0), 2u);
    ASSERT_EQ(found.specs.size(), 2u);
    found.sortBySerial();

    linkSpec expected{};
    expected.type = TCPIP;
    expected.serialNumber = 0x2181F0EE;
    expected.moduleAddress = 8;
    expected.routerAddress = 8;
    expected.routerSerialNumber = 0x2181F0EE;
    expected.model = 13;
    expected.ipAddress = address("198.51.100.20");
    expected.ipPort = 9100;
    EXPECT_EQ(asBytes(found.specs[0]), asBytes(expected));
    expected.serialNumber = 0x40F5849A;
    expected.moduleAddress = 6;
    expected.routerAddress = 6;
    expected.routerSerialNumber = 0x40F5849A;
    expected.model = 14;
    expected.ipAddress = address("192.0.2.20");
    expected.ipPort = 9000;
    EXPECT_EQ(asBytes(found.specs[1]), asBytes(expected));
    EXPECT_EQ(rig.module(0).counters().discoveryReplies, 1u);
    EXPECT_EQ(rig.module(1).counters().discoveryReplies, 1u);

    uint8_t stray[64];
    EXPECT_LT(recv(loopback, stray, sizeof stray, 0), 0) << "a request went out on loopback";
    close(loopback);

    // CZMQ's list of the host's interfaces: both, and never loopback.
    uint32_t interfaces[8] = {};
    ASSERT_EQ(aDiscovery_GetIPv4Interfaces(interfaces, 8), 2u);
    std::set<std::string> listed{dotted(interfaces[0]), dotted(interfaces[1])};
    EXPECT_EQ(listed, (std::set<std::string>{"192.0.2.10", "198.51.100.10"}));
    EXPECT_EQ(aDiscovery_GetIPv4Interfaces(interfaces, 1), 1u);
    EXPECT_EQ(aDiscovery_GetIPv4Interfaces(nullptr, 8), 0u);
}

TEST_F(NetDiscovery, FindsOneModuleByItsSerialNumber) {
    TcpModuleRig rig;
    rig.add(std::make_unique<EchoPeer>(PeerIdentity{0x11112222, 0x0014}));
    TcpModuleConfig config;
    config.port = 9200;
    rig.add(std::make_unique<EchoPeer>(PeerIdentity{0x33334444, 0x0015}), config);
    qbsim::netns::Enter inHost(rig.host());
    ASSERT_TRUE(qbsim::netns::inTestNamespace());

    linkSpec* spec = aDiscovery_FindModule(TCPIP, 0x33334444, 0);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->type, TCPIP);
    EXPECT_EQ(spec->model, 0x15u);
    EXPECT_EQ(spec->ipAddress, address("192.0.2.21"));
    EXPECT_EQ(spec->ipPort, 9200u);
    aLinkSpec_Destroy(&spec);

    spec = aDiscovery_FindFirstModule(TCPIP, 0);
    ASSERT_NE(spec, nullptr);
    EXPECT_NE(spec->serialNumber, 0u);
    aLinkSpec_Destroy(&spec);

    // Nobody answers for this one: nothing after the wait.
    EXPECT_EQ(aDiscovery_FindModule(TCPIP, 0x55556666, 0), nullptr);
}

// Searches at the same moment (threads here, programs alike: the replies
// all come to port 9889, where the kernel hands each to one socket only)
// each find every module, because they take turns.
TEST_F(NetDiscovery, SearchesAtTheSameMomentEachFindEveryModule) {
    TcpModuleRig rig;
    for (uint32_t serial : {0x5E170A01u, 0x5E170A02u, 0x5E170A03u}) {
        rig.add(std::make_unique<EchoPeer>(PeerIdentity{serial, 0x000E}));
    }
    qbsim::netns::Enter inHost(rig.host());
    constexpr int kSearches = 3;
    std::latch start(kSearches);
    std::vector<std::future<std::set<uint32_t>>> searches;
    for (int i = 0; i < kSearches; ++i) {
        // Threads started here are in the host side's namespace too.
        searches.push_back(std::async(std::launch::async, [&start] {
            start.arrive_and_wait();
            Collector found;
            aDiscovery_EnumerateModules(TCPIP, Collector::callback, &found, 0);
            std::set<uint32_t> serials;
            for (const linkSpec& spec : found.specs) {
                serials.insert(spec.serialNumber);
            }
            return serials;
        }));
    }
    for (auto& search : searches) {
        EXPECT_EQ(search.get(), (std::set<uint32_t>{0x5E170A01u, 0x5E170A02u, 0x5E170A03u}));
    }
    for (size_t i = 0; i < rig.size(); ++i) {
        EXPECT_EQ(rig.module(i).counters().discoveryReplies, size_t(kSearches));
    }
}

// ---- local link servers by loopback multicast ------------------------------

// Counts the trace lines that contain `text`.
size_t count(const std::string& trace, const std::string& text) {
    size_t n = 0;
    for (size_t at = trace.find(text); at != std::string::npos; at = trace.find(text, at + 1)) {
        ++n;
    }
    return n;
}

// With no server anywhere, every offset costs one receiver made and closed
// at once: nothing is sent and nothing waited for. A host without interfaces
// searches this way whatever interface is asked for.
TEST_F(NetDiscovery, AMulticastSearchWithoutServers) {
    const auto ns = qbsim::netns::Namespace::create();
    qbsim::netns::Enter inside(ns);
    for (uint32_t networkInterface : {0u, address("127.0.0.1"), address("192.0.2.10")}) {
        aQuorbitalDebuggingEnable = true;
        aQuorbitalDebuggingLevel = aQB_DEBUG_MULTICAST;
        testing::internal::CaptureStdout();
        Collector found;
        const uint32_t taken =
            aDiscovery_Enumerate_aTethraModules(Collector::callback, &found, networkInterface);
        const std::string trace = testing::internal::GetCapturedStdout();
        aQuorbitalDebuggingEnable = false;

        EXPECT_EQ(taken, 0u);
        EXPECT_TRUE(found.specs.empty());
        for (unsigned port = 9850; port < 9900; ++port) {
            const std::string p = " on port " + std::to_string(port) + "\n";
            EXPECT_EQ(count(trace, "aMulticast: receiver" + p), 1u) << port;
            EXPECT_EQ(count(trace, "aMulticast: closed receiver" + p), 1u) << port;
        }
        EXPECT_EQ(count(trace, "aMulticast: "), 100u) << trace;
        EXPECT_EQ(count(trace, "sender"), 0u);
    }
}

// Stand-in servers on several offsets: each held offset is asked once with
// the 4-byte request; only whole answers from servers at 127.0.0.1 are
// taken, each server once; a silent server is waited for and passed. An
// answer that names another transport than a server (a USB module, a serial
// port) is no server and is not taken, and neither is one longer than a
// linkSpec.
TEST_F(NetDiscovery, LocalServersAnswerAMulticastSearch) {
    const auto ns = qbsim::netns::Namespace::create();
    qbsim::netns::Enter inside(ns);
    const Bytes first = qbtest::serverSpec(0x0A0B0C0D, 14, "127.0.0.1", 40001);
    const Bytes last = qbtest::serverSpec(0x01020304, 13, "127.0.0.1", 40003);
    std::map<unsigned, std::unique_ptr<qbtest::MulticastStandIn>> servers;
    auto serve = [&](unsigned offset, Bytes answer) {
        servers[offset] = std::make_unique<qbtest::MulticastStandIn>(offset, std::move(answer));
    };
    serve(2, first);
    serve(5, qbtest::serverSpec(0x05050505, 14, "192.0.2.5", 40005));  // not on this host
    serve(11, qbtest::serverSpec(0x0A0B0C0D, 14, "127.0.0.1", 40011)); // seen already
    serve(17, Bytes(100, 0x42));                                       // not a spec
    serve(23, {});                                                     // silent
    Bytes usb = qbtest::serverSpec(0x0B0B0B0B, 14, "127.0.0.1", 40029);
    usb[0] = 1; // USB
    serve(29, usb);
    Bytes serial = qbtest::serverSpec(0x0C0C0C0C, 14, "127.0.0.1", 40031);
    serial[0] = 3; // SERIAL
    serial.insert(serial.begin() + 28, {'/', 'd', 'e', 'v', '/', 't', 't', 'y', 'S', '0', 0});
    serial.resize(128);
    serve(31, serial);
    Bytes longer = qbtest::serverSpec(0x0D0D0D0D, 14, "127.0.0.1", 40037);
    longer.push_back(0);
    serve(37, longer);
    serve(49, last);

    Collector found;
    EXPECT_EQ(aDiscovery_Enumerate_aTethraModules(Collector::callback, &found, 0), 2u);
    ASSERT_EQ(found.specs.size(), 2u);
    EXPECT_EQ(asBytes(found.specs[0]), first);
    EXPECT_EQ(asBytes(found.specs[1]), last);

    // The request: 0xABCDDCBA as this host stores it.
    const uint32_t magic = 0xABCDDCBA;
    Bytes request(4);
    std::memcpy(request.data(), &magic, 4);
    for (const auto& [offset, server] : servers) {
        const auto requests = server->requests();
        ASSERT_EQ(requests.size(), 1u) << "offset " << offset;
        EXPECT_EQ(requests[0], request) << "offset " << offset;
    }
}

TEST_F(NetDiscovery, AMulticastSearchStopsWhenTheCallbackSaysSo) {
    const auto ns = qbsim::netns::Namespace::create();
    qbsim::netns::Enter inside(ns);
    qbtest::MulticastStandIn one(3, qbtest::serverSpec(0x31313131, 14, "127.0.0.1", 40031));
    qbtest::MulticastStandIn two(9, qbtest::serverSpec(0x91919191, 15, "127.0.0.1", 40091));

    Collector found;
    found.stopAfter = 1;
    EXPECT_EQ(aDiscovery_EnumerateModules(TETHRA, Collector::callback, &found, 0), 1u);
    ASSERT_EQ(found.specs.size(), 1u);
    EXPECT_EQ(found.specs[0].serialNumber, 0x31313131u);
    EXPECT_TRUE(two.requests().empty());

    linkSpec* spec = aDiscovery_FindModule(TETHRA, 0x91919191, address("127.0.0.1"));
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->ipPort, 40091u);
    aLinkSpec_Destroy(&spec);
}

// ---- local link servers by beacon -------------------------------------------

// Whether the beacon-interface lock can be taken by another thread now.
bool lockIsFree() {
    auto other = std::async(std::launch::async, [] {
        zBeaconInterface_getAndLock();
        return zBeaconInterface_unlock();
    });
    return other.wait_for(30s) == std::future_status::ready && other.get();
}

// A search on the host's interface finds a stand-in server on its network
// (which publishes every 100 ms, and is taken once), and leaves the beacon
// interface as it was, unlocked. A search on an address that is no
// interface of the host finds nothing and restores the same.
TEST_F(NetDiscovery, ALocalServerAnswersABeaconSearch) {
    qbsim::netns::Pair net;
    const Bytes spec = qbtest::serverSpec(0x7E7E7E7E, 14, "192.0.2.20", 40100);
    qbtest::BeaconStandIn server(net.device(), "192.0.2.255", spec);
    qbsim::netns::Enter inHost(net.host());
    ASSERT_TRUE(qbsim::netns::inTestNamespace());
    ASSERT_TRUE(zBeaconInterface_setAndLock("*"));
    ASSERT_TRUE(zBeaconInterface_unlock());

    Collector found;
    EXPECT_EQ(
        aDiscovery_EnumerateModules(TETHRA, Collector::callback, &found, address("192.0.2.10")),
        1u);
    ASSERT_EQ(found.specs.size(), 1u);
    EXPECT_EQ(asBytes(found.specs[0]), spec);
    EXPECT_GE(server.published(), 1u);
    bool searched = false;
    for (const auto& heard : server.heard()) {
        const std::string text(heard.content.begin(), heard.content.end());
        EXPECT_EQ(text, "Quorbital2-Discovery");
        EXPECT_EQ(heard.source, "192.0.2.10");
        searched = true;
    }
    EXPECT_TRUE(searched);
    EXPECT_EQ(zBeaconInterface_get(), "*");
    EXPECT_TRUE(lockIsFree());

    Collector none;
    EXPECT_EQ(
        aDiscovery_Enumerate_aTethraModules(Collector::callback, &none, address("198.51.100.77")),
        0u);
    EXPECT_TRUE(none.specs.empty());
    EXPECT_EQ(zBeaconInterface_get(), "*");
    EXPECT_TRUE(lockIsFree());
}

} // namespace
