// The local link server under load, for ThreadSanitizer: two client links,
// each used by two threads at once, while the module streams samples and
// sends heartbeats, clients subscribe, and further clients come and go;
// then everything is torn down through the first client, as a server made
// by aLink_CreateServer is. Every request must get its own reply.
//
// The module is served over TCP (a USB link is the same to the server, but
// libusb, which ThreadSanitizer cannot see into, would make it report its
// own locking).
#include "aLink.h"
#include "aLinkManagerInternal.h"
#include "aServer_ZeroMQ.h"

#include "LinkRig.h"
#include "ModuleDescription.h"
#include "ModuleModel.h"
#include "LinkServerRig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <latch>
#include <vector>

// libzmq is not built for ThreadSanitizer: the sanitizer sees the library's
// threads touch the library's own objects (through the C++ runtime it shares
// with this program) but not the lock-free queues that order them, and
// reports races inside it. Those reports are left out; races in this
// program's code, the server's and the clients' included, are not.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libzmq.so\n";
}

namespace {

using namespace qbtest;

class LinkServerStress : public ::testing::Test {
protected:
    void SetUp() override {
        if (!inOwnNamespace()) {
            GTEST_SKIP() << "needs root for a network namespace";
        }
    }
};

// The echo of exactly this request.
struct Echo {
    Bytes data;
};
int isEcho(const aPacket* packet, void* reference) {
    const Bytes& data = static_cast<Echo*>(reference)->data;
    return packet->length == data.size() && std::equal(data.begin(), data.end(), packet->data) ? 1
                                                                                               : 0;
}

// Requests from one thread of one client: each must come back.
int requests(int32_t id, uint8_t tag, int count) {
    int failed = 0;
    for (int i = 0; i < count; i++) {
        Echo echo{echoData(tag, static_cast<uint16_t>(i))};
        aPacket* reply = nullptr;
        if (sendPacket(id, 2, echo.data) == aErrNone) {
            reply = aLink_AwaitFirst(id, isEcho, &echo, 5000);
        }
        failed += reply == nullptr ? 1 : 0;
        aPacket_Destroy(&reply);
    }
    return failed;
}

TEST_F(LinkServerStress, TwoClientsWithTwoThreadsEachWhileClientsComeAndGo) {
    PeerServer module(
        qbsim::makeModule("serial=40F5849A model=14 address=2 heartbeat=20 stream=10"));
    int32_t link = aLink_CreateTCPIP(PeerServer::address(), module.port());
    ASSERT_NE(link, 0);
    aServer* server = aServer_Create(link, 0, true);
    ASSERT_NE(server, nullptr);
    aLinkEntryRef entry = aLinkManager_Find(link);
    ASSERT_TRUE(aLinkManager_AttachServer(entry, server));
    ASSERT_EQ(aServer_Start(server), aErrNone);
    aServer_SetModel(server, 14);
    uint16_t port = 0;
    uint32_t address = 0;
    aServer_GetPort(server, &port);
    aServer_GetInterface(server, &address);
    int32_t first = aLink_CreateClient(address, port, 0);
    ASSERT_NE(first, 0);
    aLinkManager_SetParent(first, link);
    int32_t second = aLink_CreateClient(address, port, 0);
    ASSERT_NE(second, 0);
    for (int32_t id : {first, second}) {
        ASSERT_EQ(sendPacket(id, 2, {93, 0x81, 0x20, 2, 3, 8, 0}), aErrNone);
    }

    constexpr int kRequests = 400;
    std::atomic<bool> done{false};
    std::latch start(5);
    auto worker = [&](int32_t id, uint8_t tag) {
        start.arrive_and_wait();
        return requests(id, tag, kRequests);
    };
    std::vector<std::future<int>> workers;
    workers.push_back(std::async(std::launch::async, worker, first, 1));
    workers.push_back(std::async(std::launch::async, worker, first, 2));
    workers.push_back(std::async(std::launch::async, worker, second, 3));
    workers.push_back(std::async(std::launch::async, worker, second, 4));
    auto comers = std::async(std::launch::async, [&] {
        start.arrive_and_wait();
        int made = 0;
        for (uint16_t n = 0; !done; n++) {
            int32_t passing = aLink_CreateClient(address, port, 0);
            if (passing != 0) {
                made++;
                sendPacket(passing, 2, {93, 0x81, 0x20, 2, 3, 8, 0});
                requests(passing, 5, 3);
                aLink_Destroy(&passing);
            }
        }
        return made;
    });
    for (auto& w : workers) {
        EXPECT_EQ(w.get(), 0);
    }
    done = true;
    EXPECT_GT(comers.get(), 0);

    // Samples came to the subscribers meanwhile (kept apart from replies).
    EXPECT_GT(aLink_DrainPackets(
                  first, [](const aPacket* p, void*) { return p->length == 17 ? 1 : 0; }, nullptr),
              0u);
    EXPECT_EQ(aServer_FlushFIFO(server), aErrNone);
    EXPECT_EQ(aLink_Destroy(&second), aErrNone);
    EXPECT_EQ(aLink_Destroy(&first), aErrNone); // the module's link and the server with it
    EXPECT_EQ(aLink_GetStatus(link), aLINK_STATUS_NOSTREAM);
    EXPECT_TRUE(waitFor([&] { return module.open() == 0; }));
}

} // namespace
