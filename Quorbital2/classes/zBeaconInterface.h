// CZMQ keeps one process-wide setting for the interface its beacons use.
// Beacon searches and local link servers that change it do so under one
// process-wide lock, so that a beacon is made with the interface its maker
// set.
//
// The lock belongs to the thread that took it; that thread may take it again
// (each take needs its release). Releasing a lock the calling thread does
// not hold does nothing and answers false.
#ifndef QB_ZBEACONINTERFACE_H
#define QB_ZBEACONINTERFACE_H

#include <cstddef>
#include <string>

// Room kept for the saved setting, its NUL included.
constexpr size_t zBEACON_INTERFACE_BACKUP_SIZE = 100;

// Takes the lock and sets the beacon interface. `interface` must be a dotted
// IPv4 address, the empty text (CZMQ's first interface) or "*" (any
// interface, broadcasts to all); anything else (an interface name such as
// "eth0", a null) answers false without taking the lock.
bool zBeaconInterface_setAndLock(const char* interface);
// Releases the lock.
bool zBeaconInterface_unlock();

// As zBeaconInterface_setAndLock, after saving the current setting.
bool zBeaconInterface_backupSetAndLock(const char* interface);
// Puts the saved setting back and releases the lock.
bool zBeaconInterface_restoreAndUnlock();

// The current setting ("" when none was set).
std::string zBeaconInterface_get();
// The same after taking the lock; release it with zBeaconInterface_unlock.
std::string zBeaconInterface_getAndLock();
// The setting saved by the last zBeaconInterface_backupSetAndLock.
std::string zBeaconInterface_getBackup();
// The same after taking the lock.
std::string zBeaconInterface_getBackupAndLock();

#endif
