// What the class layer's tests connect Modules to:
//
// - LoopbackModule: any BytePeer (the module model, a WirePeer) served as a
//   TCP/IP module on 127.0.0.1, and the linkSpec that names it. Needs no
//   root, so these cases also run under ThreadSanitizer.
// - toolConfig(): the network configuration the tool gives every module
//   (no local link server, no fallback).
// - Frames and packets written the way the wire shows them.
#ifndef QB_TEST_CLASS_RIG_H
#define QB_TEST_CLASS_RIG_H

#include "Link.h"
#include "Module.h"
#include "aDefs.h"

#include "LinkRig.h"
#include "ModuleModel.h"

#include <functional>
#include <memory>
#include <string>

namespace qbtest {

using Kestrane::Quorbital::aTethraConfig;
using Kestrane::Quorbital::Module;

// enabled false, fallback false, localOnly true.
aTethraConfig toolConfig();

// A TCPIP linkSpec for 127.0.0.1:port.
linkSpec loopbackSpec(uint16_t port, uint32_t serialNumber = 0);

class LoopbackModule {
public:
    explicit LoopbackModule(std::unique_ptr<qbsim::BytePeer> peer);
    // The module model from its one-line description.
    explicit LoopbackModule(const std::string& description);

    linkSpec spec() const { return spec_; }
    uint16_t port() const { return server_.port(); }
    PeerServer& server() { return server_; }

    // Runs fn with the peer as its own type while the server keeps off it.
    template <typename Peer, typename Fn>
    auto with(Fn fn) {
        using Result = decltype(fn(std::declval<Peer&>()));
        if constexpr (std::is_void_v<Result>) {
            server_.withPeer([&](qbsim::BytePeer& peer) { fn(static_cast<Peer&>(peer)); });
        } else {
            Result result{};
            server_.withPeer([&](qbsim::BytePeer& peer) { result = fn(static_cast<Peer&>(peer)); });
            return result;
        }
    }
    // The model's packets from the host, for a model-backed module.
    std::vector<qbsim::ModuleModel::HostPacket> hostPackets();
    // Makes the server look at the peer again (after a push).
    void wake();

private:
    PeerServer server_;
    linkSpec spec_;
};

// Connects `module` to the loopback module with the tool's configuration.
aErr connectLoopback(Module& module, LoopbackModule& loopback);

// A packet from address with data, in link framing.
Bytes frame(uint8_t address, const Bytes& data);

} // namespace qbtest

#endif
