// The Updater itself and the routines every device operation shares:
// opening the store, preparing a module's link, reading a module's firmware
// identity and finding the transport a module answers on.
#include "Updater.h"

#include "Log.h"
#include "UpdaterStore.h"

#include "Link.h"
#include "Module.h"
#include "SystemClass.h"
#include "aVersion.h"
#include "discover.h"

#include <stdexcept>

using Kestrane::Quorbital::aTethraConfig;
using Kestrane::Quorbital::aTethraLoopback;
using Kestrane::Quorbital::Link;
using Kestrane::Quorbital::Module;
using Kestrane::Quorbital::SystemClass;

namespace {

// The build query: [cmdDESCRIBE, 255] answered by [cmdDESCRIBE, 255, b3, b2, b1, b0].
constexpr uint8_t kBuildQuery = 0xFF;
// The reply echoes the two pattern bytes and then carries four build bytes, so any length other
// than 6 counts as a failed query and the build number is 0.
constexpr uint8_t kBuildReplyLength = 6;

} // namespace

Updater::Updater(const std::string& url, const std::string& store, UpdaterDisplayInterface& out)
    : serverUrl(url), storeDirectory(store), display(out) {}

Updater::~Updater() = default;

std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display,
                                                  const std::string& storeDirectory,
                                                  const char* callerName) {
    // Only std::runtime_error from the UpdaterStore constructor is turned into the displayed error
    // and a null result; any other exception passes through to the caller.
    try {
        return std::make_unique<UpdaterStore>(storeDirectory);
    } catch (const std::runtime_error& error) {
        display.message(UpdaterDisplayInterface::Error,
                        "Failed to Create UpdaterStore in: %s - Exception: %s", callerName,
                        error.what());
        return nullptr;
    }
}

aErr _disableTethra(Module& module, UpdaterDisplayInterface& display) {
    aTethraConfig config;
    config.enabled = false;
    config.fallback = false;
    config.localOnly = true;
    // The error from setConfig is returned unchanged, so callers can stop before connecting a
    // module whose configuration was refused.
    aErr err = module.setConfig(config);
    if (err != aErrNone) {
        display.message(UpdaterDisplayInterface::Error, "Failed to SET network configuration");
    }
    return err;
}

uint32_t _get_build_number(Module& module) {
    Link* link = module.getLink();
    if (link == nullptr) {
        return 0;
    }
    const uint8_t address = module.getModuleAddress();
    const uint8_t query = kBuildQuery;
    if (link->sendPacket(address, cmdDESCRIBE, 1, &query) != aErrNone) {
        return 0;
    }
    const uint8_t pattern[] = {cmdDESCRIBE, kBuildQuery};
    // length starts as the size of the two-byte pattern to match and holds the received reply
    // length after the call, which is why it is compared with kBuildReplyLength afterwards.
    uint8_t length = sizeof pattern;
    uint8_t reply[aPACKET_MAXDATA] = {};
    if (link->receivePacket(address, pattern, &length, reply) != aErrNone ||
        length != kBuildReplyLength) {
        return 0;
    }
    // The four bytes after the echoed pattern are joined most significant first: a reply 73, 255,
    // 0x00, 0x01, 0x02, 0x03 gives 0x00010203, which is 66051.
    return static_cast<uint32_t>(reply[2]) << 24 | static_cast<uint32_t>(reply[3]) << 16 |
           static_cast<uint32_t>(reply[4]) << 8 | reply[5];
}

aErr _get_version(Module& module, DeviceInfo& info) {
    SystemClass system;
    // The system entity is index 0 of the module; every later query goes through it, and each
    // failure returns at once, so fields after the failed query keep their earlier values.
    aErr err = system.init(&module, 0);
    if (err != aErrNone) {
        return err;
    }
    uint32_t version = 0;
    err = system.getVersion(&version);
    if (err != aErrNone) {
        return err;
    }
    info.versionMajor = aVersion_ParseMajor(version);
    info.versionMinor = aVersion_ParseMinor(version);
    info.versionPatch = aVersion_ParsePatch(version);

    // The same byte is reused for the module address and then the router address; each is copied
    // into info before the next query overwrites it.
    uint8_t address = 0;
    err = system.getModule(&address);
    if (err != aErrNone) {
        return err;
    }
    info.spec.moduleAddress = address;

    err = system.getRouter(&address);
    if (err != aErrNone) {
        return err;
    }
    info.spec.routerAddress = address;
    return aErrNone;
}

bool _discovered_device(const linkSpec* spec, bool* taken, void* reference) {
    auto* devices = static_cast<DeviceList*>(reference);
    DeviceInfo info;
    info.spec = *spec;
    devices->push_back(std::move(info));
    *taken = true;
    return true;
}

bool _discovered_link(const linkSpec* spec, bool* taken, void* reference) {
    auto* search = static_cast<LinkSearch*>(reference);
    *taken = true;
    if (spec->serialNumber != search->first) {
        return true;
    }
    Log::log(DEBUG_Network_Link, "NETWORK: Found device [%08X] via link type [%d]\n",
             static_cast<uint32_t>(spec->serialNumber), static_cast<int>(spec->type.get()));
    search->second = spec->type.get();
    return false;
}

uint32_t _discover_link_type(uint32_t serialNumber) {
    // The search starts at INVALID, and TCP/IP is searched only when USB found nothing, so a
    // module reachable both ways reports USB.
    LinkSearch search{serialNumber, INVALID};
    aDiscovery_EnumerateModules(USB, _discovered_link, &search, aTethraLoopback());
    if (search.second == INVALID) {
        aDiscovery_EnumerateModules(TCPIP, _discovered_link, &search, aTethraLoopback());
    }
    return search.second;
}
