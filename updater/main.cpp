// kestrane-updater: keeps the firmware of Quorbital modules up to date.
#include "CLI_Display.h"
#include "DevicePermission.h"
#include "Interrupt.h"
#include "Log.h"
#include "Parameters.h"
#include "Updater.h"
#include "UpdaterCheck.h"
#include "path.h"
#include "usage.h"

#include "aDirectory.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr const char* kNotice = "Quorbital module firmware maintenance for Linux.";

constexpr size_t kHomeBuffer = 2048;
constexpr mode_t kStoreDirectoryMode = 0755;

using Level = UpdaterDisplayInterface::Level;

void notice(UpdaterDisplayInterface& display) {
    display.message(Level::Info, "%s", kNotice);
}

// Resolves and creates the storage directory; empty on failure.
bool prepareStoreDirectory(UpdaterDisplayInterface& display, Parameters& params) {
    // An empty storeDirectory means the default base, the home directory joined with ".kestrane".
    // A given directory is used as the base as it stands. Either way "updater" is joined under the
    // base, so a given "X" resolves to X joined with "updater".
    std::string base = params.storeDirectory;
    if (base.empty()) {
        char home[kHomeBuffer];
        aErr err = aDirectory_GetHomeDirectory(home, sizeof home);
        if (err != aErrNone) {
            // This failure is only logged at debug level and the display shows nothing, so run
            // returns 1 without a message on screen.
            Log::log(DEBUG_APP, "Updater: FailedaDirectory_GetHomeDirectory()==> %d\n", err);
            return false;
        }
        base = BuildPath(home, ".kestrane");
    }
    std::string directory = BuildPath(base, "updater");
    if (aDirectory_Ensure(directory.c_str(), kStoreDirectoryMode) != aErrNone) {
        display.message(Level::Error, "Could not find updater directory at %s", directory.c_str());
        return false;
    }
    // Overwrites the parameter with the resolved directory. The Updater built later in run reads
    // it, so this must come first.
    params.storeDirectory = directory;
    return true;
}

// The build parameter (decimal digits, or empty for none) as a number.
uint32_t buildNumber(const std::string& build) {
    // strtoul stops at the first non-digit, so an empty or non-numeric build gives 0, and "12a"
    // gives 12.
    return static_cast<uint32_t>(strtoul(build.c_str(), nullptr, 10));
}

// Runs -B, -L or -J after checking that a device was named.
int needsSerial(UpdaterDisplayInterface& display, const Parameters& params, const char* error) {
    // A serial number of 0 means none was given. The message and short usage are shown, and each
    // caller turns the 1 into its own exit status.
    if (params.serialNumber == 0) {
        display.message(Level::Error, "%s", error);
        _usage(false, false);
        return 1;
    }
    return 0;
}

int run(CLI_Display& display, int argc, char** argv) {
    Parameters params;
    // Set before parsing, so anything logged while the arguments are read already goes to stderr.
    Log::SetOutput(stderr);

    if (_get_params(display, argc, argv, params) != 0) {
        _display_app_version(display);
        notice(display);
        _usage(false, false);
        return 1;
    }

    _display_app_version(display);

    // Help, or no command at all, shows the usage and exits with 0 rather than 1, without touching
    // the storage directory.
    if (params.commands.IsSet(CMD_HELP) || !params.commands.IsSet(CMD_ANY_COMMAND)) {
        notice(display);
        _usage(params.debugMaskGiven, params.helpRequested);
        return 0;
    }

    // The directory must be resolved and created before the Updater is built, since the Updater
    // receives params.storeDirectory.
    if (!prepareStoreDirectory(display, params)) {
        return 1;
    }

    Updater updater(params.serverUrl, params.storeDirectory, display);
    // Carries the outcome of -F and -G to _check_and_show at the end. A download that succeeds
    // after a failed fingerprint resets it to 0.
    int pendingStatus = 0;

    // Commands are not exclusive: fingerprint and get-build run first and fall through. Discover,
    // update and the listing commands each return, so only the first of those that is set runs.
    if (params.commands.IsSet(CMD_FINGERPRINT)) {
        if (params.serialPort.empty()) {
            display.message(Level::Error, "Must specify the serial port used for connecting");
            return 1;
        }
        Fingerprint fingerprint{};
        if (updater.Get_Fingerprint(fingerprint, params.serialPort, RECOVERY_PLACEHOLDER_SERIAL,
                                    params.birdFile, params.baudRate, true)) {
            _display_fingerprint(display, fingerprint);
        } else {
            display.message(Level::Error, "Got no response from chip");
            updater.Display_Refusal();
            pendingStatus = 1;
        }
        // An interrupt during the fingerprint exchange stops the run before any later command
        // starts.
        if (Interrupt_Requested()) {
            return 1;
        }
    }

    if (params.commands.IsSet(CMD_GET_BUILD)) {
        if (params.serialNumber == 0) {
            display.message(Level::Error, "-G must specify a specific device via -d");
            display.message(Level::Error, "--help for usage information");
            return 1;
        }
        display.message(Level::Info, "Retrieving firmware for device with serial number %08X",
                        params.serialNumber);
        if (params.build.empty()) {
            display.message(Level::Info, "No build specified");
            display.message(Level::Info, "Using Latest build");
        } else {
            display.message(Level::Info, "Retrieving firmware build %s", params.build.c_str());
        }
        uint32_t build =
            updater.Download_Firmware(params.serialNumber, params.build, params.override, false);
        if (build != 0) {
            // The build actually downloaded replaces the requested one. For example, an empty
            // request that fetches the latest, 1234, becomes "1234", so a following update uses
            // exactly that build through buildNumber.
            params.build = std::to_string(build);
            pendingStatus = 0;
        } else {
            pendingStatus = 1;
        }
        // A download cut short stops there: no update follows it.
        if (Interrupt_Requested()) {
            return 1;
        }
    }

    if (params.commands.IsSet(CMD_DISCOVER)) {
        uint32_t linkType = 0;
        // The recover transport is not a discovery filter; it leaves linkType at 0. A router
        // search passes 0 as it is, while a direct search turns 0 into USB.
        if (params.transportGiven && params.transport != TRANSPORT_RECOVER) {
            linkType = params.transport;
        }
        if (params.routerSerialNumber != 0) {
            display.message(Level::Info,
                            "Searching for Quorbital Network devices connected to %08X",
                            params.routerSerialNumber);
            _display_device_list(
                display, updater.Discover_QBNetwork_Devices(params.routerSerialNumber, linkType),
                linkType);
            // USB refusals are listed for every router search except TCP/IP, but for a direct
            // search only when the link is USB.
            if (linkType != TRANSPORT_TCPIP) {
                _display_usb_refusals(display);
            }
            return 0;
        }
        display.message(Level::Info, "Searching for Quorbital devices");
        if (linkType == 0) {
            linkType = TRANSPORT_USB;
        }
        _display_device_list(display, updater.Discover_Devices(linkType), linkType);
        if (linkType == TRANSPORT_USB) {
            _display_usb_refusals(display);
        }
        return 0;
    }

    if (params.commands.IsSet(CMD_UPDATE)) {
        // Recovery goes through the serial port and the given file, so unlike a normal update it
        // does not demand a serial number.
        if (params.transport == TRANSPORT_RECOVER) {
            return updater.Recover_Firmware(params.serialPort, buildNumber(params.build),
                                            params.baudRate, params.serialNumber, params.birdFile,
                                            params.override)
                       ? 0
                       : 1;
        }
        if (params.serialNumber == 0) {
            display.message(Level::Error, "Must specify the specific device to be updated");
            return 1;
        }
        // The boolean result of the update becomes the exit status: true gives 0, false gives 1.
        return updater.Update_Firmware(params.serialNumber, buildNumber(params.build),
                                       params.birdFile, params.moduleAddress,
                                       params.routerSerialNumber, params.override)
                   ? 0
                   : 1;
    }

    if (params.commands.IsSet(CMD_LIST_BUILDS)) {
        if (needsSerial(display, params,
                        "Error must supply a serial number for the List Builds command") != 0) {
            return 1;
        }
        _display_builds(display, updater.Get_BuildList(params.serialNumber), params.serialNumber);
        return 0;
    }

    if (params.commands.IsSet(CMD_LIST_LOCAL)) {
        if (needsSerial(display, params,
                        "Error must supply a serial number for the List Local Builds command") !=
            0) {
            return 1;
        }
        _display_builds(display, updater.Get_BuildListLocal(params.serialNumber),
                        params.serialNumber);
        return 0;
    }

    if (params.commands.IsSet(CMD_JWT)) {
        if (needsSerial(display, params,
                        "Error must supply a serial number for the Get JWT command") != 0) {
            return 1;
        }
        _display_jwt(display, updater.Get_JWT(params.serialNumber));
        return 0;
    }

    // Reached only when no command above returned. The pending status from fingerprint or download
    // is passed along.
    return _check_and_show(updater, params, pendingStatus);
}

} // namespace

int main(int argc, char** argv) {
    // Installed before anything else, so a Ctrl-C during any step is recorded for
    // Interrupt_Requested.
    Interrupt_Install();
    CLI_Display display;
    int status = run(display, argc, argv);
    // A Ctrl-C that came after the last step had begun cut nothing short:
    // the command's own outcome stands.
    if (Interrupt_Requested() && status != 0) {
        // Shown only when the run also failed. An interrupted run that returned 0 keeps its
        // success.
        display.message(UpdaterDisplayInterface::Level::Error, "%s", INTERRUPTED_MESSAGE);
        status = 1;
    }
    return status;
}
