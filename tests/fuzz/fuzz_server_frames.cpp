// Frames from the clients of a local link server, as its broker checks
// them: each input piece is a client (one of four) and a frame. A frame
// becomes a packet only when it is link framing from a module address (or
// to one of the reserved ones); the UEI packets among them go to the
// byte-array pools, which must keep one set per client, each set one
// header and consecutive sequence numbers, and hand back a completed set
// whole and in order.
#include "FuzzSupport.h"
#include "aDefs.h"
#include "aPacket.h"
#include "aServerInternal.h"
#include "aUEI.h"

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using Frame = std::vector<uint8_t>;

struct PacketDeleter {
    void operator()(aPacket* packet) const { aPacket_Destroy(&packet); }
};
using Packet = std::unique_ptr<aPacket, PacketDeleter>;

bool sFramed(const Frame& frame) {
    if (frame.size() < 2 || frame.size() > aPACKET_MAXBYTES || frame[1] != frame.size() - 2) {
        return false;
    }
    const uint8_t address = frame[0];
    return address == cmdMAGIC || address == cmdFORCEROUTE || (address != 0 && (address & 1) == 0);
}

// A set as the pools keep or hand back: one header, sequence numbers from
// 0, every packet but the last a full one with more to come.
void sCheckSet(const std::vector<Frame>& frames, bool completed) {
    qbfuzz::check(!frames.empty());
    for (size_t i = 0; i < frames.size(); ++i) {
        Packet packet(aServer_ClientPacket(frames[i].data(), frames[i].size()));
        qbfuzz::check(packet != nullptr && aUEI_isUEIPayload(packet.get()));
        qbfuzz::check(aUEI_getBytesSequence(packet.get()) == i);
        qbfuzz::check(frames[0].size() == aPACKET_MAXBYTES &&
                      memcmp(packet->data, frames[0].data() + 2, 3) == 0);
        const bool last = completed && i + 1 == frames.size();
        if (!last) {
            qbfuzz::check(packet->length == aPACKET_MAXDATA &&
                          aUEI_getBytesContinue(packet.get()) == 1);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qbfuzz::quietLogging(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qbfuzz::Input input(data, size);
    aServerPools pools;
    while (!input.empty()) {
        const std::string client(1, static_cast<char>('a' + input.choose(4)));
        const Frame frame = input.piece();
        Packet packet(aServer_ClientPacket(frame.data(), frame.size()));
        qbfuzz::check((packet != nullptr) == sFramed(frame));
        if (!packet) {
            continue;
        }
        qbfuzz::check(packet->address == frame[0] && packet->length == frame[1] &&
                      memcmp(packet->data, frame.data() + 2, packet->length) == 0);
        if (!aUEI_isUEIPayload(packet.get())) {
            continue;
        }
        std::vector<Frame> complete;
        const bool pooled =
            aServer_PoolPacket(&pools, client, packet.get(), frame.data(), frame.size(), &complete);
        qbfuzz::check(pooled || complete.empty());
        if (!complete.empty()) {
            sCheckSet(complete, true);
            qbfuzz::check(complete.back() == frame);
            for (const aServerPool& pool : pools) {
                qbfuzz::check(pool.client != client);
            }
        }
        std::set<std::string> clients;
        for (const aServerPool& pool : pools) {
            qbfuzz::check(clients.insert(pool.client).second && pool.ttl > 0);
            qbfuzz::check(pool.packets.size() == pool.count + 1u);
            sCheckSet(pool.packets, false);
            qbfuzz::check(memcmp(pool.header, pool.packets[0].data() + 2, 3) == 0);
        }
    }
    return 0;
}
