// What the link engine needs of a local link server sharing one of its
// links: the server's streaming filter put back after the link was reset
// (a reset drops the user filter with the old stream).
#ifndef QB_ASERVERINTERNAL_H
#define QB_ASERVERINTERNAL_H

#include "aPacket.h"
#include "aServer_ZeroMQ.h"

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

// Installs the server's streaming filter as its link's user filter and
// discards what the link has received so far. aErrParam without a server or
// link.
aErr aServer_InstallFilter(aServer* server);

// What the broker makes of its clients' frames, apart from its sockets.

// The packet of a frame from a client: link framing (address, length, that
// many data bytes) in 2 to 30 bytes, from an even module address or to
// cmdMAGIC or cmdFORCEROUTE. Null for anything else.
aPacket* aServer_ClientPacket(const uint8_t* frame, size_t size);

// A byte-array set being collected from one client (its routing identity):
// its packets in link framing, the header they share, the last sequence
// number taken, and how many more UEI packets (from any client) it may wait.
struct aServerPool {
    std::string client;
    uint8_t header[3];
    uint8_t count;
    int ttl;
    std::vector<std::vector<uint8_t>> packets;
};
typedef std::list<aServerPool> aServerPools;

// Offers a client's UEI packet (and its frame) to the pools, ageing them
// first. True when it was taken into a pool, or dropped as out of sequence;
// when it completed a set, the set's frames, in order, go to *complete.
// False when it is no part of a set and goes on as an ordinary packet.
bool aServer_PoolPacket(aServerPools* pools, const std::string& client, const aPacket* packet,
                        const uint8_t* frame, size_t size,
                        std::vector<std::vector<uint8_t>>* complete);

#endif
