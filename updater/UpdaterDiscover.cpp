// The Updater's discovery (-D): the modules reachable directly over USB or
// TCP/IP, the modules on the I2C network behind a router module, and their
// listing.
#include "Updater.h"

#include "DevicePermission.h"
#include "Log.h"

#include "I2CClass.h"
#include "Link.h"
#include "Module.h"
#include "SystemClass.h"
#include "discover.h"

#include <cstring>
#include <memory>
#include <vector>

using Kestrane::Quorbital::aTethraLoopback;
using Kestrane::Quorbital::I2CClass;
using Kestrane::Quorbital::Module;
using Kestrane::Quorbital::SystemClass;

namespace {

using Level = UpdaterDisplayInterface::Level;

// A module is first opened at the usual address of a module on its own; the
// connection learns its real one.
constexpr uint8_t kDefaultModuleAddress = 2;
// The model handed to every Module this file constructs; the real model comes later from the
// discovered spec or from the device's own getModel.
constexpr uint8_t kAnyModel = 0;

// The router-network scan: even bus addresses from the first to the last,
// each probed with a two-byte write at this I2C speed setting.
constexpr unsigned kFirstBusAddress = 2;
// Stepping by 2 from 2 to 252 probes 126 bus addresses, minus the router's own address.
constexpr unsigned kLastBusAddress = 252;
constexpr uint8_t kScanSpeed = 3;
constexpr uint8_t kProbe[] = {0x00, 0x00};

// routeToMe values.
constexpr uint8_t kRouteOn = 1;
// Sent after the scan to undo the kRouteOn sent before it.
constexpr uint8_t kRouteOff = 0;

// Names the transport in the listing heading; any value other than USB or TCPIP, such as INVALID,
// prints as Unknown.
const char* sLinkTypeName(uint32_t linkType) {
    switch (linkType) {
    case USB:
        return "USB";
    case TCPIP:
        return "TCPIP";
    default:
        return "Unknown";
    }
}

// Connects to the module a discovered spec names and fills in its build,
// version and addresses; a failure is kept in info.error.
void sQueryDevice(DeviceInfo& info, UpdaterDisplayInterface& display) {
    // Set from the spec discovery filled in, so the name is present even when the connection below
    // fails.
    info.modelName = aDefs_GetModelName(info.spec.model);
    Module module(kDefaultModuleAddress, kAnyModel);
    // If Tethra cannot be disabled, the entry keeps its discovered spec but gets no build, version
    // or error here.
    if (_disableTethra(module, display) != aErrNone) {
        return;
    }
    aErr err = module.connectFromSpec(info.spec);
    if (err != aErrNone) {
        info.error = err;
    } else {
        info.buildNumber = _get_build_number(module);
        // _get_version's result becomes the entry's error, so a device that connects reports only
        // whether its version could be read.
        info.error = _get_version(module, info);
    }
    module.disconnect();
}

// Looks at bus address `address` behind the connected router and, when a
// module there acknowledges the probe and answers, appends what it
// reported.
void sScanAddress(Module& router, I2CClass& bus, uint8_t address, const linkSpec& routerSpec,
                  uint32_t routerSerialNumber, uint32_t linkType, UpdaterDisplayInterface& display,
                  DeviceList& devices) {
    Log::log(DEBUG_Updater, "Searching Address 0x%02x\n", address);
    // Only an address whose probe write succeeds gets a full connection attempt.
    if (bus.write(address, sizeof kProbe, kProbe) != aErrNone) {
        return; // nothing acknowledges this address
    }

    Log::log(DEBUG_Updater, "Attempt Connect on address: 0x%02x\n", address);
    Module target(address, false, kAnyModel);
    // Unlike sQueryDevice, the result is not checked, so the connection is attempted either way.
    _disableTethra(target, display);
    if (target.connectThroughLinkModule(router) != aErrNone) {
        return;
    }

    SystemClass system;
    uint32_t serialNumber = 0;
    // A module whose serial number cannot be read is disconnected and not listed.
    if (system.init(&target, 0) != aErrNone || system.getSerialNumber(&serialNumber) != aErrNone) {
        target.disconnect();
        return;
    }
    Log::log(DEBUG_Updater, "Got Serial [0x%08X]\n", serialNumber);

    DeviceInfo info;
    // The spec records how to reach this module again: the router's transport, address and serial
    // number, plus its own bus address in networkAddress.
    info.spec.type = static_cast<::linkType>(linkType);
    info.spec.serialNumber = serialNumber;
    info.spec.routerAddress = router.getModuleAddress();
    info.spec.routerSerialNumber = routerSerialNumber;
    memcpy(info.spec.transport, routerSpec.transport, sizeof info.spec.transport);
    info.networkAddress = address;

    info.buildNumber = _get_build_number(target);
    info.error = _get_version(target, info);

    // A failed model read replaces any version error; the entry is still appended, carrying that
    // failure.
    uint8_t model = 0;
    aErr err = system.getModel(&model);
    if (err == aErrNone) {
        info.spec.model = model;
        info.modelName = aDefs_GetModelName(model);
    } else {
        info.error = err;
    }

    target.disconnect();
    devices.push_back(std::move(info));
}

} // namespace

DeviceList Updater::Discover_Devices(uint32_t linkType) {
    DeviceList devices;
    // INVALID means no transport was chosen: USB is enumerated first, then TCP/IP, both into the
    // same list.
    const std::vector<uint32_t> types =
        linkType == INVALID ? std::vector<uint32_t>{USB, TCPIP} : std::vector<uint32_t>{linkType};
    for (uint32_t type : types) {
        aDiscovery_EnumerateModules(static_cast<::linkType>(type), _discovered_device, &devices,
                                    aTethraLoopback());
    }
    // Each module is queried only after every transport has been enumerated, one connection at a
    // time.
    for (DeviceInfo& info : devices) {
        sQueryDevice(info, display);
    }
    return devices;
}

DeviceList Updater::Discover_QBNetwork_Devices(uint32_t routerSerialNumber, uint32_t linkType) {
    DeviceList devices;
    // With no transport given, the router's transport is looked up before it is searched for.
    if (linkType == INVALID) {
        linkType = _discover_link_type(routerSerialNumber);
    }
    // The deleter passes the spec's address to aLinkSpec_Destroy, so the found spec is released on
    // every return below.
    std::unique_ptr<linkSpec, aErr (*)(linkSpec*)> found(
        aDiscovery_FindModule(static_cast<::linkType>(linkType), routerSerialNumber,
                              aTethraLoopback()),
        [](linkSpec* spec) { return aLinkSpec_Destroy(&spec); });
    if (!found) {
        return devices;
    }
    Log::log(DEBUG_Updater, "Found Link Module");

    Module router(kDefaultModuleAddress, kAnyModel);
    _disableTethra(router, display);
    aErr err = router.connectFromSpec(*found);
    if (err != aErrNone) {
        display.message(Level::Error, "Error %d on connectFromSpec", err);
        router.disconnect();
        return devices;
    }

    SystemClass system;
    system.init(&router, 0);
    // If routing cannot be turned on, the router is disconnected without a route-off and the list
    // stays empty.
    err = system.routeToMe(kRouteOn);
    if (err != aErrNone) {
        display.message(Level::Error, "Error %d on route to me", err);
        router.disconnect();
        return devices;
    }

    I2CClass bus;
    bus.init(&router, 0);
    // Set once before the scan, so every probe in sScanAddress uses this speed.
    bus.setSpeed(kScanSpeed);

    const uint8_t routerAddress = router.getModuleAddress();
    for (unsigned address = kFirstBusAddress; address <= kLastBusAddress; address += 2) {
        // The router sits on its own bus, so its address is skipped rather than listed as a
        // network device.
        if (address == routerAddress) {
            continue;
        }
        sScanAddress(router, bus, static_cast<uint8_t>(address), *found, routerSerialNumber,
                     linkType, display, devices);
    }

    // The result of turning routing off is not checked; the router is disconnected and the list
    // returned either way.
    system.routeToMe(kRouteOff);
    router.disconnect();
    return devices;
}

void _display_device_list(UpdaterDisplayInterface& display, const DeviceList& devices,
                          uint32_t linkType) {
    display.message(Level::Info, "Discovered Devices: (%s)", sLinkTypeName(linkType));
    if (devices.empty()) {
        display.message(Level::Info, "    No devices found.");
        return;
    }
    // Only USB omits the IP column; any other linkType, including one covering both transports,
    // gets the header with it.
    if (linkType == USB) {
        display.message(Level::Info,
                        "    Device    Module   Router  Model          Firmware Version (Build)");
    } else {
        display.message(Level::Info, "    Device    Module   Router  Model          Firmware "
                                     "Version (Build)   [IP address]");
    }
    for (const DeviceInfo& info : devices) {
        const linkSpec& spec = info.spec;
        const uint32_t serialNumber = spec.serialNumber;
        const uint32_t moduleAddress = spec.moduleAddress;
        const uint32_t routerAddress = spec.routerAddress;
        const char* modelName = aDefs_GetModelName(spec.model);
        // The row format follows each device's own spec type, not the heading's linkType. TCP/IP
        // rows are printed even when info.error is set.
        if (spec.type == TCPIP) {
            const uint8_t* ip = spec.ipAddress.bytes;
            char ipText[32];
            snprintf(ipText, sizeof ipText, "[%d.%d.%d.%d]", ip[0], ip[1], ip[2], ip[3]);
            display.message(Level::Info, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%u) %s",
                            serialNumber, moduleAddress, routerAddress, modelName,
                            info.versionMajor, info.versionMinor,
                            static_cast<int>(info.versionPatch), info.buildNumber, ipText);
        } else if (info.error != 0) {
            // Only non-TCP/IP entries show an error line, followed by _display_permission_refused
            // given the error and the device's USB name.
            display.message(Level::Info,
                            "    %08X  [Error (%d): Is someone else connected to this device?]",
                            serialNumber, static_cast<int>(info.error));
            _display_permission_refused(display, static_cast<aErr>(info.error),
                                        _usb_device_name(serialNumber));
        } else {
            display.message(Level::Info, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%u)",
                            serialNumber, moduleAddress, routerAddress, modelName,
                            info.versionMajor, info.versionMinor,
                            static_cast<int>(info.versionPatch), info.buildNumber);
        }
    }
}
