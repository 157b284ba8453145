// Link and Module against modules served on 127.0.0.1: connecting and what
// may change while connected, the requests' wire format and their replies,
// the description queries, the address query, the packet log, store slots
// and factory data.
#include "Link.h"
#include "Module.h"
#include "aLink.h"
#include "aLinkManagerInternal.h"

#include "ClassRig.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace qbtest;
using namespace Kestrane::Quorbital;

// Serial number given to every WirePeer built here and to the specs of the cases with no module
// behind them; it is the same serial as in the first test's spec string.
constexpr uint32_t kSerial = 0x7E5A0001;

// A WirePeer at address 6 served on loopback; `respond` answers requests.
struct ScriptedLoopback {
    // Non-owning. The peer is owned by `loopback` from the constructor on, so this pointer stays
    // valid as long as this struct lives.
    WirePeer* peer;
    std::unique_ptr<LoopbackModule> loopback;

    // Address 6 matches the address every test here sends to. Address 0 is used by the address
    // test for a module that answers no address query.
    explicit ScriptedLoopback(uint8_t address = 6) {
        auto owned = std::make_unique<WirePeer>(kSerial);
        peer = owned.get();
        // Configured through the raw pointer before ownership moves into the loopback, so the peer
        // is set up before it is served.
        peer->answerSync(address);
        loopback = std::make_unique<LoopbackModule>(std::move(owned));
    }
    // Queues bytes at the peer, then wakes the loopback. Every scripted reply and unsolicited
    // packet in these tests passes through here.
    void push(const Bytes& bytes) {
        peer->push(bytes);
        loopback->wake();
    }
    // The packets the host sent to the module's address (not AD, AF).
    std::vector<Bytes> requests() {
        std::vector<Bytes> out;
        for (const Bytes& f : peer->frames()) {
            // A frame's first byte is its destination address. Frames starting with 0xAD include
            // the address query {0xAD, 0} that the address test counts. Dropping both prefixes
            // leaves only the requests addressed to the module.
            if (f[0] != 0xAD && f[0] != 0xAF) {
                out.push_back(f);
            }
        }
        return out;
    }
    // Waits until `count` requests came and returns them.
    std::vector<Bytes> awaitRequests(size_t count) {
        // waitFor polls the predicate, which rebuilds the filtered list on each call. The list is
        // then rebuilt once more, so it may hold more than `count` if further frames came
        // meanwhile.
        waitFor([&] { return requests().size() >= count; });
        return requests();
    }
};

// Module(2, 0) starts with address 2. The connection replaces it with the module's own address 6
// from the spec string.
TEST(LinkConnect, FromSpecLearnsTheAddressAndNothingChangesWhileConnected) {
    LoopbackModule loopback("serial=7E5A0001 model=14 address=6");
    Module module(2, 0);
    ASSERT_EQ(connectLoopback(module, loopback), aErrNone);
    EXPECT_TRUE(module.isConnected());
    EXPECT_EQ(module.getStatus(), aLINK_STATUS_RUNNING);
    EXPECT_EQ(module.getModuleAddress(), 6); // learnt from the module

    Link& link = *module.getLink();
    // A second connect on the same link fails, and a connect from a spec through the Module
    // reports busy.
    EXPECT_EQ(link.connect(), aErrConnection);
    EXPECT_EQ(module.connectFromSpec(loopback.spec()), aErrBusy);

    aTethraConfig changed = toolConfig();
    changed.fallback = true;
    changed.assignedPort = 1234;
    // A config change while connected is refused. The reads below show the stored config kept its
    // old values rather than being partly applied.
    EXPECT_EQ(module.setConfig(changed), aErrPermission);
    aTethraConfig now;
    ASSERT_EQ(module.getConfig(&now), aErrNone);
    EXPECT_FALSE(now.enabled);
    EXPECT_FALSE(now.fallback);
    EXPECT_EQ(now.assignedPort, 0);

    linkSpec other = loopbackSpec(1, 0x12345678);
    EXPECT_EQ(link.setLinkSpecifier(other), aErrBusy);
    linkSpec kept;
    const linkSpec given = loopback.spec();
    ASSERT_EQ(module.getLinkSpecifier(&kept), aErrNone);
    // memcmp proves the specifier is unchanged byte for byte after the refused setLinkSpecifier.
    EXPECT_EQ(memcmp(&kept, &given, sizeof kept), 0);

    ASSERT_EQ(module.disconnect(), aErrNone);
    EXPECT_FALSE(module.isConnected());
    EXPECT_EQ(module.getStatus(), aLINK_STATUS_QUEUEERROR); // no engine link
    // The same config refused while connected is accepted once disconnected.
    EXPECT_EQ(module.setConfig(changed), aErrNone);
    // The tool config is restored so that the reconnect below runs under the same settings as the
    // first connect.
    ASSERT_EQ(module.setConfig(toolConfig()), aErrNone);

    // A module address changed by hand is learnt anew on a reconnect.
    ASSERT_EQ(module.setModuleAddress(4), aErrNone);
    ASSERT_EQ(module.reconnect(), aErrNone);
    EXPECT_TRUE(module.isConnected());
    EXPECT_EQ(module.getModuleAddress(), 6);
    // Unlike 4 before the reconnect, 5 is refused, and the learnt address stays.
    EXPECT_EQ(module.setModuleAddress(5), aErrParam);
}

// A TCP port on 127.0.0.1 with nothing listening.
uint16_t closedPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
    close(fd);
    return ntohs(at.sin_port);
}

TEST(LinkConnect, WithoutAWayToTheModule) {
    {
        Link link;
        EXPECT_EQ(link.connect(), aErrConfiguration); // no specifier
        linkSpec none;
        EXPECT_EQ(link.getLinkSpecifier(&none), aErrNotFound);
        // A null output pointer is a parameter error even on a link that has no specifier.
        EXPECT_EQ(link.getConfig(nullptr), aErrParam);
        EXPECT_STREQ(link.getName(), "Link");
    }
    // Each spec is built from a loopback spec with its transport type overwritten. The outcome
    // then depends on the type and config, not on the address.
    linkSpec tethra = loopbackSpec(closedPort(), kSerial);
    tethra.type = TETHRA;
    linkSpec usb{};
    usb.type = USB;
    usb.serialNumber = kSerial;
    usb.usbId = kSerial;
    linkSpec odd = loopbackSpec(closedPort(), kSerial);
    // 9 is outside the named transports, which yields aErrMode.
    odd.type = static_cast<linkType>(9);
    aTethraConfig server; // the defaults: through a local link server
    // Each case pairs a transport with a config. TETHRA alone gives aErrConfiguration under the
    // tool config but aErrConnection under the defaults, so the config decides which path is
    // tried.
    struct Case {
        const char* what;
        linkSpec spec;
        aTethraConfig config;
        aErr expected;
    } cases[] = {
        {"TETHRA without the networked configuration", tethra, toolConfig(), aErrConfiguration},
        {"TETHRA with no server to reach", tethra, server, aErrConnection},
        {"USB through a local link server", usb, server, aErrConnection},
        {"an unknown transport", odd, toolConfig(), aErrMode},
        {"TCPIP with nothing listening", loopbackSpec(closedPort(), kSerial), toolConfig(),
         aErrConnection},
    };
    for (const Case& c : cases) {
        // The link manager's count is sampled before each case and compared after it. A failed
        // connect must leave no registered link behind, for every case.
        size_t links = aLinkManager_Count();
        Link link(c.spec, "Case");
        ASSERT_EQ(link.setConfig(c.config), aErrNone) << c.what;
        EXPECT_EQ(link.connect(), c.expected) << c.what;
        EXPECT_FALSE(link.isConnected()) << c.what;
        // Nothing is held, so the next attempt meets the same answer.
        EXPECT_EQ(link.connect(), c.expected) << c.what;
        EXPECT_EQ(aLinkManager_Count(), links) << c.what;
    }
    Module module(2, 0);
    // A USB connect with 0 as its second argument is rejected before any transport is tried.
    EXPECT_EQ(module.connect(USB, 0), aErrParam);
}

TEST(LinkConnect, RequestsNeedALinkAndAModuleAddress) {
    Link link;
    uint8_t buffer[28];
    uint8_t length = 0;
    uei record{};
    record.moduleAddress = 6;
    size_t size;
    uint8_t address = 9;
    // With no connection, every request fails with aErrConnection before any address check.
    EXPECT_EQ(link.sendPacket(6, 3, 0, nullptr), aErrConnection);
    EXPECT_EQ(link.receivePacket(6, nullptr, &length, buffer), aErrConnection);
    EXPECT_EQ(link.sendUEI(record), aErrConnection);
    EXPECT_EQ(link.receiveUEI(6, 3, 9, 0, &record), aErrConnection);
    EXPECT_EQ(link.getModuleAddress(&address), aErrConnection);
    // The output is written with 0 even though the call fails; it held 9 before.
    EXPECT_EQ(address, 0);
    EXPECT_EQ(link.storeSlotSize(6, 0, 0, &size), aErrConnection);
    EXPECT_EQ(link.getFactoryData(6, 1, buffer, sizeof buffer, &size), aErrConnection);
    EXPECT_EQ(link.enableStream(6, 3, 9, 0, true), aErrConnection);
    // Enabling the packet log reports aErrConfiguration rather than aErrConnection when there is
    // no connection.
    EXPECT_EQ(link.enablePacketLog("/dev/null"), aErrConfiguration);
    EXPECT_EQ(link.reset(), aErrConnection);
    EXPECT_FALSE(link.isLinkStreaming());

    ScriptedLoopback module;
    Module connected(6, false, 0);
    ASSERT_EQ(connectLoopback(connected, *module.loopback), aErrNone);
    Link& up = *connected.getLink();
    // 173 and 175 are 0xAD and 0xAF, the prefixes requests() filters out. 0 and 5 are refused too.
    // Sends and both kinds of UEI call reject all four with aErrPacket.
    for (uint8_t bad : {0, 5, 173, 175}) {
        EXPECT_EQ(up.sendPacket(bad, 3, 0, nullptr), aErrPacket) << int(bad);
        record.moduleAddress = bad;
        EXPECT_EQ(up.sendUEI(record), aErrPacket) << int(bad);
        EXPECT_EQ(up.receiveUEI(bad, 3, 9, 0, &record), aErrPacket) << int(bad);
    }
    uint8_t data[28] = {};
    EXPECT_EQ(up.sendPacket(6, 3, 28, data), aErrParam); // 27 data bytes at most
    EXPECT_EQ(up.sendPacket(6, 3, 27, data), aErrNone);
    // 30 bytes on the wire: address, length, command byte and 27 data bytes. So a packet's
    // payload, command included, is 28 bytes at most.
    EXPECT_EQ(module.awaitRequests(1).back().size(), 30u);
}

TEST(LinkPackets, ReceivePacketTakesTheFirstMatchFromAnyModule) {
    ScriptedLoopback module;
    Module connected(6, false, 0);
    ASSERT_EQ(connectLoopback(connected, *module.loopback), aErrNone);
    Link& link = *connected.getLink();
    // Three packets queue in order: a 7-byte reply to {3, 9}, then two packets starting with 95
    // (0x5F), the older one from module 4.
    module.push(frame(6, {3, 9, 0, 1, 2, 3, 4}));
    module.push(frame(4, {95, 7, 0}));
    module.push(frame(6, {95, 8}));

    const uint8_t upgrade[] = {95};
    uint8_t buffer[28];
    uint8_t length = 1;
    // On input, `length` is the pattern length; on output, it is the received packet's length.
    // Module 4's packet comes back although 6 was asked, because matching goes by pattern and age,
    // not by sender.
    ASSERT_EQ(link.receivePacket(6, upgrade, &length, buffer), aErrNone);
    EXPECT_EQ(hex(Bytes(buffer, buffer + length)), "5F 07 00"); // from module 4
    length = 1;
    ASSERT_EQ(link.receivePacket(6, upgrade, &length, buffer), aErrNone);
    EXPECT_EQ(hex(Bytes(buffer, buffer + length)), "5F 08");
    const uint8_t serial[] = {3, 9};
    length = 2;
    // The {3, 9} packet is older than both 95 packets but is matched only now. A pattern skips
    // non-matching packets and leaves them queued.
    ASSERT_EQ(link.receivePacket(6, serial, &length, buffer), aErrNone);
    EXPECT_EQ(length, 7);
    length = 1;
    // Both 95 packets were taken, so a third wait ends in a timeout.
    EXPECT_EQ(link.receivePacket(6, upgrade, &length, buffer), aErrTimeout);
    // Without a pattern the oldest packet of all is taken.
    module.push(frame(6, {23, 1}));
    length = 0;
    // A zero length with a null pattern matches anything. 23 is 0x17.
    ASSERT_EQ(link.receivePacket(6, nullptr, &length, buffer), aErrNone);
    EXPECT_EQ(hex(Bytes(buffer, buffer + length)), "17 01");
}

TEST(LinkUEI, RequestsOnTheWire) {
    ScriptedLoopback module;
    Module connected(6, false, 0);
    ASSERT_EQ(connectLoopback(connected, *module.loopback), aErrNone);
    Link& link = *connected.getLink();

    Bytes fifty(50);
    for (size_t i = 0; i < fifty.size(); i++) {
        fifty[i] = static_cast<uint8_t>(0xA0 + i);
    }
    uei bytes{};
    bytes.moduleAddress = 6;
    bytes.command = 3;
    // Option 0x80 | 32 is 0xA0, as seen in every frame below.
    bytes.option = 0x80 | 32;
    bytes.index = 0x20;
    bytes.valueType = ueiBytes;
    bytes.value.bytes = fifty.data();
    bytes.bytesSize = fifty.size();
    ASSERT_EQ(link.sendUEI(bytes), aErrNone);
    auto sent = module.awaitRequests(3);
    ASSERT_EQ(sent.size(), 3u);
    // Builds the expected frame of one chunk: command 3, option 0xA0, index 0x20, the data slice,
    // then a sequence byte, all wrapped by frame(6, ...).
    auto chunk = [&](size_t from, size_t count, uint8_t sequence) {
        Bytes data(fifty.begin() + from, fifty.begin() + from + count);
        data.insert(data.begin(), {3, 0xA0, 0x20});
        data.push_back(sequence);
        return hex(frame(6, data));
    };
    // 50 bytes split as 24 + 24 + 2. Each full chunk's payload is 3 + 24 + 1 = 28 bytes, the
    // packet maximum. The sequence byte counts 0, 1, 2, with 0x80 set on every chunk that has more
    // after it, so the last is plain 0x02.
    EXPECT_EQ(hex(sent[0]), chunk(0, 24, 0x80));
    EXPECT_EQ(hex(sent[1]), chunk(24, 24, 0x81));
    EXPECT_EQ(hex(sent[2]), chunk(48, 2, 0x02));

    bytes.bytesSize = 0; // an empty array is the sequence byte alone
    ASSERT_EQ(link.sendUEI(bytes), aErrNone);
    // The oversized array is refused with aErrSize and sends nothing.
    bytes.bytesSize = aLINK_MAX_UEI_BYTES + 1;
    EXPECT_EQ(link.sendUEI(bytes), aErrSize);
    // This and the valueType 3 call below are refused without sending. That is why exactly 7
    // requests are awaited: 3 chunks, the empty array, the short, and the int with and without a
    // sub-index.
    EXPECT_EQ(link.sendUEI(bytes, 1), aErrParam); // no byte arrays after a sub-index

    uei number{};
    number.moduleAddress = 6;
    number.command = 3;
    number.option = 0x80 | 34;
    number.index = 0x21;
    number.valueType = ueiShort;
    number.value.shortValue = 0x1234;
    ASSERT_EQ(link.sendUEI(number), aErrNone);
    number.valueType = ueiInt;
    number.value.intValue = 0x89ABCDEF;
    ASSERT_EQ(link.sendUEI(number), aErrNone);
    ASSERT_EQ(link.sendUEI(number, 2), aErrNone);
    number.valueType = 3;
    EXPECT_EQ(link.sendUEI(number), aErrParam);

    sent = module.awaitRequests(7);
    ASSERT_EQ(sent.size(), 7u);
    EXPECT_EQ(hex(sent[3]), "06 04 03 A0 20 00");
    // Option 0x80 | 34 is 0xA2. The 16-bit value goes big-endian after the index, giving length 5.
    EXPECT_EQ(hex(sent[4]), "06 05 03 A2 21 12 34");
    EXPECT_EQ(hex(sent[5]), "06 07 03 A2 21 89 AB CD EF");
    // With sub-index 2, its byte sits between the index and the value, and the length grows from 7
    // to 8.
    EXPECT_EQ(hex(sent[6]), "06 08 03 A2 21 02 89 AB CD EF");
}

TEST(LinkUEI, RepliesDecodedByTheirLength) {
    ScriptedLoopback module;
    Module connected(6, false, 0);
    ASSERT_EQ(connectLoopback(connected, *module.loopback), aErrNone);
    Link& link = *connected.getLink();
    // Reply payloads read as command, option, index, value. Unlike receivePacket, receiveUEI skips
    // packets from other modules and with other option bytes; both frames here are still queued at
    // the end.
    module.push(frame(4, {3, 1, 0, 0x11}));        // another module: not taken
    module.push(frame(6, {3, 0x41, 0, 0x11}));     // another option byte: not taken
    // The 0x40 bit of the index byte does not stop this frame from matching index 1.
    module.push(frame(6, {3, 1, 0x40 | 1, 0x22})); // index 1, with a flag bit
    module.push(frame(6, {3, 2, 0}));              // no value
    module.push(frame(6, {3, 3, 0, 0xAB, 0xCD}));  // 16 bits
    module.push(frame(6, {3, 4, 0, 1, 2, 3, 4}));  // 32 bits
    // The value type follows the value's length: 0 bytes is void, 1 byte, 2 short, 4 int, all
    // big-endian.
    module.push(frame(6, {3, 5, 0, 1, 2, 3}));     // 3 bytes: taken as they are
    // The error reply is matched by asking for option 0xC6 itself. Its index byte 0x80 and value
    // 29 come back in the record, and 29 compares equal to aErrInvalidOption.
    module.push(frame(6, {3, 0xC6, 0x80, 29}));    // an error reply
    module.push(frame(6, {3, 1, 0, 0x33}));        // option 1 again, index 0

    uei r{};
    // Preset to -1 to show the field is written for the one-byte reply.
    r.valueType = -1;
    ASSERT_EQ(link.receiveUEI(6, 3, 1, 1, &r), aErrNone);
    EXPECT_EQ(r.valueType, ueiByte);
    EXPECT_EQ(r.value.byteValue, 0x22);
    ASSERT_EQ(link.receiveUEI(6, 3, 2, 0, &r), aErrNone);
    EXPECT_EQ(r.valueType, ueiVoid);
    ASSERT_EQ(link.receiveUEI(6, 3, 3, 0, &r), aErrNone);
    EXPECT_EQ(r.valueType, ueiShort);
    EXPECT_EQ(r.value.shortValue, 0xABCD);
    ASSERT_EQ(link.receiveUEI(6, 3, 4, 0, &r), aErrNone);
    EXPECT_EQ(r.valueType, ueiInt);
    EXPECT_EQ(r.value.intValue, 0x01020304u);
    r.valueType = -1;
    ASSERT_EQ(link.receiveUEI(6, 3, 5, 0, &r), aErrNone);
    // A 3-byte value fits no type, so the reply is taken but valueType keeps the -1 preset.
    EXPECT_EQ(r.valueType, -1);
    ASSERT_EQ(link.receiveUEI(6, 3, 0xC6, 0, &r), aErrNone);
    EXPECT_EQ(r.index, 0x80);
    EXPECT_EQ(r.value.byteValue, aErrInvalidOption);
    ASSERT_EQ(link.receiveUEI(6, 3, 1, 0, &r), aErrNone);
    EXPECT_EQ(r.value.byteValue, 0x33);
    // Only the module 4 frame and the 0x41 frame still start with command 3 and option byte 1 or
    // 0x41, and neither matches, so this ends in a timeout.
    EXPECT_EQ(link.receiveUEI(6, 3, 1, 0, &r), aErrTimeout);

    // Only the matching replies are dropped.
    module.push(frame(6, {3, 7, 0, 1}));
    module.push(frame(6, {3, 7, 0, 2}));
    module.push(frame(6, {3, 8, 0, 3}));
    // Receiving the option-8 reply means the two option-7 replies pushed before it are queued too.
    // That makes the drop below deterministic.
    ASSERT_EQ(link.receiveUEI(6, 3, 8, 0, &r), aErrNone); // all three have arrived
    module.push(frame(6, {3, 8, 0, 4}));
    // Drops both option-7 replies but leaves the second option-8 reply, so the next read gets its
    // value 4.
    ASSERT_EQ(link.dropMatchingUEIPackets(6, 3, 7, 0), aErrNone);
    EXPECT_EQ(link.receiveUEI(6, 3, 7, 0, &r), aErrTimeout);
    ASSERT_EQ(link.receiveUEI(6, 3, 8, 0, &r), aErrNone);
    EXPECT_EQ(r.value.byteValue, 4);
}

TEST(ModuleQueries, DescriptionDebugAndBuildOfTheModel) {
    LoopbackModule loopback("serial=7E5A0002 model=13 address=6 build=4321 personality=router");
    Module module(2, 0);
    ASSERT_EQ(connectLoopback(module, loopback), aErrNone);

    const uint8_t echo[] = {1, 2, 3, 0xFE};
    EXPECT_EQ(module.debug(echo, sizeof echo), aErrNone);
    // The last argument is 0x40 for a get and 0x80 for a set. 1 means offered and 0 means not
    // offered.
    EXPECT_EQ(module.hasUEI(3, 9, 0, 0x40), 1); // get serial number
    EXPECT_EQ(module.hasUEI(3, 9, 0, 0x80), 0); // no set of it
    // 0xC0 and 0x41 are neither plain 0x40 nor plain 0x80, and both are parameter errors.
    EXPECT_EQ(module.hasUEI(3, 9, 0, 0xC0), aErrParam);
    EXPECT_EQ(module.hasUEI(3, 9, 0, 0x41), aErrParam);
    uint8_t count = 9;
    ASSERT_EQ(module.classQuantity(cmdI2C, &count), aErrNone);
    EXPECT_EQ(count, 1); // a router has an I2C entity
    // count still holds 1 from the I2C query, so the 0 proves the call wrote it.
    ASSERT_EQ(module.classQuantity(cmdSLOT, &count), aErrNone);
    EXPECT_EQ(count, 0);
    count = 9;
    ASSERT_EQ(module.subClassQuantity(cmdSYSTEM, 0, &count), aErrNone);
    EXPECT_EQ(count, 0);
    uint8_t group = 9;
    ASSERT_EQ(module.entityGroup(cmdSYSTEM, 0, &group), aErrNone);
    EXPECT_EQ(group, 0);
    EXPECT_EQ(module.classQuantity(3, nullptr), aErrParam);

    // The build query, as the tool makes it.
    Link& link = *module.getLink();
    // The reply echoes the command and 0xFF, then the build 4321 as four big-endian bytes:
    // 0x000010E1. The leading 49 is the reply's command byte, cmdDESCRIBE.
    const uint8_t query[] = {0xFF};
    ASSERT_EQ(link.sendPacket(6, cmdDESCRIBE, 1, query), aErrNone);
    const uint8_t pattern[] = {cmdDESCRIBE, 0xFF};
    uint8_t reply[28];
    uint8_t length = 2;
    ASSERT_EQ(link.receivePacket(6, pattern, &length, reply), aErrNone);
    EXPECT_EQ(hex(Bytes(reply, reply + length)), "49 FF 00 00 10 E1");
}

TEST(ModuleQueries, UnexpectedAnswers) {
    ScriptedLoopback module;
    // f[2] is the command byte, after address and length. Returning an empty packet sends no
    // reply.
    module.peer->respond([](const Bytes& f) -> Bytes {
        if (f[2] == cmdDEBUG) {
            return frame(6, {cmdDEBUG, 9}); // not the bytes sent
        }
        if (f[2] == cmdDESCRIBE) {
            return frame(6, {cmdDESCRIBE, 4, 7, 1}); // about another command
        }
        return {};
    });
    Module connected(6, false, 0);
    ASSERT_EQ(connectLoopback(connected, *module.loopback), aErrNone);
    const uint8_t one[] = {1};
    // An echo that differs from what was sent gives aErrIO.
    EXPECT_EQ(connected.debug(one, 1), aErrIO);
    uint8_t count = 0;
    // A description reply about another command than the one asked gives aErrUnknown.
    EXPECT_EQ(connected.classQuantity(3, &count), aErrUnknown);
}

TEST(ModuleAddress, AModuleThatDoesNotAnswerTheQuery) {
    ScriptedLoopback module(0); // answers no address query
    // Module(2, 0) asks the module for its address on connect; Module(6, false, 0) below does not.
    Module connected(2, 0);
    ASSERT_EQ(connected.setConfig(toolConfig()), aErrNone);
    // The failed address query is reported as aErrNotReady, yet the link stays up and the address
    // keeps its preset 2.
    EXPECT_EQ(connected.connectFromSpec(module.loopback->spec()), aErrNotReady);
    EXPECT_TRUE(connected.isConnected()); // the link is up all the same
    EXPECT_EQ(connected.getModuleAddress(), 2);
    size_t queries = 0;
    for (const Bytes& f : module.peer->frames()) {
        // Each comparison adds 1 for an exact {0xAD, 0} frame. The total shows the query is sent 4
        // times before giving up.
        queries += f == Bytes{0xAD, 0};
    }
    EXPECT_EQ(queries, 4u);
    // Without networking mode nothing is asked.
    Module quiet(6, false, 0);
    ASSERT_EQ(quiet.setConfig(toolConfig()), aErrNone);
    EXPECT_EQ(quiet.connectFromSpec(module.loopback->spec()), aErrNone);
}

TEST(LinkPacketLog, PrintsWhatWentBothWays) {
    TempDir dir;
    const std::string path = dir / "packets.log";
    LoopbackModule loopback("serial=7E5A0003 model=14 address=6");
    Module module(6, false, 0);
    ASSERT_EQ(connectLoopback(module, loopback), aErrNone);
    ASSERT_EQ(module.enablePacketLog(path.c_str()), aErrNone);
    ASSERT_EQ(module.getLink()->sendPacket(6, 3, 2, Bytes{0x49, 0x20}.data()), aErrNone);
    // Each log line is the frame's byte count, '>' for sent or '<' for received, then each byte in
    // hex. 5 bytes here: address, length 3, command 3, 0x49, 0x20.
    const std::string request = "5 > 0x6 0x3 0x3 0x49 0x20 \r\n";
    // The 9-byte reply ends with the spec's serial 7E5A0003, byte by byte.
    const std::string reply = "9 < 0x6 0x7 0x3 0x9 0x0 0x7E 0x5A 0x0 0x3 \r\n";
    std::string text;
    EXPECT_TRUE(waitFor([&] {
        // The whole file is reread on each poll until the reply line shows up, since writes reach
        // the file asynchronously.
        std::ifstream in(path, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return text.find(reply) != std::string::npos;
    })) << text;
    // The routing request of the link's start may be logged before START.
    ASSERT_NE(text.find("5 < START\r\n"), std::string::npos) << text;
    ASSERT_NE(text.find(request), std::string::npos) << text;
    EXPECT_LT(text.find("5 < START\r\n"), text.find(request));
    EXPECT_LT(text.find(request), text.find(reply));
    EXPECT_EQ(module.disablePacketLog(), aErrNone);
    EXPECT_EQ(module.getLink()->enablePacketLog(nullptr), aErrParam);
}

// A module with store slots and factory data, as the host side expects it.
struct ServicesModule {
    // Slot contents are keyed by the two bytes after the sub-command byte.
    std::map<std::pair<uint8_t, uint8_t>, Bytes> slots;
    // The key last opened by sub-command 3 or 4, which later reads and writes use.
    std::pair<uint8_t, uint8_t> open{};
    size_t readAt = 0;
    bool wrongSum = false;
    std::vector<size_t> writes;
    Bytes factory;
    Bytes received; // factory data set by the host
    size_t factoryAt = 0;
    Bytes confirmed;

    Bytes answer(const Bytes& f) {
        // Answers only frames to address 6 with a payload. `d` drops the address and length, so
        // d[0] is the command.
        if (f[0] != 6 || f.size() < 4) {
            return {};
        }
        Bytes d(f.begin() + 2, f.end());
        if (d[0] == cmdSLOT) {
            return frame(6, slot(d));
        }
        if (d[0] == cmdFACTORY) {
            return frame(6, factoryAnswer(d));
        }
        return {};
    }

    Bytes slot(const Bytes& d) {
        const uint8_t sub = d[1];
        switch (sub) {
        case 1:
        case 2: {
            // Sub-command 1 reports a fixed capacity of 100, and 2 the stored size. Both come as
            // two big-endian bytes, e.g. 60 as 00 3C.
            const size_t n = sub == 1 ? 100 : slots[{d[2], d[3]}].size();
            return {4, sub, d[2], d[3], uint8_t(n >> 8), uint8_t(n)};
        }
        case 3:
        case 4:
            // A key whose first byte is 9 refuses the open. The reply sets 0x80 in the sub-command
            // and carries aErrPermission, which unloadStoreSlot passes on.
            if (d[2] == 9) {
                return {4, uint8_t(sub | 0x80), d[2], d[3], aErrPermission};
            }
            open = {d[2], d[3]};
            readAt = 0;
            // Opening with sub-command 4 empties the slot, so a load replaces rather than appends.
            if (sub == 4) {
                slots[open].clear();
            }
            return {4, sub, d[2], d[3], 7};
        case 6: {
            Bytes out{4, 6, d[2]};
            const Bytes& data = slots[open];
            // A read reply carries at most 25 bytes, continuing from readAt.
            for (int i = 0; i < 25 && readAt < data.size(); i++) {
                out.push_back(data[readAt++]);
            }
            return out;
        }
        case 7: {
            // The write reply returns the 8-bit sum of the data. wrongSum adds 1, which the host
            // reports as aErrIO.
            uint8_t sum = wrongSum ? 1 : 0;
            for (size_t i = 3; i < d.size(); i++) {
                slots[open].push_back(d[i]);
                sum = uint8_t(sum + d[i]);
            }
            writes.push_back(d.size() - 3);
            return {4, 7, d[2], sum};
        }
        case 8:
            return {4, 8, d[2]};
        default:
            return {};
        }
    }

    Bytes factoryAnswer(const Bytes& d) {
        // Sub-command 0x20 is the host's closing confirmation, recorded and echoed back unchanged.
        if (d[1] == 0x20) {
            confirmed = d;
            return d;
        }
        // Bit 0x10 marks a chunk the host writes. Bit 0x40 marks its first chunk and clears what
        // earlier sets left.
        if (d[1] & 0x10) {
            if (d[1] & 0x40) {
                received.clear();
            }
            received.insert(received.end(), d.begin() + 2, d.end());
            return {d[0], d[1]};
        }
        if (d[1] & 0x40) {
            factoryAt = 0;
        }
        Bytes out{d[0], d[1]};
        // A read reply is 28 bytes at most, so 2 header bytes leave 26 data bytes. 60 bytes arrive
        // as 26, 26 and 8. Bit 0x40 restarts from the first byte.
        while (out.size() < 28 && factoryAt < factory.size()) {
            out.push_back(factory[factoryAt++]);
        }
        return out;
    }
};

TEST(LinkServices, StoreSlotsAndFactoryData) {
    ScriptedLoopback module;
    ServicesModule services;
    for (int i = 0; i < 60; i++) {
        services.factory.push_back(uint8_t(100 + i));
    }
    module.peer->respond([&](const Bytes& f) { return services.answer(f); });
    Module connected(6, false, 0);
    ASSERT_EQ(connectLoopback(connected, *module.loopback), aErrNone);
    Link& link = *connected.getLink();

    Bytes data(60);
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = static_cast<uint8_t>(i * 7);
    }
    ASSERT_EQ(link.loadStoreSlot(6, 1, 2, data.data(), data.size()), aErrNone);
    // 60 bytes are written as chunks of 25, 25 and 10, matching the 25-byte limit the read replies
    // use.
    EXPECT_EQ(services.writes, (std::vector<size_t>{25, 25, 10}));
    size_t size = 0;
    ASSERT_EQ(link.storeSlotSize(6, 1, 2, &size), aErrNone);
    EXPECT_EQ(size, 60u);
    ASSERT_EQ(link.storeSlotCapacity(6, 1, 2, &size), aErrNone);
    EXPECT_EQ(size, 100u);
    Bytes back(100);
    size_t unloaded = 0;
    ASSERT_EQ(link.unloadStoreSlot(6, 1, 2, back.data(), back.size(), &unloaded), aErrNone);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + unloaded), data);
    // A 50-byte buffer gets the first 50 bytes filled, then aErrOverrun.
    ASSERT_EQ(link.unloadStoreSlot(6, 1, 2, back.data(), 50, &unloaded), aErrOverrun);
    EXPECT_EQ(unloaded, 50u);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + 50), Bytes(data.begin(), data.begin() + 50));

    // The key starting with 9 is refused on open. A load reports it as aErrMedia, while the unload
    // below passes on the module's aErrPermission.
    EXPECT_EQ(link.loadStoreSlot(6, 9, 0, data.data(), 3), aErrMedia);
    EXPECT_EQ(link.unloadStoreSlot(6, 9, 0, back.data(), back.size(), &unloaded), aErrPermission);
    services.wrongSum = true;
    EXPECT_EQ(link.loadStoreSlot(6, 1, 3, data.data(), 3), aErrIO);

    size_t length = 0;
    ASSERT_EQ(link.getFactoryData(6, 2, back.data(), back.size(), &length), aErrNone);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + length), services.factory);
    // The confirmation echoes the command 0x5E and 0x20, then the total 60 (0x3C) as two
    // big-endian bytes.
    EXPECT_EQ(hex(services.confirmed), "5E 20 00 3C");
    EXPECT_EQ(link.getFactoryData(6, 2, back.data(), 10, &length), aErrOverrun);
    ASSERT_EQ(link.setFactoryData(6, 3, data.data(), data.size()), aErrNone);
    EXPECT_EQ(services.received, data);
    // The set ends with the same confirmation, since it also moved 60 bytes.
    EXPECT_EQ(hex(services.confirmed), "5E 20 00 3C");
}

} // namespace
