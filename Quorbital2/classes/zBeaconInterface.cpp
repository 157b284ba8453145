/*
 * Serialises changes to CZMQ's single process-wide beacon interface setting behind a lock that one
 * thread owns and may take again. The lock is built from the state mutex, a condition variable, an
 * owner id and a depth count. The set and get calls take it through sTake, may first save CZMQ's
 * current setting into a fixed buffer, then change or read the setting. The unlock and restore
 * calls give it back through sRelease. The owner, the depth, the saved setting and every change to
 * CZMQ's setting are only touched while sState is held.
 */
#include "zBeaconInterface.h"

#include "aDebugging.h"
#include "discover.h"

#include <arpa/inet.h>
#include <condition_variable>
#include <cstring>
#include <czmq.h>
#include <mutex>
#include <thread>

namespace {

// The lock: free, or held by one thread `depth` times. `state` guards it,
// the saved setting and every change of CZMQ's setting.
std::mutex sState;
// Signalled when the depth falls to zero, so that one thread waiting in sTake can claim the lock.
std::condition_variable sFreed;
std::thread::id sOwner;
unsigned sDepth = 0;
char sBackup[zBEACON_INTERFACE_BACKUP_SIZE] = "";

// A name such as "eth0" fails inet_pton and is refused, so only "", "*" or a dotted IPv4 address
// ever reaches CZMQ.
bool sAcceptable(const char* interface) {
    if (interface == nullptr) {
        return false;
    }
    if (interface[0] == '\0' || std::strcmp(interface, "*") == 0) {
        return true;
    }
    in_addr parsed{};
    return inet_pton(AF_INET, interface, &parsed) == 1;
}

// With sState held, the owner taking the lock again only raises the depth (1 becomes 2). Any other
// thread sleeps, with sState released, until the depth is 0.
void sTake(std::unique_lock<std::mutex>& held) {
    const std::thread::id me = std::this_thread::get_id();
    if (sDepth > 0 && sOwner == me) {
        ++sDepth;
        return;
    }
    sFreed.wait(held, [] { return sDepth == 0; });
    sOwner = me;
    sDepth = 1;
}

// Two takes need two releases: depth 2 becomes 1 and keeps the owner, while 1 becomes 0, clears
// the owner and wakes one waiting taker.
bool sRelease(std::unique_lock<std::mutex>& held) {
    (void)held;
    if (sDepth == 0 || sOwner != std::this_thread::get_id()) {
        return false;
    }
    if (--sDepth == 0) {
        sOwner = std::thread::id();
        sFreed.notify_one();
    }
    return true;
}

std::string sCurrent() {
    const char* current = zsys_interface();
    return current != nullptr ? current : "";
}

bool sSetAndLock(const char* interface, bool backup) {
    // Input is checked before any lock is taken, so a refused interface answers false and leaves
    // the lock untouched.
    if (!sAcceptable(interface)) {
        aQuorbitalDebug(aQB_DEBUG_BEACON, "zBeaconInterface: refused \"%s\"\n",
                        interface != nullptr ? interface : "(null)");
        return false;
    }
    aDiscovery_PrepareCZMQ();
    std::unique_lock<std::mutex> held(sState);
    sTake(held);
    if (backup) {
        const std::string current = sCurrent();
        // A setting of 100 characters or more is saved cut to 99, with the closing NUL written
        // explicitly.
        std::strncpy(sBackup, current.c_str(), sizeof sBackup - 1);
        sBackup[sizeof sBackup - 1] = '\0';
    }
    zsys_set_interface(interface);
    aQuorbitalDebug(aQB_DEBUG_BEACON, "zBeaconInterface: set \"%s\" and locked\n", interface);
    return true;
}

} // namespace

bool zBeaconInterface_setAndLock(const char* interface) {
    return sSetAndLock(interface, false);
}

bool zBeaconInterface_backupSetAndLock(const char* interface) {
    return sSetAndLock(interface, true);
}

bool zBeaconInterface_unlock() {
    std::unique_lock<std::mutex> held(sState);
    const bool released = sRelease(held);
    aQuorbitalDebug(aQB_DEBUG_BEACON, "zBeaconInterface: %s\n",
                    released ? "unlocked" : "unlock without the lock");
    return released;
}

bool zBeaconInterface_restoreAndUnlock() {
    aDiscovery_PrepareCZMQ();
    std::unique_lock<std::mutex> held(sState);
    // Checked first, so a thread that does not hold the lock cannot overwrite CZMQ's setting.
    if (sDepth == 0 || sOwner != std::this_thread::get_id()) {
        aQuorbitalDebug(aQB_DEBUG_BEACON, "zBeaconInterface: restore without the lock\n");
        return false;
    }
    // The saved setting goes back even when a nested take leaves the lock held, for example when
    // the depth goes from 2 to 1.
    zsys_set_interface(sBackup);
    aQuorbitalDebug(aQB_DEBUG_BEACON, "zBeaconInterface: restored \"%s\"\n", sBackup);
    return sRelease(held);
}

std::string zBeaconInterface_get() {
    aDiscovery_PrepareCZMQ();
    std::lock_guard<std::mutex> held(sState);
    return sCurrent();
}

std::string zBeaconInterface_getAndLock() {
    aDiscovery_PrepareCZMQ();
    std::unique_lock<std::mutex> held(sState);
    // The lock is still held on return, and the caller must release it.
    sTake(held);
    return sCurrent();
}

std::string zBeaconInterface_getBackup() {
    std::lock_guard<std::mutex> held(sState);
    return sBackup;
}

std::string zBeaconInterface_getBackupAndLock() {
    std::unique_lock<std::mutex> held(sState);
    sTake(held);
    return sBackup;
}
