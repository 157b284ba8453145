/*
 * Builds the namespaces for a test and puts simulated modules in the device one. The Pair starts
 * with no device addresses; add() picks or takes each module's address, gives it to the right link
 * (a new veth pair for a known further network, otherwise an extra address), then starts a
 * TcpModule in the device namespace.
 */
#include "TcpModuleRig.h"

#include <algorithm>

namespace qbsim::net {

namespace {

netns::PairConfig sEmptyDeviceSide() {
    netns::PairConfig config;
    // Cleared so that only addresses of added modules appear on the device side.
    config.deviceAddresses.clear();
    return config;
}

// The further networks a module may name an address on; each gets its own
// veth pair when its first module comes.
struct Network {
    const char* prefix; // the first three numbers and a dot
    const char* hostInterface;
    const char* deviceInterface;
    const char* hostAddress;
};
constexpr Network kNetworks[] = {
    {"198.51.100.", "qbhost51", "qbdev51", "198.51.100.10"},
    {"203.0.113.", "qbhost113", "qbdev113", "203.0.113.10"},
};

const Network* sNetworkOf(const std::string& address) {
    for (const Network& network : kNetworks) {
        if (address.rfind(network.prefix, 0) == 0) {
            return &network;
        }
    }
    return nullptr;
}

} // namespace

TcpModuleRig::TcpModuleRig() : pair_(std::make_unique<netns::Pair>(sEmptyDeviceSide())) {}

TcpModuleRig::TcpModuleRig(std::unique_ptr<BytePeer> peer, TcpModuleConfig config)
    : TcpModuleRig() {
    add(std::move(peer), std::move(config));
}

TcpModule& TcpModuleRig::add(std::unique_ptr<BytePeer> peer, TcpModuleConfig config) {
    if (config.address.empty()) {
        const auto& taken = pair_->config().deviceAddresses;
        do {
            config.address = "192.0.2." + std::to_string(nextHost_++);
        } while (std::find(taken.begin(), taken.end(), config.address) != taken.end());
    }
    const auto& taken = pair_->config().deviceAddresses;
    if (std::find(taken.begin(), taken.end(), config.address) == taken.end()) {
        const Network* network = sNetworkOf(config.address);
        // A new link only for a further network that no link reaches yet; an address some link
        // already reaches is added to that link's interface.
        if (!pair_->reaches(config.address) && network != nullptr) {
            pair_->addLink(network->hostInterface, network->deviceInterface, network->hostAddress,
                           config.address);
        } else {
            pair_->addDeviceAddress(config.address);
        }
    }
    // The returned reference stays valid as modules_ grows, since each module is held by its own
    // unique_ptr.
    modules_.push_back(std::make_unique<TcpModule>(pair_->device(), std::move(peer), config));
    return *modules_.back();
}

} // namespace qbsim::net
