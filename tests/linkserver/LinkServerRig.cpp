/*
 * Helpers shared by the link server tests: a flag for the test namespace, IPv4 conversions, packet
 * framing, lookups of a module's USB link and server through the link manager, a scan of listening
 * TCP sockets, and RawClient, a DEALER socket that sends and receives one whole frame per call.
 */
#include "LinkServerRig.h"

#include "aLinkManagerInternal.h"
#include "discover.h"

#include <algorithm>
#include <arpa/inet.h>
#include <czmq.h>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <stdexcept>

namespace qbtest {

// Set by the environment that put the process into its namespace.
bool gInOwnNamespace = false;

bool inOwnNamespace() {
    return gInOwnNamespace;
}

uint32_t loopback() {
    return htonl(INADDR_LOOPBACK);
}

// Throws on any string inet_pton rejects, so a mistyped address fails the test instead of silently
// becoming 0.
uint32_t ipv4(const char* dotted) {
    in_addr address{};
    if (inet_pton(AF_INET, dotted, &address) != 1) {
        throw std::invalid_argument(dotted);
    }
    return address.s_addr;
}

// Example: frame(2, {23, 1}) yields {2, 2, 23, 1}.
Bytes frame(uint8_t address, const Bytes& data) {
    Bytes bytes(2 + data.size());
    bytes[0] = address;
    bytes[1] = static_cast<uint8_t>(data.size());
    std::copy(data.begin(), data.end(), bytes.begin() + 2);
    return bytes;
}

// The request number goes high byte first: 300 becomes 1, 44.
Bytes echoData(uint8_t tag, uint16_t number) {
    return {cmdDEBUG, tag, static_cast<uint8_t>(number >> 8), static_cast<uint8_t>(number)};
}

// Both lookups ask for the USB entry with this serial; without one they give null or 0.
aServer* serverOf(uint32_t serialNumber) {
    aLinkEntryRef entry = aLinkManager_FindByIdentifier(USB, serialNumber, 0);
    return entry ? aLinkManager_GetServer(entry) : nullptr;
}

int32_t usbLinkOf(uint32_t serialNumber) {
    aLinkEntryRef entry = aLinkManager_FindByIdentifier(USB, serialNumber, 0);
    return entry ? entry->id : 0;
}

bool listensOn(const std::string& address, uint16_t port) {
    // /proc/net/tcp: "sl local_address rem_address st ...", addresses as
    // the 32-bit value in hexadecimal and the port, st 0A for LISTEN.
    std::ifstream table("/proc/self/net/tcp");
    std::string line;
    std::getline(table, line);
    char wanted[32];
    // s_addr is printed as the raw 32-bit value, matching the table's hex form; a port of 5000
    // appears as 1388.
    snprintf(wanted, sizeof wanted, "%08X:%04X", ipv4(address.c_str()), port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (local == wanted && state == "0A") {
            return true;
        }
    }
    return false;
}

RawClient::RawClient(const std::string& address, uint16_t port) {
    aDiscovery_PrepareCZMQ();
    socket_ = zsock_new(ZMQ_DEALER);
    if (socket_ == nullptr || zsock_connect(socket_, "tcp://%s:%u", address.c_str(), port) != 0) {
        throw std::runtime_error("no DEALER socket");
    }
}

RawClient::~RawClient() {
    zsock_destroy(&socket_);
}

void RawClient::send(const Bytes& bytes) {
    zframe_t* frame = zframe_new(bytes.data(), bytes.size());
    // zframe_send consumes the frame only on success, so a failed send frees it here.
    if (zframe_send(&frame, socket_, 0) != 0) {
        zframe_destroy(&frame);
        throw std::runtime_error("frame not sent");
    }
}

std::optional<Bytes> RawClient::receive(std::chrono::milliseconds within) {
    // The timeout is set on every call; on expiry zframe_recv returns null.
    zsock_set_rcvtimeo(socket_, static_cast<int>(within.count()));
    zframe_t* frame = zframe_recv(socket_);
    if (frame == nullptr) {
        return std::nullopt;
    }
    Bytes bytes(zframe_data(frame), zframe_data(frame) + zframe_size(frame));
    zframe_destroy(&frame);
    return bytes;
}

} // namespace qbtest
