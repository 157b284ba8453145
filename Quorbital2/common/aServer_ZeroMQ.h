// The local link server: a broker in front of one link (a USB module, which
// only one process can open) through which several links, in this process
// or in others, use the module. Each of them is an ordinary client link
// (TETHRA) whose stream carries link-framed packets in ZeroMQ frames
// (aStream_ZeroMQClient.h).
//
// The server accepts clients on a ROUTER socket, forwards one request at a
// time to the module and routes what the module sends next back to the
// client that asked; multi-packet byte-array sets are pooled per client and
// reach the module in one burst; clients may not switch the module's routing
// (cmdFORCEROUTE). Stream samples from the module are kept back until the
// next heartbeat and then go, as one frame, to every client that enabled a
// stream. Other processes find the server by the loopback multicast search
// (localOnly) or by the CZMQ beacon on a network interface (discover.h).
//
// Threads: a broker, a request worker (syncCommands) and a discovery actor,
// each a CZMQ actor, next to the link's own reader and writer; the streaming
// filter runs on the link's reader thread.
#ifndef QB_ASERVER_ZEROMQ_H
#define QB_ASERVER_ZEROMQ_H

#include "aError.h"

#include <cstddef>
#include <cstdint>

struct aServer;
typedef aServer* aServerRef;

// Frames between the request worker and the broker: three bytes, a command
// and a 16-bit count, most significant byte first.
constexpr uint8_t SERVER_CMD_DROPPED_PACKET = 0;   // no reply: the waiting client gets nothing
constexpr uint8_t SERVER_CMD_INCOMING_PACKETS = 1; // count reply packets follow
constexpr size_t aSERVER_CMD_SIZE = 3;

// A frame from a client holds one packet in link framing: 2 to 30 bytes.
constexpr size_t aSERVER_MIN_FRAME = 2;
constexpr size_t aSERVER_MAX_FRAME = 30;

// Every actor's poll, and a request's wait for the module's reply.
constexpr int aSERVER_POLL_MS = 1000;
constexpr uint32_t aSERVER_REPLY_WAIT_MS = 2000;
// A byte-array pool lives this many UEI packets (from any client) at most.
constexpr int aSERVER_POOL_TTL = 2000;
// How long the beacon publishes the server's linkSpec after a search.
constexpr uint64_t aSERVER_BEACON_PUBLISH_MS = 2000;
// Stream samples kept back for the subscribers, and the fill that sends
// them without waiting for a heartbeat.
constexpr size_t aSERVER_STREAM_BATCH = 4096;
constexpr size_t aSERVER_STREAM_FLUSH = 4065;
// The control signal of aServer_FlushFIFO.
constexpr uint8_t aSERVER_FLUSH_SIGNAL = 5;
// Sends on the server's and the clients' inner sockets are tried this many
// times, this far apart.
constexpr int aSERVER_SEND_TRIES = 100;
constexpr uint32_t aSERVER_SEND_PAUSE_MS = 1;

// A server for the link with this id (not started), or null for an unknown
// link or when memory is short. `networkInterface` is an IPv4 address in
// network byte order, 127.0.0.1 when 0; `localOnly` binds and answers on
// the loopback interface only.
aServer* aServer_Create(int32_t usbLinkId, uint32_t networkInterface, bool localOnly);

// Makes the sockets and actors, chooses discovery (the beacon on the
// interface unless localOnly and the host has an IPv4 interface, else the
// loopback multicast responder), binds the frontend and installs the
// streaming filter on the link. aErrParam without a server, aErrResource
// when anything cannot be made (nothing is then left running); aErrNone at
// once for a running server.
aErr aServer_Start(aServer* server);

// Stops and frees the server and clears the handle: the streaming filter
// goes from the link, then the request worker, the broker and the
// discovery actor stop, and every socket and pool goes. The link itself is
// left as it is. aErrParam without a server.
aErr aServer_Destroy(aServer** server);

// The frontend's TCP port (0 until started), and the interface it serves.
aErr aServer_GetPort(aServer* server, uint16_t* port);
aErr aServer_GetInterface(aServer* server, uint32_t* address);

// What the server knows of its module, learnt through a client: its bus
// address and its model. Discovery answers wait for a model other than 0.
aErr aServer_SetModuleAddress(aServer* server, uint8_t address);
aErr aServer_SetModel(aServer* server, uint8_t model);
aErr aServer_GetModuleAddress(aServer* server, uint8_t* address);
aErr aServer_GetModel(aServer* server, uint8_t* model);

// Forgets the clients waiting for replies: what the module still sends for
// them is dropped. aErrParam without a server, aErrNotReady when it is not
// running.
aErr aServer_FlushFIFO(aServer* server);

#endif
