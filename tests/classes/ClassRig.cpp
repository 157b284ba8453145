/*
 * Provides what the class tests connect through. toolConfig gives a network configuration with the
 * link server and fallback off and local use only. loopbackSpec builds a TCPIP linkSpec for the
 * PeerServer's address and a port. LoopbackModule serves a peer and builds that spec from the
 * server's port and the peer's serial number. frame writes a packet as its address, a length byte
 * and the data.
 */
#include "ClassRig.h"

#include "ModuleDescription.h"

namespace qbtest {

aTethraConfig toolConfig() {
    aTethraConfig config;
    config.enabled = false;
    config.fallback = false;
    config.localOnly = true;
    return config;
}

linkSpec loopbackSpec(uint16_t port, uint32_t serialNumber) {
    linkSpec spec{};
    spec.type = TCPIP;
    spec.serialNumber = serialNumber;
    spec.ipAddress = PeerServer::address();
    spec.ipPort = port;
    return spec;
}

LoopbackModule::LoopbackModule(std::unique_ptr<qbsim::BytePeer> peer)
    : server_(std::move(peer)), spec_{} {
    uint32_t serial = 0;
    // The serial number is read inside withPeer, so the server's thread is kept off the peer while
    // identity() runs.
    server_.withPeer([&](qbsim::BytePeer& p) { serial = p.identity().serialNumber; });
    spec_ = loopbackSpec(server_.port(), serial);
}

LoopbackModule::LoopbackModule(const std::string& description)
    : LoopbackModule(qbsim::makeModule(description)) {}

std::vector<qbsim::ModuleModel::HostPacket> LoopbackModule::hostPackets() {
    return with<qbsim::ModuleModel>([](qbsim::ModuleModel& m) {
        return std::vector<qbsim::ModuleModel::HostPacket>(m.hostPackets().begin(),
                                                           m.hostPackets().end());
    });
}

void LoopbackModule::wake() {
    // An empty callback is enough: passing through withPeer makes the server look at the peer
    // again, so bytes pushed into it are delivered.
    server_.withPeer([](qbsim::BytePeer&) {});
}

aErr connectLoopback(Module& module, LoopbackModule& loopback) {
    aErr err = module.setConfig(toolConfig());
    return err != aErrNone ? err : module.connectFromSpec(loopback.spec());
}

// The length byte is the data size, so frame(6, {3, 0x49}) gives 06 02 03 49.
Bytes frame(uint8_t address, const Bytes& data) {
    Bytes bytes(data.size() + 2);
    bytes[0] = address;
    bytes[1] = static_cast<uint8_t>(data.size());
    std::copy(data.begin(), data.end(), bytes.begin() + 2);
    return bytes;
}

} // namespace qbtest
