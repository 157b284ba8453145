#include "aServer_ZeroMQ.h"

#include "aDebugging.h"
#include "aLink.h"
#include "aLinkManagerInternal.h"
#include "aMulticast.h"
#include "aPacket.h"
#include "aServerInternal.h"
#include "aStream_ZeroMQClient.h"
#include "aTime.h"
#include "aUEI.h"
#include "discover.h"
#include "zBeaconInterface.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <czmq.h>
#include <deque>
#include <list>
#include <mutex>
#include <netinet/in.h>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr uint16_t aSERVER_CHECK = 0x5EAF;

// A client as the frontend names it (its routing identity). Empty: nobody,
// a client forgotten by a flush whose replies are dropped.
using sIdentity = std::string;
using sBytes = std::vector<uint8_t>;

// A UEI packet carries the data bytes of a byte-array set in full packets.
constexpr uint8_t aSERVER_FULL_PACKET = aPACKET_MAXDATA;

} // namespace

// One server. The fields up to `expected` are the record as the library
// documents it; the rest are what this implementation needs besides.
//
// Who uses what: the frontend, the broker ends of both pairs, the beacon,
// the pools, `expected`, `publishing` and `beaconStarted` belong to the
// broker; the worker end of the sync pair to the request worker; the
// filter end of the stream pair and the batch to the link's reader thread
// (through the streaming filter); the multicast sockets to the responder.
// Everything is made before those threads start and released after they
// ended. model, moduleAddress, networkInterface and port are read by the
// threads and may be set meanwhile: atomic.
struct aServer {
    uint16_t check;
    aLinkEntryRef entry;
    std::atomic<uint8_t> model;
    std::atomic<uint8_t> moduleAddress;
    bool localOnly;
    std::atomic<uint32_t> networkInterface;
    uint64_t beaconStarted;
    bool publishing;
    zactor_t* broker;
    zactor_t* syncCommands;
    zactor_t* discovery;
    bool discoveryIsBeacon;
    std::atomic<uint16_t> port;
    zsock_t* frontend;
    uint16_t syncPort;
    zsock_t* syncWorker;
    zsock_t* syncBroker;
    uint16_t streamPort;
    zsock_t* streamOut;
    zsock_t* streamIn;
    uint8_t streamBatch[aSERVER_STREAM_BATCH];
    uint16_t streamBatchLength;
    uint32_t beaconHost;
    aServerPools pools;
    uint16_t expected;

    int32_t linkId;             // the entry's id
    uint32_t serialNumber;      // the entry's identifier
    aMulticastSocket* requests; // responder: searches in (9850 + offset)
    aMulticastSocket* answers;  // responder: answers out (9950 + offset)
    uint16_t discoveryOffset;   // the responder's port offset
    std::atomic<bool> stopping; // tells the responder to end
    bool running;               // started and not destroyed
    std::mutex control;         // start, flush, destroy: one at a time
};

namespace {

bool sLive(const aServer* server) {
    return server != nullptr && server->check == aSERVER_CHECK;
}

uint32_t sLoopback() {
    return htonl(INADDR_LOOPBACK);
}

// Sends a copy of the bytes as one frame without blocking, trying again a
// little later while the socket cannot take it.
bool sSendFrame(zsock_t* socket, const void* data, size_t size, int flags = 0) {
    for (int i = 0; i < aSERVER_SEND_TRIES; i++) {
        zframe_t* frame = zframe_new(data, size);
        if (frame == nullptr) {
            return false;
        }
        if (zframe_send(&frame, socket, flags | ZFRAME_DONTWAIT) == 0) {
            return true;
        }
        zframe_destroy(&frame);
        aTime_MSSleep(aSERVER_SEND_PAUSE_MS);
    }
    return false;
}

// A DEALER pair on the loopback interface: `bound` on any port, `connected`
// to it. Answers the port, or 0 (nothing left) when either cannot be made.
uint16_t sMakePair(zsock_t** bound, zsock_t** connected) {
    *bound = zsock_new(ZMQ_DEALER);
    *connected = zsock_new(ZMQ_DEALER);
    int port = -1;
    if (*bound != nullptr && *connected != nullptr) {
        port = zsock_bind(*bound, "tcp://127.0.0.1:*");
    }
    if (port > 0 && port <= UINT16_MAX &&
        zsock_connect(*connected, "tcp://127.0.0.1:%d", port) == 0) {
        return static_cast<uint16_t>(port);
    }
    zsock_destroy(bound);
    zsock_destroy(connected);
    return 0;
}

// The server's linkSpec, as both discovery actors answer it.
linkSpec sSpec(const aServer* server) {
    linkSpec spec;
    std::memset(&spec, 0, sizeof spec);
    spec.type = TETHRA;
    spec.serialNumber = server->serialNumber;
    spec.model = server->model.load();
    spec.ipAddress = server->beaconHost;
    spec.ipPort = server->port.load();
    return spec;
}

// A packet from a frame in link framing; null for anything else.
aPacket* sPacketOf(const uint8_t* data, size_t size) {
    if (size < aSERVER_MIN_FRAME || size > aSERVER_MAX_FRAME || data[1] != size - 2) {
        return nullptr;
    }
    return aPacket_CreateWithData(data[0], data[1], data + 2);
}

bool sIsHeartbeat(const aPacket* packet) {
    return packet->length == 2 && packet->data[0] == cmdHEARTBEAT;
}

// A non-final part of a byte-array set: a full UEI packet whose sequence
// byte has its continuation bit.
bool sIsByteArrayPart(const aPacket* packet) {
    return aUEI_isUEIPayload(packet) && packet->length == aSERVER_FULL_PACKET &&
           aUEI_getBytesContinue(packet) != 0;
}

// Whether the module answers the packet: not a force-route, not a
// non-final part of a byte-array set. The broker keeps a waiting client for
// exactly these, and the worker answers exactly these, so that the two
// lists never go out of step.
bool sExpectsReply(const aPacket* packet) {
    return packet->address != cmdFORCEROUTE && !sIsByteArrayPart(packet);
}

// ---------------------------------------------------------------------------
// Streaming filter (the link's reader thread)

void sSendBatch(aServer* server) {
    if (server->streamBatchLength == 0) {
        return;
    }
    if (!sSendFrame(server->streamOut, server->streamBatch, server->streamBatchLength)) {
        aQuorbitalDebug(aQB_DEBUG_SERVER, "stream batch of %u bytes dropped\n",
                        server->streamBatchLength);
    }
    server->streamBatchLength = 0;
}

// Keeps stream samples back (claimed: they do not reach the receive FIFO)
// until a heartbeat passes or the batch is nearly full. Heartbeats are left
// to the link, which answers them.
int sStreamingFilter(const aPacket* packet, void* reference) {
    auto* server = static_cast<aServer*>(reference);
    int claimed = 0;
    if (aUEI_isStreamPacket(packet)) {
        const size_t size = 2u + packet->length;
        if (server->streamBatchLength + size > aSERVER_STREAM_BATCH) {
            sSendBatch(server); // cannot happen with the fill below; kept safe
        }
        uint8_t* at = server->streamBatch + server->streamBatchLength;
        at[0] = packet->address;
        at[1] = packet->length;
        std::memcpy(at + 2, packet->data, packet->length);
        server->streamBatchLength = static_cast<uint16_t>(server->streamBatchLength + size);
        claimed = 1;
    }
    if (sIsHeartbeat(packet) || server->streamBatchLength > aSERVER_STREAM_FLUSH) {
        sSendBatch(server);
    }
    return claimed;
}

// ---------------------------------------------------------------------------
// Request worker (syncCommands)

void sAnswer(aServer* server, uint8_t command, uint16_t count) {
    const uint8_t frame[aSERVER_CMD_SIZE] = {command, static_cast<uint8_t>(count >> 8),
                                             static_cast<uint8_t>(count)};
    if (!sSendFrame(server->syncWorker, frame, sizeof frame)) {
        aQuorbitalDebug(aQB_DEBUG_SERVER, "server command %u not sent\n", command);
    }
}

// One request: to the module, then whatever the module sends next (and the
// rest of a multi-packet byte array) back to the broker.
void sServeRequest(aServer* server, const uint8_t* data, size_t size) {
    aPacket* packet = sPacketOf(data, size);
    if (packet == nullptr) {
        return; // the broker passes only packets
    }
    const bool expects = sExpectsReply(packet);
    if (expects) {
        // Whatever the module sent since the last request (a reply that came
        // too late) is nobody's: it must not pass for this request's reply.
        const size_t stale = aLink_DrainPackets(server->linkId, nullptr, nullptr);
        if (stale != 0) {
            aQuorbitalDebug(aQB_DEBUG_SERVER, "%zu stale packets dropped\n", stale);
        }
    }
    const aErr put = aLink_PutPacket(server->linkId, packet);
    aPacket_Destroy(&packet);
    if (!expects) {
        aQuorbitalDebug(aQB_DEBUG_SERVER, "don't wait on this packet\n");
        return;
    }
    if (put != aErrNone) {
        sAnswer(server, SERVER_CMD_DROPPED_PACKET, 0);
        return;
    }
    std::vector<aPacket*> replies;
    aPacket* reply = aLink_AwaitPacket(server->linkId, aSERVER_REPLY_WAIT_MS);
    while (reply != nullptr && replies.size() < UINT16_MAX) {
        replies.push_back(reply);
        if (!sIsByteArrayPart(reply)) {
            break;
        }
        reply = aLink_AwaitPacket(server->linkId, aSERVER_REPLY_WAIT_MS);
    }
    if (replies.empty()) {
        sAnswer(server, SERVER_CMD_DROPPED_PACKET, 0);
        return;
    }
    sAnswer(server, SERVER_CMD_INCOMING_PACKETS, static_cast<uint16_t>(replies.size()));
    for (aPacket*& p : replies) {
        uint8_t frame[aSERVER_MAX_FRAME];
        frame[0] = p->address;
        frame[1] = p->length;
        std::memcpy(frame + 2, p->data, p->length);
        if (!sSendFrame(server->syncWorker, frame, 2u + p->length)) {
            aQuorbitalDebug(aQB_DEBUG_SERVER, "reply not passed to the broker\n");
        }
        aPacket_Destroy(&p);
    }
}

void sSyncCommands(zsock_t* pipe, void* argument) {
    auto* server = static_cast<aServer*>(argument);
    zpoller_t* poller = zpoller_new(pipe, server->syncWorker, nullptr);
    zsock_signal(pipe, 0);
    while (poller != nullptr) {
        void* which = zpoller_wait(poller, aSERVER_POLL_MS);
        if (which == pipe) {
            break;
        }
        if (which == server->syncWorker) {
            zframe_t* frame = zframe_recv(server->syncWorker);
            if (frame != nullptr) {
                sServeRequest(server, zframe_data(frame), zframe_size(frame));
                zframe_destroy(&frame);
            }
        } else if (which == nullptr && zpoller_terminated(poller) && zmq_errno() == ETERM) {
            break;
        }
    }
    if (poller == nullptr) {
        zmsg_t* end = zmsg_recv(pipe);
        zmsg_destroy(&end);
    }
    zpoller_destroy(&poller);
}

// ---------------------------------------------------------------------------
// Broker

struct sBroker {
    aServer* server;
    std::vector<sIdentity> subscribers;
    std::deque<sIdentity> waiting; // clients waiting for replies, oldest first
};

void sToClient(aServer* server, const sIdentity& client, const uint8_t* data, size_t size) {
    if (client.empty()) {
        return; // forgotten by a flush
    }
    // A ROUTER never blocks: a frame for a client that has gone is dropped.
    if (sSendFrame(server->frontend, client.data(), client.size(), ZFRAME_MORE)) {
        sSendFrame(server->frontend, data, size);
    }
}

// Passes a packet (in link framing) to the worker; a client waits for the
// reply when the module answers it. False when the worker could not take it.
bool sToWorker(sBroker& broker, const sIdentity& client, const aPacket* packet,
               const uint8_t* frame, size_t size) {
    const bool expects = sExpectsReply(packet);
    if (!sSendFrame(broker.server->syncBroker, frame, size)) {
        aQuorbitalDebug(aQB_DEBUG_SERVER, "request not passed to the worker\n");
        return false;
    }
    if (expects) {
        broker.waiting.push_back(client);
    }
    return true;
}

void sFromClient(sBroker& broker, const sIdentity& client, const uint8_t* frame, size_t size) {
    aPacket* packet = aServer_ClientPacket(frame, size);
    if (packet == nullptr) {
        aQuorbitalDebug(aQB_DEBUG_SERVER, "Bad content packet: dSize: %d\n",
                        static_cast<int>(size));
        return;
    }
    // Stream enabling: a set of option 1 of cmdSTREAM with a 32-bit key.
    if (packet->length == 7 && packet->data[0] == cmdSTREAM && packet->data[1] == 0x81) {
        bool known = false;
        for (const sIdentity& s : broker.subscribers) {
            known = known || s == client;
        }
        if (!known) {
            broker.subscribers.push_back(client);
            aQuorbitalDebug(aQB_DEBUG_SERVER, "stream subscriber %zu added\n",
                            broker.subscribers.size());
        }
    }
    std::vector<sBytes> complete;
    if (aUEI_isUEIPayload(packet) &&
        aServer_PoolPacket(&broker.server->pools, client, packet, frame, size, &complete)) {
        aPacket_Destroy(&packet);
        // A completed set goes to the module in one burst.
        for (const sBytes& part : complete) {
            aPacket* p = sPacketOf(part.data(), part.size());
            if (p != nullptr) {
                sToWorker(broker, client, p, part.data(), part.size());
                aPacket_Destroy(&p);
            }
        }
        return;
    }
    if (packet->address == cmdFORCEROUTE && packet->length == 1) {
        // The module's routing belongs to the server's own link.
        aQuorbitalDebug(aQB_DEBUG_SERVER, "Blocking cmdFORCEROUTE from remote client\n");
        aPacket_Destroy(&packet);
        return;
    }
    sToWorker(broker, client, packet, frame, size);
    aPacket_Destroy(&packet);
}

void sFromWorker(sBroker& broker, const uint8_t* frame, size_t size) {
    aServer* server = broker.server;
    auto pop = [&broker]() {
        if (broker.waiting.empty()) {
            aQuorbitalDebug(aQB_DEBUG_SERVER, "no id to pop\n");
            return sIdentity();
        }
        sIdentity client = std::move(broker.waiting.front());
        broker.waiting.pop_front();
        return client;
    };
    if (server->expected == 0 && size == aSERVER_CMD_SIZE) {
        const sIdentity client = pop();
        const uint16_t count = static_cast<uint16_t>((frame[1] << 8) | frame[2]);
        switch (frame[0]) {
        case SERVER_CMD_DROPPED_PACKET:
            aQuorbitalDebug(aQB_DEBUG_SERVER, "request dropped\n");
            break;
        case SERVER_CMD_INCOMING_PACKETS:
            for (uint16_t i = 0; i < count; i++) {
                broker.waiting.push_front(client);
            }
            server->expected = count;
            break;
        default:
            aQuorbitalDebug(aQB_DEBUG_SERVER, "Unknown Server cmd: %d\n", frame[0]);
            broker.waiting.push_front(client); // ignored: the client still waits
            break;
        }
        return;
    }
    const sIdentity client = pop();
    if (server->expected > 0) {
        server->expected--;
    }
    sToClient(server, client, frame, size);
}

// A search heard by the beacon: publish the server's linkSpec for a while.
void sBeaconMessage(sBroker& broker) {
    aServer* server = broker.server;
    zmsg_t* message = zmsg_recv(server->discovery);
    if (message == nullptr) {
        return;
    }
    char* sender = zmsg_popstr(message);
    zframe_t* content = zmsg_pop(message);
    linkSpec spec = sSpec(server);
    if (spec.model != 0u && content != nullptr &&
        zframe_size(content) >= aDISCOVERY_BEACON_SEARCH_SIZE &&
        std::memcmp(zframe_data(content), aDISCOVERY_BEACON_SEARCH,
                    aDISCOVERY_BEACON_SEARCH_SIZE) == 0 &&
        !server->publishing) {
        zsock_send(server->discovery, "sbi", "PUBLISH", &spec, sizeof spec,
                   aDISCOVERY_BEACON_INTERVAL_MS);
        server->publishing = true;
        server->beaconStarted = aTime_GetMSTicks();
        aQuorbitalDebug(aQB_DEBUG_SERVER, "Beacon: search from %s, publishing\n",
                        sender != nullptr ? sender : "?");
    }
    zframe_destroy(&content);
    zstr_free(&sender);
    zmsg_destroy(&message);
}

void sBrokerActor(zsock_t* pipe, void* argument) {
    sBroker broker{static_cast<aServer*>(argument), {}, {}};
    aServer* server = broker.server;
    zpoller_t* poller =
        zpoller_new(pipe, server->syncBroker, server->frontend, server->streamIn, nullptr);
    if (poller != nullptr && server->discoveryIsBeacon && zpoller_add(poller, server->discovery)) {
        zpoller_destroy(&poller);
    }
    zsock_signal(pipe, 0);
    if (poller == nullptr) {
        zmsg_t* end = zmsg_recv(pipe);
        zmsg_destroy(&end);
        return;
    }
    for (;;) {
        void* which = zpoller_wait(poller, aSERVER_POLL_MS);
        if (which == pipe) {
            zmsg_t* message = zmsg_recv(pipe);
            const bool flush = message != nullptr && zmsg_signal(message) == aSERVER_FLUSH_SIGNAL;
            zmsg_destroy(&message);
            if (!flush) {
                break;
            }
            // The clients are forgotten, their places kept: what the worker
            // still answers for them is dropped, not given to later clients.
            aQuorbitalDebug(aQB_DEBUG_SERVER, "Flushing FIFO\n");
            for (sIdentity& client : broker.waiting) {
                client.clear();
            }
        } else if (which == server->frontend) {
            zmsg_t* message = zmsg_recv(server->frontend);
            zframe_t* identity = message != nullptr ? zmsg_pop(message) : nullptr;
            zframe_t* content = message != nullptr ? zmsg_pop(message) : nullptr;
            if (identity != nullptr && content != nullptr) {
                const sIdentity client(reinterpret_cast<const char*>(zframe_data(identity)),
                                       zframe_size(identity));
                sFromClient(broker, client, zframe_data(content), zframe_size(content));
            }
            zframe_destroy(&identity);
            zframe_destroy(&content);
            zmsg_destroy(&message);
        } else if (which == server->syncBroker) {
            zframe_t* frame = zframe_recv(server->syncBroker);
            if (frame != nullptr) {
                sFromWorker(broker, zframe_data(frame), zframe_size(frame));
                zframe_destroy(&frame);
            }
        } else if (which == server->streamIn) {
            zframe_t* frame = zframe_recv(server->streamIn);
            if (frame != nullptr) {
                for (const sIdentity& client : broker.subscribers) {
                    sToClient(server, client, zframe_data(frame), zframe_size(frame));
                }
                zframe_destroy(&frame);
            }
        } else if (which != nullptr && which == server->discovery) {
            sBeaconMessage(broker);
        } else if (which == nullptr && zpoller_terminated(poller) && zmq_errno() == ETERM) {
            break;
        }
        if (server->publishing &&
            aTime_GetMSTicks() - server->beaconStarted > aSERVER_BEACON_PUBLISH_MS) {
            zstr_sendx(server->discovery, "SILENCE", nullptr);
            server->publishing = false;
            aQuorbitalDebug(aQB_DEBUG_SERVER, "Beacon silenced\n");
        }
    }
    zpoller_destroy(&poller);
}

// ---------------------------------------------------------------------------
// Discovery by loopback multicast

void sResponder(zsock_t* pipe, void* argument) {
    auto* server = static_cast<aServer*>(argument);
    zpoller_t* poller = zpoller_new(pipe, nullptr);
    zsock_signal(pipe, 0);
    // Each receive waits at most a second; the pipe is looked at in between
    // without waiting, so that a search is never left for a second.
    while (!server->stopping) {
        uint32_t request = 0;
        const int got = aMulticast_Receive(server->requests, &request, sizeof request);
        if (got == static_cast<int>(sizeof request) && request == aDISCOVERY_SERVER_MAGIC &&
            !server->stopping) {
            aQuorbitalDebug(aQB_DEBUG_SERVER, "We got the multicast magic value\n");
            const linkSpec spec = sSpec(server);
            if (spec.model != 0u) {
                aMulticast_Send(server->answers, &spec, sizeof spec);
            }
        }
        if (poller == nullptr || zpoller_wait(poller, 0) == pipe) {
            break;
        }
    }
    zpoller_destroy(&poller);
}

// Wakes the responder from its receive (it is told to stop first).
void sWakeResponder(aServer* server) {
    aMulticastSocket* wake = aMulticast_Create(
        sLoopback(), htonl(aDISCOVERY_SERVER_GROUP),
        static_cast<uint16_t>(aDISCOVERY_SERVER_REQUEST_PORT + server->discoveryOffset), true);
    if (wake != nullptr) {
        const uint32_t nothing = 0;
        aMulticast_Send(wake, &nothing, sizeof nothing);
        aMulticast_Destroy(&wake);
    }
}

// The first free port offset: requests on 9850 + j, answers to 9950 + j.
bool sOpenResponderPorts(aServer* server) {
    const uint32_t group = htonl(aDISCOVERY_SERVER_GROUP);
    for (uint32_t j = 0; j < aDISCOVERY_SERVER_OFFSETS; j++) {
        server->requests = aMulticast_Create(
            sLoopback(), group, static_cast<uint16_t>(aDISCOVERY_SERVER_REQUEST_PORT + j), false);
        if (server->requests == nullptr) {
            continue; // another server holds this offset
        }
        server->answers = aMulticast_Create(
            sLoopback(), group, static_cast<uint16_t>(aDISCOVERY_SERVER_ANSWER_PORT + j), true);
        if (server->answers != nullptr) {
            server->discoveryOffset = static_cast<uint16_t>(j);
            aQuorbitalDebug(aQB_DEBUG_SERVER, "multicast responder on offset %u\n", j);
            return true;
        }
        aMulticast_Destroy(&server->requests);
    }
    return false;
}

// ---------------------------------------------------------------------------
// Start and release

// Stops the actors and closes everything: the state of a server made but
// not started.
void sRelease(aServer* server) {
    server->stopping = true;
    if (server->syncCommands != nullptr) {
        zactor_destroy(&server->syncCommands);
    }
    if (server->broker != nullptr) {
        zactor_destroy(&server->broker);
    }
    if (server->discovery != nullptr) {
        if (!server->discoveryIsBeacon) {
            sWakeResponder(server);
        }
        zactor_destroy(&server->discovery);
    }
    if (server->requests != nullptr) {
        aMulticast_Destroy(&server->requests);
    }
    if (server->answers != nullptr) {
        aMulticast_Destroy(&server->answers);
    }
    zsock_destroy(&server->frontend);
    zsock_destroy(&server->syncWorker);
    zsock_destroy(&server->syncBroker);
    zsock_destroy(&server->streamOut);
    zsock_destroy(&server->streamIn);
    server->pools.clear();
    server->expected = 0;
    server->publishing = false;
    server->discoveryIsBeacon = false;
    server->streamBatchLength = 0;
    server->port = 0;
    server->syncPort = 0;
    server->streamPort = 0;
    server->stopping = false;
}

// The beacon on the server's interface: answers the host's address as the
// beacon reports it (network byte order), or 0 when it could not be made.
uint32_t sStartBeacon(aServer* server, const char* interfaceText) {
    if (!zBeaconInterface_backupSetAndLock(interfaceText)) {
        return 0;
    }
    server->discovery = zactor_new(zbeacon, nullptr);
    char* host = nullptr;
    if (server->discovery != nullptr) {
        zsock_send(server->discovery, "si", "CONFIGURE", static_cast<int>(aDISCOVERY_BEACON_PORT));
        host = zstr_recv(server->discovery);
    }
    zBeaconInterface_restoreAndUnlock();
    in_addr address{};
    if (host == nullptr || inet_pton(AF_INET, host, &address) != 1) {
        zstr_free(&host);
        return 0;
    }
    aQuorbitalDebug(aQB_DEBUG_SERVER, "beacon on %s\n", host);
    zstr_free(&host);
    zsock_send(server->discovery, "sb", "SUBSCRIBE", aDISCOVERY_BEACON_SEARCH,
               aDISCOVERY_BEACON_SEARCH_SIZE);
    zsock_set_rcvtimeo(server->discovery, aDISCOVERY_BEACON_RECEIVE_MS);
    return address.s_addr;
}

bool sInitServer(aServer* server) {
    aDiscovery_PrepareCZMQ();
    server->frontend = zsock_new(ZMQ_ROUTER);
    server->syncPort = sMakePair(&server->syncBroker, &server->syncWorker);
    server->streamPort = sMakePair(&server->streamIn, &server->streamOut);
    if (server->frontend == nullptr || server->syncPort == 0 || server->streamPort == 0) {
        return false;
    }

    uint32_t interfaces[aDISCOVERY_MAX_INTERFACES];
    const uint32_t found = aDiscovery_GetIPv4Interfaces(interfaces, aDISCOVERY_MAX_INTERFACES);
    if (!server->localOnly && found > 0) {
        const uint32_t given = server->networkInterface;
        if (given == 0 || given == sLoopback()) {
            server->networkInterface = interfaces[0];
        }
        char text[aDISCOVERY_ADDRESS_TEXT];
        if (aDiscovery_ConvertIPv4Interface(server->networkInterface, text, sizeof text) == 0) {
            return false;
        }
        server->discoveryIsBeacon = true;
        server->beaconHost = sStartBeacon(server, text);
        if (server->beaconHost == 0) {
            return false;
        }
    } else {
        server->beaconHost = sLoopback();
        if (!sOpenResponderPorts(server)) {
            aQuorbitalDebug(aQB_DEBUG_SERVER, "Could not find open port\n");
            return false;
        }
        server->discovery = zactor_new(sResponder, server);
        if (server->discovery == nullptr) {
            return false;
        }
    }

    int port = -1;
    if (server->localOnly) {
        port = zsock_bind(server->frontend, "tcp://127.0.0.1:*");
    } else {
        char text[aDISCOVERY_ADDRESS_TEXT];
        if (aDiscovery_ConvertIPv4Interface(server->networkInterface, text, sizeof text) != 0) {
            port = zsock_bind(server->frontend, "tcp://%s:*", text);
        }
    }
    if (port <= 0 || port > UINT16_MAX) {
        aQuorbitalDebug(aQB_DEBUG_SERVER, "Could not find open port\n");
        return false;
    }
    server->port = static_cast<uint16_t>(port);

    server->broker = zactor_new(sBrokerActor, server);
    server->syncCommands = zactor_new(sSyncCommands, server);
    if (server->broker == nullptr || server->syncCommands == nullptr) {
        return false;
    }
    server->streamBatchLength = 0;
    return aServer_InstallFilter(server) == aErrNone;
}

} // namespace

// ---------------------------------------------------------------------------
// Interface

aServer* aServer_Create(int32_t usbLinkId, uint32_t networkInterface, bool localOnly) {
    aLinkEntryRef entry = aLinkManager_Find(usbLinkId);
    if (!entry || entry->link == nullptr) {
        return nullptr;
    }
    auto* server = new (std::nothrow) aServer();
    if (server == nullptr) {
        return nullptr;
    }
    server->check = aSERVER_CHECK;
    server->entry = entry;
    server->model = 0;
    server->moduleAddress = 0;
    server->localOnly = localOnly;
    server->networkInterface = networkInterface != 0 ? networkInterface : sLoopback();
    server->beaconStarted = 0;
    server->publishing = false;
    server->broker = nullptr;
    server->syncCommands = nullptr;
    server->discovery = nullptr;
    server->discoveryIsBeacon = false;
    server->port = 0;
    server->frontend = nullptr;
    server->syncPort = 0;
    server->syncWorker = nullptr;
    server->syncBroker = nullptr;
    server->streamPort = 0;
    server->streamOut = nullptr;
    server->streamIn = nullptr;
    server->streamBatchLength = 0;
    server->beaconHost = 0;
    server->expected = 0;
    server->linkId = entry->id;
    server->serialNumber = entry->identifier;
    server->requests = nullptr;
    server->answers = nullptr;
    server->discoveryOffset = 0;
    server->stopping = false;
    server->running = false;
    return server;
}

aErr aServer_Start(aServer* server) {
    if (!sLive(server)) {
        return aErrParam;
    }
    std::lock_guard<std::mutex> held(server->control);
    if (server->running) {
        return aErrNone;
    }
    if (!sInitServer(server)) {
        // Nothing of a failed start stays (the filter is the last thing it
        // puts in: it is not there).
        sRelease(server);
        aQuorbitalDebug(aQB_DEBUG_SERVER, "server for link %d not started\n", server->linkId);
        return aErrResource;
    }
    server->running = true;
    aQuorbitalDebug(aQB_DEBUG_SERVER, "server for link %d on port %u\n", server->linkId,
                    server->port.load());
    return aErrNone;
}

aErr aServer_Destroy(aServer** server) {
    if (server == nullptr || !sLive(*server)) {
        return aErrParam;
    }
    aServer* s = *server;
    *server = nullptr;
    aLinkManager_DetachServer(s->entry, s);
    {
        std::lock_guard<std::mutex> held(s->control);
        if (s->running) {
            // The filter first: once this returns it neither runs nor will.
            // (A link being torn down has dropped it already.)
            aLink_InstallUserPacketFilter(s->linkId, nullptr, nullptr);
        }
        sRelease(s);
        s->running = false;
        s->check = 0;
    }
    aQuorbitalDebug(aQB_DEBUG_SERVER, "server for link %d destroyed\n", s->linkId);
    delete s;
    return aErrNone;
}

aErr aServer_GetPort(aServer* server, uint16_t* port) {
    if (!sLive(server) || port == nullptr) {
        return aErrParam;
    }
    *port = server->port;
    return aErrNone;
}

aErr aServer_GetInterface(aServer* server, uint32_t* address) {
    if (!sLive(server) || address == nullptr) {
        return aErrParam;
    }
    *address = server->networkInterface;
    return aErrNone;
}

aErr aServer_SetModuleAddress(aServer* server, uint8_t address) {
    if (!sLive(server)) {
        return aErrParam;
    }
    server->moduleAddress = address;
    return aErrNone;
}

aErr aServer_SetModel(aServer* server, uint8_t model) {
    if (!sLive(server)) {
        return aErrParam;
    }
    server->model = model;
    return aErrNone;
}

aErr aServer_GetModuleAddress(aServer* server, uint8_t* address) {
    if (!sLive(server) || address == nullptr) {
        return aErrParam;
    }
    *address = server->moduleAddress;
    return aErrNone;
}

aErr aServer_GetModel(aServer* server, uint8_t* model) {
    if (!sLive(server) || model == nullptr) {
        return aErrParam;
    }
    *model = server->model;
    return aErrNone;
}

aErr aServer_FlushFIFO(aServer* server) {
    if (!sLive(server)) {
        return aErrParam;
    }
    std::lock_guard<std::mutex> held(server->control);
    if (!server->running || server->broker == nullptr) {
        return aErrNotReady;
    }
    return zsock_signal(server->broker, aSERVER_FLUSH_SIGNAL) == 0 ? aErrNone : aErrIO;
}

aErr aServer_InstallFilter(aServer* server) {
    if (!sLive(server)) {
        return aErrParam;
    }
    const aErr installed = aLink_InstallUserPacketFilter(server->linkId, sStreamingFilter, server);
    if (installed == aErrNone) {
        aLink_DrainPackets(server->linkId, nullptr, nullptr);
    }
    return installed;
}

// ---------------------------------------------------------------------------
// Link creators

namespace {

// How long learning the module waits for each answer, and how often it tries.
constexpr uint32_t aSERVER_LEARN_WAIT_MS = 1000;
constexpr int aSERVER_LEARN_TRIES = 5;
constexpr uint32_t aSERVER_LEARN_PAUSE_MS = 10;

// Learns the module's address and model through the client link.
aErr sLearnOnce(int32_t clientId, aServer* server) {
    static const uint8_t none = 0;
    aPacket* query = aPacket_CreateWithData(cmdMAGIC, 0, &none);
    if (query == nullptr) {
        return aErrMemory;
    }
    aErr result = aLink_PutPacket(clientId, query);
    aPacket_Destroy(&query);
    if (result != aErrNone) {
        return result;
    }
    aPacket* reply = aLink_AwaitPacket(clientId, aSERVER_LEARN_WAIT_MS);
    if (reply == nullptr) {
        return aErrTimeout;
    }
    const uint8_t address = reply->address;
    const bool empty = reply->length == 0;
    aPacket_Destroy(&reply);
    if (!empty || address == 0) {
        return aErrIO;
    }
    aServer_SetModuleAddress(server, address);
    aQuorbitalDebug(aQB_DEBUG_ADDRESS, "server: module at address %u\n", address);

    const uint8_t getModel[3] = {cmdSYSTEM, 0x48, 0x20};
    aPacket* request = aPacket_CreateWithData(address, sizeof getModel, getModel);
    if (request == nullptr) {
        return aErrMemory;
    }
    result = aLink_PutPacket(clientId, request);
    aPacket_Destroy(&request);
    if (result != aErrNone) {
        return result;
    }
    reply = aLink_AwaitPacket(clientId, aSERVER_LEARN_WAIT_MS);
    if (reply == nullptr) {
        return aErrTimeout;
    }
    result = aErrIO;
    if (reply->address == address && reply->length == 4 && reply->data[0] == cmdSYSTEM) {
        aServer_SetModel(server, reply->data[3]);
        aQuorbitalDebug(aQB_DEBUG_ADDRESS, "server: module model %u\n", reply->data[3]);
        result = aErrNone;
    }
    aPacket_Destroy(&reply);
    return result;
}

aErr sLearnModule(int32_t clientId, aServer* server) {
    aErr result = aErrTimeout;
    for (int attempt = 0; attempt < aSERVER_LEARN_TRIES; attempt++) {
        if (attempt > 0) {
            aTime_MSSleep(aSERVER_LEARN_PAUSE_MS);
        }
        result = sLearnOnce(clientId, server);
        if (result == aErrNone) {
            break;
        }
        aServer_FlushFIFO(server);
    }
    return result;
}

} // namespace

int32_t aLink_CreateServer(uint32_t serialNumber, uint16_t* port, uint32_t* interfaceAddress,
                           bool localOnly) {
    int32_t usbId = aLink_CreateUSB(serialNumber);
    if (usbId == 0) {
        // Not there, or already shared through a server (join it as a client).
        aQuorbitalDebug(aQB_DEBUG_SERVER, "module %08X not opened for a server\n", serialNumber);
        return 0;
    }
    aLinkEntryRef usb = aLinkManager_Find(usbId);
    aServer* server =
        usb ? aServer_Create(usbId, interfaceAddress != nullptr ? *interfaceAddress : 0, localOnly)
            : nullptr;
    if (server == nullptr || !aLinkManager_AttachServer(usb, server)) {
        // A link this process already holds directly cannot be shared too.
        aQuorbitalDebug(aQB_DEBUG_SERVER, "module %08X has other holders\n", serialNumber);
        if (server != nullptr) {
            aServer_Destroy(&server);
        }
        aLink_Destroy(&usbId);
        return 0;
    }
    uint16_t serverPort = 0;
    uint32_t serverInterface = 0;
    if (aServer_Start(server) != aErrNone || aServer_GetPort(server, &serverPort) != aErrNone ||
        aServer_GetInterface(server, &serverInterface) != aErrNone) {
        aLink_Destroy(&usbId); // and the server attached to it
        return 0;
    }
    int32_t clientId = aLink_CreateClient(serverInterface, serverPort, 0);
    if (clientId == 0) {
        aLink_Destroy(&usbId);
        return 0;
    }
    aLinkManager_SetParent(clientId, usbId);
    const aErr learnt = sLearnModule(clientId, server);
    if (learnt != aErrNone) {
        aQuorbitalDebug(aQB_DEBUG_SERVER, "module %08X not learnt: %s\n", serialNumber,
                        aError_GetErrorText(learnt));
        aLink_Destroy(&clientId); // the USB link and its server with it
        return 0;
    }
    if (port != nullptr) {
        *port = serverPort;
    }
    if (interfaceAddress != nullptr) {
        *interfaceAddress = serverInterface;
    }
    return clientId;
}

int32_t aLink_CreateClient(uint32_t ipAddress, uint32_t port, int32_t existingId) {
    if (existingId != 0) {
        // Sharing a link another holder made (a router's, say).
        return aLinkManager_AddUse(existingId) ? existingId : 0;
    }
    if (port == 0 || port > UINT16_MAX) {
        return 0;
    }
    aLinkEntryRef entry = aLinkManager_AddClient(ipAddress, port);
    if (!entry) {
        return 0;
    }
    int32_t id = entry->id;
    aStream* stream = nullptr;
    const aErr opened = aStream_CreateClient(ipAddress, static_cast<uint16_t>(port), &stream);
    if (opened != aErrNone) {
        aQuorbitalDebug(aQB_DEBUG_LINK, "link %d: no server (%s)\n", id,
                        aError_GetErrorText(opened));
        aLink_Destroy(&id);
        return 0;
    }
    if (aLink_Init(id, stream) != id) {
        aStream_Destroy(&stream);
        aLink_Destroy(&id);
        return 0;
    }
    aLinkManager_SetUseCount(entry, 1);
    if (aLink_Start(id) != aErrNone) {
        aLink_Destroy(&id);
        return 0;
    }
    aLinkManager_SetReady(entry);
    aQuorbitalDebug(aQB_DEBUG_LINK, "link %d up (client %d)\n", id, entry->clientIndex);
    return id;
}

// ---------------------------------------------------------------------------
// Client frames and byte-array pools (the broker)

aPacket* aServer_ClientPacket(const uint8_t* frame, size_t size) {
    const bool addressed = frame != nullptr && size >= 1 &&
                           (frame[0] == cmdMAGIC || frame[0] == cmdFORCEROUTE ||
                            (frame[0] != 0 && (frame[0] & 1) == 0));
    return addressed ? sPacketOf(frame, size) : nullptr;
}

namespace {

void sAgePools(aServerPools* pools) {
    for (auto it = pools->begin(); it != pools->end();) {
        if (--it->ttl <= 0) {
            aQuorbitalDebug(aQB_DEBUG_SERVER, "setUEIBytes is stale, destroying\n");
            it = pools->erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace

bool aServer_PoolPacket(aServerPools* pools, const std::string& client, const aPacket* packet,
                        const uint8_t* frame, size_t size,
                        std::vector<std::vector<uint8_t>>* complete) {
    sAgePools(pools);
    auto pool = pools->begin();
    while (pool != pools->end() && pool->client != client) {
        ++pool;
    }
    const uint8_t sequence = aUEI_getBytesSequence(packet);
    const bool more = aUEI_getBytesContinue(packet) != 0;
    const bool full = packet->length == aSERVER_FULL_PACKET;
    if (full && more && sequence == 0) {
        // The first packet of a set: a new pool (one the client left
        // unfinished is given up).
        if (pool != pools->end()) {
            pools->erase(pool);
        }
        aServerPool started{client,
                            {packet->data[0], packet->data[1], packet->data[2]},
                            0,
                            aSERVER_POOL_TTL,
                            {sBytes(frame, frame + size)}};
        pools->push_back(std::move(started));
        return true;
    }
    if (pool == pools->end() || std::memcmp(pool->header, packet->data, 3) != 0) {
        return false; // not part of a set this client is sending
    }
    if (sequence != pool->count + 1) {
        aQuorbitalDebug(aQB_DEBUG_SERVER, "BOOM: Sequence mix up. ttl will clean it up. \n");
        return true;
    }
    pool->packets.emplace_back(frame, frame + size);
    if (more && full) {
        pool->count++;
        return true;
    }
    // Complete: the whole set is handed back to go to the module in one burst.
    if (complete != nullptr) {
        *complete = std::move(pool->packets);
    }
    pools->erase(pool);
    return true;
}
