// The entity classes against the module model and scripted modules served
// on 127.0.0.1: the system entity's exchanges on the wire, module error
// replies, gets with a sub-index, byte arrays, unsolicited values, the I2C
// entity of a router, and a module reached through a router's link.
#include "Entity.h"
#include "I2CClass.h"
#include "Module.h"
#include "SystemClass.h"

#include "ClassRig.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using namespace qbtest;
using namespace Kestrane::Quorbital;
using qbsim::ModuleModel;

// The model's packets to one address, as hex of their data.
std::vector<std::string> packetsTo(LoopbackModule& loopback, uint8_t address) {
    // Collects the data of every packet the model received for `address`, oldest first, as hex
    // strings.
    std::vector<std::string> out;
    for (const auto& p : loopback.hostPackets()) {
        if (p.address == address) {
            out.push_back(hex(p.data));
        }
    }
    return out;
}

struct ModelModule {
    LoopbackModule loopback;
    Module module{2, 0};
    SystemClass system;

    // Construction connects with the tool's configuration and binds the system entity at index 0.
    // A failure is recorded by EXPECT but does not stop construction.
    explicit ModelModule(const std::string& description) : loopback(description) {
        EXPECT_EQ(connectLoopback(module, loopback), aErrNone);
        EXPECT_EQ(system.init(&module, 0), aErrNone);
    }
};

TEST(SystemEntity, GoldenExchangesWithTheModel) {
    ModelModule m("serial=7E5A0010 model=14 address=6 version=2.15.3");
    ASSERT_EQ(m.module.getModuleAddress(), 6);
    uint32_t serial = 0;
    ASSERT_EQ(m.system.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, 0x7E5A0010u);
    EXPECT_EQ(packetsTo(m.loopback, 6).back(), "03 49 20");

    uint32_t version = 0;
    ASSERT_EQ(m.system.getVersion(&version), aErrNone);
    EXPECT_EQ(version, 0x2F020F03u);
    uint8_t byte = 0;
    ASSERT_EQ(m.system.getModel(&byte), aErrNone);
    EXPECT_EQ(byte, 14);
    ASSERT_EQ(m.system.getModule(&byte), aErrNone);
    EXPECT_EQ(byte, 6);
    ASSERT_EQ(m.system.setRouter(8), aErrNone);
    EXPECT_EQ(packetsTo(m.loopback, 6).back(), "03 82 20 08");
    ASSERT_EQ(m.system.getRouter(&byte), aErrNone);
    EXPECT_EQ(byte, 8);
    ASSERT_EQ(m.system.routeToMe(1), aErrNone);
    EXPECT_EQ(packetsTo(m.loopback, 6).back(), "03 94 20 01");
    // with<ModuleModel> reads the model's own state while the server keeps off it, confirming that
    // the request took effect in the model.
    EXPECT_TRUE(m.loopback.with<ModuleModel>([](ModuleModel& model) { return model.routeToMe(); }));

    ASSERT_EQ(m.system.reset(), aErrNone);
    EXPECT_EQ(packetsTo(m.loopback, 6).back(), "03 8B 20");
}

TEST(SystemEntity, ModuleErrorsComeBackAsTheirCodes) {
    ModelModule m("serial=7E5A0012 model=14 address=6 without=8,11");
    EXPECT_EQ(m.system.reset(), aErrInvalidOption); // 03 CB 80 1D
    uint8_t model = 0x5A;
    EXPECT_EQ(m.system.getModel(&model), aErrInvalidOption);
    EXPECT_EQ(model, 0x5A); // nothing stored
    uint32_t word = 0;
    EXPECT_EQ(m.system.getUEI32(sysOptionUniqueIdentifier, 0, &word), aErrInvalidOption);
    EXPECT_EQ(m.system.getUptime(&word), aErrInvalidOption);

    // An entity index the module does not have is refused with aErrInvalidEntity: entity 5, and
    // the system entity at index 1.
    EntityClass absent;
    ASSERT_EQ(absent.init(&m.module, 5, 0), aErrNone);
    EXPECT_EQ(absent.getUEI8(1, &model), aErrInvalidEntity);
    SystemClass second;
    ASSERT_EQ(second.init(&m.module, 1), aErrNone);
    EXPECT_EQ(second.getModel(&model), aErrInvalidEntity);
    EXPECT_EQ(second.getIndex(), 1);
}

TEST(SystemEntity, UniqueIdentifierBySubIndex) {
    ModelModule m("serial=7E5A0011 model=14 address=6 personality=loader "
                  "uid=01234567:89ABCDEF:00000001:00000002");
    const uint32_t uid[] = {0x01234567, 0x89ABCDEF, 0x00000001, 0x00000002};
    // Sub-index j returns word 3 - j of the uid, so sub-index 0 gives 0x00000002. Each request
    // ends with the sub-index byte, and sub-index 4 is refused.
    for (uint8_t j = 0; j < 4; j++) {
        uint32_t word = 0;
        ASSERT_EQ(m.system.getUEI32(sysOptionUniqueIdentifier, j, &word), aErrNone) << int(j);
        EXPECT_EQ(word, uid[3 - j]) << int(j);
        char request[16];
        snprintf(request, sizeof request, "03 67 20 %02X", j);
        EXPECT_EQ(packetsTo(m.loopback, 6).back(), request);
    }
    uint32_t word = 0;
    EXPECT_EQ(m.system.getUEI32(sysOptionUniqueIdentifier, 4, &word), aErrInvalidOption);
}

TEST(SystemEntity, WithoutModuleLinkOrOutput) {
    // An entity with no module answers aErrResource to every operation, and init with a null
    // module gives aErrParam.
    EntityClass unbound;
    uint8_t byte;
    uint32_t word;
    EXPECT_EQ(unbound.getUEI8(1, &byte), aErrResource);
    EXPECT_EQ(unbound.setUEI8(1, 1), aErrResource);
    EXPECT_EQ(unbound.callUEI(11), aErrResource);
    EXPECT_EQ(unbound.sendPacket(3, 0, nullptr), aErrResource);
    EXPECT_EQ(unbound.drainUEI(1), aErrResource);
    EXPECT_EQ(unbound.init(nullptr, 3, 0), aErrParam);
    SystemClass system;
    EXPECT_EQ(system.getSerialNumber(&word), aErrResource);

    // On a module that was never connected, argument checks come first (a null pointer gives
    // aErrParam), and only then aErrConnection.
    Module module(6, false, 0); // never connected
    ASSERT_EQ(system.init(&module, 0), aErrNone);
    EXPECT_EQ(system.getSerialNumber(nullptr), aErrParam);
    EXPECT_EQ(system.getSerialNumber(&word), aErrConnection);
    EXPECT_EQ(system.getUEI(9, nullptr), aErrParam);
    size_t received;
    uint8_t buffer[4];
    // A zero-length buffer or a null buffer is refused before anything is sent.
    EXPECT_EQ(system.getUEIBytes(32, buffer, 0, &received), aErrParam);
    EXPECT_EQ(system.getUEIBytes(32, nullptr, 4, &received), aErrParam);

    struct Case {
        size_t count, unit;
        aErr expected;
        size_t after;
    } cases[] = {{12, 4, aErrNone, 3},
                 {10, 4, aErrMemory, 10},
                 {0, 4, aErrNone, 0},
                 {7, 1, aErrNone, 7},
                 {8, 0, aErrParam, 8}};
    // The check turns a byte count into a count of units: 12 bytes of unit 4 become 3. A count
    // that is not a multiple, such as 10 of 4, gives aErrMemory and leaves it unchanged. Unit 1
    // keeps the count, and unit 0 is refused.
    for (const Case& c : cases) {
        size_t count = c.count;
        EXPECT_EQ(system.getUEIBytesCheck(&count, c.unit), c.expected) << c.count << "/" << c.unit;
        EXPECT_EQ(count, c.after);
    }
    EXPECT_EQ(system.getUEIBytesCheck(nullptr, 4), aErrParam);
}

// A module at address 6 that keeps byte arrays per option of its system
// entity: a set is taken in sequence and acknowledged after its last
// packet; a get answers what was set (or `preset`) in packets of 24.
struct ArrayModule {
    std::map<uint8_t, Bytes> arrays;
    std::map<uint8_t, Bytes> incoming;
    bool reversed = false;             // answer the packets of a get last first
    std::map<uint8_t, uint8_t> refuse; // option -> error code

    // Answers only frames to address 6 of five or more bytes whose first data byte is 3. f[3]
    // holds the option in its low six bits, and its top bit marks a set. An error reply carries
    // 0x80 and the code, with 0xC0 added to the echoed option for a set.
    Bytes answer(const Bytes& f) {
        if (f[0] != 6 || f.size() < 5 || f[2] != 3) {
            return {};
        }
        const uint8_t option = f[3] & 0x3F;
        if (refuse.count(option)) {
            const uint8_t echo = (f[3] & 0x80) ? uint8_t(option | 0xC0) : option;
            return frame(6, {3, echo, 0x80, refuse[option]});
        }
        // A set's chunk is the data after f[4] up to its last byte, the sequence byte. A sequence
        // byte with 0x80 set means more chunks follow, so nothing is answered until the chunk
        // without that bit arrives and completes the array.
        if (f[3] & 0x80) { // a set: chunk and sequence byte
            const uint8_t last = f.back();
            incoming[option].insert(incoming[option].end(), f.begin() + 5, f.end() - 1);
            if (last & 0x80) {
                return {};
            }
            arrays[option] = incoming[option];
            incoming[option].clear();
            return frame(6, {3, uint8_t(option | 0xC0), 0});
        }
        const Bytes& data = arrays[option];
        std::vector<Bytes> packets;
        size_t at = 0;
        uint8_t sequence = 0;
        // The do-while sends one packet even for an empty array. 30 bytes go out as 24 with
        // sequence byte 0x80, then 6 with sequence byte 0x01.
        do {
            const size_t n = std::min<size_t>(24, data.size() - at);
            Bytes d{3, option, 0};
            d.insert(d.end(), data.begin() + at, data.begin() + at + n);
            at += n;
            d.push_back(uint8_t(sequence++ | (at < data.size() ? 0x80 : 0)));
            packets.push_back(frame(6, d));
        } while (at < data.size());
        // Reversing the packets checks that the host orders them by sequence byte, not by arrival.
        if (reversed) {
            std::reverse(packets.begin(), packets.end());
        }
        Bytes out;
        for (const Bytes& p : packets) {
            out.insert(out.end(), p.begin(), p.end());
        }
        return out;
    }
};

struct ScriptedModule6 {
    WirePeer* peer;
    std::unique_ptr<LoopbackModule> loopback;
    Module module{6, false, 0};
    SystemClass system;

    // The raw pointer is taken before ownership moves into the LoopbackModule, so push and frames
    // can still reach the peer.
    ScriptedModule6() {
        auto owned = std::make_unique<WirePeer>(0x7E5A0030);
        peer = owned.get();
        loopback = std::make_unique<LoopbackModule>(std::move(owned));
        EXPECT_EQ(connectLoopback(module, *loopback), aErrNone);
        EXPECT_EQ(system.init(&module, 0), aErrNone);
    }
    // The wake is needed so that the server delivers the pushed bytes without waiting for its next
    // wakeup.
    void push(const Bytes& bytes) {
        peer->push(bytes);
        loopback->wake();
    }
    size_t requests() {
        size_t n = 0;
        for (const Bytes& f : peer->frames()) {
            // Counts the frames the host sent to address 6, i.e. requests the module received.
            n += f[0] == 6;
        }
        return n;
    }
};

TEST(ByteArrays, GetAndSetInPacketsOf24) {
    ScriptedModule6 m;
    ArrayModule arrays;
    Bytes thirty(30);
    for (size_t i = 0; i < thirty.size(); i++) {
        thirty[i] = uint8_t('a' + i % 26);
    }
    arrays.arrays[sysOptionName] = thirty;
    m.peer->respond([&](const Bytes& f) { return arrays.answer(f); });
    // A get that ended early leaves the module's last packet on its way:
    // wait for it and take it, so that no later get finds it.
    auto takeLastPacket = [&](uint8_t option) {
        // The pattern matches the head of a get reply for `option`, and `length` starts as its
        // size before the call.
        const uint8_t pattern[3] = {3, option, 0};
        uint8_t length = sizeof pattern;
        uint8_t data[28];
        return m.module.getLink()->receivePacket(6, pattern, &length, data);
    };

    // 24 bytes do not fit in 10: nothing is copied, and the transfer ends.
    uint8_t buffer[64] = {};
    size_t received = 99;
    // The first packet's 24 bytes do not fit in 10, so nothing is copied and `received` is set to
    // 0.
    EXPECT_EQ(m.system.getUEIBytes(sysOptionName, buffer, 10, &received), aErrMemory);
    EXPECT_EQ(received, 0u);
    ASSERT_EQ(takeLastPacket(sysOptionName), aErrNone); // the second packet
    EXPECT_EQ(m.system.getUEIBytes(sysOptionName, buffer, 30, &received), aErrNone);
    EXPECT_EQ(Bytes(buffer, buffer + received), thirty);
    // 24 fit in 29, the last 6 do not: the first packet stays in the buffer.
    EXPECT_EQ(m.system.getUEIBytes(sysOptionName, buffer, 29, &received), aErrMemory);
    EXPECT_EQ(received, 24u);

    // Packets are put together in sequence order, whatever their arrival.
    arrays.reversed = true;
    memset(buffer, 0, sizeof buffer);
    EXPECT_EQ(m.system.getUEIBytes(sysOptionName, buffer, sizeof buffer, &received), aErrNone);
    EXPECT_EQ(Bytes(buffer, buffer + received), thirty);
    arrays.reversed = false;

    // Text and 32-bit words through the system entity's own operations.
    const std::string name = "a module with a rather long name";
    ASSERT_EQ(m.system.setName(name.c_str()), aErrNone);
    EXPECT_EQ(arrays.arrays[sysOptionName], Bytes(name.begin(), name.end()));
    char text[64];
    ASSERT_EQ(m.system.getName(text, sizeof text), aErrNone);
    EXPECT_EQ(std::string(text), name);
    // The 31-character name does not fit in 8, so text comes back empty. Its second packet is
    // still on its way, hence the take and drain that follow.
    EXPECT_EQ(m.system.getName(text, 8), aErrMemory);
    EXPECT_EQ(text[0], '\0');
    ASSERT_EQ(takeLastPacket(sysOptionName), aErrNone); // what was left of it
    EXPECT_EQ(m.system.drainUEI(sysOptionName), aErrNone);

    const uint32_t words[] = {0x01020304, 0xA0B0C0D0, 7, 0xFFFFFFFF, 9, 10, 11};
    ASSERT_EQ(m.system.setInputPowerBehaviorConfig(words, 7), aErrNone);
    const Bytes& stored = arrays.arrays[sysOptionInputPowerBehaviorConfig];
    ASSERT_EQ(stored.size(), 28u);
    // Words are stored high byte first: 0x01020304 becomes 01 02 03 04.
    EXPECT_EQ(hex(Bytes(stored.begin(), stored.begin() + 8)), "01 02 03 04 A0 B0 C0 D0");
    uint32_t back[8] = {};
    size_t count = 0;
    ASSERT_EQ(m.system.getInputPowerBehaviorConfig(back, 8, &count), aErrNone);
    ASSERT_EQ(count, 7u);
    EXPECT_EQ(memcmp(back, words, sizeof words), 0);
    // 27 bytes are not a whole number of 32-bit words, so the get fails with aErrMemory.
    arrays.arrays[sysOptionInputPowerBehaviorConfig].pop_back(); // not whole words
    EXPECT_EQ(m.system.getInputPowerBehaviorConfig(back, 8, &count), aErrMemory);

    // A refused option returns the module's own code for both get and set.
    arrays.refuse[sysOptionName] = aErrPermission;
    EXPECT_EQ(m.system.getUEIBytes(sysOptionName, buffer, sizeof buffer, &received),
              aErrPermission);
    EXPECT_EQ(m.system.setName("x"), aErrPermission);
}

TEST(UnsolicitedValues, AwaitedAndDrained) {
    ScriptedModule6 m;
    uint32_t value = 0;
    // Nothing is requested here; the value bytes 00 00 01 00 arrive unasked and read as 256. The
    // long timeout only bounds the wait.
    m.push(frame(6, {3, 22, 0, 0, 0, 1, 0}));
    ASSERT_EQ(m.system.awaitUEI32Val(22, &value, 12345), aErrNone);
    EXPECT_EQ(value, 256u);
    // An unsolicited error packet is returned as its code, and after that nothing is left, so a
    // zero timeout gives aErrTimeout.
    m.push(frame(6, {3, 22, 0x80, aErrBusy}));
    EXPECT_EQ(m.system.awaitUEI32Val(22, &value, 0), aErrBusy);
    EXPECT_EQ(m.system.awaitUEI32Val(22, &value, 0), aErrTimeout);
    EXPECT_EQ(m.requests(), 0u); // nothing was asked

    m.push(frame(6, {3, 22, 0, 0, 0, 0, 1}));
    m.push(frame(6, {3, 22, 0, 0, 0, 0, 2}));
    m.push(frame(6, {3, 21, 0, 0, 0, 0, 3}));
    // Option 21 was pushed last, so once it is taken both values for 22 are queued, and the drain
    // removes them.
    ASSERT_EQ(m.system.awaitUEI32Val(21, &value, 0), aErrNone); // all three are in
    ASSERT_EQ(m.system.drainUEI(22), aErrNone);
    EXPECT_EQ(m.system.awaitUEI32Val(22, &value, 0), aErrTimeout);

    // A reply without a value of a known width is no number.
    m.peer->respond([](const Bytes& f) -> Bytes {
        // A reply with three value bytes is not 8, 16 or 32 bits wide, so the get fails with
        // aErrPacket.
        return f[2] == 3 ? frame(6, {3, uint8_t(f[3] & 0x3F), 0, 1, 2, 3}) : Bytes{};
    });
    EXPECT_EQ(m.system.getUptime(&value), aErrPacket);
}

struct RouterRig {
    // A router at address 2 with modules at 4 and 6 behind it; the one at 6 is set to never
    // acknowledge.
    LoopbackModule loopback{"serial=7E5A0020 model=13 address=2 personality=router "
                            "downstream=[serial=7E5A0021 model=14 address=4; "
                            "serial=7E5A0022 model=15 address=6 faults=noack]"};
    Module router{2, 0};

    RouterRig() { EXPECT_EQ(connectLoopback(router, loopback), aErrNone); }
};

TEST(I2CEntity, WritesAcknowledgedAndRefusedByTheRouter) {
    RouterRig rig;
    I2CClass i2c;
    ASSERT_EQ(i2c.init(&rig.router, 0), aErrNone);
    EXPECT_EQ(i2c.getSpeed(), 0);
    ASSERT_EQ(i2c.setSpeed(3), aErrNone);
    EXPECT_EQ(i2c.setSpeed(4), aErrParam);
    EXPECT_EQ(i2c.getSpeed(), 3);

    const uint8_t probe[] = {0, 0};
    EXPECT_EQ(i2c.write(4, 2, probe), aErrNone);
    EXPECT_EQ(packetsTo(rig.loopback, 2).back(), "08 00 04 02 03 00 00");
    // A module that does not acknowledge and an empty address both give aErrNotFound.
    EXPECT_EQ(i2c.write(6, 2, probe), aErrNotFound); // present, but no acknowledgement
    EXPECT_EQ(i2c.write(8, 2, probe), aErrNotFound); // nothing there

    const size_t before = packetsTo(rig.loopback, 2).size();
    uint8_t big[24] = {};
    // 24 bytes are too many for one transfer, so both calls fail with aErrSize before any packet
    // is sent.
    EXPECT_EQ(i2c.write(4, 24, big), aErrSize);
    EXPECT_EQ(i2c.read(4, 24, big), aErrSize);
    EXPECT_EQ(packetsTo(rig.loopback, 2).size(), before); // nothing was sent

    uint8_t buffer[4];
    EXPECT_EQ(i2c.read(4, 4, buffer), aErrNone);
    EXPECT_EQ(packetsTo(rig.loopback, 2).back(), "08 00 05 04 03");
    EXPECT_EQ(i2c.setPullup(true), aErrNone);
    EXPECT_EQ(packetsTo(rig.loopback, 2).back(), "08 00 01 01");

    // Initialising the entity again sets its speed back to 0.
    ASSERT_EQ(i2c.init(&rig.router, 0), aErrNone);
    EXPECT_EQ(i2c.getSpeed(), 0);

    // A module without an I2C entity refuses it.
    ModelModule plain("serial=7E5A0023 model=14 address=6");
    I2CClass none;
    ASSERT_EQ(none.init(&plain.module, 0), aErrNone);
    EXPECT_EQ(none.write(4, 2, probe), aErrInvalidEntity);
}

TEST(Routing, AModuleBehindTheRouterSharesItsLink) {
    RouterRig rig;
    Module lonely(4, 0);
    ASSERT_EQ(lonely.setConfig(toolConfig()), aErrNone);
    EXPECT_EQ(lonely.connectThroughLinkModule(rig.router), aErrNone);
    lonely.disconnect();

    Module unconnected(2, 0);
    // Reaching a module through a link module that is not connected fails with aErrInitialization.
    EXPECT_EQ(lonely.connectThroughLinkModule(unconnected), aErrInitialization);

    // Networking mode on: switched off, so the router's answer to the
    // address query does not replace the address given.
    Module target(4, 0);
    ASSERT_EQ(target.setConfig(toolConfig()), aErrNone);
    ASSERT_EQ(target.connectThroughLinkModule(rig.router), aErrNone);
    EXPECT_TRUE(target.isConnected());
    EXPECT_EQ(target.getModuleAddress(), 4);
    EXPECT_EQ(target.connectThroughLinkModule(rig.router), aErrNone); // already connected
    linkSpec routerSpec, targetSpec;
    ASSERT_EQ(rig.router.getLinkSpecifier(&routerSpec), aErrNone);
    ASSERT_EQ(target.getLinkSpecifier(&targetSpec), aErrNone);
    // The target's linkSpec is byte for byte the router's: both modules use the same link.
    EXPECT_EQ(memcmp(&routerSpec, &targetSpec, sizeof targetSpec), 0);

    SystemClass behind;
    ASSERT_EQ(behind.init(&target, 0), aErrNone);
    uint32_t serial = 0;
    // The serial number comes from the downstream module at address 4, through the router.
    ASSERT_EQ(behind.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, 0x7E5A0021u);
    ASSERT_EQ(target.reconnect(), aErrNone);
    EXPECT_EQ(target.getModuleAddress(), 4);

    // Disconnecting the module behind the router leaves the router's own connection up.
    ASSERT_EQ(target.disconnect(), aErrNone);
    EXPECT_FALSE(target.isConnected());
    EXPECT_TRUE(rig.router.isConnected());
    SystemClass router;
    ASSERT_EQ(router.init(&rig.router, 0), aErrNone);
    ASSERT_EQ(router.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, 0x7E5A0020u);
}

} // namespace
