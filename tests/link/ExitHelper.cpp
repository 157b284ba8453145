// A program that ends while a link still runs, as the tool may when it
// exits from a failed command: the link's reader keeps storing packets
// while the process tears its statics down, and FIFOs are still used after
// the static destructors have run.
#include "aLink.h"
#include "packetfifo.h"

#include <cstdio>
#include <cstdlib>

namespace {

// A stream from a module that sends empty packets from address 2 without
// pause, and takes whatever is written.
aErr sGet(uint8_t* byte, void* context) {
    auto* next = static_cast<uint8_t*>(context);
    *byte = *next;
    *next = *next == 2 ? 0 : 2;
    return aErrNone;
}

aErr sPut(const uint8_t*, void*) {
    return aErrNone;
}

aErr sWrite(const uint8_t*, uint64_t, void*) {
    return aErrNone;
}

uint8_t sNext = 2;

// Runs after the static destructors (and after every atexit handler).
__attribute__((destructor)) void sAfterStatics() {
    uint64_t fifo = aPacketFifo_Create();
    const uint8_t data[1] = {0};
    aPacket* packet = aPacket_CreateWithData(2, 1, data);
    const bool stored = fifo != 0 && aPacketFifo_Put(fifo, packet) == aErrNone;
    aPacket_Destroy(&packet);
    std::printf("after exit: %s %zu\n", stored ? "stored" : "not stored",
                aPacketFifo_GetLength(fifo));
    std::fflush(stdout);
}

} // namespace

int main() {
    aStream* stream = aStream_Create(sGet, sPut, sWrite, nullptr, &sNext);
    const int32_t id = aLink_Create(stream);
    if (id == 0) {
        std::printf("no link\n");
        return 2;
    }
    // Until packets flow.
    aPacket* packet = aLink_AwaitPacket(id, 10000);
    std::printf("running: %s\n", packet != nullptr ? "yes" : "no");
    aPacket_Destroy(&packet);
    std::fflush(stdout);
    std::exit(0); // the link still runs
}
