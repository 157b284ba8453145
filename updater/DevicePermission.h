// What the tool adds when a device could not be opened for want of
// permission: a second error line, after the operation's own, that names the
// device, says that permission was refused and names the installed udev
// rules as the fix.
#ifndef UPDATER_DEVICEPERMISSION_H
#define UPDATER_DEVICEPERMISSION_H

#include "UpdaterDisplayInterface.h"
#include "aError.h"

#include <cstdint>
#include <string>

// The udev rules file 60-kestrane-updater.rules as installed: the first
// found of /etc/udev/rules.d, /usr/lib/udev/rules.d, /lib/udev/rules.d and
// the program's own prefix, else where this build installs it.
const char* _udev_rules_path();

// How the line names a module on USB: its driver node
// "/dev/quorbital.%08X" when that exists, else "the USB module %08X".
std::string _usb_device_name(uint32_t serialNumber);

// The line for a device other than a serial port (a module on USB, its
// driver node, the i.MX boot ROM's HID device), named as the user knows it.
std::string _permission_text(const std::string& device);
// The line for a serial port: the rules cover the family's own adapters,
// other ports belong to the group dialout.
std::string _serial_permission_text(const std::string& port);

// When `err` is aErrPermission, shows the line (as an error) and answers
// true; otherwise shows nothing and answers false.
bool _display_permission_refused(UpdaterDisplayInterface& display, aErr err,
                                 const std::string& device);
bool _display_serial_permission_refused(UpdaterDisplayInterface& display, aErr err,
                                        const std::string& port);

// After a search of the USB bus: when modules of the family are there that
// this user may not open (the search passes over them), shows the line for
// the first of them (its node /dev/bus/usb/BBB/DDD) and answers true.
bool _display_usb_refusals(UpdaterDisplayInterface& display);

#endif
