/*
 * Builds the extra error line shown when a device is refused for want of permission. The rules
 * path is looked up once and reused by both texts. A USB module is named by its driver node when
 * that node exists. Each display helper shows its line only for aErrPermission and answers whether
 * it showed one. The USB check asks the driver how many modules were passed over and reports the
 * first.
 */
#include "DevicePermission.h"

#include "aDirectory.h"
#include "aFile.h"
#include "qbusb_driver.h"

#include <cstdio>
#include <vector>

#ifndef QB_UDEV_RULES_NAME
// Either name can be set at build time; these are only defaults.
#define QB_UDEV_RULES_NAME "60-kestrane-updater.rules"
#endif
#ifndef QB_UDEV_RULES_FILE
#define QB_UDEV_RULES_FILE "/usr/lib/udev/rules.d/" QB_UDEV_RULES_NAME
#endif

namespace {

// Where the rules are when installed: the administrator's and the
// packages' folders that udev reads, then the prefix the program itself
// runs from (a `cmake --install` elsewhere); else where this build puts
// them.
std::string sFindRules() {
    // Order matters: the first that exists wins, so an administrator's copy in /etc is found
    // before a packaged one.
    std::vector<std::string> candidates = {"/etc/udev/rules.d/" QB_UDEV_RULES_NAME,
                                           "/usr/lib/udev/rules.d/" QB_UDEV_RULES_NAME,
                                           "/lib/udev/rules.d/" QB_UDEV_RULES_NAME};
    char program[aFILE_MAX_PATH];
    if (aDirectory_ExecutableFilePath(program, sizeof program) == aErrNone) {
        std::string prefix = program;
        // Drops the program name and its folder, e.g. /opt/k/bin/updater gives /opt/k; the loop
        // stops early when no slash is left.
        for (int up = 0; up < 2 && prefix.rfind('/') != std::string::npos; ++up) {
            prefix.erase(prefix.rfind('/'));
        }
        candidates.push_back(prefix + "/lib/udev/rules.d/" QB_UDEV_RULES_NAME);
    }
    for (const std::string& path : candidates) {
        if (aFile_Exists(path.c_str())) {
            return path;
        }
    }
    // Nothing found: the text still names where this build installs the rules, even though no file
    // is there.
    return QB_UDEV_RULES_FILE;
}

} // namespace

const char* _udev_rules_path() {
    // Searched on the first call only; the static string keeps the returned pointer valid for the
    // rest of the run.
    static const std::string path = sFindRules();
    return path.c_str();
}

std::string _usb_device_name(uint32_t serialNumber) {
    char text[64];
    // Eight upper-case hex digits, zero-padded: 0x1A2B gives /dev/quorbital.00001A2B.
    std::snprintf(text, sizeof text, "/dev/quorbital.%08X", serialNumber);
    if (aFile_Exists(text)) {
        return text;
    }
    std::snprintf(text, sizeof text, "the USB module %08X", serialNumber);
    return text;
}

std::string _permission_text(const std::string& device) {
    return "Permission to open " + device + " was refused: the udev rules " + _udev_rules_path() +
           " give access to the user at the seat and to the group plugdev (install them, "
           "then plug the device in again)";
}

std::string _serial_permission_text(const std::string& port) {
    return "Permission to open the serial port " + port + " was refused: the udev rules " +
           _udev_rules_path() +
           " give access to the modules' own ports; other ports belong to the group dialout "
           "(add the user to it and log in again)";
}

bool _display_permission_refused(UpdaterDisplayInterface& display, aErr err,
                                 const std::string& device) {
    if (err != aErrPermission) {
        return false;
    }
    display.message(UpdaterDisplayInterface::Error, "%s", _permission_text(device).c_str());
    return true;
}

bool _display_serial_permission_refused(UpdaterDisplayInterface& display, aErr err,
                                        const std::string& port) {
    if (err != aErrPermission) {
        return false;
    }
    display.message(UpdaterDisplayInterface::Error, "%s", _serial_permission_text(port).c_str());
    return true;
}

bool _display_usb_refusals(UpdaterDisplayInterface& display) {
    char node[64];
    // The driver writes the first refused module's node into the buffer and returns how many were
    // refused.
    const uint32_t refused = qbusb_refused_devices(node, sizeof node);
    if (refused == 0) {
        return false;
    }
    std::string device = node;
    // With 3 refused this adds "(and 2 more modules of the family)"; with 2, "module" stays
    // singular.
    if (refused > 1) {
        device += " (and " + std::to_string(refused - 1) + " more module" +
                  (refused > 2 ? "s" : "") + " of the family)";
    }
    // The error is passed as aErrPermission, so the line is always shown here and the answer is
    // true.
    return _display_permission_refused(display, aErrPermission, device);
}
