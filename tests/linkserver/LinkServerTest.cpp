// The local link server in front of a module on the emulated USB bus, with
// its clients in this process: sharing and refusing, replies in order to the
// client that asked, byte-array sets in one burst, force-route kept from the
// module, stream samples batched until a heartbeat, loopback multicast
// discovery, unanswered and late replies, resets and the end of it all. The
// process runs in a network namespace of its own (LinkServerRig.h).
#include "aLink.h"
#include "aLinkManagerInternal.h"
#include "aMulticast.h"
#include "aServer_ZeroMQ.h"
#include "aStream_ZeroMQClient.h"
#include "aUEI.h"
#include "discover.h"
#include "qbusb_driver.h"

#include "DiscoveryCollector.h"
#include "LinkRig.h"
#include "ModuleDescription.h"
#include "ModuleModel.h"
#include "LinkServerRig.h"
#include "TestbedTest.h"
#include "UsbTestbed.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <future>
#include <latch>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace qbtest;
using qbsim::ModuleModel;

constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint32_t kOther = 0x2181F0EE;

class LinkServer : public qbsim::usb::TestbedTest {
protected:
    void SetUp() override {
        if (!inOwnNamespace()) {
            GTEST_SKIP() << "needs root for a network namespace";
        }
        TestbedTest::SetUp();
    }
    void TearDown() override {
        for (int32_t id : ids) {
            while (aLinkManager_GetUseCount(id) > 0) {
                int32_t copy = id;
                aLink_Destroy(&copy);
            }
        }
        for (uint32_t serial : {kSerial, kOther}) {
            for (int32_t usb = usbLinkOf(serial); usb != 0; usb = usbLinkOf(serial)) {
                aLink_Destroy(&usb);
            }
        }
        Quorbital_libusb_exit(); // the process-wide context belongs to this bus
        TestbedTest::TearDown();
    }
    LockedPeer& addModel(const std::string& description) {
        models.push_back(std::make_unique<LockedPeer>(qbsim::makeModule(description)));
        testbed->addModule(*models.back());
        return *models.back();
    }
    int32_t keep(int32_t id) {
        ids.push_back(id);
        return id;
    }
    // A server (localOnly) for the module, and its first client.
    int32_t share(uint32_t serial, uint16_t* port = nullptr) {
        uint16_t p = 0;
        uint32_t address = 0;
        int32_t id = keep(aLink_CreateServer(serial, &p, &address, true));
        if (port != nullptr) {
            *port = p;
        }
        return id;
    }

    std::vector<std::unique_ptr<LockedPeer>> models;
    std::vector<std::unique_ptr<WirePeer>> wires;
    std::vector<int32_t> ids;
};

// A request and the next packet that comes back, in link framing.
Bytes exchange(int32_t id, uint8_t address, const Bytes& data, uint32_t timeout = 3000) {
    if (sendPacket(id, address, data) != aErrNone) {
        return {};
    }
    return takeFrame(aLink_AwaitPacket(id, timeout));
}

int notSample(const aPacket* packet, void*);

// The same while stream samples come in too: the next packet that is not one.
Bytes exchangeBesideSamples(int32_t id, uint8_t address, const Bytes& data) {
    if (sendPacket(id, address, data) != aErrNone) {
        return {};
    }
    return takeFrame(aLink_AwaitFirst(id, notSample, nullptr, 3000));
}

std::vector<ModuleModel::HostPacket> hostPackets(LockedPeer& module) {
    return module.with<ModuleModel>([](ModuleModel& m) {
        return std::vector<ModuleModel::HostPacket>(m.hostPackets().begin(), m.hostPackets().end());
    });
}

size_t countTo(const std::vector<ModuleModel::HostPacket>& packets, uint8_t address) {
    size_t n = 0;
    for (const auto& p : packets) {
        n += p.address == address ? 1 : 0;
    }
    return n;
}

bool isSample(const aPacket* packet, void*) {
    return packet->length == 17 && (packet->data[2] & 0x40) != 0;
}
int sampleFilter(const aPacket* packet, void* reference) {
    return isSample(packet, reference) ? 1 : 0;
}
int notSample(const aPacket* packet, void* reference) {
    return isSample(packet, reference) ? 0 : 1;
}

// The data of an acknowledgement of a set or call.
int ackOf93(const aPacket* packet, void*) {
    return packet->length == 3 && packet->data[0] == cmdSTREAM && (packet->data[1] & 0xC0) == 0xC0;
}

TEST_F(LinkServer, TwoClientsShareTheModuleAndEachGetsItsOwnRepliesInOrder) {
    LockedPeer& module = addModel("serial=40F5849A model=14 address=2 heartbeat=50");
    uint16_t port = 0;
    uint32_t address = 0;
    const int32_t first = keep(aLink_CreateServer(kSerial, &port, &address, true));
    ASSERT_NE(first, 0);
    EXPECT_NE(port, 0);
    EXPECT_EQ(address, loopback());
    EXPECT_EQ(aLink_GetStatus(first), aLINK_STATUS_RUNNING);
    aServer* server = serverOf(kSerial);
    ASSERT_NE(server, nullptr);
    uint8_t model = 0;
    uint8_t moduleAddress = 0;
    EXPECT_EQ(aServer_GetModel(server, &model), aErrNone);
    EXPECT_EQ(aServer_GetModuleAddress(server, &moduleAddress), aErrNone);
    EXPECT_EQ(model, 14);
    EXPECT_EQ(moduleAddress, 2);

    // Nobody opens the module directly any more, nor makes another server.
    EXPECT_EQ(aLink_CreateUSB(kSerial), 0);
    EXPECT_EQ(aLink_CreateServer(kSerial, nullptr, nullptr, true), 0);
    EXPECT_EQ(aLinkManager_GetUseCount(usbLinkOf(kSerial)), 1);

    const int32_t second = keep(aLink_CreateClient(address, port, 0));
    ASSERT_NE(second, 0);
    EXPECT_NE(second, first);

    constexpr int kRequests = 100;
    std::latch start(2);
    auto run = [&](int32_t id, uint8_t tag) {
        start.arrive_and_wait();
        int wrong = 0;
        for (int i = 0; i < kRequests; i++) {
            const Bytes request = echoData(tag, static_cast<uint16_t>(i));
            if (exchange(id, 2, request) != frame(2, request)) {
                wrong++;
            }
        }
        return wrong;
    };
    auto one = std::async(std::launch::async, run, first, 1);
    auto two = std::async(std::launch::async, run, second, 2);
    EXPECT_EQ(one.get(), 0);
    EXPECT_EQ(two.get(), 0);

    // The module had each client's requests in the order they were sent,
    // and the server's link answered its heartbeats meanwhile.
    int next[3] = {0, 0, 0};
    for (const auto& p : hostPackets(module)) {
        if (p.address == 2 && p.data.size() == 4 && p.data[0] == cmdDEBUG) {
            const uint8_t tag = p.data[1];
            ASSERT_TRUE(tag == 1 || tag == 2);
            EXPECT_EQ((p.data[2] << 8) | p.data[3], next[tag]) << "client " << int(tag);
            next[tag]++;
        }
    }
    EXPECT_EQ(next[1], kRequests);
    EXPECT_EQ(next[2], kRequests);
    auto [good, bad] = module.with<ModuleModel>(
        [](ModuleModel& m) { return std::make_pair(m.heartbeats().good, m.heartbeats().bad); });
    EXPECT_GT(good, 0u);
    EXPECT_EQ(bad, 0u);
}

TEST_F(LinkServer, DestroyingTheClientLinkDestroysTheUsbLinkAndTheServer) {
    LockedPeer& module = addModel("serial=40F5849A model=14 address=2");
    const size_t before = aLinkManager_Count();
    uint16_t port = 0;
    int32_t client = share(kSerial, &port);
    ASSERT_NE(client, 0);
    const int32_t usb = usbLinkOf(kSerial);
    ASSERT_NE(usb, 0);
    EXPECT_TRUE(listensOn("127.0.0.1", port));
    EXPECT_TRUE(module.with<ModuleModel>([](ModuleModel& m) { return m.forceRoute(); }));

    ASSERT_EQ(aLink_Destroy(&client), aErrNone);
    EXPECT_EQ(aLink_GetStatus(usb), aLINK_STATUS_NOSTREAM);
    EXPECT_EQ(usbLinkOf(kSerial), 0);
    EXPECT_EQ(aLinkManager_Count(), before);
    EXPECT_TRUE(waitFor([&] { return !listensOn("127.0.0.1", port); })); // closed behind
    const auto last = hostPackets(module).back();
    EXPECT_EQ(last.address, cmdFORCEROUTE);
    EXPECT_EQ(last.data, Bytes{0});
    EXPECT_FALSE(module.with<ModuleModel>([](ModuleModel& m) { return m.forceRoute(); }));
    Collector found;
    EXPECT_EQ(aDiscovery_EnumerateModules(TETHRA, Collector::callback, &found, 0), 0u);

    // The module is free again.
    const int32_t direct = keep(aLink_CreateUSB(kSerial));
    EXPECT_NE(direct, 0);
}

// A localOnly server listens on 127.0.0.1 alone and answers the loopback
// multicast search with its linkSpec; two modules, two servers, two answers.
TEST_F(LinkServer, LocalOnlyServersAreFoundByTheMulticastSearch) {
    addModel("serial=40F5849A model=14 address=2");
    addModel("serial=2181F0EE model=13 address=4");
    uint16_t port = 0;
    uint16_t otherPort = 0;
    ASSERT_NE(share(kSerial, &port), 0);
    ASSERT_NE(share(kOther, &otherPort), 0);
    EXPECT_NE(port, otherPort);
    EXPECT_TRUE(listensOn("127.0.0.1", port));
    EXPECT_FALSE(listensOn("0.0.0.0", port));

    Collector found;
    EXPECT_EQ(aDiscovery_EnumerateModules(TETHRA, Collector::callback, &found, 0), 2u);
    ASSERT_EQ(found.specs.size(), 2u);
    found.sortBySerial();
    linkSpec expected;
    std::memset(&expected, 0, sizeof expected);
    expected.type = TETHRA;
    expected.serialNumber = kOther;
    expected.model = 13;
    expected.ipAddress = loopback();
    expected.ipPort = otherPort;
    EXPECT_EQ(bytes(found.specs[0]), bytes(expected));
    expected.serialNumber = kSerial;
    expected.model = 14;
    expected.ipPort = port;
    EXPECT_EQ(bytes(found.specs[1]), bytes(expected));

    // What the search found is enough to join the server.
    linkSpec* spec = aDiscovery_FindModule(TETHRA, kSerial, loopback());
    ASSERT_NE(spec, nullptr);
    const int32_t joined = keep(aLink_CreateClient(spec->ipAddress, spec->ipPort, 0));
    aLinkSpec_Destroy(&spec);
    ASSERT_NE(joined, 0);
    EXPECT_EQ(exchange(joined, 2, echoData(9, 1)), frame(2, echoData(9, 1)));
}

// The three packets of a 60-byte set wait at the server until the last has
// come, then reach the module one after the other; another client's request
// meanwhile goes first. A multi-packet reply comes back whole.
TEST_F(LinkServer, AByteArraySetReachesTheModuleInOneBurst) {
    LockedPeer& module = addModel("serial=40F5849A model=14 address=2 bytes=40");
    const int32_t client = share(kSerial);
    ASSERT_NE(client, 0);
    uint16_t port = 0;
    aServer_GetPort(serverOf(kSerial), &port);
    const int32_t other = keep(aLink_CreateClient(loopback(), port, 0));
    ASSERT_NE(other, 0);

    Bytes all(60);
    for (size_t i = 0; i < all.size(); i++) {
        all[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    auto part = [&](size_t from, size_t count, uint8_t sequence) {
        return Bytes{40, 0x82, 0x20} + Bytes(all.begin() + from, all.begin() + from + count) +
               Bytes{sequence};
    };
    const Bytes parts[3] = {part(0, 24, 0x80), part(24, 24, 0x81), part(48, 12, 0x02)};
    auto setPackets = [&] {
        std::vector<Bytes> seen;
        for (const auto& p : hostPackets(module)) {
            if (p.data.size() > 1 && p.data[0] == 40 && p.data[1] == 0x82) {
                seen.push_back(p.data);
            }
        }
        return seen;
    };

    ASSERT_EQ(sendPacket(client, 2, parts[0]), aErrNone);
    EXPECT_EQ(exchange(client, 2, echoData(1, 1)), frame(2, echoData(1, 1)));
    EXPECT_TRUE(setPackets().empty());
    ASSERT_EQ(sendPacket(client, 2, parts[1]), aErrNone);
    EXPECT_EQ(exchange(client, 2, echoData(1, 2)), frame(2, echoData(1, 2)));
    EXPECT_TRUE(setPackets().empty());
    EXPECT_EQ(exchange(other, 2, echoData(2, 1)), frame(2, echoData(2, 1)));
    EXPECT_EQ(exchange(client, 2, parts[2]), frame(2, {40, 0xC2, 0x00}));

    const auto packets = hostPackets(module);
    size_t at = 0;
    while (at < packets.size() && packets[at].data != parts[0]) {
        at++;
    }
    ASSERT_LE(at + 3, packets.size());
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(packets[at + i].data, parts[i]) << i;
    }
    const Bytes echoed = echoData(2, 1);
    for (size_t i = at; i < packets.size(); i++) {
        EXPECT_NE(packets[i].data, echoed) << "the other client's request came after the set";
    }
    const auto stored = module.with<ModuleModel>([](ModuleModel& m) { return m.byteArrays(); });
    ASSERT_EQ(stored.count(std::make_tuple(40, 2, 0)), 1u);
    EXPECT_EQ(stored.at(std::make_tuple(40, 2, 0)), all);

    // The array read back: three packets, all to the client that asked.
    ASSERT_EQ(sendPacket(client, 2, {40, 0x42, 0x20}), aErrNone);
    for (size_t i = 0; i < 3; i++) {
        Bytes expected = parts[i];
        expected[1] = 0x02;
        expected[2] = 0x00;
        EXPECT_EQ(takeFrame(aLink_AwaitPacket(client, 3000)), frame(2, expected)) << i;
    }
    EXPECT_EQ(exchange(other, 2, echoData(2, 2)), frame(2, echoData(2, 2)));
}

// A packet out of sequence is dropped at the server; a new first packet
// starts the set again.
TEST_F(LinkServer, AByteArraySetOutOfSequenceIsDroppedAndCanStartAgain) {
    LockedPeer& module = addModel("serial=40F5849A model=14 address=2 bytes=40");
    const int32_t client = share(kSerial);
    ASSERT_NE(client, 0);
    auto part = [](uint8_t fill, size_t count, uint8_t sequence) {
        Bytes data{40, 0x83, 0x20};
        data.insert(data.end(), count, fill);
        data.push_back(sequence);
        return data;
    };
    auto setPackets = [&] {
        size_t n = 0;
        for (const auto& p : hostPackets(module)) {
            n += p.data.size() > 1 && p.data[0] == 40 ? 1 : 0;
        }
        return n;
    };
    ASSERT_EQ(sendPacket(client, 2, part(1, 24, 0x80)), aErrNone);
    ASSERT_EQ(sendPacket(client, 2, part(3, 10, 0x02)), aErrNone); // packet 1 is missing
    EXPECT_EQ(exchange(client, 2, echoData(1, 1)), frame(2, echoData(1, 1)));
    EXPECT_EQ(setPackets(), 0u);

    ASSERT_EQ(sendPacket(client, 2, part(4, 24, 0x80)), aErrNone);
    ASSERT_EQ(sendPacket(client, 2, part(5, 24, 0x81)), aErrNone);
    EXPECT_EQ(exchange(client, 2, part(6, 2, 0x02)), frame(2, {40, 0xC3, 0x00}));
    EXPECT_EQ(setPackets(), 3u);
    const auto stored = module.with<ModuleModel>([](ModuleModel& m) { return m.byteArrays(); });
    Bytes expected(24, 4);
    expected.insert(expected.end(), 24, 5);
    expected.insert(expected.end(), 2, 6);
    EXPECT_EQ(stored.at(std::make_tuple(40, 3, 0)), expected);
}

// Routing belongs to the server's own link: AF 01 00 and AF 01 01 from a
// client, and the one a client link sends when it starts, stay at the
// server.
TEST_F(LinkServer, AClientsForceRouteNeverReachesTheModule) {
    LockedPeer& module = addModel("serial=40F5849A model=14 address=2");
    uint16_t port = 0;
    ASSERT_NE(share(kSerial, &port), 0);
    const size_t before = countTo(hostPackets(module), cmdFORCEROUTE);

    RawClient raw("127.0.0.1", port);
    raw.send(frame(cmdFORCEROUTE, {0}));
    raw.send(frame(cmdFORCEROUTE, {1}));
    raw.send(frame(2, echoData(5, 1)));
    EXPECT_EQ(raw.receive(), frame(2, echoData(5, 1)));
    int32_t joined = aLink_CreateClient(loopback(), port, 0);
    ASSERT_NE(joined, 0);
    EXPECT_EQ(exchange(joined, 2, echoData(6, 1)), frame(2, echoData(6, 1)));
    EXPECT_EQ(aLink_Destroy(&joined), aErrNone);
    raw.send(frame(2, echoData(5, 2)));
    EXPECT_EQ(raw.receive(), frame(2, echoData(5, 2)));

    EXPECT_EQ(countTo(hostPackets(module), cmdFORCEROUTE), before);
    EXPECT_TRUE(module.with<ModuleModel>([](ModuleModel& m) { return m.forceRoute(); }));
}

// Stream samples wait at the server until a heartbeat passes, then go as
// one frame to every client that enabled a stream, and to no other; a
// batch that fills up goes at once.
TEST_F(LinkServer, StreamSamplesReachEverySubscriberBatchedUntilTheNextHeartbeat) {
    wires.push_back(std::make_unique<WirePeer>(kSerial));
    WirePeer& wire = *wires.back();
    wire.answerSync(2);
    testbed->addModule(wire);
    auto created = std::async(std::launch::async, [] {
        uint16_t port = 0;
        uint32_t address = 0;
        return std::make_pair(aLink_CreateServer(kSerial, &port, &address, true), port);
    });
    auto lastFrameIs = [&](const Bytes& wanted) {
        const auto frames = wire.frames();
        return !frames.empty() && frames.back() == wanted;
    };
    // The server learns the model by asking for it.
    ASSERT_TRUE(waitFor([&] { return lastFrameIs({2, 3, 3, 0x48, 0x20}); }, 10s));
    wire.push(frame(2, {3, 8, 0, 14}));
    testbed->wake();
    const auto [client, port] = created.get();
    keep(client);
    ASSERT_NE(client, 0);

    RawClient one("127.0.0.1", port);
    RawClient two("127.0.0.1", port);
    RawClient three("127.0.0.1", port);
    // The module answers a request once it has it.
    auto answer = [&](RawClient& raw, const Bytes& request, const Bytes& reply) {
        raw.send(request);
        ASSERT_TRUE(waitFor([&] { return lastFrameIs(request); }));
        wire.push(reply);
        testbed->wake();
    };
    const Bytes subscribe = frame(2, {93, 0x81, 0x20, 2, 3, 8, 0});
    const Bytes subscribed = frame(2, {93, 0xC1, 0x00});
    answer(one, subscribe, subscribed);
    EXPECT_EQ(one.receive(), subscribed);
    answer(two, subscribe, subscribed);
    EXPECT_EQ(two.receive(), subscribed);

    auto sample = [](uint32_t value) {
        return frame(2, {3, 8, 0x40, 3, 0, 0, 0, 0, 0, 0, 0, 0, 1, uint8_t(value >> 24),
                         uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)});
    };
    const Bytes heartbeat = frame(2, {0, 0});
    Bytes threeSamples = sample(1) + sample(2) + sample(3);

    // Samples that come before a reply wait; the reply does not.
    const Bytes echo = frame(2, echoData(1, 1));
    answer(one, echo, threeSamples + echo);
    EXPECT_EQ(one.receive(), echo);
    wire.push(heartbeat);
    testbed->wake();
    EXPECT_EQ(one.receive(), threeSamples);
    EXPECT_EQ(two.receive(), threeSamples);
    EXPECT_TRUE(waitFor([&] { return lastFrameIs(frame(2, {0, 2})); })); // answered by the link

    // The client that enabled nothing got nothing.
    const Bytes echoThree = frame(2, echoData(3, 1));
    answer(three, echoThree, echoThree);
    EXPECT_EQ(three.receive(), echoThree);

    // 214 samples of 19 bytes pass 4065 bytes: they go without a heartbeat;
    // the 215th waits for one.
    Bytes many;
    for (uint32_t i = 0; i < 215; i++) {
        many = many + sample(100 + i);
    }
    wire.push(many);
    testbed->wake();
    EXPECT_EQ(one.receive(), Bytes(many.begin(), many.begin() + 214 * 19));
    wire.push(heartbeat);
    testbed->wake();
    EXPECT_EQ(one.receive(), sample(314));
    EXPECT_EQ(two.receive(), Bytes(many.begin(), many.begin() + 214 * 19));
    EXPECT_EQ(two.receive(), sample(314));
}

// Client links that enabled a stream get the module's samples, every one in
// order; one that did not gets none.
TEST_F(LinkServer, StreamSamplesReachTheClientLinksThatAskedForThem) {
    addModel("serial=40F5849A model=14 address=2 stream=20 heartbeat=100");
    uint16_t port = 0;
    const int32_t first = share(kSerial, &port);
    ASSERT_NE(first, 0);
    const int32_t second = keep(aLink_CreateClient(loopback(), port, 0));
    const int32_t bystander = keep(aLink_CreateClient(loopback(), port, 0));
    ASSERT_NE(second, 0);
    ASSERT_NE(bystander, 0);
    const Bytes start{93, 0x81, 0x20, 2, 3, 8, 0};
    for (int32_t id : {first, second}) {
        ASSERT_EQ(sendPacket(id, 2, start), aErrNone);
        EXPECT_EQ(takeFrame(aLink_AwaitFirst(id, ackOf93, nullptr, 3000)),
                  frame(2, {93, 0xC1, 0x00}));
    }
    for (int32_t id : {first, second}) {
        uint32_t previous = 0;
        for (int i = 0; i < 12; i++) {
            aPacket* sample = aLink_AwaitFirst(id, sampleFilter, nullptr, 3000);
            ASSERT_NE(sample, nullptr) << "link " << id << ", sample " << i;
            const uint32_t value = aUEI_RetrieveInt(sample->data + 13);
            aPacket_Destroy(&sample);
            if (i > 0) {
                EXPECT_EQ(value, previous + 1) << "link " << id;
            }
            previous = value;
        }
    }
    EXPECT_EQ(exchange(bystander, 2, echoData(7, 1)), frame(2, echoData(7, 1)));
    EXPECT_EQ(aLink_DrainPackets(bystander, sampleFilter, nullptr), 0u);
}

// A reply that comes after the server gave up (2 s) and before the next
// request is nobody's: the next request gets its own. (One that comes
// after the next request was sent would be taken for its reply: the module
// answers one request at a time, and what it sends next is the answer.)
TEST_F(LinkServer, ALateReplyIsNotTakenForTheNextOne) {
    addModel("serial=40F5849A model=14 address=2 faults=delay:3500:23.1*1");
    const int32_t client = share(kSerial);
    ASSERT_NE(client, 0);
    EXPECT_EQ(exchange(client, 2, {cmdDEBUG, 1}, 6000), Bytes{});
    EXPECT_EQ(exchange(client, 2, {cmdDEBUG, 2}), frame(2, {cmdDEBUG, 2}));
}

// After a flush, what the module still answers for a forgotten client is
// dropped instead of going to the next one.
TEST_F(LinkServer, AFlushForgetsTheWaitingClients) {
    LockedPeer& module = addModel("serial=40F5849A model=14 address=2 faults=delay:1000:23.1*1");
    const int32_t client = share(kSerial);
    ASSERT_NE(client, 0);
    ASSERT_EQ(sendPacket(client, 2, {cmdDEBUG, 1}), aErrNone);
    ASSERT_TRUE(waitFor([&] {
        const auto packets = hostPackets(module);
        return packets.back().data == Bytes{cmdDEBUG, 1};
    }));
    EXPECT_EQ(aServer_FlushFIFO(serverOf(kSerial)), aErrNone);
    EXPECT_EQ(exchange(client, 2, {cmdDEBUG, 2}, 5000), frame(2, {cmdDEBUG, 2}));
}

// A reset client link is a new connection to the same server; a reset USB
// link keeps its server's streaming filter.
TEST_F(LinkServer, ResetsOfTheClientAndOfTheUsbLink) {
    addModel("serial=40F5849A model=14 address=2 stream=20 heartbeat=50");
    const int32_t client = share(kSerial);
    ASSERT_NE(client, 0);
    EXPECT_EQ(aLink_Reset(client), aErrNone);
    EXPECT_EQ(aLink_GetStatus(client), aLINK_STATUS_RUNNING);
    EXPECT_EQ(exchange(client, 2, echoData(1, 1)), frame(2, echoData(1, 1)));

    const int32_t usb = usbLinkOf(kSerial);
    ASSERT_EQ(aLink_Reset(usb), aErrNone);
    ASSERT_EQ(aLink_Sync(usb), aErrNone);
    ASSERT_EQ(sendPacket(client, 2, {93, 0x81, 0x20, 2, 3, 8, 0}), aErrNone);
    EXPECT_EQ(takeFrame(aLink_AwaitFirst(client, ackOf93, nullptr, 3000)),
              frame(2, {93, 0xC1, 0x00}));
    for (int i = 0; i < 3; i++) {
        aPacket* sample = aLink_AwaitFirst(client, sampleFilter, nullptr, 3000);
        EXPECT_NE(sample, nullptr) << i;
        aPacket_Destroy(&sample);
    }
    EXPECT_EQ(exchangeBesideSamples(client, 2, echoData(1, 2)), frame(2, echoData(1, 2)));
}

// A server made and started by hand on a USB link: it answers searches only
// once it knows the model, and destroying it leaves the link as it was.
TEST_F(LinkServer, AServerMadeByHand) {
    addModel("serial=40F5849A model=14 address=2");
    const int32_t usb = keep(aLink_CreateUSB(kSerial));
    ASSERT_NE(usb, 0);
    aServer* server = aServer_Create(usb, 0, true);
    ASSERT_NE(server, nullptr);
    uint16_t port = 1;
    uint32_t address = 0;
    EXPECT_EQ(aServer_GetPort(server, &port), aErrNone);
    EXPECT_EQ(port, 0);
    EXPECT_EQ(aServer_GetInterface(server, &address), aErrNone);
    EXPECT_EQ(address, loopback());
    EXPECT_EQ(aServer_FlushFIFO(server), aErrNotReady);
    ASSERT_EQ(aServer_Start(server), aErrNone);
    EXPECT_EQ(aServer_Start(server), aErrNone);
    EXPECT_EQ(aServer_GetPort(server, &port), aErrNone);
    EXPECT_NE(port, 0);

    const int32_t client = keep(aLink_CreateClient(loopback(), port, 0));
    ASSERT_NE(client, 0);
    EXPECT_EQ(exchange(client, 2, echoData(1, 1)), frame(2, echoData(1, 1)));
    Collector none;
    EXPECT_EQ(aDiscovery_EnumerateModules(TETHRA, Collector::callback, &none, 0), 0u);
    EXPECT_EQ(aServer_SetModel(server, 14), aErrNone);
    linkSpec* spec = aDiscovery_FindModule(TETHRA, kSerial, 0);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->ipPort, port);
    EXPECT_EQ(spec->model, 14u);
    aLinkSpec_Destroy(&spec);

    EXPECT_EQ(aServer_Destroy(&server), aErrNone);
    EXPECT_EQ(server, nullptr);
    EXPECT_EQ(aServer_Destroy(&server), aErrParam);
    EXPECT_EQ(exchange(client, 2, echoData(1, 2), 500), Bytes{});
    EXPECT_EQ(aLink_GetStatus(usb), aLINK_STATUS_RUNNING);
    EXPECT_EQ(sendPacket(usb, 2, echoData(1, 3)), aErrNone);
    EXPECT_EQ(takeFrame(aLink_AwaitPacket(usb, 3000)), frame(2, echoData(1, 3)));
}

// Start-up needs every port: with all 50 multicast offsets held, a localOnly
// server does not start and leaves nothing behind; with one free, it does.
TEST_F(LinkServer, NoStartWithoutAFreeMulticastPort) {
    addModel("serial=40F5849A model=14 address=2");
    const int32_t usb = keep(aLink_CreateUSB(kSerial));
    ASSERT_NE(usb, 0);
    std::vector<aMulticastSocket*> held;
    for (uint16_t j = 0; j < 50; j++) {
        held.push_back(aMulticast_Create(loopback(), htonl(aDISCOVERY_SERVER_GROUP),
                                         static_cast<uint16_t>(9850 + j), false));
        ASSERT_NE(held.back(), nullptr) << j;
    }
    aServer* server = aServer_Create(usb, 0, true);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(aServer_Start(server), aErrResource);
    uint16_t port = 1;
    aServer_GetPort(server, &port);
    EXPECT_EQ(port, 0);
    // The link has no filter: a packet from the module still reaches it.
    EXPECT_EQ(sendPacket(usb, 2, echoData(1, 1)), aErrNone);
    EXPECT_EQ(takeFrame(aLink_AwaitPacket(usb, 3000)), frame(2, echoData(1, 1)));

    aMulticast_Destroy(&held[17]);
    EXPECT_EQ(aServer_Start(server), aErrNone);
    for (aMulticastSocket*& socket : held) {
        if (socket != nullptr) {
            aMulticast_Destroy(&socket); // a search would wait for each
        }
    }
    aServer_SetModel(server, 14);
    linkSpec* spec = aDiscovery_FindModule(TETHRA, kSerial, 0);
    ASSERT_NE(spec, nullptr);
    aLinkSpec_Destroy(&spec);
    EXPECT_EQ(aServer_Destroy(&server), aErrNone);
}

// Creators and operations that have nothing to work on.
TEST_F(LinkServer, WithoutServerOrLink) {
    EXPECT_EQ(aServer_Create(0, 0, true), nullptr);
    EXPECT_EQ(aServer_Create(0x7FFFFFF0, 0, true), nullptr);
    aServer* none = nullptr;
    uint16_t port = 0;
    uint32_t address = 0;
    uint8_t byte = 0;
    EXPECT_EQ(aServer_Start(nullptr), aErrParam);
    EXPECT_EQ(aServer_Destroy(nullptr), aErrParam);
    EXPECT_EQ(aServer_Destroy(&none), aErrParam);
    EXPECT_EQ(aServer_GetPort(nullptr, &port), aErrParam);
    EXPECT_EQ(aServer_GetInterface(nullptr, &address), aErrParam);
    EXPECT_EQ(aServer_SetModuleAddress(nullptr, 2), aErrParam);
    EXPECT_EQ(aServer_SetModel(nullptr, 14), aErrParam);
    EXPECT_EQ(aServer_GetModel(nullptr, &byte), aErrParam);
    EXPECT_EQ(aServer_GetModuleAddress(nullptr, &byte), aErrParam);
    EXPECT_EQ(aServer_FlushFIFO(nullptr), aErrParam);

    // A port bound but not listening refuses the connection; a listener that
    // never speaks ZeroMQ never greets.
    const int closed = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = loopback();
    socklen_t size = sizeof where;
    ASSERT_EQ(bind(closed, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
    ASSERT_EQ(getsockname(closed, reinterpret_cast<sockaddr*>(&where), &size), 0);
    const uint16_t closedPort = ntohs(where.sin_port);
    where.sin_port = 0;
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
    ASSERT_EQ(listen(silent, 4), 0);
    ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&where), &size), 0);
    const uint16_t silentPort = ntohs(where.sin_port);

    aStream* stream = reinterpret_cast<aStream*>(&where);
    EXPECT_EQ(aStream_CreateClient(loopback(), closedPort, &stream), aErrConnection);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(aStream_CreateClient(loopback(), silentPort, &stream), aErrConnection);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(aStream_CreateClient(loopback(), 0, &stream), aErrParam);
    EXPECT_EQ(aStream_CreateClient(loopback(), closedPort, nullptr), aErrParam);

    const size_t before = aLinkManager_Count();
    EXPECT_EQ(aLink_CreateClient(loopback(), closedPort, 0), 0);
    EXPECT_EQ(aLink_CreateClient(loopback(), 0, 0), 0);
    EXPECT_EQ(aLink_CreateClient(loopback(), 70000, 0), 0);
    EXPECT_EQ(aLink_CreateClient(loopback(), closedPort, 0x7FFFFFF0), 0);
    EXPECT_EQ(aLinkManager_Count(), before);
    close(closed);
    close(silent);
}

// A client link shared by id (a module behind a router shares the router's)
// is one link with two holders.
TEST_F(LinkServer, AClientLinkSharedById) {
    addModel("serial=40F5849A model=14 address=2");
    const int32_t client = share(kSerial);
    ASSERT_NE(client, 0);
    int32_t again = aLink_CreateClient(0, 0, client);
    EXPECT_EQ(again, client);
    EXPECT_EQ(aLinkManager_GetUseCount(client), 2);
    EXPECT_EQ(aLink_Destroy(&again), aErrNone);
    EXPECT_EQ(aLink_GetStatus(client), aLINK_STATUS_RUNNING);
    EXPECT_EQ(exchange(client, 2, echoData(1, 1)), frame(2, echoData(1, 1)));
}

} // namespace
