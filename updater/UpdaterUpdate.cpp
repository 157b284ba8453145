// The firmware update (-U): which BIRD file, the module's serial number in
// the image, the connection (directly or through a router), the check that
// the file belongs to the module, the loader and firmware stages of the
// upgrade entity, and the record of the transfer.
#include "Updater.h"

#include "BirdFile.h"
#include "DevicePermission.h"
#include "Interrupt.h"
#include "Log.h"
#include "UpdateServerRequest.h"
#include "UpdaterEntity.h"
#include "UpdaterStore.h"

#include "Module.h"
#include "SystemClass.h"
#include "aDefs.h"
#include "aTime.h"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <vector>

using Kestrane::Quorbital::Module;
using Kestrane::Quorbital::SystemClass;

namespace {

using Level = UpdaterDisplayInterface::Level;

// Store files are named by the build number plus this extension, so build 4021 is kept as
// "4021.bird".
constexpr const char* kBirdExtension = ".bird";
// Pause between USB reconnection attempts once the loader has started, so a module that is still
// re-enumerating gets time to reappear.
constexpr uint32_t kReconnectPauseMs = 1000;
// How long the link is watched for a module leaving after LOAD, and how often.
constexpr uint32_t kLoaderSettleMs = 100;
// With a 100 ms window polled every 5 ms, the link is checked at most 20 times before the address
// question is asked.
constexpr uint32_t kLoaderSettlePollMs = 5;
// The router Module object is created at this address. Discovery below treats network address 0 as
// "serial number not on the network".
constexpr uint8_t kRouterAddress = 0;

// Turns an aErr into the library's error text for log lines.
const char* sName(aErr err) {
    return aError_GetErrorText(static_cast<unsigned int>(err));
}

// sRecordedBuild reads back the leading number of names built here, so the two must stay in step.
std::string sBirdName(uint32_t build) {
    return std::to_string(build) + kBirdExtension;
}

// The build number a text begins with; 0 (after the trace line) when it
// begins with none or the number does not fit in 32 bits.
uint32_t sBuildFromText(const std::string& text) {
    const char* start = text.c_str();
    char* end = nullptr;
    // strtoull only sets errno on overflow, so it is cleared first; a stale ERANGE from an earlier
    // call would otherwise reject a good number.
    errno = 0;
    const unsigned long long value = strtoull(start, &end, 10);
    // strtoull stops at the first non-digit, so "12345 beta" gives 12345. "beta" leaves end at
    // start and gives 0. "99999999999" parses but exceeds 32 bits and also gives 0.
    if (end == start || errno == ERANGE || value > UINT32_MAX) {
        Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", text.c_str());
        return 0;
    }
    return static_cast<uint32_t>(value);
}

// A build number recorded in an attribute ("12345.bird" reads 12345).
uint32_t sRecordedBuild(UpdaterStoreItem& item, const char* key) {
    // An invalid item has no attributes to read, so it reports 0, the same "no recorded build"
    // value as a missing key.
    if (!item.IsValid()) {
        return 0;
    }
    const int32_t build = item.attributes.GetInt(key, 0);
    // A missing key (default 0), zero or a negative value all become 0, which callers treat as "no
    // build".
    return build > 0 ? static_cast<uint32_t>(build) : 0;
}

// Connects `module` directly: over USB, and over TCP/IP when no USB module
// has that serial number.
aErr sConnectDirect(Module& module, uint32_t serialNumber) {
    aErr err = module.connect(USB, serialNumber);
    // Only aErrNotFound falls through to TCP/IP. Any other USB error, such as a refusal, is
    // returned without trying the network.
    if (err == aErrNotFound) {
        err = module.connect(TCPIP, serialNumber);
    }
    return err;
}

// After LOAD a module either restarts into its loader, leaving its link (a
// USB module re-enumerates), or runs the loader on the same link. Asking
// its address tells which: a module on its way out does not answer, and its
// link drops meanwhile. Behind a router the link is the router's and stays
// up while the module restarts: the module itself is asked for its serial
// number until its loader answers, at most CONNECT_ATTEMPTS times (each
// ask waits the usual second).
void sAwaitLoader(Module& module, bool viaRouter) {
    if (viaRouter) {
        SystemClass system;
        system.init(&module, 0);
        uint32_t serial = 0;
        for (int attempt = 0; attempt < CONNECT_ATTEMPTS && !Interrupt_Requested(); attempt++) {
            // Any reply other than a timeout, including another error, counts as the loader
            // answering and ends the wait.
            if (system.getSerialNumber(&serial) != aErrTimeout) {
                return;
            }
            Log::log(DEBUG_Updater, "Waiting for the module's loader behind the router.\n");
        }
        // Returns the same way whether or not the loader answered or the user interrupted; the
        // caller goes on to the firmware stage either way.
        return;
    }
    // A module that leaves mostly does so at once: its link is watched a
    // moment before the question costs a whole reply wait.
    for (uint32_t waited = 0; waited < kLoaderSettleMs && module.isConnected();
         waited += kLoaderSettlePollMs) {
        aTime_MSSleep(kLoaderSettlePollMs);
    }
    // The address is asked only while a link exists and is still up, and the reply is not used.
    // The point is that a leaving module's link drops meanwhile, which the caller then sees
    // through isConnected.
    Kestrane::Quorbital::Link* link = module.getLink();
    uint8_t address = 0;
    if (link != nullptr && module.isConnected()) {
        link->getModuleAddress(&address);
    }
}

// After a failed connection: the module refused for want of permission, or,
// when it was found nowhere, the modules of the family the USB search
// passed over because this user may not open them (one may be it).
void sDisplayRefusal(UpdaterDisplayInterface& display, aErr err, uint32_t serialNumber) {
    // The family-wide list of passed-over USB modules is shown only when no permission message was
    // shown for this module and it was not found anywhere.
    if (!_display_permission_refused(display, err, _usb_device_name(serialNumber)) &&
        err == aErrNotFound) {
        _display_usb_refusals(display);
    }
}

} // namespace

BirdFile Updater::load_bird(const char* verb, const std::string& birdFile, uint32_t serialNumber,
                            uint32_t build, bool downloadIfMissing) {
    // The store must open even when an explicit file is given. Failure yields an empty BirdFile,
    // which Update_Firmware then rejects for lacking a firmware block.
    std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, storeDirectory, "load_bird");
    if (!store) {
        return BirdFile();
    }
    // An explicit file path wins over the build number, and the device's store entry is not
    // touched.
    if (!birdFile.empty()) {
        display.message(Level::Info, "%s from Birdfile: %s", verb, birdFile.c_str());
        return BirdFile(birdFile);
    }
    UpdaterStoreItem device = store->AddDevice(serialNumber);
    display.message(Level::Info, "%s firmware with build: %u", verb, build);
    const std::string name = sBirdName(build);
    // On success the stored file is returned at once. A read failure either becomes a generic
    // error or, when downloading is allowed, triggers one download.
    try {
        return device.ReadBirdFile(name);
    } catch (const std::runtime_error& error) {
        Log::log(DEBUG_Updater, "load_bird: %s\n", error.what());
        if (!downloadIfMissing) {
            throw std::runtime_error("Error reading birdfile");
        }
    }
    display.message(Level::Info, "Downloading firmware build %u", build);
    // If the download left no readable file, the second read below throws to the caller uncaught.
    Download_Firmware(serialNumber, std::to_string(build), false, false);
    return device.ReadBirdFile(name);
}

bool Updater::Update_Firmware(uint32_t serialNumber, uint32_t build, const std::string& birdFile,
                              uint8_t moduleAddress, uint32_t routerSerialNumber, bool override) {
    // Serial number 0 means no device was chosen; it is rejected before the store is opened.
    if (serialNumber == 0) {
        display.message(Level::Error, "Update command must specify the specific device");
        return false;
    }
    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(display, storeDirectory, "Update_Firmware");
    if (!store) {
        return false;
    }
    UpdaterStoreItem device;
    // The device's validity is tested with IsValid further down. A module unknown to the store can
    // still be updated from an explicit file and gets its entry after the transfer.
    store->FindDevice(serialNumber, device);
    // Start of the reported update time, which covers connecting, validation and both transfer
    // stages.
    const uint64_t start = aTime_GetMSTicks();

    // The build is chosen in this order: an explicit build; the server's newest build, but only if
    // already stored; LATEST_DOWNLOAD; LATEST_TRANSFER. For example, if the server reports 500 but
    // "500.bird" is not stored, build returns to 0 and a recorded download of 480 is used.
    if (birdFile.empty()) {
        if (build == 0) {
            std::string buildText;
            std::string versionText;
            if (UpdateServerRequest::QueryBuild(serialNumber, buildText, versionText,
                                                serverUrl.c_str())) {
                // A failed server query leaves build at 0, so the recorded builds are tried next.
                build = sBuildFromText(buildText);
            }
            if (build != 0) {
                bool stored = false;
                if (device.IsValid()) {
                    try {
                        // The file is read only to prove it is stored; nothing is downloaded here,
                        // matching the false passed to load_bird below.
                        device.ReadBirdFile(sBirdName(build));
                        stored = true;
                    } catch (const std::runtime_error& error) {
                        Log::log(DEBUG_Updater, "Update_Firmware: %s\n", error.what());
                    }
                }
                if (!stored) {
                    build = 0;
                    display.message(Level::Info, "New firmware is available.  Updater will "
                                                 "proceed if valid firmware is found locally.");
                }
            }
        }
        if (build == 0) {
            build = sRecordedBuild(device, "LATEST_DOWNLOAD");
            if (build != 0) {
                display.message(Level::Info, "Updating with the Latest Download");
            }
        }
        if (build == 0) {
            build = sRecordedBuild(device, "LATEST_TRANSFER");
            if (build != 0) {
                display.message(Level::Info, "Updating with the Latest Transfer");
            }
        }
        if (build == 0) {
            display.message(Level::Error, "Could not find valid build for this device.");
            return false;
        }
    }

    BirdFile bird;
    try {
        // With downloadIfMissing false, a build whose file is not stored throws and ends the
        // update.
        bird = load_bird("Updating", birdFile, serialNumber, build, false);
    } catch (const std::runtime_error& error) {
        Log::log(DEBUG_Updater, "Update_Firmware: %s\n", error.what());
        display.message(Level::Error, "Failed to load bird file");
        return false;
    }
    // Without a firmware image there is nothing to install: the module is
    // not sent into its loader for nothing.
    if (bird.FindBlocks(BirdFile::BLOCK_FIRMWARE).empty()) {
        Log::log(DEBUG_Updater, "Update_Firmware: %s holds no firmware block\n",
                 bird.GetPath().c_str());
        display.message(Level::Error, "Failed to load bird file");
        return false;
    }

    // An image with serial offsets is patched with this module's serial number. Without offsets,
    // _validate_birdfile instead requires the file to already match it.
    if (bird.HasSerialOffsets()) {
        Log::log(DEBUG_Updater, "Setting serial number into firmware... ");
        if (!bird.ReplaceSerialNumber(serialNumber)) {
            Log::log(DEBUG_Updater, "Error: Unable to modify serial number in bird.\n");
            return false;
        }
        Log::log(DEBUG_Updater, " Serial Number inserted into firmware.\n");
    }

    // Address 0 together with a router means the address is looked up by discovery below.
    Module target(moduleAddress, 0);
    // A connection is attempted only if this returns aErrNone; the router gets the same call
    // before its own connection.
    aErr err = _disableTethra(target, display);
    if (err == aErrNone && routerSerialNumber != 0) {
        if (moduleAddress == 0) {
            const DeviceList devices = Discover_QBNetwork_Devices(routerSerialNumber, 0);
            if (devices.empty()) {
                display.message(Level::Error, "Unable to find modules on Network");
                return false;
            }
            uint16_t found = 0;
            for (const DeviceInfo& info : devices) {
                if (info.spec.serialNumber == serialNumber) {
                    found = info.networkAddress;
                    break;
                }
            }
            // Short-circuiting means setModuleAddress is called only for a found, nonzero network
            // address. Either failure ends the update with the same message.
            if (found == 0 || target.setModuleAddress(static_cast<uint8_t>(found)) != aErrNone) {
                display.message(Level::Error,
                                "Module address required for indirect firmware update, could not "
                                "find serial number [0x%08X] on network",
                                serialNumber);
                return false;
            }
        }
        Module router(kRouterAddress, 0);
        err = _disableTethra(router, display);
        if (err == aErrNone) {
            // The router is connected in the same USB-then-TCP/IP order as sConnectDirect.
            err = router.connect(USB, routerSerialNumber);
            if (err == aErrNotFound) {
                err = router.connect(TCPIP, routerSerialNumber);
            }
        }
        if (err != aErrNone) {
            display.message(Level::Error, "Failed to connect to link module [%08X]",
                            routerSerialNumber);
            sDisplayRefusal(display, err, routerSerialNumber);
            return false;
        }
        // A failure here does not return at once: err carries the failure past the later stages to
        // the common return false below.
        err = target.connectThroughLinkModule(router);
        if (err != aErrNone) {
            display.message(Level::Error, "Failed to connect to module [%08X]", serialNumber);
            sDisplayRefusal(display, err, serialNumber);
        }
    } else if (err == aErrNone) {
        err = sConnectDirect(target, serialNumber);
        if (err != aErrNone) {
            display.message(Level::Error, "Failed to connect to module [%08X]", serialNumber);
            sDisplayRefusal(display, err, serialNumber);
        }
    }

    // Override skips every validation check. A failed connection also skips validation and fails
    // below.
    if (err == aErrNone && !override && !_validate_birdfile(display, bird, target, serialNumber)) {
        display.message(Level::Error, "Birdfile failed validation");
        return false;
    }
    if (err == aErrNone) {
        // The loader stage always runs before the firmware stage and the wait for the loader.
        err = _transfer_loader(display, target, bird);
    }
    if (err == aErrNone) {
        sAwaitLoader(target, routerSerialNumber != 0);
        // Reconnection only happens when the link dropped, and only over USB, even for a module
        // first reached over TCP/IP.
        if (!target.isConnected()) {
            // The module restarts into its loader and comes back on USB.
            for (int attempt = 0; attempt < CONNECT_ATTEMPTS && !Interrupt_Requested(); attempt++) {
                // A failed attempt may hold its engine link until let go.
                target.disconnect();
                // The loop ends on the first success, after CONNECT_ATTEMPTS tries, or on
                // interrupt, with a one-second pause between tries.
                target.discoverAndConnect(USB, serialNumber);
                if (target.isConnected()) {
                    break;
                }
                aTime_MSSleep(kReconnectPauseMs);
            }
        }
        // An interrupt turns into aErrCancel. If every reconnection failed without an interrupt,
        // the firmware stage still runs and its error ends the update.
        err = Interrupt_Requested()
                  ? aErrCancel
                  : _transfer_firmware(display, target, bird, routerSerialNumber != 0);
    }
    if (err != aErrNone) {
        // Every failed stage ends here, leaving the store's entry unchanged.
        Log::log(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", err);
        return false;
    }

    // A device updated from a file it never downloaded gets its entry now.
    if (!device.IsValid()) {
        try {
            // A failure to create the entry is only logged, so a transfer that already succeeded
            // still reports success.
            device = store->AddDevice(serialNumber);
        } catch (const std::runtime_error& error) {
            Log::log(DEBUG_Updater, "Update_Firmware: transfer not recorded: %s\n", error.what());
        }
    }
    if (device.IsValid()) {
        // A build is stored as its file name, such as "4021.bird", which sRecordedBuild reads back
        // as 4021. An explicit file is stored as the path given.
        device.attributes.Add("LATEST_TRANSFER", birdFile.empty() ? sBirdName(build) : birdFile);
        device.attributes.Add("LAST_TRANSFER_DATE", KeyValueStore::TimeText());
        device.attributes.Save();
    }
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    // Milliseconds divided by 1000, so 12345 ms shows as "12.3450 sec".
    display.message(Level::Info, "Update time: %.4f sec",
                    static_cast<double>(aTime_GetMSTicks() - start) / 1000.0);
    return true;
}

bool _validate_birdfile(UpdaterDisplayInterface& display, BirdFile& bird, Module& module,
                        uint32_t serialNumber) {
    // The checks run in order: blocks present, the file's serial number, the connected module's
    // serial number, then the model. The first failure returns false.
    if (bird.GetBlocks().empty()) {
        return false;
    }
    // Files with serial offsets were already patched by the caller, so only images without offsets
    // must carry this serial number.
    if (!bird.HasSerialOffsets() && !bird.ValidateSerialNumber(serialNumber)) {
        return false;
    }
    Log::log(DEBUG_Updater, "UpdateFirmware() Connecting to device\n");
    SystemClass system;
    system.init(&module, 0);
    uint32_t connected = 0;
    aErr err = system.getSerialNumber(&connected);
    // Both a failed query and a different serial number fail validation, so a file meant for
    // another module is never sent to this one.
    if (err != aErrNone || connected != serialNumber) {
        Log::log(DEBUG_Updater, "Bird serial number and connected device don't match (%d).\n", err);
        return false;
    }
    uint8_t model = 0;
    // A failed model query does not fail validation by itself. The name looked up for whatever
    // model was read decides, and err appears in the message.
    err = system.getModel(&model);
    const char* name = aDefs_GetModelName(model);
    if (!bird.ValidateModel(name)) {
        display.message(Level::Error,
                        "Connected device model and Bird file model do not match [%s] (%d)", name,
                        err);
        return false;
    }
    return true;
}

aErr _transfer_loader(UpdaterDisplayInterface& display, Module& module, BirdFile& bird) {
    UpdaterEntity entity;
    // Unlike the firmware stage, the loader entity is always initialised with false for its last
    // argument, even behind a router.
    entity.init(&module, 0, true, false);
    aErr err = entity.LoaderInit();
    if (err != aErrNone) {
        Log::log(DEBUG_Updater, "Error starting loader [%d, %s].\n", err, sName(err));
        return err;
    }
    display.message(Level::Info, "Transferring loader to device");
    // An image with no loader blocks sends nothing and goes straight to LoaderStart.
    const std::vector<BirdBlock> blocks = bird.FindBlocks(BirdFile::BLOCK_LOADER);
    display.display_progress(true);
    int sent = 0;
    uint32_t total = 0;
    for (const BirdBlock& block : blocks) {
        display.message(Level::Info, "Transferring loader block %d of %d, %d bytes", sent + 1,
                        static_cast<int>(blocks.size()), static_cast<int>(block.length));
        uint16_t blockSize = 0;
        err = entity.TransferPrepare(block.data, block.length, block.flags, blockSize);
        // A timeout while preparing a loader block is tolerated, and the block's data is still
        // sent.
        if (err != aErrNone && err != aErrTimeout) {
            Log::log(DEBUG_Updater, "Error Preparing transfer [%d, %s].\n", err, sName(err));
            break;
        }
        err = entity.LoaderTransfer(block.data, block.length);
        if (err != aErrNone) {
            Log::log(DEBUG_Updater, "Error loader transfer [%d, %s].\n", err, sName(err));
            break;
        }
        sent++;
        total += block.length;
    }
    display.message(Level::Info, "Transferred %d blocks, %d total bytes", sent,
                    static_cast<int>(total));
    // The progress display is turned off before any error return, so it never stays on after a
    // failed block.
    display.display_progress(false);
    if (err != aErrNone) {
        return err;
    }
    display.message(Level::Info, "Starting Load on Device");
    err = entity.LoaderStart();
    // A timeout on LoaderStart counts as success, since the module may restart without answering.
    if (err == aErrTimeout) {
        Log::log(DEBUG_Updater,
                 "Timeout on LoaderStart. Usually indicates this is an iMX Load ignore err.\n");
        err = aErrNone;
    } else if (err != aErrNone) {
        display.message(Level::Error, "Error starting loader [%d, %s]", err, sName(err));
    }
    return err;
}

aErr _transfer_firmware(UpdaterDisplayInterface& display, Module& module, BirdFile& bird,
                        bool viaRouter) {
    UpdaterEntity entity;
    // The entity is told whether the module is behind a router, unlike the loader stage.
    entity.init(&module, 0, true, viaRouter);
    Log::log(DEBUG_Updater, "Transferring firmware to device %s\n", bird.GetPath().c_str());
    const std::vector<BirdBlock> blocks = bird.FindBlocks(BirdFile::BLOCK_FIRMWARE);
    aErr err = aErrNone;
    unsigned sent = 0;
    uint32_t total = 0;
    for (const BirdBlock& block : blocks) {
        // The number is fixed per block, so retries of a block show the same "n of m".
        const unsigned number = sent + 1;
        // Only a failure of FirmwareTransfer is retried. A prepare error or an interrupt leaves at
        // once, and exhausting BLOCK_RETRIES leaves err holding the last failure.
        for (int attempt = 0; attempt < BLOCK_RETRIES; attempt++) {
            if (Interrupt_Requested()) {
                err = aErrCancel; // not retried: the user asked to stop
                break;
            }
            display.message(Level::Info, "Transferring firmware block %u of %u, %d bytes", number,
                            static_cast<unsigned>(blocks.size()), static_cast<int>(block.length));
            if (attempt > 0) {
                display.message(Level::Info, "  Retry %d", attempt);
            }
            uint16_t blockSize = 0;
            err = entity.TransferPrepare(block.data, block.length, block.flags, blockSize);
            if (err != aErrNone) {
                Log::log(DEBUG_Updater, "Error firmware transfer init: [%d, %s].\n", err,
                         sName(err));
                break;
            }
            err = entity.FirmwareTransfer(block.data, block.length, blockSize, display);
            if (err == aErrNone) {
                break;
            }
            Log::log(DEBUG_Updater, "Error firmware transfer [%d, %s].\n", err, sName(err));
        }
        // One block that fails after its attempts stops the whole transfer; later blocks are not
        // sent.
        if (err != aErrNone) {
            Log::log(DEBUG_Updater, "Error firmware transfer block failed.\n");
            break;
        }
        sent++;
        total += block.length;
    }
    display.message(Level::Info, "Transferred %d blocks, %d total bytes", static_cast<int>(sent),
                    static_cast<int>(total));
    if (err != aErrNone) {
        return err;
    }
    // The module is rebooted only after every firmware block succeeded, and that reboot's result
    // is the stage's result.
    return entity.LoaderReboot(display);
}
