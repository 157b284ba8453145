// The object through which the command line performs every device and
// server task. It holds no open link or store between operations.
#ifndef UPDATER_UPDATER_H
#define UPDATER_UPDATER_H

#include "UpdaterDisplayInterface.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

class UpdaterStore;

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

private:
    std::string serverUrl;
    std::string storeDirectory;
    UpdaterDisplayInterface& display;
    uint8_t recoveryChip = 0; // 1 i.MX, 2 LPC: set by the fingerprint step
};

// The store on storeDirectory; empty after the error "Failed to Create
// UpdaterStore in: <callerName> - Exception: <text>" on the display.
std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display,
                                                  const std::string& storeDirectory,
                                                  const char* callerName);

// Whether the server lists the build for the device.
bool _valid_build(uint32_t serialNumber, uint32_t build, const std::string& serverUrl);

// Listings for the command line: a build list sorted newest version first,
// and a device token as received.
void _display_builds(UpdaterDisplayInterface& display, const Updater::BuildMap& builds,
                     uint32_t serialNumber);
void _display_jwt(UpdaterDisplayInterface& display, const std::string& token);

#endif
