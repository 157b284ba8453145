// The link table and the creators: ids, sharing by use count, what a failed
// creation leaves behind; TCP/IP links against a loopback module; serial
// links on a pseudo-terminal.
#include "aLink.h"
#include "aLinkManagerInternal.h"

#include "ClosedPort.h"
#include "LinkRig.h"
#include "RunProgram.h"

#include <gtest/gtest.h>

namespace {

using namespace qbtest;

// Each creation, successful or not, takes the next id, and a destroyed id is never handed out
// again. Create, create, destroy, create, failed create, create therefore gives n, n+1, n+2, then
// n+4, because the failure used n+3.
TEST(LinkTable, IdsRiseByOneAndAreNeverReused) {
    ScriptedStream a, b, c;
    a.release();
    b.release();
    c.release();
    int32_t first = aLink_Create(a.make());
    int32_t second = aLink_Create(b.make());
    ASSERT_NE(first, 0);
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(aLinkManager_GetUseCount(first), 1);
    int32_t gone = first;
    aLink_Destroy(&first);
    // After its only holder destroys it, the old id answers NOSTREAM instead of the status of a
    // live link.
    EXPECT_EQ(aLink_GetStatus(gone), aLINK_STATUS_NOSTREAM);
    int32_t third = aLink_Create(c.make());
    EXPECT_EQ(third, second + 1);
    // A failed creation uses up its id as well.
    ClosedPort closed;
    EXPECT_EQ(aLink_CreateTCPIP(PeerServer::address(), closed.port()), 0);
    ScriptedStream d;
    d.release();
    int32_t fifth = aLink_Create(d.make());
    EXPECT_EQ(fifth, third + 2);
    aLink_Destroy(&second);
    aLink_Destroy(&third);
    aLink_Destroy(&fifth);
}

class TcpLinkTest : public ::testing::Test {
protected:
    // module keeps a raw pointer to the scripted module before ownership moves into the server. It
    // stays valid only as long as server does.
    void SetUp() override {
        auto made = std::make_unique<ScriptedModule>(2);
        module = made.get();
        server = std::make_unique<PeerServer>(std::move(made));
    }
    // The frames are copied inside withPeer, the server's access to its peer, instead of being
    // read through module directly.
    std::vector<Bytes> received() {
        std::vector<Bytes> copy;
        server->withPeer([&](qbsim::BytePeer&) { copy = module->received(); });
        return copy;
    }
    ScriptedModule* module = nullptr;
    std::unique_ptr<PeerServer> server;
};

// A TCP/IP link is keyed by address and port. A second create on the same pair returns the same id
// and raises the use count to 2. Each destroy lowers it, and only the last closes the single
// connection and removes the entry.
TEST_F(TcpLinkTest, SharedByAddressAndPortAndClosedByTheLastHolder) {
    const uint32_t address = PeerServer::address();
    int32_t id = aLink_CreateTCPIP(address, server->port());
    ASSERT_NE(id, 0);
    EXPECT_EQ(aLink_GetStatus(id), aLINK_STATUS_RUNNING);
    int32_t again = aLink_CreateTCPIP(address, server->port());
    EXPECT_EQ(again, id);
    EXPECT_EQ(aLinkManager_GetUseCount(id), 2);

    // The same address on another port is another module.
    PeerServer other(std::make_unique<ScriptedModule>(4));
    int32_t otherId = aLink_CreateTCPIP(address, other.port());
    EXPECT_NE(otherId, 0);
    EXPECT_NE(otherId, id);
    aLink_Destroy(&otherId);

    EXPECT_EQ(aLink_Destroy(&again), aErrNone);
    EXPECT_EQ(again, 0);
    EXPECT_EQ(aLink_GetStatus(id), aLINK_STATUS_RUNNING);
    EXPECT_EQ(aLinkManager_GetUseCount(id), 1);
    ASSERT_EQ(sendPacket(id, 2, {23, 1, 2}), aErrNone);
    // The echo of {23, 1, 2} to address 2 returns as one frame: address 02, length 03, then the
    // data 17 01 02 (23 is 0x17).
    EXPECT_EQ(hex(takeFrame(aLink_AwaitPacket(id, 2000))), "02 03 17 01 02");
    EXPECT_EQ(server->connections(), 1);

    // copy keeps the id for queries after Destroy has zeroed id. A use count of -1 is the answer
    // for an id with no entry.
    int32_t copy = id;
    EXPECT_EQ(aLink_Destroy(&id), aErrNone);
    EXPECT_EQ(aLink_GetStatus(copy), aLINK_STATUS_NOSTREAM);
    EXPECT_EQ(aLinkManager_GetUseCount(copy), -1);
    EXPECT_FALSE(aLinkManager_FindByIdentifier(TCPIP, address, server->port()));
    ASSERT_TRUE(waitFor([&] { return server->open() == 0; }));
    auto frames = received();
    ASSERT_GE(frames.size(), 3u);
    // The first frame the module received is AF 01 01, sent on opening, and the last is AF 01 00,
    // sent on closing. The echo request lies between them.
    EXPECT_EQ(hex(frames.front()), "AF 01 01");
    EXPECT_EQ(hex(frames.back()), "AF 01 00");
}

TEST_F(TcpLinkTest, NoLinkWithoutAConnection) {
    size_t before = aLinkManager_Count();
    ClosedPort closed;
    // A refused connection and a port above 65535 (70000) both fail with id 0 and leave the
    // table's size unchanged.
    EXPECT_EQ(aLink_CreateTCPIP(PeerServer::address(), closed.port()), 0);
    EXPECT_EQ(aLinkManager_Count(), before);
    EXPECT_EQ(aLink_CreateTCPIP(PeerServer::address(), 70000), 0);
    EXPECT_EQ(aLinkManager_Count(), before);
}

struct Taken {
    std::atomic<int> count{0};
};

// Returning 1 takes the packet, so it never reaches the receive FIFO. The counter records how many
// the filter took.
int takeAll(const aPacket*, void* reference) {
    static_cast<Taken*>(reference)->count++;
    return 1;
}

TEST_F(TcpLinkTest, ResetMakesANewConnectionAndDropsTheUserFilter) {
    int32_t id = aLink_CreateTCPIP(PeerServer::address(), server->port());
    ASSERT_NE(id, 0);
    Taken taken;
    ASSERT_EQ(aLink_InstallUserPacketFilter(id, takeAll, &taken), aErrNone);
    ASSERT_EQ(sendPacket(id, 2, {23, 5}), aErrNone);
    ASSERT_TRUE(waitFor([&] { return taken.count == 1; }));

    // Reset keeps the id and use count but opens a second connection and drops the user filter.
    // The later echo therefore reaches AwaitPacket, and the filter's count stays at 1.
    ASSERT_EQ(aLink_Reset(id), aErrNone);
    EXPECT_EQ(aLink_GetStatus(id), aLINK_STATUS_RUNNING);
    EXPECT_EQ(aLinkManager_GetUseCount(id), 1);
    // The peer counts the new connection on its own thread.
    EXPECT_TRUE(waitFor([&] { return server->connections() == 2; }));
    EXPECT_TRUE(waitFor([&] { return server->open() == 1; }));
    ASSERT_EQ(sendPacket(id, 2, {23, 6}), aErrNone);
    EXPECT_EQ(hex(takeFrame(aLink_AwaitPacket(id, 2000))), "02 02 17 06");
    EXPECT_EQ(taken.count, 1);
    aLink_Destroy(&id);
}

TEST(SerialLink, RateOutsideTheListOrPortMissingLeavesNoEntry) {
    Pty pty;
    size_t before = aLinkManager_Count();
    // 14400, 0 and 115201 are all refused on a working pty, as is a path with no port behind it.
    // None of them adds an entry for the serial number.
    for (uint32_t rate : {14400u, 0u, 115201u}) {
        EXPECT_EQ(aLink_CreateSerial(0x5E1A1, pty.path().c_str(), rate), 0) << rate;
    }
    EXPECT_EQ(aLink_CreateSerial(0x5E1A1, "/dev/no-such-port", 115200), 0);
    EXPECT_EQ(aLinkManager_Count(), before);
    EXPECT_FALSE(aLinkManager_FindByIdentifier(SERIAL, 0x5E1A1, 0));
}

TEST(SerialLink, OnAPseudoTerminal) {
    Pty pty;
    // Opening sends AF 01 01 first. The test then plays the module: its 06 02 00 00 is answered
    // with 06 02 00 02, a sent packet goes out as address, length and data, and the module's
    // packet arrives as one whole frame.
    int32_t id = aLink_CreateSerial(0x5E1A2, pty.path().c_str(), 115200);
    ASSERT_NE(id, 0);
    EXPECT_EQ(aLink_GetStatus(id), aLINK_STATUS_RUNNING);
    EXPECT_EQ(hex(pty.read(3)), "AF 01 01");

    pty.write({6, 2, 0, 0});
    EXPECT_EQ(hex(pty.read(4)), "06 02 00 02");
    ASSERT_EQ(sendPacket(id, 6, {3, 0x41, 0x20}), aErrNone);
    EXPECT_EQ(hex(pty.read(5)), "06 03 03 41 20");
    pty.write({6, 4, 3, 1, 0x20, 0x0E});
    EXPECT_EQ(hex(takeFrame(aLink_AwaitPacket(id, 2000))), "06 04 03 01 20 0E");

    // An existing link is shared whatever rate is asked.
    int32_t again = aLink_CreateSerial(0x5E1A2, pty.path().c_str(), 14400);
    EXPECT_EQ(again, id);
    EXPECT_EQ(aLinkManager_GetUseCount(id), 2);
    // Dropping the extra holder leaves the link running. The last destroy sends AF 01 00 to the
    // module.
    aLink_Destroy(&again);
    EXPECT_EQ(aLink_GetStatus(id), aLINK_STATUS_RUNNING);
    aLink_Destroy(&id);
    EXPECT_EQ(hex(pty.read(3)), "AF 01 00");
}

// The link table outlives the process's statics on purpose (a link's
// threads may still run while the process exits), and the FIFO directory
// its links use lives as long: a program that exits with a link running,
// and uses FIFOs after its static destructors ran, ends cleanly.
TEST(LinkTable, TheFifoDirectoryLivesAsLongAsTheTable) {
    // The helper runs as its own process so that its exit, with static destructors, actually
    // happens. Status 0 and the exact output are required, and stderr is shown on failure.
    const auto result = RunProgram({LINK_EXIT_HELPER});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "running: yes\nafter exit: stored 1\n") << result.err;
}

} // namespace
