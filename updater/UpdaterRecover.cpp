// Recovery through a chip's boot ROM (-N and -U -t RECOVER): the chip's
// fingerprint (an LPC17xx chip's ISP identification, or the unique
// identifier an i.MX RT1050 recovery loader reports once the boot ROM has
// started it), the server's word on which device and build the chip
// belongs to, and the firmware written through the LPC ISP command handler
// or through the i.MX recovery loader's upgrade entity.
#include "Updater.h"

#include "BirdFile.h"
#include "DevicePermission.h"
#include "HID_SDPLoader.h"
#include "Interrupt.h"
#include "Log.h"
#include "NXPSerial.h"
#include "SDPLoader.h"
#include "Serial_SDPLoader_unix.h"
#include "UpdateServerRequest.h"
#include "UpdaterStore.h"

#include "Module.h"
#include "SystemClass.h"
#include "aTime.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <stdexcept>
#include <vector>

using Kestrane::Quorbital::Module;
using Kestrane::Quorbital::SystemClass;

namespace {

using Level = UpdaterDisplayInterface::Level;

constexpr const char* kBirdExtension = ".bird";
constexpr const char* kUsbPort = "USB";
constexpr const char* kHidDevice = "the i.MX boot ROM's USB HID device 1FC9:0130";
constexpr uint32_t kReconnectPauseMs = 1000;
constexpr uint32_t kAddressSize = 4;
// LPC flash sectors prepared and erased before a recovery.
constexpr uint32_t kFirstSector = 0;
constexpr uint32_t kLastSector = 29;
constexpr uint8_t kChipImx = 1;
constexpr uint8_t kChipLpc = 2;

const char* sName(aErr err) {
    return aError_GetErrorText(static_cast<unsigned int>(err));
}

// One attempt to reach a module on USB under a serial number: a failed
// attempt lets go of what it may hold before the next.
aErr sConnectUsb(Module& module, uint32_t serialNumber) {
    module.disconnect();
    return module.discoverAndConnect(USB, serialNumber);
}

// Waits for the started recovery loader on USB, under each of the serial
// numbers in turn, CONNECT_ATTEMPTS rounds 1 s apart. The result of the
// last attempt that was refused for want of permission is kept in
// `refused` (with the serial number it was made under).
bool sAwaitRecoveryLoader(Module& module, const std::vector<uint32_t>& serialNumbers, aErr& refused,
                          uint32_t& refusedSerial) {
    for (int attempt = 0; attempt < CONNECT_ATTEMPTS && !Interrupt_Requested(); attempt++) {
        for (uint32_t serial : serialNumbers) {
            const aErr err = sConnectUsb(module, serial);
            if (module.isConnected()) {
                return true;
            }
            if (err == aErrPermission) {
                refused = err;
                refusedSerial = serial;
            }
        }
        aTime_MSSleep(kReconnectPauseMs);
    }
    return false;
}

// The serial numbers the started loader may show: the device's, then the
// placeholder (a default recovery image's loader shows the placeholder
// whoever it serves).
std::vector<uint32_t> sLoaderSerials(uint32_t serialNumber) {
    std::vector<uint32_t> serials{serialNumber};
    if (serialNumber != RECOVERY_PLACEHOLDER_SERIAL) {
        serials.push_back(RECOVERY_PLACEHOLDER_SERIAL);
    }
    return serials;
}

bool _get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater,
                          const std::string& port, uint32_t serialNumber,
                          const std::string& birdFile, Fingerprint& fingerprint, bool resetAfter) {
    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(display, updater.StoreDirectory(), "_get_fingerprint_imx");
    if (!store) {
        return false;
    }
    if (serialNumber == 0) {
        serialNumber = RECOVERY_PLACEHOLDER_SERIAL;
    }
    UpdaterStoreItem device;
    store->FindDevice(serialNumber, device);

    // Which file holds the loader.
    std::string storeFile;
    if (!birdFile.empty()) {
        if (serialNumber == RECOVERY_PLACEHOLDER_SERIAL) {
            display.message(Level::Error, "Add serial number or remove the bird filename to use a "
                                          "default recovery image.");
            return false;
        }
    } else if (device.IsValid()) {
        storeFile = device.attributes.GetString("LATEST_DOWNLOAD", "");
    } else {
        display.mute_messages(true);
        Log::log(DEBUG_APP, "Existing loader device not found. Downloading.\n");
        const uint32_t build = updater.Download_Firmware(serialNumber, "", false, false);
        if (build != 0) {
            storeFile = std::to_string(build) + kBirdExtension;
            store->FindDevice(serialNumber, device);
        }
        display.mute_messages(false);
    }

    BirdFile bird;
    try {
        if (!birdFile.empty()) {
            bird = BirdFile(birdFile);
        } else if (!device.IsValid()) {
            throw std::runtime_error("No recovery image for " + std::to_string(serialNumber));
        } else {
            bird = device.ReadBirdFile(storeFile);
        }
    } catch (const std::runtime_error& error) {
        Log::log(DEBUG_APP, "%s\n", error.what());
        return false;
    }

    const aErr loaded = _transfer_recovery_loader(display, bird, port);
    if (loaded != aErrNone) {
        if (loaded == aErrPermission) {
            if (port == kUsbPort) {
                updater.Note_Refusal(loaded, kHidDevice, false);
            } else {
                updater.Note_Refusal(loaded, port, true);
            }
        }
        Log::log(DEBUG_APP, "Error loading liveloader.\n");
        return false;
    }

    Module loader(0, 0);
    if (_disableTethra(loader, display) != aErrNone) {
        return false;
    }
    aErr refused = aErrNone;
    uint32_t refusedSerial = 0;
    if (!sAwaitRecoveryLoader(loader, sLoaderSerials(serialNumber), refused, refusedSerial)) {
        if (refused != aErrNone) {
            updater.Note_Refusal(refused, _usb_device_name(refusedSerial), false);
        }
        Log::log(DEBUG_APP, "Could not connect to device.\n");
        return false;
    }

    SystemClass system;
    system.init(&loader, 0);
    for (uint8_t j = 0; j < 4; j++) {
        uint32_t word = 0;
        if (system.getUEI32(Kestrane::Quorbital::sysOptionUniqueIdentifier, j, &word) != aErrNone) {
            Log::log(DEBUG_APP, "Error getting Identifier %d.\n", j);
            return false;
        }
        fingerprint[3 - j] = word;
    }
    if (resetAfter) {
        system.reset();
    }
    return true;
}

bool _recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& bird,
                           uint32_t serialNumber) {
    Module loader(0, 0);
    aErr err = _disableTethra(loader, display);
    if (err == aErrNone) {
        // The loader shows the placeholder, or the device's own number.
        std::vector<uint32_t> serials{RECOVERY_PLACEHOLDER_SERIAL};
        if (serialNumber != RECOVERY_PLACEHOLDER_SERIAL && serialNumber != 0) {
            serials.push_back(serialNumber);
        }
        aErr refused = aErrNone;
        uint32_t refusedSerial = 0;
        if (!sAwaitRecoveryLoader(loader, serials, refused, refusedSerial)) {
            if (Interrupt_Requested()) {
                return false;
            }
            display.message(Level::Error, "Could not connect to device");
            if (refused != aErrNone) {
                _display_permission_refused(display, refused, _usb_device_name(refusedSerial));
            }
            return false;
        }
        err = _transfer_firmware(display, loader, bird, false);
    }
    if (err != aErrNone) {
        Log::log(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", err);
        if (err != aErrCancel) {
            display.message(Level::Error, "Failed to transfer firmware");
        }
        return false;
    }
    return true;
}

// Whether the chip on the line answers a command line: the line it holds
// is ended, and a return code (that of "?", an invalid command) comes back.
// Ends a transfer that failed or was interrupted half way: the chip gets
// its echo back, so that it is left in command mode as a fingerprint (-N)
// leaves it, and the next run can ask it as it is.
bool sAbandon(UpdaterDisplayInterface& display, NXPSerialClass& isp) {
    display.display_progress(false);
    isp.SetEcho(true);
    return false;
}

bool sInCommandMode(NXPSerialClass& isp) {
    if (isp.Send("\r\n", false) != aErrNone) {
        return false;
    }
    bool answered = false;
    char line[256];
    // The echo and the answer, and what else may still be on its way.
    for (int lines = 0; lines < 8; lines++) {
        size_t count = 0;
        isp.GetLine(line, sizeof line, &count, NXPSerialClass::REPLY_POLLS);
        if (count == 0) {
            return answered;
        }
        // Echo of the line end, then the return code.
        if (count >= 3 && line[count - 2] == '\r' && line[count - 1] == '\n' &&
            std::isdigit(static_cast<unsigned char>(line[count - 3]))) {
            answered = true;
        }
    }
    return false; // a line that does not fall silent is no chip in ISP mode
}

} // namespace

void Updater::Note_Refusal(aErr err, const std::string& device, bool serialPort) {
    if (err != aErrPermission || refusal != aErrNone) {
        return;
    }
    refusal = err;
    refusedDevice = device;
    refusedSerialPort = serialPort;
}

bool Updater::Display_Refusal() {
    if (refusedSerialPort) {
        return _display_serial_permission_refused(display, refusal, refusedDevice);
    }
    return _display_permission_refused(display, refusal, refusedDevice);
}

bool Updater::Get_Fingerprint(Fingerprint& fingerprint, const std::string& port,
                              uint32_t serialNumber, const std::string& birdFile, uint32_t bitRate,
                              bool resetAfter) {
    refusal = aErrNone;
    aErr opened = aErrNone;
    if (_get_fingerprint_lpc(port, bitRate, fingerprint, &opened)) {
        recoveryChip = kChipLpc;
        return true;
    }
    Note_Refusal(opened, port, true);
    recoveryChip = kChipImx;
    return _get_fingerprint_imx(display, *this, port, serialNumber, birdFile, fingerprint,
                                resetAfter);
}

bool Updater::Recover_Firmware(const std::string& port, uint32_t build, uint32_t bitRate,
                               uint32_t serialNumber, const std::string& birdFile, bool flag) {
    (void)flag;
    const uint64_t start = aTime_GetMSTicks();
    Fingerprint fingerprint{};
    if (!Get_Fingerprint(fingerprint, port, serialNumber, birdFile, RECOVERY_SYNC_RATE, false)) {
        display.message(Level::Error, "Could not get Device Identifier");
        Display_Refusal();
        return false;
    }

    uint32_t install = 0;
    if (birdFile.empty()) {
        uint32_t serverBuild = 0;
        if (!UpdateServerRequest::GetRecoveryInfo(fingerprint.data(), serialNumber, serverBuild,
                                                  serverUrl.c_str())) {
            display.message(Level::Error,
                            "Failed to retrieve recovery information from Kestrane server");
            return false;
        }
        install = build != 0 ? build : serverBuild;
    }

    BirdFile bird;
    try {
        bird = load_bird("Recovering", birdFile, serialNumber, install, true);
    } catch (const std::runtime_error& error) {
        Log::log(DEBUG_Updater, "Recover_Firmware: %s\n", error.what());
        display.message(Level::Error, "Failed to load bird file");
        return false;
    }
    if (bird.HasSerialOffsets()) {
        display.message(Level::Error, "Updater does not support offline recovery");
        return false;
    }

    bool result = false;
    if (recoveryChip == kChipImx) {
        result = _recover_firmware_imx(display, bird, serialNumber);
    } else if (recoveryChip == kChipLpc) {
        bird.DecodeFirmwareBlocks(fingerprint.data());
        result = _recover_firmware_lpc(display, bird, port, bitRate, fingerprint);
    } else {
        display.message(Level::Error, "Unknown device");
        result = false;
    }
    display.message(Level::Info, "Update time: %.4f sec",
                    static_cast<double>(aTime_GetMSTicks() - start) / 1000.0);
    return result;
}

uint32_t Updater::Download_Firmware(const Fingerprint& fingerprint, const std::string& buildText,
                                    bool flag) {
    uint32_t serialNumber = 0;
    uint32_t build = 0;
    if (!UpdateServerRequest::GetRecoveryInfo(fingerprint.data(), serialNumber, build,
                                              serverUrl.c_str())) {
        display.message(Level::Error,
                        "Failed to retrieve recovery information from Kestrane server");
        return 0;
    }
    const std::string wanted =
        !buildText.empty() ? buildText : (build != 0 ? std::to_string(build) : std::string());
    return Download_Firmware(serialNumber, wanted, flag, false);
}

bool _get_fingerprint_lpc(const std::string& port, uint32_t bitRate, Fingerprint& fingerprint,
                          aErr* openError) {
    NXPSerialClass isp;
    aErr err = isp.Connect(port.c_str(), bitRate);
    if (openError != nullptr) {
        *openError = err;
    }
    if (err != aErrNone) {
        Log::log(DEBUG_APP, "ERROR %d ==> Could not open serial port\n", err);
        return false;
    }
    Log::log(DEBUG_APP, "\n\tSync to Device:\n");
    err = isp.Sync();
    if (err != aErrNone) {
        Log::log(DEBUG_APP, "ERROR %d ==> Could not communicate with device over serial port\n",
                 err);
        // A chip synchronised earlier (by -N, or a recovery cut short) stays
        // in command mode and takes "?" for the start of a command: the line
        // is ended, its answer dropped, and the chip asked as it is.
        if (!sInCommandMode(isp)) {
            return false;
        }
        Log::log(DEBUG_APP, "\tThe chip is in command mode already.\n");
    }
    Log::log(DEBUG_APP, "\n\tGet Info from Device:\n");
    if (isp.GetDeviceID() != aErrNone) {
        Log::log(DEBUG_APP, "\tERROR ==> Got no response from chip\n");
        return false;
    }
    std::copy(isp.deviceId(), isp.deviceId() + 4, fingerprint.begin());
    return true;
}

aErr _transfer_recovery_loader(UpdaterDisplayInterface& display, BirdFile& bird,
                               const std::string& port) {
    (void)display;
    Log::log(DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
    SDPLoader loader;
    if (port == kUsbPort) {
        loader.setLoader(new HID_SDPLoader(IMX1050::VID, IMX1050::PID));
    } else {
        loader.setLoader(new Serial_SDPLoader(port.c_str()));
    }
    const int opened = loader.init();
    if (opened != SDPLoader::SUCCESS) {
        Log::log(DEBUG_Updater, "Could not open the i.MX boot ROM on %s (%d).\n", port.c_str(),
                 opened);
        return opened == SDPLoader::PERMISSION_REFUSED ? aErrPermission : aErrNotReady;
    }

    int number = 0;
    for (const BirdBlock& block : bird.FindBlocks(BirdFile::BLOCK_LOADER)) {
        if (block.length < kAddressSize) {
            Log::log(DEBUG_Updater, "Loader block %d holds no load address.\n", number);
            return aErrParse;
        }
        const uint32_t address = GetInt(block.data);
        const std::vector<uint8_t> image(block.data + kAddressSize, block.data + block.length);
        Log::log(DEBUG_Updater, "Writting Block: %d, size %zu, address: %d\b", number, image.size(),
                 static_cast<int>(address));
        const int written = loader.writeLoader(image, address);
        if (written != SDPLoader::SUCCESS) {
            Log::log(DEBUG_Updater, "Loader block %d not written (%d).\n", number, written);
            return aErrConnection;
        }
        number++;
    }

    uint32_t startAddress = IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS;
    const std::vector<BirdBlock> starts = bird.FindBlocks(BirdFile::BLOCK_START_ADDRESS);
    if (!starts.empty() && starts.front().length >= kAddressSize) {
        startAddress = GetInt(starts.front().data);
    }
    loader.startLoader(startAddress);
    return aErrNone;
}

bool _recover_firmware_lpc(UpdaterDisplayInterface& display, BirdFile& bird,
                           const std::string& port, uint32_t bitRate,
                           const Fingerprint& fingerprint) {
    (void)fingerprint; // the caller has decoded the firmware with it
    NXPSerialClass isp;
    // The chip answers at the rate it was synchronised at; another rate is
    // asked of it first, and the port follows once it has agreed.
    if (isp.Connect(port.c_str(), RECOVERY_SYNC_RATE) != aErrNone) {
        Log::log(DEBUG_Network_Link, "Could not connect to %s\n", port.c_str());
        return false;
    }
    const uint32_t wanted = NXPSerialClass::SupportedRate(bitRate);
    if (wanted != isp.bitRate()) {
        Log::log(DEBUG_Updater, "\n\tChange bit rate to %u:\n", wanted);
        if (isp.SetBaudRate(wanted) != aErrNone) {
            Log::log(DEBUG_Network_Link, "Could not change the bit rate to %u, staying at %u\n",
                     wanted, isp.bitRate());
        } else if (isp.Connect(port.c_str(), wanted) != aErrNone) {
            Log::log(DEBUG_Network_Link, "Could not connect to %s\n", port.c_str());
            return false;
        }
    }

    Log::log(DEBUG_Updater, "\n\tUnlock Memory:\n");
    if (isp.Unlock() != aErrNone) {
        Log::log(DEBUG_Network_Link, "Could not unlock\n");
        return false;
    }
    Log::log(DEBUG_Updater, "\n\tPrepare ALL memory for update:\n");
    if (isp.Prepare(kFirstSector, kLastSector) != aErrNone) {
        Log::log(DEBUG_Network_Link, "Could not prepare\n");
        return false;
    }
    Log::log(DEBUG_Updater, "\n\tErase all memory before update:\n");
    if (isp.Erase(kFirstSector, kLastSector) != aErrNone) {
        Log::log(DEBUG_Network_Link, "Could not erase\n");
        return false;
    }
    isp.SetEcho(false);
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    Log::log(DEBUG_Updater, "Transferring firmware to device from [%s]\n", bird.GetPath().c_str());

    const std::vector<BirdBlock> blocks = bird.FindBlocks(BirdFile::BLOCK_FIRMWARE);
    const int blockTotal = static_cast<int>(blocks.size()) - 1;
    int number = 0;
    uint32_t total = 0;
    // The chip's RAM buffer as copied: the chunk, then erased flash up to
    // the copy length, so that the copy programs nothing but the chunk.
    std::vector<uint8_t> buffer;
    buffer.reserve(RECOVERY_CHUNK);
    for (const BirdBlock& block : blocks) {
        number++;
        const uint32_t imageLength = block.length >= kAddressSize ? block.length - kAddressSize : 0;
        if (imageLength == kAddressSize) {
            break; // the file's end marker
        }
        const uint8_t* image = block.data + std::min(block.length, kAddressSize);
        uint32_t address = block.length >= kAddressSize ? GetInt(block.data) : 0;
        display.message(Level::Info, "Transferring firmware block %d of %d, %d bytes", number,
                        blockTotal, static_cast<int>(imageLength));
        display.display_progress(true);
        Log::log(DEBUG_Updater, "Transferring firmware block: %d bytes to address 0x%08X\n",
                 static_cast<int>(imageLength), address);
        uint32_t position = 0;
        while (position < imageLength) {
            if (Interrupt_Requested()) {
                Log::log(DEBUG_Updater, "\t Interrupted\n");
                return sAbandon(display, isp);
            }
            const uint32_t chunk = std::min(RECOVERY_CHUNK, imageLength - position);
            const uint32_t copy = NXPSerialClass::CopyLength(chunk);
            buffer.assign(image + position, image + position + chunk);
            buffer.resize(copy, 0xFF);
            Log::log(DEBUG_Updater, "Transferring firmware %d bytes to address 0x%08X\n",
                     static_cast<int>(chunk), address);
            Log::log(DEBUG_Updater, "\t Write %d bytes to address 0x%08X\n", static_cast<int>(copy),
                     NXPSerialClass::WRITE_ADDRESS);
            if (isp.Write(NXPSerialClass::WRITE_ADDRESS, copy, buffer.data()) != aErrNone) {
                Log::log(DEBUG_Updater, "\t Write to RAM failed\n");
                return sAbandon(display, isp);
            }
            // Every sector the copy reaches, not only the chunk's.
            const uint32_t first = NXPSerialClass::SectorFromAddress(address);
            const uint32_t last = NXPSerialClass::SectorFromAddress(address + copy - 1);
            Log::log(DEBUG_Updater, "\t Prepare to copy to sector(s) %d to %d\n",
                     static_cast<int>(first), static_cast<int>(last));
            if (isp.Prepare(first, last) != aErrNone) {
                Log::log(DEBUG_Updater, "\t Prepare failed\n");
                return sAbandon(display, isp);
            }
            Log::log(DEBUG_Updater, "\t Copy %d bytes from %08X to %08X\n", static_cast<int>(copy),
                     NXPSerialClass::WRITE_ADDRESS, address);
            if (isp.CopyToFlash(address, NXPSerialClass::WRITE_ADDRESS, copy) != aErrNone) {
                Log::log(DEBUG_Updater, "\t Transfer to flash failed\n");
                return sAbandon(display, isp);
            }
            address += chunk;
            position += chunk;
            display.update_progress(static_cast<double>(position) / imageLength, nullptr);
        }
        display.display_progress(false);
        total += imageLength;
    }
    display.message(Level::Info, "Transferred %d blocks, %d total bytes", blockTotal,
                    static_cast<int>(total));

    const aErr err = isp.SetEcho(true);
    if (err != aErrNone) {
        display.message(Level::Error, "Recovery Error transfering data to device ==> [%d, %s]", err,
                        sName(err));
    } else {
        display.message(Level::Info, "Rebooting Device");
        isp.ExecuteFrom(0);
    }
    return true;
}

void _display_fingerprint(UpdaterDisplayInterface& display, const Fingerprint& fingerprint) {
    display.message(Level::Info, "[ %08X %08X %08X %08X ]", fingerprint[0], fingerprint[1],
                    fingerprint[2], fingerprint[3]);
}
