// The object through which the command line performs every device and
// server task. It holds no open link or store between operations.
#ifndef UPDATER_UPDATER_H
#define UPDATER_UPDATER_H

#include "UpdaterDisplayInterface.h"

#include "aDefs.h"
#include "aError.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class BirdFile;
class UpdaterStore;

namespace Kestrane::Quorbital {
class Module;
}

// One discovered module: how it is reached and what it answered.
struct DeviceInfo {
    // How the module is reached; serial number, module and router
    // addresses, router serial number and model as discovery or the module
    // reported them.
    linkSpec spec{};
    // The module's bus address as the router-network scan found it; 0 for
    // a module discovered directly.
    uint16_t networkAddress = 0;
    // Firmware build number; 0 when the query failed.
    uint32_t buildNumber = 0;
    uint8_t versionMajor = 0;
    uint8_t versionMinor = 0;
    uint32_t versionPatch = 0;
    // Name of the model number.
    std::string modelName;
    // aErr of the failed connection or query; 0 when everything answered.
    uint32_t error = 0;
};

using DeviceList = std::vector<DeviceInfo>;

// A chip in recovery: the four words of an LPC chip's ISP identification
// ("N"), or the i.MX recovery loader's unique identifier (word 3 - j is
// sub-index j of the system entity's option 39).
using Fingerprint = std::array<uint32_t, 4>;

// The serial number that stands for none: the store entry and downloads of
// the default recovery image, and the started i.MX recovery loader on USB.
constexpr uint32_t RECOVERY_PLACEHOLDER_SERIAL = 0xCDCAACCF;

class Updater {
public:
    // Build number text to version text, as the server or the store lists
    // them.
    using BuildMap = std::map<std::string, std::string>;

    Updater(const std::string& serverUrl, const std::string& storeDirectory,
            UpdaterDisplayInterface& display);
    ~Updater();

    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    const std::string& ServerUrl() const { return serverUrl; }
    const std::string& StoreDirectory() const { return storeDirectory; }
    UpdaterDisplayInterface& Display() { return display; }
    uint8_t RecoveryChip() const { return recoveryChip; }

    // Fetches a build's BIRD file for the device into the store as
    // <build>.bird and records it as the latest download. `build` is
    // decimal text; empty or "0" asks for the server's latest. Without
    // `override` the build must be on the server's list. The build number
    // stored, or 0 after an error on the display.
    uint32_t Download_Firmware(uint32_t serialNumber, const std::string& build, bool override,
                               bool noCalibration);

    // The builds the server offers for the device; empty on failure.
    BuildMap Get_BuildList(uint32_t serialNumber);
    // The builds the store holds for the device, keyed by file name without
    // ".bird", with the version each file names (empty when unreadable).
    BuildMap Get_BuildListLocal(uint32_t serialNumber);
    // The device's feature token; empty on failure.
    std::string Get_JWT(uint32_t serialNumber);

    // The modules reachable over `linkType` (USB or TCPIP; 0 for USB, then
    // TCPIP), in discovery order, each with its firmware identity or the
    // error that stopped the queries. Nothing is written to the store.
    DeviceList Discover_Devices(uint32_t linkType);
    // The modules on the I2C network behind the router module, in bus
    // address order. The router is looked for over `linkType` (0: the
    // transport it answers on). Empty when the router is not found.
    DeviceList Discover_QBNetwork_Devices(uint32_t routerSerialNumber, uint32_t linkType);

    // Installs a build on the module with this serial number: the file at
    // `birdFile`, or else build `build` from the store (0: the server's
    // current build if the store has it, else the latest download, else the
    // latest transfer). The serial number is written into a generic image;
    // the module is reached directly (USB, then TCP/IP) or, with a router
    // serial number, through that router at `moduleAddress` (0: found by a
    // scan of its network). Without `override` the file must belong to the
    // module. Loader stage, reconnection when the module re-enumerates,
    // firmware stage; the transfer is recorded in the device's attribute
    // file. False after an error on the display (or, for failures of the
    // transfer itself, only in the trace).
    bool Update_Firmware(uint32_t serialNumber, uint32_t build, const std::string& birdFile,
                         uint8_t moduleAddress, uint32_t routerSerialNumber, bool override);
    // The BIRD file at `birdFile`, or build `build` of the device from the
    // store (downloaded first when missing and `downloadIfMissing`). `verb`
    // opens the progress lines ("Updating", "Recovering"). Raises
    // std::runtime_error when no file can be had; an empty file when the
    // store cannot be opened.
    BirdFile load_bird(const char* verb, const std::string& birdFile, uint32_t serialNumber,
                       uint32_t build, bool downloadIfMissing);

    // Recovery through the chip's boot ROM.

    // Identifies the chip on `port` (a serial device, or "USB" for the i.MX
    // boot ROM's HID device): an LPC chip by its ISP identification at
    // `bitRate` (recoveryChip 2), else an i.MX chip by starting the recovery
    // loader of `birdFile` (or of the store's or server's recovery image)
    // and reading its unique identifier (recoveryChip 1); with `resetAfter`
    // the loader is restarted afterwards.
    bool Get_Fingerprint(Fingerprint& fingerprint, const std::string& port, uint32_t serialNumber,
                         const std::string& birdFile, uint32_t bitRate, bool resetAfter);
    // Identifies the chip, learns its serial number and build from the
    // server (unless a file is given), loads the build and writes it through
    // the boot ROM (LPC) or the started recovery loader (i.MX), then shows
    // the time taken. `flag` is not used.
    bool Recover_Firmware(const std::string& port, uint32_t build, uint32_t bitRate,
                          uint32_t serialNumber, const std::string& birdFile, bool flag);
    // Asks the server for the chip's serial number and build and downloads
    // `buildText` (empty: the server's build) for it; the build stored, or 0.
    uint32_t Download_Firmware(const Fingerprint& fingerprint, const std::string& buildText,
                               bool flag);

    // A device whose opening was refused for want of permission during the
    // last identification: kept so that the refusal is named after the
    // error that ends the command. The first refusal is kept.
    void Note_Refusal(aErr err, const std::string& device, bool serialPort);
    // Shows the permission line for the refusal kept, if any; true when shown.
    bool Display_Refusal();

private:
    std::string serverUrl;
    std::string storeDirectory;
    UpdaterDisplayInterface& display;
    uint8_t recoveryChip = 0; // 1 i.MX, 2 LPC: set by the fingerprint step
    // The refusal kept by Note_Refusal.
    aErr refusal = aErrNone;
    std::string refusedDevice;
    bool refusedSerialPort = false;
};

// The store on storeDirectory; empty after the error "Failed to Create
// UpdaterStore in: <callerName> - Exception: <text>" on the display.
std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display,
                                                  const std::string& storeDirectory,
                                                  const char* callerName);

// Routines every device operation uses.

// Gives the module the tool's link configuration before it is connected: no
// local link server, no fallback to another transport, answers for this
// host only. The result of Module::setConfig; on failure the error "Failed
// to SET network configuration" is on the display.
aErr _disableTethra(Kestrane::Quorbital::Module& module, UpdaterDisplayInterface& display);

// The firmware build number of a connected module ([73, 255] answered by
// [73, 255] and four bytes, most significant first); 0 on any failure.
uint32_t _get_build_number(Kestrane::Quorbital::Module& module);

// Reads the firmware version, the module address and the router address of
// a connected module through its system entity into `info` (version fields,
// spec.moduleAddress, spec.routerAddress), in that order, stopping at the
// first failure. aErrNone, or the aErr of the query that failed.
aErr _get_version(Kestrane::Quorbital::Module& module, DeviceInfo& info);

// The transport on which the module with this serial number answers
// discovery: USB (1) if found there, else TCPIP (2), else 0.
uint32_t _discover_link_type(uint32_t serialNumber);

// Discovery callbacks (aDiscoveryModuleFoundProc).
// Appends a DeviceInfo with a copy of the link specifier to the DeviceList given as
// reference; goes on.
bool _discovered_device(const linkSpec* spec, bool* taken, void* reference);
// The reference is a LinkSearch: stops at the module with the wanted serial
// number and keeps the type of its spec.
using LinkSearch = std::pair<uint32_t, uint32_t>; // wanted serial number, type found
bool _discovered_link(const linkSpec* spec, bool* taken, void* reference);

// The listing of a discovery for the command line: title, header and one
// row per device, or "No devices found.".
void _display_device_list(UpdaterDisplayInterface& display, const DeviceList& devices,
                          uint32_t linkType);

// The firmware update's steps.

// Attempts per firmware block, and reconnection attempts (1 s apart) after
// the loader stage when the module re-enumerates.
constexpr int BLOCK_RETRIES = 5;
constexpr int CONNECT_ATTEMPTS = 15;

// Whether the file belongs to the connected module: its serial number (for
// a file without serial-number offsets, also the file's) and its model.
// Only a model mismatch is on the display.
bool _validate_birdfile(UpdaterDisplayInterface& display, BirdFile& bird,
                        Kestrane::Quorbital::Module& module, uint32_t serialNumber);
// The loader stage: INIT, the loader blocks, LOAD.
aErr _transfer_loader(UpdaterDisplayInterface& display, Kestrane::Quorbital::Module& module,
                      BirdFile& bird);
// The firmware stage: the firmware blocks, each with up to BLOCK_RETRIES
// attempts, then REBOOT (without waiting for the link to drop through a
// router).
aErr _transfer_firmware(UpdaterDisplayInterface& display, Kestrane::Quorbital::Module& module,
                        BirdFile& bird, bool viaRouter);

// Whether the server lists the build for the device.
bool _valid_build(uint32_t serialNumber, uint32_t build, const std::string& serverUrl);

// The recovery's steps.

// The LPC boot ROM's rate during identification in a recovery, and the
// chunks in which firmware goes through the chip's RAM buffer.
constexpr uint32_t RECOVERY_SYNC_RATE = 115200;
constexpr uint32_t RECOVERY_CHUNK = 4096;

// Synchronises with the LPC chip on `port` and reads its identification;
// `openError` (when given) receives the result of opening the port.
bool _get_fingerprint_lpc(const std::string& port, uint32_t bitRate, Fingerprint& fingerprint,
                          aErr* openError = nullptr);
// Writes the file's loader blocks through the i.MX boot ROM (`port`
// "USB": its HID device) and starts the loader: aErrNone, aErrNotReady when
// the ROM cannot be opened (aErrPermission when opening it was refused),
// aErrConnection when a write failed, aErrParse for a loader block without
// an address.
aErr _transfer_recovery_loader(UpdaterDisplayInterface& display, BirdFile& bird,
                               const std::string& port);
// Writes the (decoded) firmware blocks into the flash of the LPC chip on
// `port`, which is still synchronised at RECOVERY_SYNC_RATE from its
// identification; `bitRate` other than that is switched to first.
bool _recover_firmware_lpc(UpdaterDisplayInterface& display, BirdFile& bird,
                           const std::string& port, uint32_t bitRate,
                           const Fingerprint& fingerprint);

// The fingerprint as -N shows it: "[ %08X %08X %08X %08X ]".
void _display_fingerprint(UpdaterDisplayInterface& display, const Fingerprint& fingerprint);

// Listings for the command line: a build list sorted newest version first,
// and a device token as received.
void _display_builds(UpdaterDisplayInterface& display, const Updater::BuildMap& builds,
                     uint32_t serialNumber);
void _display_jwt(UpdaterDisplayInterface& display, const std::string& token);

#endif
