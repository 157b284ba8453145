// What the local link server's tests share:
//
// - a network namespace for the whole test process, entered by its main
//   thread when the tests begin, before any test starts a thread (ZeroMQ's
//   own threads, which make the connections, then live in it too), so that
//   the loopback multicast ports (9850-9999) and beacons of parallel tests
//   never meet; tests skip where namespaces cannot be made. A program that
//   links this rig gets it;
// - RawClient: a bare DEALER socket on the server's frontend, which sends and
//   receives whole frames, for what only frame boundaries show;
// - packets and frames as the host side builds them;
// - a look at the server of a USB link, and at the sockets listening.
#ifndef QB_TEST_LINK_SERVER_RIG_H
#define QB_TEST_LINK_SERVER_RIG_H

#include "aLink.h"
#include "aServer_ZeroMQ.h"

#include "LinkRig.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

typedef struct _zsock_t zsock_t;

namespace qbtest {

// Whether the process runs in the namespace made for it (tests skip when not).
bool inOwnNamespace();

// 127.0.0.1 in network byte order, and any dotted address.
uint32_t loopback();
uint32_t ipv4(const char* dotted);

// A frame: address, length, data.
Bytes frame(uint8_t address, const Bytes& data);

inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Echo requests (cmdDEBUG) whose data say who asked and which request it was.
Bytes echoData(uint8_t tag, uint16_t number);

// The server of the USB link of this module, or null.
aServer* serverOf(uint32_t serialNumber);
// The id of the USB link of this module, or 0.
int32_t usbLinkOf(uint32_t serialNumber);

// Whether a TCP socket listens on address:port (dotted) in this namespace.
bool listensOn(const std::string& address, uint16_t port);

class RawClient {
public:
    RawClient(const std::string& address, uint16_t port);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    void send(const Bytes& frame);
    // The next frame from the server, or nothing within `within`.
    std::optional<Bytes> receive(std::chrono::milliseconds within = 3s);

private:
    zsock_t* socket_ = nullptr;
};

} // namespace qbtest

#endif
