// The local link server under load, for ThreadSanitizer: two client links,
// each used by two threads at once, while the module streams samples and
// sends heartbeats, clients subscribe, and further clients come and go;
// then everything is torn down through the first client, as a server made
// by aLink_CreateServer is. Every request must get its own reply.
//
// Then two, eight and thirty-two clients, each on a thread of its own: each
// gets its own replies and no other.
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

// A server on the TCP link to a module, started as aLink_CreateServer
// starts one, and its first client link, which owns the module's link.
struct ServedModule {
    explicit ServedModule(const std::string& description) : module(qbsim::makeModule(description)) {
        link = aLink_CreateTCPIP(PeerServer::address(), module.port());
        if (link == 0) {
            return;
        }
        server = aServer_Create(link, 0, true);
        if (server == nullptr || !aLinkManager_AttachServer(aLinkManager_Find(link), server) ||
            aServer_Start(server) != aErrNone) {
            return;
        }
        aServer_SetModel(server, 14);
        aServer_GetPort(server, &port);
        aServer_GetInterface(server, &address);
        first = aLink_CreateClient(address, port, 0);
        if (first != 0) {
            aLinkManager_SetParent(first, link);
        }
    }
    ~ServedModule() {
        // The first client takes the module's link and the server with it.
        aLink_Destroy(&first);
        if (first == 0 && link != 0 && aLink_GetStatus(link) != aLINK_STATUS_NOSTREAM) {
            aLink_Destroy(&link);
        }
    }
    bool ready() const { return first != 0; }

    PeerServer module;
    int32_t link = 0;
    aServer* server = nullptr;
    uint16_t port = 0;
    uint32_t address = 0;
    int32_t first = 0;
};

TEST_F(LinkServerStress, TwoClientsWithTwoThreadsEachWhileClientsComeAndGo) {
    ServedModule served("serial=40F5849A model=14 address=2 heartbeat=20 stream=10");
    ASSERT_TRUE(served.ready());
    PeerServer& module = served.module;
    const int32_t link = served.link;
    aServer* server = served.server;
    const uint16_t port = served.port;
    const uint32_t address = served.address;
    int32_t& first = served.first;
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

// Many clients of one server, each on a thread of its own with one request
// out at a time: the first echo each one gets must be its own (a reply
// handed to the wrong client shows there), and nothing else comes later.
class LinkServerClients : public LinkServerStress, public ::testing::WithParamInterface<int> {};

// Any echo request's reply.
int isAnyEcho(const aPacket* packet, void*) {
    return packet->length == 4 && packet->data[0] == cmdDEBUG ? 1 : 0;
}

struct ClientTally {
    int answered = 0;
    int wrong = 0; // replies meant for another client or request
    int missing = 0;
    int extra = 0; // echoes left over at the end
};

ClientTally clientRequests(int32_t id, uint8_t tag, int count) {
    ClientTally tally;
    for (int i = 0; i < count; i++) {
        const Bytes data = echoData(tag, static_cast<uint16_t>(i));
        if (sendPacket(id, 2, data) != aErrNone) {
            tally.missing++;
            continue;
        }
        aPacket* reply = aLink_AwaitFirst(id, isAnyEcho, nullptr, 10000);
        if (reply == nullptr) {
            tally.missing++;
        } else if (std::equal(data.begin(), data.end(), reply->data)) {
            tally.answered++;
        } else {
            tally.wrong++;
        }
        aPacket_Destroy(&reply);
    }
    return tally;
}

TEST_P(LinkServerClients, EachClientGetsOnlyItsOwnReplies) {
    const int clients = GetParam();
    ServedModule served("serial=40F5849A model=14 address=2");
    ASSERT_TRUE(served.ready());
    std::vector<int32_t> ids{served.first};
    while (ids.size() < size_t(clients)) {
        const int32_t id = aLink_CreateClient(served.address, served.port, 0);
        ASSERT_NE(id, 0) << "client " << ids.size();
        ids.push_back(id);
    }
    // About the same number of requests in all, at least ten per client.
    const int perClient = std::max(10, 400 / clients);
    std::latch start(clients);
    std::vector<std::future<ClientTally>> runs;
    for (int c = 0; c < clients; c++) {
        runs.push_back(std::async(std::launch::async, [&, c] {
            int32_t id = ids[size_t(c)];
            start.arrive_and_wait();
            ClientTally tally = clientRequests(id, static_cast<uint8_t>(c + 1), perClient);
            tally.extra = static_cast<int>(aLink_DrainPackets(id, isAnyEcho, nullptr));
            // The clients that joined leave at once, while others still
            // ask; the first one, owning the module's link, stays.
            if (c > 0 && aLink_Destroy(&id) != aErrNone) {
                tally.missing++;
            }
            return tally;
        }));
    }
    for (int c = 0; c < clients; c++) {
        const ClientTally tally = runs[size_t(c)].get();
        EXPECT_EQ(tally.answered, perClient) << "client " << c;
        EXPECT_EQ(tally.wrong, 0) << "client " << c;
        EXPECT_EQ(tally.missing, 0) << "client " << c;
        EXPECT_EQ(tally.extra, 0) << "client " << c;
    }
}

INSTANTIATE_TEST_SUITE_P(Counts, LinkServerClients, ::testing::Values(2, 8, 32),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::to_string(info.param) + "Clients";
                         });

} // namespace
